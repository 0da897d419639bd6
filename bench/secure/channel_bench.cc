// Cost of the record channel over plain AES-256-GCM of the same sizes: the
// channel adds the header, one allocation per record, the counter and its
// locks. Compare each Channel figure with the Raw one of the same size.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "secure/channel.h"
#include "ws/message_conn.h"

// Counts heap allocations, so the figures show how many a record costs.
namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

// Kept out of line: inlined into library code, GCC mistakes the free() for
// a mismatched deallocation.
[[gnu::noinline]] void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace quendo::secure {
namespace {

// Reports the heap allocations per iteration of the timed loop.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state)
      : state_(state), start_(allocations.load(std::memory_order_relaxed)) {}
  ~AllocationCounter() {
    const auto count = allocations.load(std::memory_order_relaxed) - start_;
    state_.counters["allocs_per_record"] =
        static_cast<double>(count) / static_cast<double>(state_.iterations());
  }

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

const std::string kSendKey(32, 's');
const std::string kRecvKey(32, 'r');

// Accepts every frame and keeps the last one, so the record is not
// optimised away and no copy is made.
class DiscardConn final : public ws::MessageConn {
 public:
  Result<ws::Message> ReadMessage() override { return Error::New("write-only"); }
  Error WriteFrame(ws::Opcode, std::string_view payload) override {
    benchmark::DoNotOptimize(payload.data());
    return {};
  }
  Error Close() override { return {}; }
};

// Keeps the last record written.
class CaptureConn final : public ws::MessageConn {
 public:
  Result<ws::Message> ReadMessage() override { return Error::New("write-only"); }
  Error WriteFrame(ws::Opcode, std::string_view payload) override {
    last.assign(payload);
    return {};
  }
  Error Close() override { return {}; }
  std::string last;
};

void ChannelSeal(benchmark::State& state) {
  const std::string plaintext(static_cast<std::size_t>(state.range(0)), 'p');
  auto channel = newChannel(kSendKey, kRecvKey).value();
  DiscardConn conn;
  AllocationCounter counter(state);
  for (auto _ : state) {
    Error err = channel->Send(conn, kRecordClassStream, plaintext);
    if (err) state.SkipWithError(err.message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void RawSeal(benchmark::State& state) {
  const std::string plaintext(static_cast<std::size_t>(state.range(0)), 'p');
  auto gcm = crypto::AesGcm::New(kSendKey).value();
  const std::string nonce(crypto::kGcmNonceSize, '\0');
  std::string out(plaintext.size() + crypto::kGcmTagSize, '\0');
  for (auto _ : state) {
    Error err = gcm.SealInto(nonce, "\x01", plaintext, out);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Records must arrive with rising counters, so a batch is sealed up front
// and a fresh receiving channel opens it again whenever the batch runs out.
void ChannelOpen(benchmark::State& state) {
  const std::string plaintext(static_cast<std::size_t>(state.range(0)), 'p');
  const std::size_t batch = plaintext.size() > 4096 ? 256 : 4096;
  auto sender = newChannel(kSendKey, kRecvKey).value();
  CaptureConn conn;
  std::vector<std::string> records;
  for (std::size_t i = 0; i < batch; ++i) {
    (void)sender->Send(conn, kRecordClassStream, plaintext);
    records.push_back(conn.last);
  }
  std::unique_ptr<Channel> receiver;
  std::size_t next = batch;
  AllocationCounter counter(state);
  for (auto _ : state) {
    if (next == batch) {
      state.PauseTiming();
      receiver = newChannel(kRecvKey, kSendKey).value();
      next = 0;
      state.ResumeTiming();
    }
    Result<std::string> opened = receiver->Open(records[next++]);
    if (!opened) state.SkipWithError(opened.error().message().c_str());
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

void RawOpen(benchmark::State& state) {
  const std::string plaintext(static_cast<std::size_t>(state.range(0)), 'p');
  auto gcm = crypto::AesGcm::New(kSendKey).value();
  const std::string nonce(crypto::kGcmNonceSize, '\0');
  const std::string sealed = gcm.Seal(nonce, "\x01", plaintext).value();
  AllocationCounter counter(state);
  for (auto _ : state) {
    Result<std::string> opened = gcm.Open(nonce, "\x01", sealed);
    if (!opened) state.SkipWithError(opened.error().message().c_str());
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}

// A small pointer record and a large picture record.
constexpr std::int64_t kSmall = 200;
constexpr std::int64_t kLarge = 64 * 1024;

BENCHMARK(ChannelSeal)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(RawSeal)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(ChannelOpen)->Arg(kSmall)->Arg(kLarge);
BENCHMARK(RawOpen)->Arg(kSmall)->Arg(kLarge);

}  // namespace
}  // namespace quendo::secure
