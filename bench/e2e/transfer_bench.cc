// File transfer end to end, as three processes on loopback: a real
// quendo-relay, the agent core on a private Xvfb (with its user's files and
// the question at the PC answered Yes), and the viewer's session with the
// file window's logic (no widgets) driving uploads and downloads as the
// window would. This program starts the other two as copies of itself
// ("--agent", "--viewer") and measures from outside:
// - MB/s of an upload and a download of the same size (256 MiB by
//   default), from the click to the window's "Fertig ..." text;
// - the CPU time (user + system) of each of the three processes per MB;
// - the resident memory of each process, sampled every 50 ms during a long
//   upload and download (1 GiB by default): its growth over the transfer;
// - for comparison, scp of the same files over loopback to a private sshd
//   (started here on a free port with its own host key and configuration,
//   ended by its pid) when openssh-server and openssh-client are installed.
// MB are 10^6 bytes. Options: --size MIB, --long MIB, --reps N, --no-scp.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "e2e/agent_on_display.h"
#include "e2e/eventually.h"
#include "e2e/relay_process.h"
#include "platform/linux/file_system_linux.h"
#include "platform/x11/xvfb.h"
#include "support/proc_cpu.h"
#include "support/protected_machine.h"
#include "support/temp_folder.h"
#include "viewer/file_transfer.h"
#include "viewer/picture.h"
#include "viewer/session.h"
#include "ws/conn.h"

extern char** environ;

namespace quendo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "e2e0e2e0e2e0e2e0e2e0e2e0e2e0e2e0";
constexpr const char* kAdmin = "admin";
constexpr const char* kAdminPassword = "e2e-password";

// ---------------------------------------------------------------- agent --

// Signs in, reports "online ID DESKTOP" and serves until standard input
// ends or says "quit".
int AgentMain(const std::string& server) {
  testutil::TempFolder folder;
  testutil::ProtectedMachine machine(folder / "machine");
  auto display = quendo::testing::Xvfb::Start(640, 480);
  if (!display.ok()) {
    std::cout << "error Xvfb: " << display.error().message() << std::endl;
    return 1;
  }
  AgentOnDisplay pc(server, kToken, (*display)->display(),
                    platform::fake::ScriptedAnswer{.reply = platform::fake::Reply::kYes});
  if (!pc.error().empty()) {
    std::cout << "error " << pc.error() << std::endl;
    return 1;
  }
  const std::string id = pc.WaitOnline();
  if (id.empty()) {
    std::cout << "error the agent did not come online" << std::endl;
    return 1;
  }
  std::cout << "online " << id << " " << (pc.home() / "Desktop").string() << std::endl;
  for (std::string line; std::getline(std::cin, line) && line != "quit";) {
  }
  return 0;
}

// --------------------------------------------------------------- viewer --

class QuietWindow final : public viewer::SessionWindow {
 public:
  void setTitle(const std::string&) override {}
  void setStatus(const std::string&) override {}
  void invalidatePicture() override {}
  void closeWindow() override {}
  void messageBox(const std::string& text, viewer::MessageIcon) override {
    std::cerr << "viewer message: " << text << std::endl;
  }
  void notice(const std::string&) override {}
};

