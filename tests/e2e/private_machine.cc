/*
 * Boots a second systemd in namespaces of its own and works with it from outside. Boot fills a
 * staging folder, makes cgroups, spawns unshare with the boot script, and polls until the new
 * process 1 exists and systemd answers. Everything afterwards hangs on that process's ID, `init_`:
 * Run and Start enter its namespaces with nsenter, Path and CommandLines go through its /proc
 * entry, and the destructor kills it. The destructor then reaps the children before it removes the
 * cgroups and the folder.
 */
#include "private_machine.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "eventually.h"
#include "platform/files.h"

extern char** environ;

namespace quendo::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    // An empty PATH entry leaves the bare program name, which is looked up in the current
    // directory, as a shell would.
    if (::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Spawns argv with standard output (and error) into `out_fd` when given.
pid_t spawn(const std::vector<std::string>& argv, int out_fd = -1) {
  std::vector<char*> args;
  // The pointers lead into `argv`, which outlives the spawn call; the cast only satisfies exec's
  // signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDERR_FILENO);
  } else {
    // Only standard output is dropped here; errors still reach the test's own standard error.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  // posix_spawnp returns its error number instead of setting errno; callers see just -1.
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The mount point of each cgroup hierarchy this process is in, joined with
// its path there.
std::vector<fs::path> ownCgroups() {
  std::vector<fs::path> out;
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    // Lines read "ID:controllers:path". For "4:memory:/user.slice" the colons are at 1 and 8,
    // giving "memory" and "/user.slice", and the result is /sys/fs/cgroup/memory/user.slice.
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    // A cpuset cgroup takes no task before its CPUs are set; systemd does
    // not use it here.
    if (controllers.find("cpuset") != std::string::npos) continue;
    fs::path mount = "/sys/fs/cgroup/";
    // Version 2 has no controller list ("0::/..."). It is mounted at "unified" when version 1
    // hierarchies sit beside it, otherwise at the top.
    if (controllers.empty()) {
      mount = fs::exists("/sys/fs/cgroup/unified") ? "/sys/fs/cgroup/unified" : "/sys/fs/cgroup";
    } else if (controllers.starts_with("name=")) {
      mount /= controllers.substr(5);
    } else {
      // Controllers mounted together are found under the first name: "cpu,cpuacct" gives "cpu".
      mount /= controllers.substr(0, controllers.find(','));
    }
    // The leading slash has to go, because joining an absolute path would replace the mount point
    // instead of extending it.
    if (fs::exists(mount / "cgroup.procs")) out.push_back(mount / path.substr(1));
  }
  return out;
}

// Removes a cgroup tree from the leaves up, once its processes are gone
// (a cgroup with a process in it refuses rmdir with EBUSY).
void removeCgroup(const fs::path& root) {
  std::vector<fs::path> dirs{root};
  // The list grows while it is walked, hence the index. Parents always come before their children,
  // so the reverse pass below removes children first.
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dirs[i], ec)) {
      std::error_code kind;
      if (entry.is_directory(kind) && !entry.is_symlink(kind)) dirs.push_back(entry.path());
    }
  }
  for (auto d = dirs.rbegin(); d != dirs.rend(); ++d) {
    // Retried because killed processes may take a moment to leave; a directory already gone counts
    // as removed. After 10 seconds it is left behind.
    Eventually([&] { return ::rmdir(d->c_str()) == 0 || errno == ENOENT; }, 10s, 20ms);
  }
}

}  // namespace

// Names only the first requirement that is not met.
std::string PrivateMachine::Missing() {
  if (::geteuid() != 0) return "needs root (namespaces, mounts, systemd)";
  for (const char* program : {"unshare", "nsenter", "runuser", "systemctl"}) {
    if (!onPath(program)) return std::string(program) + " is not installed";
  }
  if (::access("/lib/systemd/systemd", X_OK) != 0) return "systemd is not installed";
  return {};
}

