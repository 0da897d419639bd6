/*
 * Speaks HTTP and WebSocket to the relay over plain blocking sockets. Connections start in
 * ConnectFrom(), which sets the source address; after the opening handshake a RawPeer owns the
 * socket and reads and writes single frames on it. Reads wait in poll() for whatever is left until
 * a fixed deadline, so data that trickles in cannot extend a timeout. Failures are reported
 * through empty results or false, and timed_out() tells a silent relay from an ended stream.
 */
#include "raw_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "crypto/crypto.h"
#include "secure/msg.h"

namespace quendo::relay::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would
    // end the whole process. send() may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The length field of a frame in its shortest form, with the mask bit in its first byte. With mask
// bit 0x80, 5 gives 85, 200 gives FE 00 C8, and 65536 gives FF followed by the eight bytes 00 00
// 00 00 00 01 00 00.
std::string LengthBytes(std::uint64_t length, std::uint8_t mask_bit) {
  std::string out;
  auto append = [&](int bytes) {
    // Highest byte first, as the protocol wants it: for two bytes the shifts are 8 and 0.
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
      out += static_cast<char>((length >> shift) & 0xff);
    }
  };
  if (length <= 125) {
    out += static_cast<char>(mask_bit | length);
  } else if (length <= 0xffff) {
    out += static_cast<char>(mask_bit | 126);
    append(2);
  } else {
    out += static_cast<char>(mask_bit | 127);
    append(8);
  }
  return out;
}

// A TCP connection to 127.0.0.1:port from `source`; -1 on failure.
int ConnectFrom(int port, const char* source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  // The port stays 0, so the system picks a free one and only the address is fixed.
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  // Sends small frames at once instead of holding them back to be joined with later ones.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // bind() has to come before connect(), which would otherwise choose the source address itself.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string HttpExchange(int port, std::string_view request, const char* source,
                         std::chrono::milliseconds timeout) {
  int fd = ConnectFrom(port, source);
  if (fd < 0) return {};
  std::string response;
  if (SendAll(fd, request)) {
    auto deadline = Clock::now() + timeout;
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{fd, POLLIN, 0};
      // A negative timeout would make poll() wait for ever, so a deadline that has passed becomes
      // 0: just look whether something is there.
      int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      // On a timeout or an error the loop ends and what has arrived so far is returned.
      if (ready <= 0) break;
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      response.append(buf, static_cast<std::size_t>(got));
    }
  }
  ::close(fd);
  return response;
}

std::unique_ptr<RawPeer> RawPeer::Connect(int port, const char* source) {
  int fd = ConnectFrom(port, source);
  if (fd < 0) return nullptr;
  // The constructor is private, so make_unique cannot be used. From here on the peer owns the
  // socket, and each early return closes it.
  std::unique_ptr<RawPeer> peer(new RawPeer(fd));
  std::string request =
      "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  if (!SendAll(fd, request)) return nullptr;
  // Byte by byte, so that no frame byte behind the head is taken.
  std::string head;
  auto deadline = Clock::now() + std::chrono::seconds(15);
  while (!head.ends_with("\r\n\r\n")) {
    char c;
    if (!peer->RecvExact(&c, 1, deadline)) return nullptr;
    head += c;
  }
  // Any answer other than a switch of protocols, such as a refusal with an HTTP error, gives null.
  if (!head.starts_with("HTTP/1.1 101")) return nullptr;
  return peer;
}

RawPeer::~RawPeer() { Close(); }

void RawPeer::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close(), or the destructor after it, harmless, and lets the other methods see
  // that the socket is gone.
  fd_ = -1;
}

