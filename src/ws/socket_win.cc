// Sockets on Windows (Winsock). A blocked wait must end when another
// thread calls Close, and Winsock's select only waits on sockets, so each
// Socket owns a second, loopback UDP socket connected to itself: Close sends
// it one datagram, which makes every waiter's select return.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <mutex>

#include "core/windows_error.h"
#include "ws/resolve.h"
#include "ws/socket.h"
#include "ws/url.h"

namespace quendo::net {
namespace {

Error SocketError(std::string_view op) { return WindowsError(op, WSAGetLastError()); }

// Winsock needs one WSAStartup per process before any other call; it is
// never undone (the process ends first).
Error StartWinsock() {
  static std::once_flag once;
  static int status = 0;
  std::call_once(once, [] {
    WSADATA data{};
    status = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (status != 0) return WindowsError("WSAStartup", static_cast<unsigned long>(status));
  return {};
}

Error SetNonBlocking(SOCKET s) {
  u_long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) return SocketError("ioctlsocket");
  return {};
}

// The wake-up socket: UDP on 127.0.0.1, bound to a free port and connected
// to itself, so a send() from Close lands in its own receive queue.
Result<SOCKET> NewWakeSocket() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return SocketError("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  if (bind(s, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      connect(s, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    Error err = SocketError("wake socket");
    closesocket(s);
    return err;
  }
  if (Error err = SetNonBlocking(s)) {
    closesocket(s);
    return err;
  }
  return s;
}

timeval* TimeoutFor(Deadline deadline, timeval& storage) {
  if (deadline == kNoDeadline) return nullptr;
  const auto left = deadline - Clock::now();
  // Round up so that a wait never ends just before the deadline.
  const auto us =
      std::max<long long>(0, std::chrono::ceil<std::chrono::microseconds>(left).count());
  const long long capped = std::min<long long>(us, 1LL << 40);
  storage.tv_sec = static_cast<long>(capped / 1000000);
  storage.tv_usec = static_cast<long>(capped % 1000000);
  return &storage;
}

bool WouldBlock(int code) { return code == WSAEWOULDBLOCK || code == WSAEINPROGRESS; }

Result<std::unique_ptr<Socket>> ConnectOne(const sockaddr_storage& address, socklen_t length,
                                           Deadline deadline, std::stop_token stop) {
  const SOCKET s = socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return SocketError("socket");
  // Not handed to child processes (the agent starts helpers).
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  auto adopted = Socket::Adopt(s);
  if (!adopted.ok()) return adopted.error();
  std::unique_ptr<Socket> sock = std::move(adopted.value());
  // Closing wakes the wait for the connection below.
  std::stop_callback cancel(stop, [raw = sock.get()] { raw->Close(); });
  if (stop.stop_requested()) return kErrClosed;

  if (connect(s, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    const int code = WSAGetLastError();
    if (!WouldBlock(code)) return WindowsError("connect", static_cast<unsigned long>(code));
    if (Error err = sock->Wait(POLLOUT, deadline)) return Annotate("connect", err);
    int so_error = 0;
    int so_length = sizeof so_error;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &so_length) != 0) {
      return SocketError("getsockopt");
    }
    if (so_error != 0) return WindowsError("connect", static_cast<unsigned long>(so_error));
  }
  const BOOL on = TRUE;
  // Frames are written whole; waiting for more data only adds latency.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
  return sock;
}

}  // namespace

Result<std::unique_ptr<Socket>> Socket::Adopt(SocketHandle fd) {
  const SOCKET s = static_cast<SOCKET>(fd);
  if (Error err = SetNonBlocking(s)) {
    closesocket(s);
    return err;
  }
  Result<SOCKET> wake = NewWakeSocket();
  if (!wake.ok()) {
    closesocket(s);
    return wake.error();
  }
  return std::unique_ptr<Socket>(new Socket(fd, static_cast<SocketHandle>(*wake)));
}

