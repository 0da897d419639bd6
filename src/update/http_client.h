// A small HTTP/1.1 client for the relay's update endpoints: one request per
// connection, bodies of known length going out, Content-Length, chunked or
// until-close bodies coming back, and one time limit over the whole
// exchange. Redirects are not followed: a relay that answers anything but
// the expected status is an error for the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "ws/buffered_reader.h"
#include "ws/http_response.h"
#include "ws/stream.h"

namespace quendo::http {

// Supplies the request body piece by piece: fills the front of `out` and
// returns the number of bytes, 0 at the end.
using BodySource = std::function<Result<std::size_t>(std::span<char> out)>;

struct Request {
  std::string method = "GET";
  std::string url;  // "http://host[:port]/path" or "https://..."
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t content_length = 0;  // bytes `body` delivers
  BodySource body;                   // none for a request without body
};

// The request was given up because its stop was raised.
inline const Error kErrStopped = Error::Fixed("request stopped");

// The "Authorization" value for user name and password.
std::string BasicAuth(std::string_view user, std::string_view password);

class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status_code() const { return head_.status_code; }
  const net::ResponseHead& head() const { return head_; }

  // Body bytes into `out`; 0 at the end of the body. Fails when the time
  // limit of the exchange passed or the body was cut short.
  Result<std::size_t> ReadBody(std::span<char> out);

 private:
  friend Result<std::unique_ptr<Response>> ReadResponse(std::unique_ptr<net::Stream> stream,
                                                        net::Deadline deadline, Error sent);
  enum class Framing { kNone, kLength, kChunked, kUntilClose };

  Response(std::unique_ptr<net::Stream> stream, net::Deadline deadline);
  Error startBody();
  Result<std::size_t> readChunked(std::span<char> out);

  std::unique_ptr<net::Stream> stream_;
  net::BufferedReader reader_;
  const net::Deadline deadline_;
  net::ResponseHead head_;
  Framing framing_ = Framing::kNone;
  std::uint64_t remaining_ = 0;  // of the body (kLength) or of the current chunk
  bool chunks_done_ = false;
};

// Sends `request` and reads the response head; the body is read through the
// Response, which also closes the connection when it goes. Raising `stop`
// ends the exchange at once, wherever it is (also a body read later), with
// kErrStopped.
Result<std::unique_ptr<Response>> Do(const Request& request, std::chrono::seconds time_limit,
                                     std::stop_token stop = {});

// The reading half of Do on a stream the request went out on: skips
// interim (1xx) heads, reads the final head and chooses the body's framing.
// `sent` is the error of sending the request, if any; it is returned when no
// head arrives, since the server may have answered before taking it all.
Result<std::unique_ptr<Response>> ReadResponse(std::unique_ptr<net::Stream> stream,
                                               net::Deadline deadline, Error sent = {});

}  // namespace quendo::http
