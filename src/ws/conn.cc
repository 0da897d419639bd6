/*
 * Opens a WebSocket connection and moves whole messages over it. Dial parses the URL, lets Connect
 * open the stream and runs the handshake; a Conn is handed out only when all three succeed.
 * ReadMessage then joins the frames from readFrame into messages and answers pings and close
 * frames itself through WriteFrame, so the reading thread also writes. Writers share wmu_, whereas
 * the read side has no lock and relies on there being a single reader.
 */
#include "ws/conn.h"

#include <fmt/format.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <array>

#include "core/format.h"
#include "crypto/crypto.h"
#include "ws/http_response.h"
#include "ws/tcp_stream.h"
#include "ws/tls_stream.h"
#include "ws/url.h"

namespace quendo::ws {
namespace {

// Fixed by RFC 6455 and the same for every server; a changed character would make the handshake
// fail everywhere.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kKeySize = 16;

// First header byte: final flag, three reserved bits, opcode, so 0x81 is a final text frame.
// Second byte: mask flag and a 7-bit length.
constexpr std::uint8_t kFinBit = 0x80;
constexpr std::uint8_t kReservedBits = 0x70;
constexpr std::uint8_t kOpcodeBits = 0x0f;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::uint8_t kLengthBits = 0x7f;
// These two length values are no lengths but markers: the real one follows in 2 or 8 bytes.
constexpr std::uint8_t kLength16 = 126;
constexpr std::uint8_t kLength64 = 127;

// Writes the highest byte first: 300 in 2 bytes becomes 0x01 0x2c.
void AppendBigEndian(std::string& out, std::uint64_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) {
    out += static_cast<char>((value >> shift) & 0xff);
  }
}

std::uint64_t BigEndian(std::string_view bytes) {
  std::uint64_t value = 0;
  // Without the cast a byte from 0x80 up could be sign-extended where char is signed and overwrite
  // the higher bytes.
  for (char c : bytes) value = (value << 8) | static_cast<std::uint8_t>(c);
  return value;
}

// A whole client frame: header, masking key and masked payload.
Result<std::string> EncodeFrame(Opcode opcode, std::string_view payload, bool masked) {
  std::array<char, 4> key{};
  if (masked) {
    if (Error err = crypto::FillRandom(key)) return err;
  }
  std::string frame;
  // 14 is the largest overhead: 2 header bytes, 8 length bytes and 4 key bytes.
  frame.reserve(payload.size() + 14);
  frame += static_cast<char>(kFinBit | static_cast<std::uint8_t>(opcode));
  const std::uint8_t mask_bit = masked ? kMaskBit : 0;
  // The shortest length form that fits is used, as the protocol demands: 125 bytes fit into the
  // header byte, 126 to 65535 take the 2-byte form, 65536 and more the 8-byte form.
  if (payload.size() <= 125) {
    frame += static_cast<char>(mask_bit | payload.size());
  } else if (payload.size() <= 0xffff) {
    frame += static_cast<char>(mask_bit | kLength16);
    AppendBigEndian(frame, payload.size(), 2);
  } else {
    frame += static_cast<char>(mask_bit | kLength64);
    AppendBigEndian(frame, payload.size(), 8);
  }
  if (!masked) return frame + std::string(payload);
  frame.append(key.data(), key.size());
  const std::size_t start = frame.size();
  frame.append(payload);
  for (std::size_t i = 0; i < payload.size(); ++i) frame[start + i] ^= key[i % 4];
  return frame;
}

Result<std::unique_ptr<net::Stream>> Connect(const net::Url& url) {
  const std::string host = url.Hostname();
  std::string port = url.Port();
  const net::Deadline deadline = net::DeadlineIn(kDialTimeout);
  if (url.scheme == "wss") {
    if (port.empty()) port = "443";
    return net::DialTls(host, port, host, deadline);
  }
  if (url.scheme == "ws") {
    // Plain "ws" has no encryption, so it is allowed only where the traffic stays on this machine.
    if (!isLoopback(host)) {
      return Errorf("unencrypted connection to {} refused: use wss://", Quote(host));
    }
    if (port.empty()) port = "80";
    return net::DialTcp(host, port, deadline);
  }
  return Errorf("unsupported scheme {}", Quote(url.scheme));
}

}  // namespace

bool isLoopback(std::string_view host) {
  if (net::EqualFold(host, "localhost")) return true;
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4 address written in IPv6 form is judged by its IPv4 part.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string acceptValue(std::string_view key) {
  std::string text(key);
  text += kAcceptGuid;
  return crypto::Base64Encode(crypto::Sha1(text));
}

// br_ keeps a reference to the stream, so nc_ must be declared before br_ in the class and
// `stream` must not be null.
Conn::Conn(std::unique_ptr<net::Stream> stream) : nc_(std::move(stream)), br_(*nc_) {}

Result<std::unique_ptr<Conn>> Conn::Dial(std::string_view url_text, const Headers& extra_headers) {
  auto url = net::ParseUrl(url_text);
  if (!url.ok()) return url.error();
  auto stream = Connect(*url);
  if (!stream.ok()) return stream.error();
  auto conn = std::make_unique<Conn>(std::move(stream.value()));
  if (Error err = conn->handshake(url->RequestUri(), url->host, extra_headers)) {
    conn->nc_->Close();
    return err;
  }
  return conn;
}

Error Conn::handshake(const std::string& request_uri, const std::string& host_header,
                      const Headers& extra_headers) {
  auto key_bytes = crypto::RandomBytes(kKeySize);
  if (!key_bytes.ok()) return key_bytes.error();
  const std::string key = crypto::Base64Encode(*key_bytes);

  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n",
      request_uri, host_header, key);
  for (const auto& [name, value] : extra_headers) request += fmt::format("{}: {}\r\n", name, value);
  request += "\r\n";

  const net::Deadline deadline = net::DeadlineIn(kDialTimeout);
  // Written without wmu_: nobody else holds the connection before Dial returns it.
  if (Error err = nc_->Write(request, deadline)) return err;
  auto head = net::ReadResponseHead(br_, deadline);
  if (!head.ok()) return head.error();
  if (head->status_code != 101) return Errorf("handshake failed: {}", head->status);
  // Get gives an empty string for an absent header, so a missing answer fails here just like a
  // wrong one.
  if (head->Get("Sec-WebSocket-Accept") != acceptValue(key)) {
    return Error::New("bad Sec-WebSocket-Accept");
  }
  return {};
}