// The file window without widgets; every question is answered Yes (the
// overwrite question when a file is sent again). Its thread is main().
class BenchView final : public viewer::FilesView {
 public:
  void showPane(viewer::FilePane pane, const std::string&, const std::string& folder,
                const std::vector<proto::FsEntry>& rows) override {
    folders[pane] = folder;
    names[pane].clear();
    for (const auto& row : rows) names[pane].push_back(row.Name);
  }
  std::vector<int> selectedRows(viewer::FilePane pane) override {
    for (std::size_t i = 0; i < names[pane].size(); ++i) {
      if (names[pane][i] == wanted[pane]) return {static_cast<int>(i)};
    }
    return {};
  }
  void setInfo(const std::string& text) override {
    if (std::getenv("QUENDO_BENCH_VERBOSE") != nullptr) std::cerr << "info: " << text << std::endl;
    // The texts that end a transfer; the list's reload follows at once.
    if (text.starts_with("Fertig") || text.find("fehlgeschlagen") != std::string::npos ||
        text.find("abgebrochen") != std::string::npos || text.starts_with("Fehler") ||
        text.find("abgelehnt") != std::string::npos ||
        text.find("nicht erlaubt") != std::string::npos) {
      ended = text;
    }
  }
  bool askYesNo(const std::string&) override { return true; }
  void setProgress(std::optional<viewer::TransferProgress>) override {}
  void setBusy(viewer::FilePane, bool) override {}

  std::string folders[2], wanted[2];
  std::string ended;  // the text that ended the last transfer
  std::vector<std::string> names[2];
};

// Takes "up NAME", "down NAME" and "quit" on standard input; answers
// "ready" once the device's folder is listed and "done INFO" when a
// transfer has ended (the window's info text).
int ViewerMain(const std::string& server, const std::string& id, const std::string& home) {
  std::mutex store_mu;  // guards stored
  std::map<std::string, std::string> stored;
  viewer::SessionDeps deps;
  deps.dial = ws::DialShared;
  deps.store = {[&](const fs::path& p) -> Result<std::string> {
                  std::lock_guard lock(store_mu);
                  if (!stored.contains(p.string())) return Error::System("open", ENOENT);
                  return stored[p.string()];
                },
                [&](const fs::path& p, std::string_view bytes) {
                  std::lock_guard lock(store_mu);
                  stored[p.string()] = std::string(bytes);
                  return Error{};
                }};
  std::unique_ptr<viewer::FileTransfer> transfer;
  std::atomic<bool> granted{false};
  deps.hooks.fsControl = [&](const proto::Message& m) { transfer->fsControl(m); };
  deps.hooks.fileData = [&](std::string_view bytes) { transfer->fileData(bytes); };
  deps.hooks.connectionLost = [&] { transfer->connectionLost(); };
  std::function<void()> deps_granted;
  deps.hooks.logSessionStart = [&] {
    if (deps_granted) deps_granted();
  };
  viewer::PictureStore pictures(
      [](std::string_view, codec::DecodedPicture&) { return Error::New("not shown"); });
  QuietWindow window;
  auto files = platform::NewLinuxFileSystem({.home = home, .config = {}});
  viewer::Session session(
      {server, kAdmin, kAdminPassword, id, fs::path(home) / "known.dat", "Bench"}, std::move(deps),
      pictures, window);
  transfer = std::make_unique<viewer::FileTransfer>(viewer::FilesDeps{
      .sendJSON = [&](const proto::Message& m) { return session.sendJSON(m); },
      .sendFileData = [&](std::string_view data) { return session.sendFileData(data); },
      .files = files.get(),
      .home = home});

  std::mutex mu;  // guards woken, commands
  std::condition_variable wake;
  bool woken = false;
  std::vector<std::string> commands;
  const auto poke = [&] {
    std::lock_guard lock(mu);
    woken = true;
    wake.notify_all();
  };
  std::jthread reader([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      {
        std::lock_guard lock(mu);
        commands.push_back(line);
      }
      poke();
      if (line == "quit") return;
    }
    std::lock_guard lock(mu);
    commands.push_back("quit");
    woken = true;
    wake.notify_all();
  });

  // The window opens once the PC granted the session, as the "Dateien"
  // button is there only then.
  deps_granted = [&] {
    granted = true;
    poke();
  };
  std::jthread loop([&](std::stop_token stop) { session.connectLoop(stop); });
  BenchView view;
  bool opened = false, ready = false, quit = false;
  std::string running;  // the name of the transfer in flight
  while (!quit) {
    std::vector<std::string> todo;
    {
      std::unique_lock lock(mu);
      wake.wait_for(lock, 200ms, [&] { return woken; });
      woken = false;
      todo.swap(commands);
    }
    if (!opened && granted) {
      transfer->opened(view, poke);
      opened = true;
    }
    if (opened) transfer->runQueue();
    if (!ready && !view.folders[viewer::kRemotePane].empty() &&
        !view.names[viewer::kRemotePane].empty()) {
      ready = true;
      std::cout << "ready" << std::endl;
    }
    if (!running.empty() && !view.ended.empty()) {
      std::cout << "done " << view.ended << std::endl;
      running.clear();
    }
    for (const std::string& command : todo) {
      if (command == "quit") {
        quit = true;
      } else if (command.starts_with("up ") || command.starts_with("down ")) {
        const bool up = command.starts_with("up ");
        running = command.substr(up ? 3 : 5);
        view.ended.clear();
        const viewer::FilePane pane = up ? viewer::kLocalPane : viewer::kRemotePane;
        view.wanted[pane] = running;
        if (up) {
          transfer->uploadSelected();
        } else {
          transfer->downloadSelected();
        }
      }
    }
  }
  transfer->closed();
  loop.request_stop();
  session.farewell(0ms);
  loop.join();
  transfer.reset();
  return 0;
}

