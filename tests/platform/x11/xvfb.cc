/*
 * Starts a private X server as a child process and runs other programs against it. Start launches
 * the server through Spawn, reads the display number from a pipe and stores it with the pid; Run
 * then hands that display to a command through its environment and waits for the exit. The object
 * owns the server process, which the destructor ends and reaps.
 */
#include "platform/x11/xvfb.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

extern char** environ;

namespace quendo::testing {
namespace {

// Launches argv[0], looked up on PATH, with this process's environment, in which extra_env entries
// replace variables of the same name. argv must not be empty. The caller still owns actions and
// has to reap the returned pid.
Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                    posix_spawn_file_actions_t* actions) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_storage(extra_env);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& extra : extra_env) {
      // Both sides keep their '=', so DISPLAY=:99 replaces DISPLAY=:0 but leaves DISPLAYS=x alone.
      if (entry.substr(0, entry.find('=') + 1) == extra.substr(0, extra.find('=') + 1))
        replaced = true;
    }
    if (!replaced) env_storage.emplace_back(entry);
  }
  std::vector<char*> env;
  // Pointers are taken only once env_storage is complete, since growing the vector could move the
  // strings and leave them dangling.
  for (std::string& entry : env_storage) env.push_back(entry.data());
  env.push_back(nullptr);
  pid_t pid = 0;
  if (const int code = posix_spawnp(&pid, args[0], actions, nullptr, args.data(), env.data());
      code != 0) {
    return Error::System("posix_spawnp " + argv[0], code);
  }
  return pid;
}

}  // namespace

bool Xvfb::Installed() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::filesystem::path dir(std::string(rest.substr(0, colon)));
    if (access((dir / "Xvfb").c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

Result<std::unique_ptr<Xvfb>> Xvfb::Start(int width, int height) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::System("pipe2", errno);
  // The server inherits a copy of the write end without close-on-exec.
  const int child_fd = fcntl(fds[1], F_DUPFD, 3);
  // child_fd is at least 3, so the redirects of 1 and 2 cannot replace it in the child.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Xvfb's own output goes nowhere; its display number comes through the pipe.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Result<pid_t> pid =
      Spawn({"Xvfb", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
             "-noreset", "-nolisten", "tcp", "-displayfd", std::to_string(child_fd)},
            {}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  close(child_fd);
  // The parent must keep no write end, or a server that dies early would never show up as end of
  // file in the loop below.
  close(fds[1]);
  if (!pid.ok()) {
    close(fds[0]);
    return pid.error();
  }
  // Ready when the number arrives; the time limit only guards a hung start.
  std::string number;
  for (;;) {
    pollfd fd{fds[0], POLLIN, 0};
    if (poll(&fd, 1, 20000) <= 0) break;
    char c;
    if (read(fds[0], &c, 1) != 1 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) {
    kill(*pid, SIGKILL);
    waitpid(*pid, nullptr, 0);
    return Error::New("Xvfb did not report a display");
  }
  return std::unique_ptr<Xvfb>(new Xvfb(*pid, ":" + number));
}

Xvfb::~Xvfb() {
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

Error Xvfb::Run(const std::vector<std::string>& argv) const {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  Result<pid_t> pid = Spawn(argv, {"DISPLAY=" + display_}, &actions);
  posix_spawn_file_actions_destroy(&actions);
  if (!pid.ok()) return pid.error();
  int status = 0;
  // A signal can interrupt the wait while the child still runs; giving up then would leave it
  // unreaped.
  while (waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return Error::System("waitpid", errno);
  }
  // status is the raw wait value, so on Linux exit code 1 appears as 256 in the message.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Errorf("{} failed ({})", argv[0], status);
  return {};
}

}  // namespace quendo::testing
