#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/posix_file.h"

extern char** environ;

namespace quendo::platform {
namespace {

class LinuxChildExit final : public ChildExit {
 public:
  explicit LinuxChildExit(pid_t pid) : pid_(pid) {}

  long id() const override { return pid_; }

  bool WaitFor(std::chrono::milliseconds limit) override {
    std::unique_lock lock(mu_);
    return ended_changed_.wait_for(lock, limit, [this] { return ended_; });
  }

  int status() const override {
    std::lock_guard lock(mu_);
    return status_;
  }

  void ended(int status) {
    std::lock_guard lock(mu_);
    ended_ = true;
    status_ = status;
    ended_changed_.notify_all();
  }

 private:
  const pid_t pid_;
  mutable std::mutex mu_;  // guards ended_ and status_
  std::condition_variable ended_changed_;
  bool ended_ = false;
  int status_ = -1;
};

// The child's side of the spawn: the pipe's read end as standard input,
// default signal handling and an empty signal mask whatever the parent set
// (an ignored SIGPIPE would otherwise be inherited across exec).
class SpawnSetup {
 public:
  explicit SpawnSetup(int input_fd) {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    posix_spawn_file_actions_adddup2(&actions_, input_fd, STDIN_FILENO);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    sigset_t empty;
    sigemptyset(&empty);
    posix_spawnattr_setsigmask(&attributes_, &empty);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Hands the input over, then reaps the child. A child that is gone before
// it read its input makes the write fail with EPIPE; SIGPIPE is blocked in
// this thread so that it cannot end the whole program, and a pending one
// dies with the thread.
void feedAndReap(std::shared_ptr<LinuxChildExit> child, int input_fd, std::string input) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  {
    UniqueFd input_end(input_fd);
    (void)WriteAll(input_end.get(), input, "the child's standard input");
  }
  int status = 0;
  pid_t waited = 0;
  do {
    waited = ::waitpid(static_cast<pid_t>(child->id()), &status, 0);
  } while (waited < 0 && errno == EINTR);
  child->ended(waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace

Result<std::shared_ptr<ChildExit>> StartWithInput(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  std::string input) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return Error::System("pipe", errno);
  UniqueFd read_end(ends[0]);
  const int write_end = ends[1];  // handed to the background task below

  std::string program_text = program.string();
  std::vector<std::string> copies(args);
  std::vector<char*> argv{program_text.data()};
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  SpawnSetup setup(read_end.get());
  pid_t pid = 0;
  if (const int code = ::posix_spawn(&pid, program_text.c_str(), setup.actions(),
                                     setup.attributes(), argv.data(), environ);
      code != 0) {
    ::close(write_end);
    return Error::System("start " + program_text, code);
  }
  (void)read_end.Close("the child's standard input");

  auto child = std::make_shared<LinuxChildExit>(pid);
  // Owns only its copies: the child's record, the pipe's write end and the
  // input.
  std::thread(feedAndReap, child, write_end, std::move(input)).detach();
  return std::shared_ptr<ChildExit>(child);
}

Error StartDetached(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& folder, bool /*hide*/) {
  std::string program_text = program.string();
  std::vector<std::string> copies(args);
  std::vector<char*> argv{program_text.data()};
  for (std::string& arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // Nothing to read: the child must not compete for our terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGHUP);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attributes, &empty);
  // A session of its own: the end of our session, terminal or process
  // group does not take the child along.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  const int code =
      ::posix_spawn(&pid, program_text.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (code != 0) return Error::System("start " + program_text, code);
  // Reaped when it ends, so that no zombie stays while we live on; the task
  // holds nothing but the process number.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

bool WaitForProcessEnd(long pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return true;
  const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return errno == ESRCH;
  UniqueFd watched(static_cast<int>(fd));
  pollfd ready{.fd = watched.get(), .events = POLLIN, .revents = 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int n = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

Result<std::filesystem::path> OwnExecutable() {
  std::error_code ec;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::System("readlink /proc/self/exe", ec.value());
  return path;
}

}  // namespace quendo::platform