// ------------------------------------------------------------ conductor --

// A child process with pipes to its standard input and output.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~Child() {
    if (to_ != nullptr) {
      std::fputs("quit\n", to_);
      std::fclose(to_);
    }
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    if (from_ != nullptr) std::fclose(from_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Say(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    std::fflush(to_);
  }
  // The next line it writes; empty at its end.
  std::string Hear() {
    char buffer[4096];
    if (std::fgets(buffer, sizeof buffer, from_) == nullptr) return {};
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

// User + system CPU seconds of a process; with `children`, also of its
// children that it has reaped.
double CpuOf(pid_t pid, bool children = false) {
  return benchutil::CpuSecondsFromStat("/proc/" + std::to_string(pid) + "/stat", children);
}

// Resident memory of a process in bytes.
std::int64_t RssOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

// A file of `mib` MiB that does not compress; its SHA-256.
std::string MakeFile(const fs::path& path, std::size_t mib, std::uint64_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::vector<std::uint64_t> block((1 << 20) / 8);
  crypto::Sha256Stream hash;
  for (std::size_t m = 0; m < mib; ++m) {
    for (auto& word : block) {  // splitmix64
      seed += 0x9e3779b97f4a7c15ull;
      std::uint64_t z = seed;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      word = z ^ (z >> 31);
    }
    const std::string_view bytes(reinterpret_cast<const char*>(block.data()), block.size() * 8);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    hash.Update(bytes);
  }
  return hash.Final();
}

std::string HashOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  crypto::Sha256Stream hash;
  std::vector<char> buffer(1 << 20);
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    hash.Update(std::string_view(buffer.data(), static_cast<std::size_t>(in.gcount())));
  }
  return hash.Final();
}

struct Role {
  const char* name;
  pid_t pid;
};

struct Run {
  double seconds = 0;
  std::vector<double> cpu;           // per role
  std::vector<std::int64_t> before;  // resident memory per role at the start
  std::vector<std::int64_t> peak;    // highest sample during the run
  std::vector<std::int64_t> after;
  std::string info;
};