Socket::~Socket() {
  closesocket(static_cast<SOCKET>(fd_));
  closesocket(static_cast<SOCKET>(wake_fd_));
}

Error Socket::Wait(short events, Deadline deadline) {
  const SOCKET s = static_cast<SOCKET>(fd_);
  const SOCKET wake = static_cast<SOCKET>(wake_fd_);
  for (;;) {
    if (closed_.load()) return kErrClosed;
    fd_set readable;
    fd_set writable;
    fd_set failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(wake, &readable);
    if ((events & POLLIN) != 0) FD_SET(s, &readable);
    if ((events & POLLOUT) != 0) FD_SET(s, &writable);
    // A failed non-blocking connect shows only here.
    FD_SET(s, &failed);
    timeval storage{};
    const int n = select(0, &readable, &writable, &failed, TimeoutFor(deadline, storage));
    if (n == SOCKET_ERROR) return SocketError("select");
    if (closed_.load() || FD_ISSET(wake, &readable)) return kErrClosed;
    // Errors and hang-ups are reported by the read or write that follows.
    if (FD_ISSET(s, &readable) || FD_ISSET(s, &writable) || FD_ISSET(s, &failed)) return {};
    if (Clock::now() >= deadline) return kErrTimeout;
  }
}

Result<std::size_t> Socket::Read(std::span<char> out, Deadline deadline) {
  if (out.empty()) return std::size_t{0};
  const SOCKET s = static_cast<SOCKET>(fd_);
  for (;;) {
    if (closed_.load()) return kErrClosed;
    const int piece = static_cast<int>(std::min<std::size_t>(out.size(), 1u << 30));
    const int n = recv(s, out.data(), piece, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return closed_.load() ? kErrClosed : kErrEndOfStream;
    const int code = WSAGetLastError();
    if (closed_.load()) return kErrClosed;
    if (!WouldBlock(code)) return WindowsError("read", static_cast<unsigned long>(code));
    if (Error err = Wait(POLLIN, deadline)) return err;
  }
}

Error Socket::WriteAll(std::string_view data, Deadline deadline) {
  const SOCKET s = static_cast<SOCKET>(fd_);
  while (!data.empty()) {
    if (closed_.load()) return kErrClosed;
    const int piece = static_cast<int>(std::min<std::size_t>(data.size(), 1u << 30));
    const int n = send(s, data.data(), piece, 0);
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int code = WSAGetLastError();
    if (closed_.load()) return kErrClosed;
    if (!WouldBlock(code)) return WindowsError("write", static_cast<unsigned long>(code));
    if (Error err = Wait(POLLOUT, deadline)) return err;
  }
  return {};
}

Error Socket::Close() {
  if (closed_.exchange(true)) return kErrClosed;
  // Both only wake waiters; neither can fail in a way the caller could act on.
  const char one = 1;
  send(static_cast<SOCKET>(wake_fd_), &one, 1, 0);
  shutdown(static_cast<SOCKET>(fd_), SD_BOTH);
  return {};
}

Result<std::unique_ptr<Socket>> ConnectTcp(const std::string& host, const std::string& port,
                                           Deadline deadline, std::stop_token stop) {
  if (Error err = StartWinsock()) return err;
  auto resolved = Resolve(host, port, deadline, stop);
  const std::string what = "dial tcp " + JoinHostPort(host, port);
  if (!resolved.ok()) return Annotate(what, resolved.error());
  const Addresses& addresses = *resolved;
  Error last;
  for (std::size_t i = 0; i < addresses.addresses.size(); ++i) {
    auto sock = ConnectOne(addresses.addresses[i], addresses.lengths[i], deadline, stop);
    if (sock.ok()) return sock;
    last = sock.error();
    if (Is(last, kErrTimeout) || Is(last, kErrClosed)) break;
  }
  return Annotate(what, last);
}

}  // namespace quendo::net
