// Load against the real quendo-relay program: the floods its own limits are
// made for, from several loopback source addresses (127.0.0.2 ... ), with
// the legitimate clients' times, the relay's memory and its log measured.
//
//   quendo_relay_load RELAY SCENARIO [SECONDS]
//
// RELAY is the quendo-relay program. Scenarios:
//   flood        4 addresses x 64 connections sign in as masters with
//                unknown names; meanwhile an agent signs in every second and
//                an administrator every 5 s from 127.0.0.1 (30 s)
//   quiet        the same probes without the flood, for comparison
//   memory       4 addresses x 64 connections each start a 16 MiB message
//                before signing in and send until the relay stops them,
//                then start again; the relay's RSS is sampled (30 s)
//   descriptors  the relay runs under a limit of 256 descriptors; 300
//                connections from 5 addresses (150 signed-in agents, 150
//                silent strangers); /healthz is asked every 100 ms (20 s)
//   timing       how long the answer to a wrong password, an unknown name
//                and a locked name takes (about 40 s)
// Each prints its figures and the machine's load (uptime) before and after.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "crypto/crypto.h"
#include "relay/auth_messages.h"
#include "relay/raw_peer.h"
#include "relay/store.h"
#include "secure/msg.h"

namespace quendo::relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::RawPeer;

// Starts a relay program as a child process, puts one chosen kind of load on it from several
// loopback addresses, and prints what clients and relay experienced. main() builds a Relay, whose
// constructor seeds accounts, a token and devices and then waits for the health check, and hands
// it to one scenario function. The scenarios run client threads over RawPeer, mostly through
// TimedSignIn(), and collect results in Times or in maps guarded by a mutex. They join their
// threads before printing, and the Relay destructor then stops the child and deletes its data.
constexpr const char* kToken = "00112233445566778899aabbccddeeff";
constexpr const char* kAdminPassword = "load-test admin password";

// Gives the command's standard output without trailing newlines, or an empty string if the command
// can't be started.
std::string Run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

using testing::Identity;

// The message is built from the nonce of one challenge, so callers pass a function to
// TimedSignIn() and don't prepare the text beforehand.
std::string AgentAuth(const Identity& key, const std::string& nonce) {
  return secure::EncodeMsg(testing::AgentAuth(key, kToken, nonce, "load"));
}

std::string MasterAuth(const std::string& nonce, const std::string& name,
                       const std::string& password) {
  // A new Identity is made for each call, so repeated sign-ins under one name come with different
  // session keys.
  return secure::EncodeMsg(testing::MasterAuth(Identity{}, name, password, nonce));
}

// The relay as a child process with its data in a fresh folder.
class Relay {
 public:
  // `devices`: keys registered as known devices before the relay starts
  // (enrolling them through the relay would meet its enrolment limits).
  Relay(std::string program, rlim_t descriptors, int devices = 0)
      : program_(std::move(program)), devices_(static_cast<std::size_t>(devices)) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quendo-load-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    std::string data = dir_ / "data";
    // Admin() waits for the program to finish, so these steps run strictly in turn. The grant
    // comes last because it names both the account and the token.
    Admin("user add admin", std::string(kAdminPassword) + "\n");
    Admin("user add bert", "bert's password\n");
    Admin(fmt::format("token add load --value {}", kToken), "");
    Admin("grant admin load", "");
    if (!devices_.empty()) {
      // The store is local to this block and is closed before the fork, so the relay doesn't start
      // while this process still has it open.
      auto store = OpenSqliteStore(data).value();
      auto tokens = store->ListTokens().value();
      for (std::size_t i = 0; i < devices_.size(); ++i) {
        // Ids count up from 100000000, so the device at index 149 gets 100000149. Each is tied to
        // the token added above, the first in the list of this fresh store.
        Device d{std::to_string(100000000 + i),
                 devices_[i].keys.public_key,
                 "load",
                 1,
                 1,
                 tokens.front().id};
        (void)store->AddDevice(d);
      }
    }
    log_ = dir_ / "relay.log";
    // The port must be known before the child starts, so it is derived from this process's id and
    // lies between 20000 and 39999. Process 45123 gives 5123 as remainder and port 25123.
    port_ = 20000 + static_cast<int>(::getpid() % 20000);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Zero keeps the inherited limit. The limit is set after the fork, so it binds the child and
      // the program it executes, but not this process, which needs descriptors for its own
      // connections.
      if (descriptors > 0) {
        rlimit limit{descriptors, descriptors};
        ::setrlimit(RLIMIT_NOFILE, &limit);
      }
      // Descriptor 2 is redirected into the file, so what the relay writes to standard error is
      // what LogLines() reads back.
      std::FILE* log = std::fopen(log_.c_str(), "w");
      ::dup2(::fileno(log), 2);
      std::string listen = fmt::format("127.0.0.1:{}", port_);
      ::execl(program_.c_str(), program_.c_str(), "serve", "--listen", listen.c_str(), "--data",
              data.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Ready when the health check answers.
    for (int i = 0; i < 200 && !Healthy(); ++i) std::this_thread::sleep_for(50ms);
  }