Result<std::unique_ptr<PrivateMachine>> PrivateMachine::Boot(const std::vector<fs::path>& programs,
                                                             const std::string& user) {
  // Held from the start so that each early return below runs the destructor, which cleans up
  // whatever was made so far.
  std::unique_ptr<PrivateMachine> m(new PrivateMachine());
  // mkdtemp replaces the X's in place, so it needs a writable string.
  std::string stage = (fs::temp_directory_path() / "quendo-machine-XXXXXX").string();
  if (::mkdtemp(stage.data()) == nullptr) return Error::System("mkdtemp", errno);
  m->stage_ = stage;
  std::error_code ec;
  // The test user runs programs from it too.
  fs::permissions(m->stage_, fs::perms(0755), ec);
  for (const fs::path& program : programs) {
    // Copied under the bare file name; two programs with the same name make the second copy fail.
    fs::copy_file(program, m->stage_ / program.filename(), ec);
    if (ec) return Error::System("copy " + program.string(), ec.value());
  }
  const fs::path script = m->stage_ / "private_systemd.sh";
  fs::copy_file(QUENDO_PRIVATE_SYSTEMD_SCRIPT, script, ec);
  if (ec) return Error::System("copy script", ec.value());

  const std::string cgroupName = "quendo-e2e-" + std::to_string(::getpid());
  // --fork is needed because a new PID namespace holds only later children: the forked child
  // becomes its process 1. The script gets the staging folder, the user, and then any cgroup
  // folders.
  std::vector<std::string> argv{
      "unshare", "--pid",         "--fork",           "--mount", "--mount-proc",
      "--uts",   script.string(), m->stage_.string(), user};
  for (const fs::path& base : ownCgroups()) {
    const fs::path dir = base / cgroupName;
    // False for a folder that already existed or could not be made, so only folders created here
    // are used and later removed.
    if (fs::create_directory(dir, ec)) {
      m->cgroups_.push_back(dir);
      argv.push_back(dir.string());
    }
  }
  const int log = ::open((m->stage_ / "boot.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  m->unshare_ = spawn(argv, log);
  if (log >= 0) ::close(log);
  if (m->unshare_ < 0) return Error::New("unshare could not be started");
  // Lists unshare's children; the first is the namespace's process 1, numbered as seen from
  // outside.
  const fs::path children = fs::path("/proc") / std::to_string(m->unshare_) / "task" /
                            std::to_string(m->unshare_) / "children";
  if (!Eventually(
          [&] {
            std::ifstream in(children);
            return static_cast<bool>(in >> m->init_);
          },
          10s, 10ms)) {
    return Error::New("the namespace's process 1 did not appear");
  }
  std::string state;
  if (!Eventually(
          [&] {
            state = m->Run({"systemctl", "is-system-running"}).output;
            // "degraded" also means that booting has finished, though some unit failed. The text
            // is compared because systemctl exits with an error status in that state.
            return state.starts_with("running") || state.starts_with("degraded");
          },
          60s, 100ms)) {
    // Read now, since returning destroys the machine and its staging folder with the log.
    auto boot = platform::ReadWholeFile(m->stage_ / "boot.log");
    return Errorf("systemd did not come up ({}); {}", state, boot.ok() ? *boot : "");
  }
  return m;
}

PrivateMachine::~PrivateMachine() {
  // Killing process 1 of the namespace ends every process in it.
  if (init_ > 0) ::kill(init_, SIGKILL);
  // Process 1 is unshare's child and not ours, so the wait is on unshare, which ends after it.
  if (unshare_ > 0) ::waitpid(unshare_, nullptr, 0);
  for (const pid_t pid : started_) ::waitpid(pid, nullptr, 0);
  // Comes after the waits, because a cgroup that still holds a process cannot be removed.
  for (const fs::path& dir : cgroups_) removeCgroup(dir);
  std::error_code ignored;
  if (!stage_.empty()) fs::remove_all(stage_, ignored);
}

// Enters the PID, mount and UTS namespaces that Boot had unshare create. Enter({"ls"}) ends in
// "env -u LSAN_OPTIONS ASAN_OPTIONS=detect_leaks=0 ls".
std::vector<std::string> PrivateMachine::Enter(const std::vector<std::string>& argv) const {
  // The sanitizer build's leak suppressions live in the source tree, which
  // the machine may not show (under /tmp); its helpers are not what this
  // test checks for leaks.
  std::vector<std::string> out{
      "nsenter", "-t",           std::to_string(init_),        "-p", "-m", "-u", "--", "env",
      "-u",      "LSAN_OPTIONS", "ASAN_OPTIONS=detect_leaks=0"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

CommandResult PrivateMachine::Run(const std::vector<std::string>& argv) const {
  CommandResult result;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
  const pid_t pid = spawn(Enter(argv), pipe_fds[1]);
  ::close(pipe_fds[1]);
  char buffer[4096];
  ssize_t n = 0;
  // Reads to end of file before waiting, or a command with more output than the pipe holds would
  // block forever. The end comes only once every write end is closed, including our own above. If
  // the spawn failed, it comes at once and the status stays -1.
  while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
    result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  return result;
}

// Success means that nsenter was spawned, not that the command inside worked; its standard output
// is discarded.
Error PrivateMachine::Start(const std::vector<std::string>& argv) {
  const pid_t pid = spawn(Enter(argv));
  if (pid < 0) return Error::New("nsenter could not be started");
  started_.push_back(pid);
  return {};
}

fs::path PrivateMachine::Path(const fs::path& inside) const {
  // With `init_` 4321, "/var/log" becomes /proc/4321/root/var/log. relative_path() drops the slash
  // that would otherwise discard the prefix.
  return fs::path("/proc") / std::to_string(init_) / "root" / inside.relative_path();
}

std::vector<std::string> PrivateMachine::CommandLines() const {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(Path("/proc"), ec)) {
    auto cmdline = platform::ReadWholeFile(entry.path() / "cmdline");
    // Skips entries that are not processes, processes that ended during the scan, and those
    // without a command line.
    if (!cmdline.ok() || cmdline->empty()) continue;
    std::string line = *cmdline;
    for (char& c : line) {
      // Arguments are NUL-terminated, so "sleep 60" comes out with a space at the end.
      if (c == '\0') c = ' ';
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace quendo::e2e
