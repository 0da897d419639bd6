// Relay figures: forwarding throughput from a device to a master on
// loopback, and the relay's memory per idle signed-in agent.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "crypto/crypto.h"
#include "relay/auth_messages.h"
#include "relay/enrollment.h"
#include "relay/password.h"
#include "relay/server.h"
#include "secure/msg.h"
#include "ws/conn.h"

namespace quendo::relay {
namespace {

// Measures two things over loopback: how fast binary records pass from a signed-in device to a
// master, and how much resident memory the relay gains per signed-in agent that then stays idle.
// The forwarding run hosts the relay in this process, the memory run in a forked child whose /proc
// status the parent reads. Both give the relay a fresh data folder and seed its store through
// Prepare() before the first SignIn(), since the sign-ins present that token and account. A failed
// setup step mostly ends the run through value().
constexpr const char* kToken = "00112233445566778899aabbccddeeff";

std::filesystem::path FreshDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quendo-bench-XXXXXX").string();
  // mkdtemp rewrites the X characters in place, so it needs the writable buffer of pattern. The
  // pointer it returns aims into that buffer and is copied into the path before pattern goes away.
  return ::mkdtemp(pattern.data());
}

using relay::testing::Identity;

// Signs in as agent (target empty) or as master "anna"; returns the reply.
secure::Msg SignIn(ws::Conn& conn, const Identity& key, bool agent,
                   const std::string& target = "") {
  // The relay speaks first, so this must be the first read on a new connection. The nonce arrives
  // as Base64, while the auth builders take its decoded bytes.
  auto challenge = secure::ReadMsg(conn).value();
  std::string nonce = crypto::Base64Decode(challenge.nonce).value();
  const secure::Msg m = agent ? relay::testing::AgentAuth(key, kToken, nonce, /*host=*/"")
                              : relay::testing::MasterAuth(key, "anna", "pw", nonce, target);
  (void)secure::WriteMsg(conn, m);
  return secure::ReadMsg(conn).value();
}

void Prepare(Store& store) {
  auto token = store.AddToken(DigestToken(kToken), "bench", 1);
  (void)store.AddAccount("anna", HashPassword("pw", 1000).value());
  if (token.ok()) (void)store.GrantToken("anna", *token);
}

// Records of state.range(0) bytes from device to master, in windows of 256
// so that the relay's queue limits never come into play.
void BM_RelayForward(benchmark::State& state) {
  auto dir = FreshDir();
  ServerConfig config;
  // Port 0 lets the system pick a free port; server->port() tells which one it was.
  config.listen = "127.0.0.1:0";
  config.data_dir = dir;
  config.sign_in.kdf_iterations = 1000;
  config.checks.address = config.checks.overall = {1e6, 1e6};
  auto server = Server::Start(config).value();
  Prepare(server->store());
  std::string url = fmt::format("ws://127.0.0.1:{}/ws", server->port());

  Identity device_key, session_key;
  auto device = ws::Conn::Dial(url).value();
  // The reply's name is the id by which the master addresses this device, so the device has to
  // sign in first.
  std::string id = SignIn(*device, device_key, true).name;
  auto master = ws::Conn::Dial(url).value();
  SignIn(*master, session_key, false, id);
  // The hello and welcome exchange is finished before the reader thread starts, so neither message
  // is counted as a forwarded record.
  secure::Msg hello;
  hello.type = "hello";
  hello.target = id;
  (void)secure::WriteMsg(*master, hello);
  (void)secure::ReadMsg(*device);
  (void)secure::WriteMsg(*device, secure::Msg{.type = "welcome"});
  (void)secure::ReadMsg(*master);

  std::mutex mu;
  std::condition_variable cv;
  std::int64_t received = 0;
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      auto m = master->ReadMessage();
      if (!m.ok()) return;
      std::lock_guard lock(mu);
      ++received;
      cv.notify_all();
    }
  });

  const std::string record(static_cast<std::size_t>(state.range(0)), '\0');
  constexpr int kWindow = 256;
  std::int64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kWindow; ++i) (void)device->WriteBinary(record);
    sent += kWindow;
    std::unique_lock lock(mu);
    // Both counters run on across iterations: after the second window sent is 512, and the wait
    // ends once 512 records have reached the master.
    cv.wait(lock, [&] { return received >= sent; });
  }
  state.SetItemsProcessed(sent);
  state.SetBytesProcessed(sent * state.range(0));
  // ReadMessage() blocks and doesn't look at the stop token, so the connections are closed before
  // the join to let the reader return on a failed read.
  reader.request_stop();
  master->Close();
  device->Close();
  reader.join();
  server->Stop();
  std::filesystem::remove_all(dir);
}
// Real time is used because this thread sleeps while it waits for the reader, and its own
// processor time would leave that out. At 64 KiB one window carries 16 MiB.
BENCHMARK(BM_RelayForward)->Arg(200)->Arg(64 * 1024)->UseRealTime()->Unit(benchmark::kMillisecond);

