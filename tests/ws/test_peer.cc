/*
 * Plays the server side of a WebSocket connection over blocking sockets. A WsPeer thread accepts
 * one connection, reads the request head, publishes it through a promise, sends the answer, runs
 * the script and then reads until the stream ends. The frame helpers work on any PeerIo, which
 * supplies just SendAll and RecvSome. An empty RecvSome result means end or error, and the reading
 * loops stop on it.
 */
#include "ws/test_peer.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "ws/conn.h"

namespace quendo::ws::testing {

std::string PeerIo::RecvExact(std::size_t count) {
  std::string out;
  while (out.size() < count) {
    // Asks for the missing bytes only, so the start of a following frame stays in the stream.
    std::string piece = RecvSome(count - out.size());
    if (piece.empty()) break;
    out += piece;
  }
  return out;
}

std::string PeerIo::RecvHead() {
  std::string head;
  while (!head.ends_with("\r\n\r\n")) {
    // Reads single bytes because nothing here could keep a surplus: frame bytes sent right behind
    // the head must be left for the script.
    std::string byte = RecvSome(1);
    if (byte.empty()) break;
    head += byte;
  }
  return head;
}

void PeerIo::DrainUntilEnd() {
  while (!RecvSome(64 * 1024).empty()) {
  }
}

std::string ServerFrameHeader(std::uint8_t byte0, std::uint64_t length) {
  std::string out(1, static_cast<char>(byte0));
  auto append = [&](int bytes) {
    // Most significant byte first: 300 in two bytes gives 300 >> 8 = 0x01, then 300 & 0xff = 0x2c.
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
      out += static_cast<char>((length >> shift) & 0xff);
    }
  };
  // Up to 125 the length is its own byte; 126 announces two more bytes and 127 eight. All of these
  // stay below 0x80, so the mask bit is clear.
  if (length <= 125) {
    out += static_cast<char>(length);
  } else if (length <= 0xffff) {
    out += static_cast<char>(126);
    append(2);
  } else {
    out += static_cast<char>(127);
    append(8);
  }
  return out;
}

std::string ServerFrame(std::uint8_t byte0, std::string_view payload) {
  return ServerFrameHeader(byte0, payload.size()) + std::string(payload);
}

ClientFrame ReadClientFrame(PeerIo& io) {
  ClientFrame frame;
  const std::string header = io.RecvExact(2);
  if (header.size() != 2) return frame;
  frame.byte0 = static_cast<std::uint8_t>(header[0]);
  frame.byte1 = static_cast<std::uint8_t>(header[1]);
  std::uint64_t length = frame.byte1 & 0x7f;
  if (length == 126 || length == 127) {
    frame.length_bytes = io.RecvExact(length == 126 ? 2 : 8);
    length = 0;
    // The cast keeps bytes from 0x80 up from being sign-extended. Bytes 0x01 0x2c give 1, then 1 *
    // 256 + 44 = 300.
    for (char c : frame.length_bytes) length = (length << 8) | static_cast<std::uint8_t>(c);
  }
  if ((frame.byte1 & 0x80) != 0) frame.mask_key = io.RecvExact(4);
  frame.payload = io.RecvExact(length);
  // A cut-off payload is returned still masked, with `complete` false.
  if (frame.payload.size() != length) return frame;
  for (std::size_t i = 0; i < frame.payload.size() && frame.mask_key.size() == 4; ++i) {
    frame.payload[i] ^= frame.mask_key[i % 4];
  }
  frame.complete = true;
  return frame;
}

std::string RequestKey(std::string_view request) {
  constexpr std::string_view kName = "\r\nSec-WebSocket-Key: ";
  const std::size_t start = request.find(kName);
  if (start == std::string_view::npos) return "";
  const std::size_t end = request.find("\r\n", start + kName.size());
  return std::string(request.substr(start + kName.size(), end - start - kName.size()));
}

std::string SwitchingProtocols(std::string_view accept) {
  return fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      accept);
}

std::string AcceptRequest(const std::string& request) {
  return SwitchingProtocols(acceptValue(RequestKey(request)));
}

Listener::Listener(const char* address) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // Takes address literals only; a name leaves fd_ at -1 and ok() false. The port stays zero from
  // the initialisation, which lets the kernel choose a free one.
  if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof *v6;
  } else {
    return;
  }
  fd_ = socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // getsockname comes last because it overwrites `storage` with the bound address, from which the
  // chosen port is read below.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) < 0 || listen(fd_, 8) < 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) < 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(storage.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
}

Listener::~Listener() {
  if (fd_ >= 0) close(fd_);
}

int Listener::Accept() {
  const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  // Safety net only: a broken client must not hang the test run.
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

void Listener::Stop() {
  // shutdown wakes a blocked accept on Linux while the descriptor stays open until the destructor,
  // so its number cannot be reused under a thread still in Accept.
  if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
}

FdIo::~FdIo() { close(fd_); }

bool FdIo::SendAll(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of SIGPIPE. send may
    // take only part of the data, hence the loop.
    const ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string FdIo::RecvSome(std::size_t max) {
  std::string out(max, '\0');
  const ssize_t n = recv(fd_, out.data(), max, 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

WsPeer::WsPeer(Script script, Responder respond, const char* address) : listener_(address) {
  if (!listener_.ok()) return;
  thread_ = std::jthread([this, script = std::move(script), respond = std::move(respond)] {
    const int fd = listener_.Accept();
    if (fd < 0) {
      // Releases a caller waiting in Request, which then gets an empty string.
      request_.set_value("");
      return;
    }
    FdIo io(fd);
    const std::string request = io.RecvHead();
    request_.set_value(request);
    if (!io.SendAll(respond ? respond(request) : AcceptRequest(request))) return;
    if (script) script(io);
    io.DrainUntilEnd();
  });
}

WsPeer::~WsPeer() { Finish(); }

// Stop ends only a pending Accept; a connection already accepted is served to its end before the
// join returns. The joinable check lets the destructor follow an explicit Finish.
void WsPeer::Finish() {
  listener_.Stop();
  if (thread_.joinable()) thread_.join();
}

std::string WsPeer::Url(std::string_view host) const {
  return fmt::format("ws://{}:{}/ws", host, port());
}

std::string WsPeer::Request() { return request_future_.get(); }

}  // namespace quendo::ws::testing
