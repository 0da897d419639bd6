// The WebSocket client connection to the relay (client side of RFC 6455):
// TLS, the opening handshake, whole-message reads and locked frame writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "ws/buffered_reader.h"
#include "ws/message_conn.h"
#include "ws/stream.h"

namespace quendo::ws {

// Payload limits in bytes; the relay keeps to the same.
inline constexpr std::size_t kMaxFrameSize = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxMessageSize = 16 * 1024 * 1024;

// Connecting (TCP and TLS) and, separately, the opening handshake.
inline constexpr std::chrono::seconds kDialTimeout{15};
// Per incoming frame: the relay keeps idle connections alive with pings.
inline constexpr std::chrono::seconds kReadTimeout{60};
// Per outgoing frame.
inline constexpr std::chrono::seconds kWriteTimeout{10};

// The peer sent a close frame.
inline const Error kErrWebsocketClosed = Error::Fixed("websocket closed");

using Headers = std::vector<std::pair<std::string, std::string>>;

class Conn final : public MessageConn {
 public:
  // Opens "wss://host[:port]/path" (or "ws://" to a loopback host) and runs
  // the opening handshake. `extra_headers` are added to the request.
  static Result<std::unique_ptr<Conn>> Dial(std::string_view url,
                                            const Headers& extra_headers = {});

  // A connection over a stream whose opening handshake is already done.
  explicit Conn(std::unique_ptr<net::Stream> stream);

  Result<Message> ReadMessage() override;
  Error WriteFrame(Opcode opcode, std::string_view payload) override;
  // Sends an empty close frame (its failure is of no interest: the
  // connection ends either way), then closes the stream.
  Error Close() override;

 private:
  struct Frame {
    bool fin = false;
    std::uint8_t opcode = 0;
    std::string payload;
  };

  Error handshake(const std::string& request_uri, const std::string& host_header,
                  const Headers& extra_headers);
  Result<Frame> readFrame(net::Deadline deadline);

  std::unique_ptr<net::Stream> nc_;
  // Also parsed the handshake response, so bytes sent right behind it are
  // the first frame bytes here.
  net::BufferedReader br_;
  // True for every connection this program makes: outgoing frames are
  // masked, incoming ones must not be.
  const bool client_ = true;
  std::mutex wmu_;  // keeps the bytes of each outgoing frame together
};

// True for "localhost" in any letter case and for loopback address literals
// (127.0.0.0/8, ::1). Names are never resolved for this.
bool isLoopback(std::string_view host);

// The Sec-WebSocket-Accept value the server must answer to `key`.
std::string acceptValue(std::string_view key);

// Conn::Dial for a connection that several tasks share (the agent's and
// the viewer's relay connection: one reads while others send).
Result<std::shared_ptr<MessageConn>> DialShared(const std::string& url);

}  // namespace quendo::ws
