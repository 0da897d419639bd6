// One 1920 × 1080 frame pass and its parts: tile comparison (against a
// plain memcmp of both pictures), scaling, and the whole pass from the
// (fake) capture to the sealed record.
#include <benchmark/benchmark.h>

#include <cstring>

#include "agent/access.h"
#include "agent/env.h"
#include "agent/picture_ops.h"
#include "agent/session.h"
#include "agent/stream.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_dialogs.h"
#include "secure/channel.h"
#include "support/desktop_picture.h"

namespace quendo::agent {
namespace {

constexpr int kWidth = 1920, kHeight = 1080;

platform::RgbaPicture desktopPicture(int width, int height) {
  auto px = benchutil::DesktopPicture(width, height);
  return {width, height, std::string(px.begin(), px.end())};
}

void BM_PlainMemcmp(benchmark::State& state) {
  const auto a = desktopPicture(kWidth, kHeight);
  const auto b = a;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size()));
  }
}
BENCHMARK(BM_PlainMemcmp)->Unit(benchmark::kMicrosecond);

void BM_ChangedRectNoChange(benchmark::State& state) {
  const auto a = desktopPicture(kWidth, kHeight);
  const auto b = a;
  for (auto _ : state) benchmark::DoNotOptimize(changedRect(a, b));
}
BENCHMARK(BM_ChangedRectNoChange)->Unit(benchmark::kMicrosecond);

void BM_ChangedRectOneTile(benchmark::State& state) {
  const auto a = desktopPicture(kWidth, kHeight);
  auto b = a;
  b.pixels[(static_cast<std::size_t>(700) * kWidth + 1000) * 4] ^= 1;
  for (auto _ : state) benchmark::DoNotOptimize(changedRect(a, b));
}
BENCHMARK(BM_ChangedRectOneTile)->Unit(benchmark::kMicrosecond);

void BM_ScaleToFit2560To1920(benchmark::State& state) {
  const auto big = desktopPicture(2560, 1440);
  for (auto _ : state) {
    // The pass hands over its freshly captured picture; the copy standing
    // in for the capture is not timed.
    state.PauseTiming();
    platform::RgbaPicture picture = big;
    state.ResumeTiming();
    benchmark::DoNotOptimize(scaleToFit(std::move(picture), 1920, 16384));
  }
}
BENCHMARK(BM_ScaleToFit2560To1920)->Unit(benchmark::kMillisecond);

// Time the frame sender reads; moved by the benchmark, never waited on.
class benchClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Steady() override { return now_; }
  std::chrono::system_clock::time_point Wall() override { return {}; }
  bool Sleep(std::chrono::milliseconds, std::stop_token) override { return true; }
  void Advance(std::chrono::milliseconds d) { now_ += d; }

 private:
  std::chrono::steady_clock::time_point now_{};
};

// A relay connection that forgets what it is given.
class discardConn final : public ws::MessageConn {
 public:
  Result<ws::Message> ReadMessage() override { return Error::New("closed"); }
  Error WriteFrame(ws::Opcode, std::string_view payload) override {
    bytes += payload.size();
    return {};
  }
  Error Close() override { return {}; }
  std::size_t bytes = 0;
};

// An active session on the fake desktop showing a desktop picture.
struct passSetup {
  platform::fake::DesktopRecord record;
  platform::fake::FakeDesktop desktop{&record};
  std::vector<platform::fake::DialogCall> calls;
  platform::fake::FakeDialogs dialogs{&calls};
  benchClock clock;
  accessBook book{clock};
  agentEnv env;
  std::shared_ptr<discardConn> conn = std::make_shared<discardConn>();
  std::shared_ptr<session> s;

  passSetup() {
    desktop.SetCanvas(platform::Rect{0, 0, kWidth, kHeight}, desktopPicture(kWidth, kHeight));
    env.desktop = &desktop;
    env.dialogs = &dialogs;
    env.clock = &clock;
    env.access = &book;
    s = std::make_shared<session>(env, conn);
    auto ch = secure::newChannel(std::string(32, 'a'), std::string(32, 'b'));
    std::shared_ptr<secure::Channel> shared(std::move(*ch));
    s->begin(shared, "bench");
    s->resolve(shared, true);
  }
};

// Every pass sends the whole picture (the 5-s rule is made due each time):
// capture, scale check, encode, seal.
void BM_WholePass(benchmark::State& state) {
  passSetup setup;
  frameSender sender(setup.env, *setup.s);
  sender.pass();
  for (auto _ : state) {
    setup.clock.Advance(std::chrono::seconds(6));
    if (!sender.pass()) state.SkipWithError("send failed");
  }
  state.counters["bytes/pass"] = benchmark::Counter(static_cast<double>(setup.conn->bytes),
                                                    benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_WholePass)->Unit(benchmark::kMillisecond);

// An unchanged screen: capture and compare, nothing sent.
void BM_UnchangedPass(benchmark::State& state) {
  passSetup setup;
  frameSender sender(setup.env, *setup.s);
  sender.pass();
  // The clock stands still, so the 5-s whole picture never falls due.
  for (auto _ : state) {
    if (!sender.pass()) state.SkipWithError("send failed");
  }
}
BENCHMARK(BM_UnchangedPass)->Unit(benchmark::kMicrosecond);

// One changed tile per pass.
void BM_OneTilePass(benchmark::State& state) {
  passSetup setup;
  frameSender sender(setup.env, *setup.s);
  sender.pass();
  std::uint8_t shade = 0;
  for (auto _ : state) {
    setup.desktop.FillRect(platform::Rect{1000, 700, 1004, 704}, ++shade, 0, 0);
    if (!sender.pass()) state.SkipWithError("send failed");
  }
}
BENCHMARK(BM_OneTilePass)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quendo::agent