// Fills `out` with exactly `n` bytes or fails. Bytes read before a failure are not put back, so a
// stream that failed in the middle of a frame cannot be read on from a frame boundary.
bool RawPeer::RecvExact(char* out, std::size_t n, Clock::time_point deadline) {
  // Reset on each call, so the flag describes the latest read only.
  timed_out_ = false;
  while (n > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      timed_out_ = true;
      return false;
    }
    if (ready < 0) return false;
    ssize_t got = ::recv(fd_, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    // 0 means that the relay ended the stream; like an error, this is not a timeout.
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

std::optional<RawPeer::Frame> RawPeer::ReadFrame(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  auto deadline = Clock::now() + timeout;
  unsigned char head[2];
  if (!RecvExact(reinterpret_cast<char*>(head), 2, deadline)) return std::nullopt;
  // The rest of a started frame follows at once; only its start may wait.
  auto rest = Clock::now() + std::chrono::seconds(15);
  // The low seven bits are the length itself up to 125; 126 announces two more length bytes, 127
  // eight.
  std::uint64_t length = head[1] & 0x7f;
  if (length >= 126) {
    unsigned char ext[8];
    std::size_t bytes = length == 126 ? 2 : 8;
    if (!RecvExact(reinterpret_cast<char*>(ext), bytes, rest)) return std::nullopt;
    length = 0;
    // Puts the bytes together highest first: 01 00 becomes 1 * 256 + 0 = 256.
    for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | ext[i];
  }
  Frame frame;
  frame.fin = (head[0] & 0x80) != 0;
  frame.opcode = head[0] & 0x0f;
  frame.payload.resize(length);
  if (length > 0 && !RecvExact(frame.payload.data(), length, rest)) return std::nullopt;
  return frame;
}

std::optional<std::string> RawPeer::ReadText(std::chrono::milliseconds timeout, bool answer_pings) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // One deadline covers all frames, so a relay that keeps sending pings cannot prolong the wait.
    // At 0 a frame that has already arrived is still read.
    auto frame = ReadFrame(std::max(left, std::chrono::milliseconds(0)));
    if (!frame || frame->opcode == kClose) return std::nullopt;
    if (frame->opcode == kText) return frame->payload;
    // A pong must carry the payload of its ping. Other frames that are not text are skipped.
    if (frame->opcode == kPing && answer_pings) WriteFrame(kPong, frame->payload);
  }
}

bool RawPeer::WriteFrame(std::uint8_t opcode, std::string_view payload, bool fin) {
  if (fd_ < 0) return false;
  static constexpr unsigned char kKey[4] = {0x37, 0xfa, 0x21, 0x3d};
  // The top bit marks the last frame of a message: a complete text starts with 0x81, one to be
  // continued with 0x01.
  std::string out(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  out += LengthBytes(payload.size(), 0x80);
  out.append(reinterpret_cast<const char*>(kKey), 4);
  // Masking is an XOR with the four key bytes in turn; the receiver undoes it with the key sent
  // just before the payload.
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(payload[i] ^ kKey[i % 4]);
  return SendAll(fd_, out);
}

// `length` is only announced, so a test can claim a huge message without building it. The payload,
// if any, follows through WriteRaw().
bool RawPeer::WriteHeader(std::uint8_t opcode, std::uint64_t length) {
  if (fd_ < 0) return false;
  std::string out(1, static_cast<char>(0x80 | opcode));
  out += LengthBytes(length, 0x80);
  out.append(4, '\0');  // the zero key leaves raw payload bytes as they are
  return SendAll(fd_, out);
}

bool RawPeer::WriteRaw(std::string_view bytes) { return fd_ >= 0 && SendAll(fd_, bytes); }

bool RawPeer::AwaitEnd(std::chrono::milliseconds timeout) {
  // A connection already closed on this side counts as ended.
  if (fd_ < 0) return true;
  auto deadline = Clock::now() + timeout;
  char sink[64 * 1024];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    ssize_t got = ::recv(fd_, sink, sizeof sink, 0);
    if (got < 0 && errno == EINTR) continue;
    // A reset connection counts as ended too, not only an orderly close.
    if (got <= 0) return true;
  }
}

// The challenge must be the first text on the connection. Another message type, an undecodable
// message or a nonce that is not Base64 gives none, just like a timeout.
std::optional<std::string> ReadChallenge(RawPeer& peer, std::chrono::milliseconds timeout) {
  auto text = peer.ReadText(timeout);
  if (!text) return std::nullopt;
  auto msg = secure::DecodeMsg(*text);
  if (!msg.ok() || msg->type != "challenge") return std::nullopt;
  auto nonce = crypto::Base64Decode(msg->nonce);
  if (!nonce.ok()) return std::nullopt;
  return *nonce;
}

}  // namespace quendo::relay::testing