Result<Conn::Frame> Conn::readFrame(net::Deadline deadline) {
  std::array<char, 2> header{};
  if (Error err = br_.ReadFull(header, deadline)) return err;
  const auto byte0 = static_cast<std::uint8_t>(header[0]);
  const auto byte1 = static_cast<std::uint8_t>(header[1]);
  // The reserved bits belong to extensions, and the handshake itself asks for none.
  if ((byte0 & kReservedBits) != 0) return Error::New("protocol: reserved bits set");
  Frame frame;
  frame.fin = (byte0 & kFinBit) != 0;
  frame.opcode = byte0 & kOpcodeBits;
  const bool masked = (byte1 & kMaskBit) != 0;
  if (masked == client_) return Error::New("protocol: wrong masking bit");

  std::uint64_t length = byte1 & kLengthBits;
  if (length == kLength16 || length == kLength64) {
    std::array<char, 8> extended{};
    const std::size_t size = length == kLength16 ? 2 : 8;
    if (Error err = br_.ReadFull(std::span<char>(extended).first(size), deadline)) return err;
    length = BigEndian(std::string_view(extended.data(), size));
  }
  // Checked before the resize below, so that an announced length, which can be close to 2^64,
  // cannot trigger a huge allocation.
  if (length > kMaxFrameSize) return Error::New("frame too large");

  std::array<char, 4> key{};
  if (masked) {
    if (Error err = br_.ReadFull(key, deadline)) return err;
  }
  frame.payload.resize(length);
  if (Error err = br_.ReadFull(frame.payload, deadline)) return err;
  if (masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= key[i % 4];
  }
  return frame;
}

// The time limit starts anew with each frame, so a ping also keeps a waiting read alive. Control
// frames may arrive between the pieces of a message; they leave `message` and `assembling`
// untouched.
Result<Message> Conn::ReadMessage() {
  Message message;
  bool assembling = false;
  for (;;) {
    auto frame = readFrame(net::DeadlineIn(kReadTimeout));
    if (!frame.ok()) return frame.error();
    switch (static_cast<Opcode>(frame->opcode)) {
      case Opcode::kText:
      case Opcode::kBinary:
        if (assembling) return Error::New("protocol: new message before previous one finished");
        assembling = true;
        message.opcode = static_cast<Opcode>(frame->opcode);
        [[fallthrough]];
      case Opcode::kContinuation:
        if (!assembling) return Error::New("protocol: unexpected continuation frame");
        // kMaxFrameSize limits single frames only. Two pieces of 10 and 7 MiB each pass there, but
        // their sum of 17 MiB is refused here.
        if (message.payload.size() + frame->payload.size() > kMaxMessageSize) {
          return Error::New("message too large");
        }
        // Moving spares a copy in the common case of a message in one frame.
        if (message.payload.empty()) {
          message.payload = std::move(frame->payload);
        } else {
          message.payload += frame->payload;
        }
        if (frame->fin) return message;
        break;
      case Opcode::kClose:
        // The result is dropped because the read ends with kErrWebsocketClosed either way. The
        // stream stays open until Close is called or the connection is destroyed.
        WriteFrame(Opcode::kClose, {});
        return kErrWebsocketClosed;
      case Opcode::kPing:
        // The pong must carry the ping's payload back unchanged.
        if (Error err = WriteFrame(Opcode::kPong, frame->payload)) return err;
        break;
      case Opcode::kPong:
        break;
      default:
        return Errorf("protocol: unknown opcode {}", HexAlt(frame->opcode));
    }
  }
}

Error Conn::WriteFrame(Opcode opcode, std::string_view payload) {
  // Encoding happens before the lock, so masking a large payload does not hold up other writers.
  // The deadline is computed under the lock, so time spent waiting for it does not count against
  // kWriteTimeout.
  auto frame = EncodeFrame(opcode, payload, client_);
  if (!frame.ok()) return frame.error();
  std::lock_guard lock(wmu_);
  return nc_->Write(*frame, net::DeadlineIn(kWriteTimeout));
}

Error Conn::Close() {
  // WriteFrame has released wmu_ again when the stream is closed, but a frame still being written
  // by another thread is waited for first.
  WriteFrame(Opcode::kClose, {});
  return nc_->Close();
}

Result<std::shared_ptr<MessageConn>> DialShared(const std::string& url) {
  Result<std::unique_ptr<Conn>> conn = Conn::Dial(url);
  if (!conn.ok()) return conn.error();
  return std::shared_ptr<MessageConn>(std::move(*conn));
}

}  // namespace quendo::ws
