/*
 * Opens TCP connections and moves bytes over them with non-blocking calls that fall back to poll.
 * ConnectTcp resolves the name and tries the addresses in turn through ConnectOne, which hands its
 * descriptor to Adopt before connecting. Read and WriteAll try the system call first, go to Wait
 * only when it would block, then try again. Close sets closed_ before it signals the eventfd, so a
 * thread that wakes finds the flag set; both descriptors stay open until the destructor.
 */
#include "ws/socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "ws/resolve.h"
#include "ws/url.h"

namespace quendo::net {
namespace {

// Gives poll its timeout: -1 for no deadline, 0 once it has passed, else the milliseconds left, so
// 1.2 ms becomes 2. The cap of 1 << 30 ms, about 12 days, keeps the value within an int; Wait
// loops when it runs out early.
int PollTimeoutMs(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Round up so that a wait never ends just before the deadline.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, 1 << 30));
}

Error SetNonBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return Error::System("fcntl", errno);
  }
  return {};
}

Result<std::unique_ptr<Socket>> ConnectOne(const sockaddr_storage& address, socklen_t length,
                                           Deadline deadline, std::stop_token stop) {
  const int fd = socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error::System("socket", errno);
  auto adopted = Socket::Adopt(fd);
  if (!adopted.ok()) return adopted.error();
  // Declared before the callback, so an early return destroys the callback first and it can't run
  // on a freed Socket.
  std::unique_ptr<Socket> sock = std::move(adopted.value());
  // Closing wakes the wait for the connection below.
  std::stop_callback cancel(stop, [raw = sock.get()] { raw->Close(); });
  if (stop.stop_requested()) return kErrClosed;

  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), length) < 0) {
    if (errno != EINPROGRESS) return Error::System("connect", errno);
    if (Error err = sock->Wait(POLLOUT, deadline)) return Annotate("connect", err);
    // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded.
    int code = 0;
    socklen_t code_length = sizeof code;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &code_length) < 0) {
      return Error::System("getsockopt", errno);
    }
    if (code != 0) return Error::System("connect", code);
  }
  const int on = 1;
  // Frames are written whole; waiting for more data only adds latency.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return sock;
}

}  // namespace

Result<std::unique_ptr<Socket>> Socket::Adopt(int fd) {
  if (Error err = SetNonBlocking(fd)) {
    close(fd);
    return err;
  }
  const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    // close may overwrite errno, so the cause is saved first.
    const int code = errno;
    close(fd);
    return Error::System("eventfd", code);
  }
  return std::unique_ptr<Socket>(new Socket(fd, wake_fd));
}

Socket::~Socket() {
  close(fd_);
  close(wake_fd_);
}

Error Socket::Wait(short events, Deadline deadline) {
  for (;;) {
    if (closed_.load()) return kErrClosed;
    pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    const int n = poll(fds, 2, PollTimeoutMs(deadline));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::System("poll", errno);
    }
    // Checked before readiness, so Close wins even when data is waiting as well. Nothing reads the
    // eventfd, so it stays readable for other waiters too.
    if (closed_.load() || fds[1].revents != 0) return kErrClosed;
    // Errors and hang-ups are reported by the read or write that follows.
    if (fds[0].revents != 0) return {};
    if (Clock::now() >= deadline) return kErrTimeout;
  }
}

Result<std::size_t> Socket::Read(std::span<char> out, Deadline deadline) {
  if (out.empty()) return std::size_t{0};
  for (;;) {
    if (closed_.load()) return kErrClosed;
    const ssize_t n = recv(fd_, out.data(), out.size(), 0);
    if (n > 0) return static_cast<std::size_t>(n);
    // The shutdown in Close also makes recv return 0, so the flag tells a local close from the
    // peer's end.
    if (n == 0) return closed_.load() ? kErrClosed : kErrEndOfStream;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::System("read", errno);
    if (Error err = Wait(POLLIN, deadline)) return err;
  }
}

Error Socket::WriteAll(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (closed_.load()) return kErrClosed;
    // send may take only part: of 10 bytes it accepts 4, say, and the loop goes on with the other
    // 6. MSG_NOSIGNAL turns a SIGPIPE into an EPIPE error.
    const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Error::System("write", errno);
    if (Error err = Wait(POLLOUT, deadline)) return err;
  }
  return {};
}

Error Socket::Close() {
  if (closed_.exchange(true)) return kErrClosed;
  const std::uint64_t one = 1;
  // Both only wake waiters; neither can fail in a way the caller could act on.
  [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof one);
  shutdown(fd_, SHUT_RDWR);
  return {};
}

Result<std::unique_ptr<Socket>> ConnectTcp(const std::string& host, const std::string& port,
                                           Deadline deadline, std::stop_token stop) {
  auto resolved = Resolve(host, port, deadline, stop);
  const std::string what = "dial tcp " + JoinHostPort(host, port);
  if (!resolved.ok()) return Annotate(what, resolved.error());
  const Addresses& addresses = *resolved;
  Error last;
  for (std::size_t i = 0; i < addresses.addresses.size(); ++i) {
    auto sock = ConnectOne(addresses.addresses[i], addresses.lengths[i], deadline, stop);
    if (sock.ok()) return sock;
    last = sock.error();
    // The addresses share one deadline and one stop, so a further attempt would end the same way.
    if (Is(last, kErrTimeout) || Is(last, kErrClosed)) break;
  }
  return Annotate(what, last);
}

}  // namespace quendo::net
