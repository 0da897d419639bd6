// A tiny HTTP server on loopback for the update client's tests: one request
// per connection, answered by a handler with raw response bytes.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ws/test_peer.h"

namespace quendo::update::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string head;  // the whole head as received
  std::string body;
  // The value of header `name` (any letter case), empty when absent.
  std::string Header(std::string_view name) const;
};

class HttpServer {
 public:
  using Handler = std::function<std::string(const ReceivedRequest&)>;
  explicit HttpServer(Handler handler);
  ~HttpServer();

  // The relay's WebSocket address whose HTTP base is this server.
  std::string RelayAddress() const;
  // "http://127.0.0.1:port"
  std::string Base() const;
  std::vector<ReceivedRequest> Requests();

 private:
  ws::testing::Listener listener_;
  std::mutex mu_;  // guards requests_
  std::vector<ReceivedRequest> requests_;
  std::jthread thread_;
};

// Whole responses.
std::string Respond(int code, std::string_view reason, std::string_view body);
std::string RespondChunked(std::string_view body, std::size_t piece);
// No length: the body ends with the connection.
std::string RespondUntilClose(std::string_view body);

}  // namespace quendo::update::testing
