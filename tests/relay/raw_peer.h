// A relay client at the level of WebSocket frames, written out from RFC 6455
// without the program's own client: it sees every control frame (so a test
// can count the relay's pings and choose whether to answer them), connects
// from a chosen loopback source address and can misbehave (never read,
// send oversized messages). Used by the relay tests and its load program,
// so it does not depend on GoogleTest.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quendo::relay::testing {

class RawPeer {
 public:
  enum Opcode : std::uint8_t {
    kContinuation = 0,
    kText = 1,
    kBinary = 2,
    kClose = 8,
    kPing = 9,
    kPong = 10,
  };
  struct Frame {
    std::uint8_t opcode = 0;
    bool fin = true;
    std::string payload;
  };

  // Connects to 127.0.0.1:port from `source` (any 127.x.y.z address) and
  // runs the opening handshake for "/ws". Null when either fails.
  static std::unique_ptr<RawPeer> Connect(int port, const char* source = "127.0.0.1");
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  // The next frame; none when the relay ended the stream, or when nothing
  // arrived within `timeout` (then timed_out() is true).
  std::optional<Frame> ReadFrame(std::chrono::milliseconds timeout);
  bool timed_out() const { return timed_out_; }

  // The next text message; pings on the way are answered when `answer_pings`.
  std::optional<std::string> ReadText(std::chrono::milliseconds timeout, bool answer_pings = true);

  // One masked frame, as every client must send.
  bool WriteFrame(std::uint8_t opcode, std::string_view payload, bool fin = true);
  bool WriteText(std::string_view text) { return WriteFrame(kText, text); }
  bool WriteBinary(std::string_view data) { return WriteFrame(kBinary, data); }
  // A frame header announcing `length` bytes, without the payload.
  bool WriteHeader(std::uint8_t opcode, std::uint64_t length);
  // Raw bytes (payload after WriteHeader: masked with the zero key).
  bool WriteRaw(std::string_view bytes);

  // Reads and discards until the relay ends the stream; false when it did
  // not within `timeout`. Answers nothing.
  bool AwaitEnd(std::chrono::milliseconds timeout);

  void Close();

 private:
  explicit RawPeer(int fd) : fd_(fd) {}
  bool RecvExact(char* out, std::size_t n, std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool timed_out_ = false;
};

// One HTTP request to 127.0.0.1:port from `source`; the whole response (up
// to the relay's end of the connection or the timeout), empty when none.
std::string HttpExchange(int port, std::string_view request, const char* source,
                         std::chrono::milliseconds timeout);

// The relay's challenge nonce (raw bytes) read from a fresh connection.
std::optional<std::string> ReadChallenge(RawPeer& peer, std::chrono::milliseconds timeout);

}  // namespace quendo::relay::testing
