// A real quendo-relay for whole-system tests: its command line for the
// accounts, and a `serve` process on a free loopback port.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "eventually.h"
#include "ws/conn.h"

extern char** environ;

namespace quendo::e2e {

// A port nobody listens on right now (the relay binds it a moment later).
inline int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// Runs the relay's command line; `input` goes to its standard input. The
// arguments are the test's own constants, never outside input.
inline int RelayCommand(const std::string& args, const std::string& input = "") {
  const std::string command =
      "printf '%s\\n' '" + input + "' | " + QUENDO_RELAY_BINARY + " " + args + " >/dev/null";
  return std::system(command.c_str());
}

// Sets up the relay's store under `data`: the enrollment token `token` and
// the account `user` with `password`, allowed to reach devices enrolled
// with that token. False when a command failed.
inline bool PrepareRelay(const std::string& data, const std::string& token, const std::string& user,
                         const std::string& password) {
  return RelayCommand("--data " + data + " token add e2e --value " + token) == 0 &&
         RelayCommand("--data " + data + " user add " + user, password) == 0 &&
         RelayCommand("--data " + data + " grant " + user + " e2e") == 0;
}

class RelayProcess {
 public:
  RelayProcess(const std::string& data, int port) {
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    std::vector<std::string> args{QUENDO_RELAY_BINARY, "serve", "--listen", listen, "--data", data};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~RelayProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits until something accepts connections on the loopback port (the
// relay starts in well under a second; the limit only guards a failed start).
inline bool WaitListening(int port) {
  return Eventually(
      [port] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return up;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(100));
}

// Dials until the relay listens (it starts in well under a second; the
// retries only cover its start-up).
inline Result<std::unique_ptr<ws::Conn>> DialWhenUp(const std::string& url) {
  Result<std::unique_ptr<ws::Conn>> conn = Error::New("not tried");
  for (int i = 0; i < 100; ++i) {
    conn = ws::Conn::Dial(url);
    if (conn.ok()) return conn;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return conn;
}

}  // namespace quendo::e2e
