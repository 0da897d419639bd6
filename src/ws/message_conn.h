// A connection that carries whole WebSocket messages.
//
// The relay protocol code (sign-in, handshake, record channel) talks to this
// interface, so that it runs over the real client connection as well as over
// an in-memory pair in tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quendo::ws {

enum class Opcode : std::uint8_t {
  kContinuation = 0,
  kText = 1,
  kBinary = 2,
  kClose = 8,
  kPing = 9,
  kPong = 10,
};

struct Message {
  Opcode opcode = Opcode::kText;  // kText or kBinary
  std::string payload;
};

// Contract: exactly one thread reads; any number of threads write (each
// frame is written whole, under the connection's write lock); Close may be
// called from any thread and makes a blocked ReadMessage fail.
class MessageConn {
 public:
  virtual ~MessageConn() = default;

  // The next complete data message (text or binary).
  virtual Result<Message> ReadMessage() = 0;
  // One complete, final frame.
  virtual Error WriteFrame(Opcode opcode, std::string_view payload) = 0;
  virtual Error Close() = 0;

  Error WriteText(std::string_view payload) { return WriteFrame(Opcode::kText, payload); }
  Error WriteBinary(std::string_view payload) { return WriteFrame(Opcode::kBinary, payload); }
};

}  // namespace quendo::ws
