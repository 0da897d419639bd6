// A connected byte stream with deadlines: the network layer under the
// WebSocket and HTTP clients.
//
// Implementations: plain TCP (tcp_stream.h) and TLS (tls_stream.h). The TLS
// library stays inside its implementation file, so another operating system
// can put its own TLS behind the same interface.
//
// Thread contract: one thread reads and one thread at a time writes (reading
// and writing may overlap); Close may be called from any thread at any time
// and makes blocked and later Read and Write calls fail with kErrClosed.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <string_view>

#include "core/error.h"

namespace quendo::net {

using Clock = std::chrono::steady_clock;
// The moment an operation gives up; kNoDeadline waits for ever.
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

inline Deadline DeadlineIn(Clock::duration timeout) { return Clock::now() + timeout; }

// The deadline passed before the operation completed.
inline const Error kErrTimeout = Error::Fixed("i/o timeout");
// Close was called on this stream.
inline const Error kErrClosed = Error::Fixed("use of closed network connection");
// The peer ended the stream where a new read could start.
inline const Error kErrEndOfStream = Error::Fixed("EOF");
// The peer ended the stream in the middle of something that was promised.
inline const Error kErrUnexpectedEnd = Error::Fixed("unexpected EOF");

class Stream {
 public:
  virtual ~Stream() = default;

  // Reads at least one and at most out.size() bytes. Fails with
  // kErrEndOfStream when the peer ended the stream, kErrTimeout when the
  // deadline passed first.
  virtual Result<std::size_t> Read(std::span<char> out, Deadline deadline) = 0;
  // Writes all of `data` or fails; after a failure the number of bytes that
  // reached the peer is unknown and the stream must not be used for writing.
  virtual Error Write(std::string_view data, Deadline deadline) = 0;
  // Ends the stream for both directions and wakes blocked calls. The
  // resources are released by the destructor, so that a thread still inside
  // Read or Write never touches a descriptor that was handed out again.
  // Returns kErrClosed when the stream was closed already.
  virtual Error Close() = 0;
};

}  // namespace quendo::net
