// Name resolution with a deadline, shared by the socket implementations of
// both systems (getaddrinfo exists on either; only its headers differ).
#pragma once

#include <stop_token>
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
// before `deadline`; a stop ends the wait with kErrClosed.
Result<Addresses> Resolve(const std::string& host, const std::string& port, Deadline deadline,
                          std::stop_token stop = {});

}  // namespace quendo::net
