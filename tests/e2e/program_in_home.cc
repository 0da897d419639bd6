/*
 * Spawns a program with a built-up environment and its output going to a file in its home, then
 * follows it by process ID. The constructor feeds the input and closes the pipe. `pid_` stays
 * positive until ExitedWithin or End has reaped the child, so no later call signals or waits for
 * an ID the system may have reused.
 */
#include "program_in_home.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "eventually.h"

namespace quendo::e2e {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

std::vector<std::string> desktopEnvironment(const fs::path& home, const std::string& display) {
  // Built from nothing, so the test's own environment does not leak in; only the sanitizer
  // settings below are passed on.
  std::vector<std::string> env{"HOME=" + home.string(),
                               "XDG_CONFIG_HOME=" + (home / "config").string(),
                               "XDG_DATA_HOME=" + (home / "data").string(),
                               "DISPLAY=" + display,
                               "QT_QPA_PLATFORM=xcb",
                               "LANG=C.UTF-8",
                               "PATH=/usr/bin:/bin"};
  for (const char* name : {"LSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

// The pointers exec wants, into `strings`, which must outlive them.
std::vector<char*> nullTerminated(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

ProgramInHome::ProgramInHome(const fs::path& program, const fs::path& home,
                             const std::string& display, std::vector<std::string> args,
                             std::string_view input)
    : home_(home) {
  fs::create_directories(home);
  std::vector<std::string> env = desktopEnvironment(home, display);
  // Must come before the pointers are taken, since inserting moves the strings.
  args.insert(args.begin(), program.string());
  std::vector<char*> envp = nullTerminated(env), argv = nullTerminated(args);
  int pipe_ends[2] = {-1, -1};
  // On failure `pid_` stays -1 and started() reports false.
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
  const std::string out = (home / "program.out").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The write end is close-on-exec; a child that kept it would never see the end of its own input.
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[0], 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Follows the open above, because it copies whatever descriptor 1 is by then.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[0]);
  // The programs read at most a line or two: it fits the pipe, so this
  // write never waits for the child.
  if (!input.empty()) (void)!::write(pipe_ends[1], input.data(), input.size());
  ::close(pipe_ends[1]);
}

// A look that finds the program ended also reaps it and keeps the status for ExitedWithin.
bool ProgramInHome::running() { return pid_ > 0 && !ExitedWithin(std::chrono::milliseconds(0)); }

std::optional<int> ProgramInHome::ExitedWithin(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return exit_status_;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs, so only its own ID means it has ended.
  if (!Eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) {
    return std::nullopt;
  }
  pid_ = -1;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit_status_;
}

void ProgramInHome::End() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace quendo::e2e
