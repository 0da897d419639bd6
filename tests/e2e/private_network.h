// A network of the test's own: the test process moves into a network
// namespace with nothing but loopback, so the relay can listen on the
// address built into the program (a fixed port) whatever else runs on this
// machine. Processes the test starts afterwards share it. Needs root.
#pragma once

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>
#include <string>

#include "core/build_config.h"
#include "core/error.h"

namespace quendo::e2e {

// Moves this process into a network namespace of its own with loopback up.
inline Error PrivateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return Error::System("unshare CLONE_NEWNET", errno);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  request.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
  const int r = ::ioctl(fd, SIOCSIFFLAGS, &request);
  const int code = errno;
  ::close(fd);
  return r == 0 ? Error() : Error::System("loopback up", code);
}

// The built-in relay address's port when it is on loopback without TLS;
// 0 otherwise.
inline int BuiltInLoopbackPort() {
  static const std::regex server(R"re("server":\s*"ws://127\.0\.0\.1:(\d+)")re");
  const std::string config(BuiltInConfig());
  std::smatch m;
  return std::regex_search(config, m, server) ? std::stoi(m[1]) : 0;
}

// The enrollment token built into the program.
inline std::string BuiltInToken() {
  static const std::regex token(R"re("enroll_token":\s*"([0-9a-f]+)")re");
  const std::string config(BuiltInConfig());
  std::smatch m;
  return std::regex_search(config, m, token) ? std::string(m[1]) : std::string();
}

}  // namespace quendo::e2e