std::int64_t RssKiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}

// The relay runs in a child process so that only its memory is measured.
void BM_RelayIdleAgentMemory(benchmark::State& state) {
  const int agents = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto dir = FreshDir();
    // port_pipe brings the child's port to the parent. stop_pipe carries no data: the child blocks
    // on it until the parent closes the write end.
    int port_pipe[2], stop_pipe[2];
    if (::pipe(port_pipe) != 0 || ::pipe(stop_pipe) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    pid_t child = ::fork();
    if (child == 0) {
      // Without this copy of the write end, the read below sees the end.
      ::close(stop_pipe[1]);
      ServerConfig config;
      config.listen = "127.0.0.1:0";
      config.data_dir = dir;
      // All connections share one source address, so the limit has to exceed the agent count: 1000
      // agents give 1010.
      config.max_connections_per_address = static_cast<std::size_t>(agents) + 10;
      // Every agent is a new device from one address.
      config.sign_in.enroll_per_address = config.sign_in.enroll_per_token = {1e6, 1e6};
      auto server = Server::Start(config).value();
      Prepare(server->store());
      std::uint16_t port = server->port();
      (void)!::write(port_pipe[1], &port, sizeof port);
      char c;
      (void)!::read(stop_pipe[0], &c, 1);  // until the parent closes it
      server->Stop();
      ::_exit(0);
    }
    ::close(stop_pipe[0]);
    // The child writes its port after Start() and Prepare(), so this blocking read also waits
    // until the token is in the store.
    std::uint16_t port = 0;
    (void)!::read(port_pipe[0], &port, sizeof port);
    std::string url = fmt::format("ws://127.0.0.1:{}/ws", port);
    {  // warm up: one connection, so that one-time allocations are in the base
      auto conn = ws::Conn::Dial(url).value();
      SignIn(*conn, Identity{}, true);
      conn->Close();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::int64_t before = RssKiB(child);
    std::vector<std::unique_ptr<ws::Conn>> conns;
    for (int i = 0; i < agents; ++i) {
      auto conn = ws::Conn::Dial(url).value();
      if (SignIn(*conn, Identity{}, true).type != "ok") {
        state.SkipWithError("sign-in failed");
        break;
      }
      // Keeping the connections here holds them open until the second memory reading.
      conns.push_back(std::move(conn));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::int64_t after = RssKiB(child);
    state.counters["rss_before_KiB"] = static_cast<double>(before);
    state.counters["rss_after_KiB"] = static_cast<double>(after);
    // VmRSS is in KiB, so growth of 20000 KiB over 1000 agents gives 20480 bytes per connection.
    state.counters["bytes_per_conn"] = static_cast<double>(after - before) * 1024.0 / agents;
    for (auto& c : conns) c->Close();
    ::close(stop_pipe[1]);
    ::waitpid(child, nullptr, 0);
    std::filesystem::remove_all(dir);
  }
}
BENCHMARK(BM_RelayIdleAgentMemory)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quendo::relay