  ~Relay() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // The folder goes last, after the wait above has seen the child end, so the relay no longer
    // writes into it.
    std::filesystem::remove_all(dir_);
  }

  int port() const { return port_; }
  pid_t pid() const { return pid_; }

  const std::vector<Identity>& devices() const { return devices_; }

  // Returns the number after the given label in /proc, with the label including its colon, as in
  // "VmRSS:". stoll skips the blanks and stops before the unit. The result is -1 when no line
  // matches, for example once the process is gone.
  std::int64_t Status(const char* field) const {
    std::ifstream status(fmt::format("/proc/{}/status", pid_));
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(field, 0) == 0) return std::stoll(line.substr(std::strlen(field)));
    }
    return -1;
  }

  // Processor time used so far, in seconds.
  double CpuSeconds() const {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid_));
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    // The program name in parentheses may itself hold blanks or parentheses, so the search is for
    // the last closing one. Skipping two characters from there lands on field 3, which is why the
    // loop below counts from 3 to reach utime at 14 and stime at 15.
    auto close = all.rfind(')');
    std::istringstream rest(all.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    // Both values are clock ticks: 250 ticks at 100 per second are 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  std::vector<std::string> LogLines() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  bool Healthy(const char* source = "127.0.0.1") const {
    std::string response = testing::HttpExchange(
        port_, "GET /healthz HTTP/1.1\r\nHost: r\r\nConnection: close\r\n\r\n", source, 2s);
    return response.rfind("HTTP/1.1 200", 0) == 0;
  }

 private:
  void Admin(const std::string& args, const std::string& input) {
    // The shell splits this line, so args must already be in a form it accepts. Passwords go in
    // through standard input and so don't appear on the command line.
    std::string command =
        fmt::format("{} --data {} {} >/dev/null", program_, (dir_ / "data").string(), args);
    if (FILE* p = ::popen(command.c_str(), "w")) {
      std::fputs(input.c_str(), p);
      ::pclose(p);
    }
  }

  std::string program_;
  std::vector<Identity> devices_;
  std::filesystem::path dir_, log_;
  int port_ = 0;
  pid_t pid_ = -1;
};

struct Times {
  std::mutex mu;  // guards ms (probes and the report)
  std::vector<double> ms;
  // Add() and Summary() access this under mu as well.
  int failed = 0;
  void Add(std::optional<double> t) {
    std::lock_guard lock(mu);
    if (t) {
      ms.push_back(*t);
    } else {
      ++failed;
    }
  }
  std::string Summary() {
    std::lock_guard lock(mu);
    if (ms.empty()) return fmt::format("no success, {} failed", failed);
    auto sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    // For an even count this takes the upper of the two middle values: with 8 samples it is index
    // 4, the fifth smallest.
    return fmt::format("n={} median {:.0f} ms, max {:.0f} ms, failed {}", sorted.size(),
                       sorted[sorted.size() / 2], sorted.back(), failed);
  }
};

// Time from connecting to the relay's "ok"; none for anything else.
std::optional<double> TimedSignIn(int port, const char* source,
                                  const std::function<std::string(const std::string&)>& auth,
                                  std::string* answer = nullptr) {
  // The clock starts before the connect, so time spent waiting for the connection and the
  // challenge counts too.
  auto start = Clock::now();
  auto peer = RawPeer::Connect(port, source);
  auto nonce = peer ? testing::ReadChallenge(*peer, 30s) : std::nullopt;
  // answer is left untouched here. Flood() relies on that: an answer that is still empty tells it
  // that no challenge was received.
  if (!nonce) return std::nullopt;
  peer->WriteText(auth(*nonce));
  auto reply = peer->ReadText(30s);
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  auto msg = reply ? secure::DecodeMsg(*reply) : Result<secure::Msg>(Errorf("none"));
  // With answer set, the caller wants to time refusals, so a time is returned whatever the reply
  // was. "(ended)" stands for no reply within 30 s, a closed connection or a reply that can't be
  // decoded.
  if (answer) *answer = msg.ok() ? msg->type + " " + msg->error : "(ended)";
  if (answer) return ms;
  if (!msg.ok() || msg->type != "ok") return std::nullopt;
  return ms;
}

