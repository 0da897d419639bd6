// Name resolution with a deadline, shared by the socket implementations of
// both systems (getaddrinfo exists on either; only its headers differ).
#pragma once

#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

#include "core/error.h"
#include "ws/stream.h"

namespace quendo::net {

struct Addresses {
  int status = 0;  // getaddrinfo's result code
  std::vector<sockaddr_storage> addresses;
  std::vector<socklen_t> lengths;
};

// The addresses of host:port (an address literal is used as it is), found
// before `deadline`.
Result<Addresses> Resolve(const std::string& host, const std::string& port, Deadline deadline);

}  // namespace quendo::net