// One transfer through the viewer; with `sample`, memory every 50 ms.
Run Transfer(Child& viewer, const std::vector<Role>& roles, const std::string& command,
             bool sample) {
  Run run;
  for (const Role& r : roles) {
    run.cpu.push_back(CpuOf(r.pid));
    run.before.push_back(RssOf(r.pid));
  }
  run.peak = run.before;
  std::atomic<bool> done{false};
  std::mutex peak_mu;  // guards run.peak
  std::jthread sampler([&] {
    while (sample && !done) {
      for (std::size_t i = 0; i < roles.size(); ++i) {
        const std::int64_t rss = RssOf(roles[i].pid);
        std::lock_guard lock(peak_mu);
        run.peak[i] = std::max(run.peak[i], rss);
      }
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto start = Clock::now();
  viewer.Say(command);
  std::string line = viewer.Hear();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();
  run.info = line;
  for (std::size_t i = 0; i < roles.size(); ++i) {
    run.cpu[i] = CpuOf(roles[i].pid) - run.cpu[i];
    run.after.push_back(RssOf(roles[i].pid));
  }
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ------------------------------------------------------------------ scp --

struct Scp {
  testutil::TempFolder folder;
  pid_t sshd = -1;
  int port = 0;
  std::string error;

  static bool Installed() { return fs::exists("/usr/sbin/sshd") && fs::exists("/usr/bin/scp"); }

  Scp() {
    const fs::path dir = folder.path();
    const auto run = [](const std::string& command) { return std::system(command.c_str()) == 0; };
    if (!run("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "host_key").string()) ||
        !run("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "user_key").string())) {
      error = "ssh-keygen failed";
      return;
    }
    fs::copy_file(dir / "user_key.pub", dir / "authorized_keys");
    port = FreePort();
    std::ofstream(dir / "sshd_config")
        << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << (dir / "host_key").string()
        << "\nAuthorizedKeysFile " << (dir / "authorized_keys").string()
        << "\nPidFile none\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
           "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n"
           "Subsystem sftp internal-sftp\n";
    // sshd refuses to start without its privilege separation folder.
    std::error_code ignored;
    fs::create_directories("/run/sshd", ignored);
    std::vector<std::string> args{"/usr/sbin/sshd", "-D", "-e", "-f",
                                  (dir / "sshd_config").string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Its log of every sign-in stays out of the figures.
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&sshd, argv[0], &quiet, nullptr, argv.data(), environ) != 0) sshd = -1;
    posix_spawn_file_actions_destroy(&quiet);
    if (sshd <= 0 || !WaitListening(port)) error = "sshd did not start";
  }
  ~Scp() {
    if (sshd > 0) {
      ::kill(sshd, SIGTERM);
      ::waitpid(sshd, nullptr, 0);
    }
  }

  // Copies `from` to `to` (one of them "root@127.0.0.1:PATH"); wall seconds
  // and the CPU seconds of the client (scp and its ssh) and of the server
  // (sshd's connection processes).
  struct Copy {
    double seconds = -1, client = 0, server = 0;
  };
  Copy Run(const std::string& from, const std::string& to) {
    const std::string key = (folder / "user_key").string();
    const std::string port_text = std::to_string(port);
    std::vector<std::string> args{"/usr/bin/scp", "-q",
                                  "-P",           port_text,
                                  "-i",           key,
                                  "-o",           "BatchMode=yes",
                                  "-o",           "StrictHostKeyChecking=no",
                                  "-o",           "UserKnownHostsFile=/dev/null",
                                  "-o",           "LogLevel=ERROR",
                                  from,           to};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Copy copy;
    const double server_before = CpuOf(sshd, true);
    const auto start = Clock::now();
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return copy;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return copy;
    copy.seconds = seconds;
    const auto secs = [](timeval t) { return t.tv_sec + t.tv_usec / 1e6; };
    copy.client = secs(usage.ru_utime) + secs(usage.ru_stime);
    // The connection's sshd processes are reaped by the listener when the
    // copy ends; their times count once none is left.
    const std::string children =
        "/proc/" + std::to_string(sshd) + "/task/" + std::to_string(sshd) + "/children";
    Eventually(
        [&] {
          std::ifstream list(children);
          std::string pid;
          return !(list >> pid);
        },
        5s, 20ms);
    copy.server = CpuOf(sshd, true) - server_before;
    return copy;
  }
};

std::string Mib(std::int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1 << 20));
  return text;
}

int ConductorMain(const std::string& self, std::size_t size_mib, std::size_t long_mib, int reps,
                  bool with_scp) {
  if (!quendo::testing::Xvfb::Installed()) {
    std::cerr << "Xvfb is not installed (Debian package xvfb)\n";
    return 1;
  }
  testutil::TempFolder folder;
  const std::string data = (folder / "relay").string();
  if (!PrepareRelay(data, kToken, kAdmin, kAdminPassword)) {
    std::cerr << "the relay's accounts could not be set up\n";
    return 1;
  }
  const int port = FreePort();
  RelayProcess relay(data, port);
  if (!relay.started() || !WaitListening(port)) {
    std::cerr << "the relay did not start\n";
    return 1;
  }
  const std::string server = "ws://127.0.0.1:" + std::to_string(port);

  Child agent({self, "--agent", server});
  std::istringstream online(agent.Hear());
  std::string word, id, desktop_text;
  online >> word >> id >> desktop_text;
  if (word != "online") {
    std::cerr << "agent: " << online.str() << "\n";
    return 1;
  }
  const fs::path desktop = desktop_text;
  const fs::path home = folder / "admin-home";
  fs::create_directories(home);

  std::cout << "making the files ..." << std::endl;
  const std::string size_text = std::to_string(size_mib);
  const std::string long_text = std::to_string(long_mib);
  const std::string up_hash = MakeFile(home / ("up-" + size_text + ".bin"), size_mib, 1);
  const std::string down_hash = MakeFile(desktop / ("down-" + size_text + ".bin"), size_mib, 2);
  MakeFile(home / ("up-" + long_text + ".bin"), long_mib, 3);
  MakeFile(desktop / ("down-" + long_text + ".bin"), long_mib, 4);

  Child viewer({self, "--viewer", server, id, home.string()});
  if (const std::string ready = viewer.Hear(); ready != "ready") {
    std::cerr << "viewer: " << ready << "\n";
    return 1;
  }
  const std::vector<Role> roles{
      {"viewer", viewer.pid()}, {"relay", relay.pid()}, {"agent", agent.pid()}};
  const double mb = static_cast<double>(size_mib) * (1 << 20) / 1e6;
  const double long_mb = static_cast<double>(long_mib) * (1 << 20) / 1e6;

  const auto report = [&](const char* what, const std::vector<Run>& runs, double megabytes) {
    std::vector<double> rates;
    for (const Run& r : runs) rates.push_back(megabytes / r.seconds);
    std::printf("%-9s %7.1f MB/s (runs:", what, Median(rates));
    for (double r : rates) std::printf(" %.1f", r);
    std::printf(")  CPU ms/MB:");
    for (std::size_t i = 0; i < roles.size(); ++i) {
      std::vector<double> per;
      for (const Run& r : runs) per.push_back(r.cpu[i] * 1000 / megabytes);
      std::printf(" %s %.2f", roles[i].name, Median(per));
    }
    std::printf("\n");
  };

  bool ok = true;
  std::vector<Run> ups, downs;
  for (int i = 0; i < reps && ok; ++i) {
    const std::string up_name = "up-" + size_text + ".bin";
    const std::string down_name = "down-" + size_text + ".bin";
    fs::remove(desktop / up_name);
    ups.push_back(Transfer(viewer, roles, "up " + up_name, false));
    fs::remove(home / down_name);
    downs.push_back(Transfer(viewer, roles, "down " + down_name, false));
    if (i == 0) {
      ok = ups.back().info == "done Fertig hochgeladen: " + up_name &&
           downs.back().info.starts_with("done Fertig heruntergeladen: ") &&
           HashOf(desktop / up_name) == up_hash && HashOf(home / down_name) == down_hash;
      if (!ok) std::cerr << "transfer failed: " << ups.back().info << " / " << downs.back().info;
    }
  }
  if (!ok) return 1;
  std::printf("\n%s MiB each way, %d runs, medians:\n", size_text.c_str(), reps);
  report("upload", ups, mb);
  report("download", downs, mb);

  std::printf("\nResident memory over %s MiB each way (MiB: before, highest, after):\n",
              long_text.c_str());
  for (const bool up : {true, false}) {
    const std::string name = (up ? "up-" : "down-") + long_text + ".bin";
    fs::remove(up ? desktop / name : home / name);
    const Run run = Transfer(viewer, roles, (up ? "up " : "down ") + name, true);
    report(up ? "upload" : "download", {run}, long_mb);
    for (std::size_t i = 0; i < roles.size(); ++i) {
      std::printf("  %-7s %s, %s, %s (growth %s)\n", roles[i].name, Mib(run.before[i]).c_str(),
                  Mib(run.peak[i]).c_str(), Mib(run.after[i]).c_str(),
                  Mib(run.peak[i] - run.before[i]).c_str());
    }
  }

  if (with_scp && Scp::Installed()) {
    Scp scp;
    if (!scp.error.empty()) {
      std::cerr << "scp: " << scp.error << "\n";
      return 1;
    }
    std::vector<double> up_rates, down_rates, up_cpu, down_cpu;
    const std::string remote = "root@127.0.0.1:";
    const std::string up_name = "up-" + size_text + ".bin";
    const std::string down_name = "down-" + size_text + ".bin";
    std::printf("\nscp of the same files over loopback (client: scp + ssh; server: sshd):\n");
    for (int i = 0; i < reps; ++i) {
      fs::remove(desktop / ("scp-" + up_name));
      const Scp::Copy up =
          scp.Run((home / up_name).string(), remote + (desktop / ("scp-" + up_name)).string());
      fs::remove(home / ("scp-" + down_name));
      const Scp::Copy down =
          scp.Run(remote + (desktop / down_name).string(), (home / ("scp-" + down_name)).string());
      if (up.seconds < 0 || down.seconds < 0) {
        std::cerr << "scp failed\n";
        return 1;
      }
      std::printf(
          "  run %d: upload %.1f MB/s (CPU ms/MB client %.2f, server %.2f), download "
          "%.1f MB/s (client %.2f, server %.2f)\n",
          i + 1, mb / up.seconds, up.client * 1000 / mb, up.server * 1000 / mb, mb / down.seconds,
          down.client * 1000 / mb, down.server * 1000 / mb);
      up_rates.push_back(mb / up.seconds);
      down_rates.push_back(mb / down.seconds);
    }
    std::printf("scp upload %.1f MB/s, download %.1f MB/s (medians)\n", Median(up_rates),
                Median(down_rates));
  } else if (with_scp) {
    std::printf("\nscp: openssh-server and openssh-client are not installed; no comparison\n");
  }
  return 0;
}

}  // namespace
}  // namespace quendo::e2e

int main(int argc, char** argv) {
  using namespace quendo::e2e;
  const std::vector<std::string> args(argv, argv + argc);
  if (args.size() >= 3 && args[1] == "--agent") return AgentMain(args[2]);
  if (args.size() >= 5 && args[1] == "--viewer") return ViewerMain(args[2], args[3], args[4]);
  std::size_t size_mib = 256, long_mib = 1024;
  int reps = 3;
  bool with_scp = true;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--size" && i + 1 < args.size()) size_mib = std::stoul(args[++i]);
    if (args[i] == "--long" && i + 1 < args.size()) long_mib = std::stoul(args[++i]);
    if (args[i] == "--reps" && i + 1 < args.size()) reps = std::stoi(args[++i]);
    if (args[i] == "--no-scp") with_scp = false;
  }
  // The children's pipes close when they end; a write after that must not
  // end this program.
  ::signal(SIGPIPE, SIG_IGN);
  return ConductorMain(std::filesystem::canonical("/proc/self/exe").string(), size_mib, long_mib,
                       reps, with_scp);
}
