// The server end of a WebSocket connection, written by hand for tests: it
// listens on loopback, answers the opening handshake and then runs a script
// that sends raw frame bytes and reads the client's frames.
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <thread>

namespace quendo::ws::testing {

// Blocking byte I/O on the server side (plain socket or TLS).
class PeerIo {
 public:
  virtual ~PeerIo() = default;
  // False when the connection failed or ended.
  virtual bool SendAll(std::string_view data) = 0;
  // Up to `max` bytes; empty at the end of the stream or on error.
  virtual std::string RecvSome(std::size_t max) = 0;

  // Exactly `count` bytes, or fewer when the stream ended first.
  std::string RecvExact(std::size_t count);
  // Up to and including the empty line that ends an HTTP head.
  std::string RecvHead();
  // Reads until the client ends the stream.
  void DrainUntilEnd();
};

// A frame as a server sends it (unmasked), with the shortest length form.
std::string ServerFrame(std::uint8_t byte0, std::string_view payload);
// A server frame header claiming `length` without any payload.
std::string ServerFrameHeader(std::uint8_t byte0, std::uint64_t length);

struct ClientFrame {
  std::uint8_t byte0 = 0;
  std::uint8_t byte1 = 0;
  std::string length_bytes;  // the 2- or 8-byte extended length, if any
  std::string mask_key;
  std::string payload;  // unmasked
  bool complete = false;
};
// Reads one frame the client sent.
ClientFrame ReadClientFrame(PeerIo& io);

// The key of a handshake request and the 101 answer that accepts it.
std::string RequestKey(std::string_view request);
std::string SwitchingProtocols(std::string_view accept);

// A listening TCP socket on a loopback address.
class Listener {
 public:
  explicit Listener(const char* address = "127.0.0.1");
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  // A connected socket with safety-net time-outs, or -1 once Stop was called.
  int Accept();
  // Wakes a pending Accept.
  void Stop();

 private:
  int fd_ = -1;
  int port_ = 0;
};

class FdIo final : public PeerIo {
 public:
  explicit FdIo(int fd) : fd_(fd) {}
  ~FdIo() override;
  bool SendAll(std::string_view data) override;
  std::string RecvSome(std::size_t max) override;

 private:
  int fd_;
};

// One plain WebSocket server connection run on its own thread. How the
// handshake is answered: `respond` gets the request and returns the bytes to
// send (by default a correct 101); `script` then runs on the connection.
class WsPeer {
 public:
  using Responder = std::function<std::string(const std::string& request)>;
  using Script = std::function<void(PeerIo& io)>;

  explicit WsPeer(Script script, Responder respond = nullptr, const char* address = "127.0.0.1");
  ~WsPeer();

  bool ok() const { return listener_.ok(); }
  int port() const { return listener_.port(); }
  std::string Url(std::string_view host = "127.0.0.1") const;
  // The handshake request as received (waits for it).
  std::string Request();
  // Waits until the script ran and the client ended the connection.
  void Finish();

 private:
  Listener listener_;
  std::promise<std::string> request_;
  std::shared_future<std::string> request_future_ = request_.get_future().share();
  std::jthread thread_;
};

// A correct 101 answer to `request`.
std::string AcceptRequest(const std::string& request);

}  // namespace quendo::ws::testing