void PrintLoad(const char* when) { std::printf("load %s: %s\n", when, Run("uptime").c_str()); }

// `per_address` 0: the same probes without a flood, for comparison.
int Flood(Relay& relay, std::chrono::seconds duration, int per_address) {
  // This device was put into the store before the relay started, so the probe signs in as a known
  // device and doesn't enrol.
  const Identity& agent = relay.devices().front();
  std::atomic<bool> stop{false};
  std::mutex mu;  // guards outcomes
  std::map<std::string, long> outcomes;
  std::vector<std::jthread> flood;
  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  double cpu_before = relay.CpuSeconds();
  for (const char* source : sources) {
    for (int i = 0; i < per_address; ++i) {
      // source and i are copied because the loops change them while the threads run. The rest is
      // captured by reference and outlives the threads, which are joined below.
      flood.emplace_back([&, source, i] {
        for (long n = 0; !stop; ++n) {
          std::string answer;
          std::string name = fmt::format("guess-{}-{}-{}", source, i, n);
          TimedSignIn(
              relay.port(), source,
              [&](const std::string& nonce) { return MasterAuth(nonce, name, "password"); },
              &answer);
          // Without this short pause, a thread whose connections are turned away at once would
          // spin.
          if (answer.empty()) {
            answer = "(no connection)";
            std::this_thread::sleep_for(10ms);
          }
          std::lock_guard lock(mu);
          ++outcomes[answer];
        }
      });
    }
  }
  Times agents, admins;
  std::jthread agent_probe([&] {
    std::this_thread::sleep_for(2s);  // the flood is under way
    while (!stop) {
      agents.Add(TimedSignIn(relay.port(), "127.0.0.1",
                             [&](const std::string& nonce) { return AgentAuth(agent, nonce); }));
      std::this_thread::sleep_for(1s);
    }
  });
  std::jthread admin_probe([&] {
    // Starting half a second after the agent probe keeps the first two probes apart. Each probe
    // pauses after its sign-in ends, so slow answers also mean fewer samples.
    std::this_thread::sleep_for(2500ms);
    while (!stop) {
      admins.Add(TimedSignIn(relay.port(), "127.0.0.1", [&](const std::string& nonce) {
        return MasterAuth(nonce, "admin", kAdminPassword);
      }));
      std::this_thread::sleep_for(5s);
    }
  });
  std::int64_t peak = 0;
  for (auto end = Clock::now() + duration; Clock::now() < end;) {
    // Sampled every 200 ms, so a shorter peak in between can be missed.
    peak = std::max(peak, relay.Status("VmRSS:"));
    std::this_thread::sleep_for(200ms);
  }
  // The flag is read between attempts, so the joins may wait for a sign-in or a probe's pause to
  // finish. Once they return, outcomes can be read without the lock.
  stop = true;
  agent_probe.join();
  admin_probe.join();
  for (auto& t : flood) t.join();
  std::printf("flood: 4 addresses x %d connections, unknown names, %lld s\n", per_address,
              static_cast<long long>(duration.count()));
  std::printf("  agent sign-in:  %s\n", agents.Summary().c_str());
  std::printf("  admin sign-in:  %s\n", admins.Summary().c_str());
  long total = 0;
  for (auto& [answer, n] : outcomes) total += n;
  std::printf("  flood attempts: %ld\n", total);
  for (auto& [answer, n] : outcomes) std::printf("    %6ld  %s\n", n, answer.c_str());
  std::printf("  relay: %.1f s of processor time, RSS peak %lld KiB\n",
              relay.CpuSeconds() - cpu_before, static_cast<long long>(peak));
  return 0;
}

