/*
 * Puts a connected Socket behind the Stream interface: DialTcp gets one from ConnectTcp and wraps
 * it, and the stream passes its calls straight on, so deadlines, wake-ups and errors are those of
 * Socket.
 */
#include "ws/tcp_stream.h"

#include "ws/socket.h"

namespace quendo::net {
namespace {

class TcpStream final : public Stream {
 public:
  explicit TcpStream(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {}

  Result<std::size_t> Read(std::span<char> out, Deadline deadline) override {
    return socket_->Read(out, deadline);
  }
  Error Write(std::string_view data, Deadline deadline) override {
    return socket_->WriteAll(data, deadline);
  }
  Error Close() override { return socket_->Close(); }

 private:
  // Sole owner; the descriptors are closed when the stream is destroyed, not by Close.
  std::unique_ptr<Socket> socket_;
};

}  // namespace

Result<std::unique_ptr<Stream>> DialTcp(const std::string& host, const std::string& port,
                                        Deadline deadline, std::stop_token stop) {
  auto socket = ConnectTcp(host, port, deadline, stop);
  if (!socket.ok()) return socket.error();
  return std::unique_ptr<Stream>(std::make_unique<TcpStream>(std::move(socket.value())));
}

}  // namespace quendo::net
