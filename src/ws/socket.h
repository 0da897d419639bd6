// A non-blocking TCP socket whose waits honour a deadline and can be woken
// by Close from another thread. The building block of the stream
// implementations on this operating system.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error.h"
#include "ws/stream.h"

namespace quendo::net {

// The system's socket handle: a descriptor on POSIX, a SOCKET on Windows.
#ifdef _WIN32
using SocketHandle = std::uintptr_t;
#else
using SocketHandle = int;
#endif

class Socket {
 public:
  // Takes ownership of a connected socket descriptor and makes it
  // non-blocking.
  static Result<std::unique_ptr<Socket>> Adopt(SocketHandle fd);
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  SocketHandle fd() const { return fd_; }
  bool closed() const { return closed_.load(); }

  // Waits until the socket is ready for `events` (POLLIN, POLLOUT).
  // kErrTimeout when the deadline passes, kErrClosed after Close.
  Error Wait(short events, Deadline deadline);

  // One non-blocking read or write on the descriptor, waiting as needed.
  Result<std::size_t> Read(std::span<char> out, Deadline deadline);
  Error WriteAll(std::string_view data, Deadline deadline);

  // Shuts both directions down and wakes every waiter; the descriptor stays
  // open until destruction. Safe from any thread.
  Error Close();

 private:
  Socket(SocketHandle fd, SocketHandle wake_fd) : fd_(fd), wake_fd_(wake_fd) {}
  const SocketHandle fd_;
  const SocketHandle wake_fd_;  // readable once Close was called
  std::atomic<bool> closed_{false};
};

// Resolves `host` (an address literal is used as it is) and connects to the
// first address that accepts, all before `deadline`. A stop ends it with
// kErrClosed.
Result<std::unique_ptr<Socket>> ConnectTcp(const std::string& host, const std::string& port,
                                           Deadline deadline, std::stop_token stop = {});

}  // namespace quendo::net