int Memory(Relay& relay, std::chrono::seconds duration) {
  std::atomic<bool> stop{false};
  std::atomic<long> starts{0};
  std::atomic<long long> sent{0};
  std::vector<std::jthread> flood;
  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
  // 256 pieces of 64 KiB make exactly the 16 MiB announced in the header below.
  const std::string piece(64 << 10, 'm');
  for (const char* source : sources) {
    for (int i = 0; i < 64; ++i) {
      flood.emplace_back([&, source] {
        while (!stop) {
          auto peer = RawPeer::Connect(relay.port(), source);
          if (!peer || !testing::ReadChallenge(*peer, 10s)) {
            std::this_thread::sleep_for(10ms);
            continue;
          }
          ++starts;
          if (!peer->WriteHeader(RawPeer::kText, 16 << 20)) continue;
          // A failed write means that the connection is gone. It ends this message, and the outer
          // loop connects again until stop is set. Just the pieces written in full are added to
          // sent.
          for (int k = 0; k < 256 && !stop && peer->WriteRaw(piece); ++k) sent += piece.size();
        }
      });
    }
  }
  std::int64_t base = relay.Status("VmRSS:"), peak = base;
  double cpu_before = relay.CpuSeconds();
  for (auto end = Clock::now() + duration; Clock::now() < end;) {
    peak = std::max(peak, relay.Status("VmRSS:"));
    std::this_thread::sleep_for(100ms);
  }
  stop = true;
  for (auto& t : flood) t.join();
  std::printf("memory: 4 addresses x 64 connections, 16 MiB messages before sign-in, %lld s\n",
              static_cast<long long>(duration.count()));
  std::printf("  messages started: %ld, bytes written before the relay hung up: %lld MiB\n",
              starts.load(), sent.load() >> 20);
  std::printf("  relay: %.1f s of processor time\n", relay.CpuSeconds() - cpu_before);
  // VmHWM is the kernel's own high-water mark for the process, so it also covers peaks that fall
  // between two samples.
  std::printf("  relay RSS: %lld KiB before, peak sampled %lld KiB, VmHWM %lld KiB\n",
              static_cast<long long>(base), static_cast<long long>(peak),
              static_cast<long long>(relay.Status("VmHWM:")));
  return 0;
}

int Descriptors(Relay& relay, std::chrono::seconds duration) {
  const std::vector<Identity>& devices = relay.devices();
  std::size_t lines_before = relay.LogLines().size();
  const char* sources[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
  std::vector<std::unique_ptr<RawPeer>> peers;
  int agents_in = 0, strangers_in = 0;
  for (int i = 0; i < 300; ++i) {
    // The pattern repeats every 10 connections, so each of the 5 addresses makes 60 attempts, 30
    // as agent and 30 as stranger.
    const char* source = sources[i % 5];
    auto peer = RawPeer::Connect(relay.port(), source);
    auto nonce = peer ? testing::ReadChallenge(*peer, 5s) : std::nullopt;
    // A connection without a challenge is dropped, not retried, so the two counts show how many
    // got through under the descriptor limit.
    if (!nonce) continue;
    if (i % 2 == 0) {
      // Even numbers use device i / 2, so 298 takes index 149. The relay must therefore have been
      // built with at least 150 devices.
      peer->WriteText(AgentAuth(devices[static_cast<std::size_t>(i / 2)], *nonce));
      auto reply = peer->ReadText(10s);
      if (reply && reply->find("\"ok\"") != std::string::npos) ++agents_in;
    } else {
      ++strangers_in;
    }
    // Peers are kept even if an agent's sign-in was not answered with "ok"; destroying the object
    // here would end its part in the load.
    peers.push_back(std::move(peer));
  }
  Times health;
  std::jthread pinger([&](std::stop_token st) {
    while (!st.stop_requested()) {
      auto start = Clock::now();
      bool ok = relay.Healthy();
      health.Add(ok ? std::optional<double>(
                          std::chrono::duration<double, std::milli>(Clock::now() - start).count())
                    : std::nullopt);
      std::this_thread::sleep_for(100ms);
    }
  });
  // Everyone keeps the connection and answers pings; strangers stay silent.
  auto end = Clock::now() + duration;
  std::vector<std::jthread> readers;
  for (std::size_t k = 0; k < peers.size(); ++k) {
    readers.emplace_back([&, k] {
      while (Clock::now() < end) {
        // The 500 ms timeout brings the thread back to the end check on a silent connection. No
        // frame without a timeout means that the connection ended, so the thread gives up.
        auto f = peers[k]->ReadFrame(500ms);
        if (!f && !peers[k]->timed_out()) return;
        if (f && f->opcode == RawPeer::kPing) peers[k]->WriteFrame(RawPeer::kPong, f->payload);
      }
    });
  }
  // The readers run until end, unless their connection closes earlier, and the pinger is stopped
  // after them so that it covers the time they hold on.
  for (auto& r : readers) r.join();
  pinger.request_stop();
  pinger.join();
  auto lines = relay.LogLines();
  std::printf("descriptors: limit 256, 300 connections from 5 addresses, %lld s\n",
              static_cast<long long>(duration.count()));
  std::printf("  signed-in agents: %d, strangers who got a challenge: %d\n", agents_in,
              strangers_in);
  std::printf("  /healthz: %s\n", health.Summary().c_str());
  std::printf("  log lines during the run: %zu\n", lines.size() - lines_before);
  std::map<std::string, int> kinds;
  for (std::size_t i = lines_before; i < lines.size(); ++i) {
    // The min() keeps substr from throwing on a line shorter than 20 characters.
    std::string l = lines[i].substr(std::min<std::size_t>(20, lines[i].size()));
    // Drops the connection's prefix: in "conn 12: closed" the colon is at index 7, and the text
    // from index 9 on is "closed". With digits replaced by # below, lines that differ just in
    // their numbers are counted as one kind.
    if (l.rfind("conn ", 0) == 0) l = l.substr(l.find(':', 5) + 2);
    for (char& c : l) {
      if (c >= '0' && c <= '9') c = '#';
    }
    kinds[l.substr(0, 70)]++;
  }
  for (auto& [k, n] : kinds) std::printf("    %5d  %s\n", n, k.c_str());
  // This goes through the whole log, including lines from before the connections, to show the
  // relay's start and its messages on the descriptor limit.
  for (const auto& l : lines) {
    if (l.find("descriptor limit") != std::string::npos ||
        l.find("relay listening") != std::string::npos) {
      std::printf("  %s\n", l.c_str());
    }
  }
  return 0;
}

int Timing(Relay& relay) {
  // Each kind from its own address, one try per 4.2 s, so that the
  // address's rate never delays a try and only the check is measured.
  struct Kind {
    const char* name;
    const char* source;
    const char* user;
    const char* password;
    int lock_first;  // wrong tries before measuring
    Times times;
  } kinds[] = {
      {"wrong password", "127.0.0.10", "bert", "falsch", 0, {}},
      {"unknown name", "127.0.0.11", "niemand", "falsch", 0, {}},
      {"locked name, right password", "127.0.0.12", "admin", kAdminPassword, 5, {}},
  };
  std::vector<std::jthread> threads;
  std::map<std::string, int> answers;
  std::mutex mu;  // guards answers
  for (auto& k : kinds) {
    threads.emplace_back([&] {
      for (int i = 0; i < k.lock_first; ++i) {
        std::string a;
        TimedSignIn(
            relay.port(), k.source,
            [&](const std::string& n) { return MasterAuth(n, k.user, "wrong"); }, &a);
      }
      // With 5 wrong tries this waits 4.2 s, with none it doesn't wait. The loop sleeps another
      // 4.2 s before its first try, so the locked name is first measured 8.4 s after the last
      // wrong one.
      std::this_thread::sleep_for(4200ms * k.lock_first / 5);
      for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(4200ms);
        std::string a;
        auto t = TimedSignIn(
            relay.port(), k.source,
            [&](const std::string& n) { return MasterAuth(n, k.user, k.password); }, &a);
        // Because an answer is requested, a refusal counts as a time here, and a failure is a try
        // that got no challenge.
        k.times.Add(t);
        // answers is shared by the three threads, whereas each thread has its own Times.
        std::lock_guard lock(mu);
        ++answers[std::string(k.name) + ": " + a];
      }
    });
  }
  for (auto& t : threads) t.join();
  std::printf("timing of refusals (connect to answer, 8 tries each, one per 4.2 s):\n");
  for (auto& k : kinds) std::printf("  %-30s %s\n", k.name, k.times.Summary().c_str());
  for (auto& [a, n] : answers) std::printf("    %d x %s\n", n, a.c_str());
  return 0;
}

}  // namespace
}  // namespace quendo::relay

int main(int argc, char** argv) {
  using namespace quendo::relay;
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s RELAY flood|quiet|memory|descriptors|timing [SECONDS]\n",
                 argv[0]);
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  std::string scenario = argv[2];
  // An optional third argument replaces the scenario's default. atoi turns text that isn't a
  // number into 0, which makes the run end at once. The timing scenario has a fixed length and
  // doesn't use this.
  auto seconds = [&](int fallback) {
    return std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : fallback);
  };
  PrintLoad("before");
  // An unknown scenario matches none of the tests below, so 2 remains as the exit code, the same
  // as for missing arguments.
  int rc = 2;
  {
    // The inner block destroys the relay before the second load reading. The descriptors scenario
    // gets a limit of 256 and 150 devices; the others keep the inherited limit and get one device,
    // which Flood() uses for its agent probe.
    Relay relay(argv[1], scenario == "descriptors" ? 256 : 0, scenario == "descriptors" ? 150 : 1);
    if (scenario == "flood") rc = Flood(relay, seconds(30), 64);
    if (scenario == "quiet") rc = Flood(relay, seconds(30), 0);
    if (scenario == "memory") rc = Memory(relay, seconds(30));
    if (scenario == "descriptors") rc = Descriptors(relay, seconds(20));
    if (scenario == "timing") rc = Timing(relay);
  }
  PrintLoad("after");
  return rc;
}
