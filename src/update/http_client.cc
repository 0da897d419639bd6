/*
 * Performs one HTTP/1.1 request per connection and hands back a Response whose body is read piece
 * by piece. Do connects, sends head and body, and passes the stream to ReadResponse, which parses
 * the head and lets startBody choose how the body's end is found. ReadBody then follows that
 * framing, with remaining_ counting the bytes left in the body or in the current chunk. The
 * Response owns the stream, and one deadline covers everything from connecting to the last body
 * read.
 */
#include "update/http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <vector>

#include "core/format.h"
#include "crypto/crypto.h"
#include "ws/tcp_stream.h"
#include "ws/tls_stream.h"
#include "ws/url.h"

namespace quendo::http {
namespace {

constexpr std::size_t kBodyPiece = 64 * 1024;
// Chunk-size lines and trailer lines are short; anything longer is an attack.
constexpr std::size_t kMaxChunkLine = 4096;

Result<std::unique_ptr<net::Stream>> Connect(const net::Url& url, net::Deadline deadline,
                                             std::stop_token stop) {
  // The dialler gets host and port apart, with the scheme's default filled in when the URL names
  // no port; RequestHead still sends url.host as it stands in the URL.
  const std::string host = url.Hostname();
  std::string port = url.Port();
  if (url.scheme == "https") {
    if (port.empty()) port = "443";
    return net::DialTls(host, port, host, deadline, stop);
  }
  if (url.scheme == "http") {
    if (port.empty()) port = "80";
    return net::DialTcp(host, port, deadline, stop);
  }
  return Errorf("unsupported protocol scheme {}", Quote(url.scheme));
}

std::string RequestHead(const Request& request, const net::Url& url) {
  std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nUser-Agent: Quendo\r\n",
                                 request.method, url.RequestUri(), url.host);
  // A PUT or POST states its length even without a body, so the server need not guess whether one
  // follows.
  if (request.body || request.method == "PUT" || request.method == "POST") {
    head += fmt::format("Content-Length: {}\r\n", request.content_length);
  }
  for (const auto& [name, value] : request.headers) head += fmt::format("{}: {}\r\n", name, value);
  // One request per connection keeps the reading side simple: the end of
  // the body is also the end of the connection.
  head += "Connection: close\r\n\r\n";
  return head;
}

// Pulls pieces from the callback until it returns 0. The byte count must match content_length,
// since the head has already announced that number to the server.
Error WriteBody(const Request& request, net::Stream& stream, net::Deadline deadline) {
  if (!request.body) return {};
  std::vector<char> piece(kBodyPiece);
  std::uint64_t sent = 0;
  for (;;) {
    auto got = request.body(piece);
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    // A piece that would pass the announced length is not sent at all. With a length of 10 and two
    // pieces of 8 bytes, the second is dropped and the check below reports 8 against 10.
    if (sent + *got > request.content_length) break;
    if (Error err = stream.Write(std::string_view(piece.data(), *got), deadline)) return err;
    sent += *got;
  }
  if (sent != request.content_length) {
    return Errorf("http: ContentLength={} with Body length {}", request.content_length, sent);
  }
  return {};
}

// Takes digits only: no sign, space or prefix. The limit of 16 characters rules out overflow, as
// 16 hex digits fill exactly 64 bits and 16 decimal digits stay below that. In base 16, "1a" gives
// 1 * 16 + 10 = 26.
Result<std::uint64_t> ParseLength(std::string_view text, int base) {
  if (text.empty() || text.size() > 16) return Errorf("bad length {}", Quote(text));
  std::uint64_t value = 0;
  for (char c : text) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return Errorf("bad length {}", Quote(text));
    value = value * base + static_cast<std::uint64_t>(digit);
  }
  return value;
}

// A connection that a stop closes; what fails then fails with kErrStopped.
class stoppableStream final : public net::Stream {
 public:
  // If the stop was requested before this point, the callback runs inside this constructor, so
  // inner_ has to be initialised before onStop_.
  stoppableStream(std::unique_ptr<net::Stream> inner, std::stop_token stop)
      : inner_(std::move(inner)), stop_(stop), onStop_(stop, [this] { inner_->Close(); }) {}

  Result<std::size_t> Read(std::span<char> out, net::Deadline deadline) override {
    auto got = inner_->Read(out, deadline);
    // Only failures are translated; bytes that arrived before the close are still delivered.
    if (!got.ok() && stop_.stop_requested()) return kErrStopped;
    return got;
  }
  Error Write(std::string_view data, net::Deadline deadline) override {
    Error err = inner_->Write(data, deadline);
    return err && stop_.stop_requested() ? kErrStopped : err;
  }
  Error Close() override { return inner_->Close(); }

 private:
  const std::unique_ptr<net::Stream> inner_;
  const std::stop_token stop_;
  // Last: unregistered (and waited for) before the stream goes.
  std::stop_callback<std::function<void()>> onStop_;
};

}  // namespace

// Builds the value of an Authorization header: user "a" with password "b" gives "Basic YTpi", the
// base64 of "a:b".
std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string credentials(user);
  credentials += ':';
  credentials += password;
  return "Basic " + crypto::Base64Encode(credentials);
}

// reader_ refers to the stream owned by stream_, so stream_ must be initialised first and must not
// be replaced afterwards.
Response::Response(std::unique_ptr<net::Stream> stream, net::Deadline deadline)
    : stream_(std::move(stream)), reader_(*stream_), deadline_(deadline) {}

Response::~Response() { stream_->Close(); }

// Picks the body framing from the parsed head, and the order of the tests matters: statuses that
// have no body come first, then Transfer-Encoding, which overrides a Content-Length, and last the
// connection's end when neither header is there.
Error Response::startBody() {
  const int code = head_.status_code;
  if ((code >= 100 && code < 200) || code == 204 || code == 304) {
    framing_ = Framing::kNone;
    return {};
  }
  const std::string encoding = head_.Get("Transfer-Encoding");
  if (!encoding.empty()) {
    if (!net::EqualFold(encoding, "chunked")) {
      return Errorf("unsupported transfer encoding {}", Quote(encoding));
    }
    framing_ = Framing::kChunked;
    return {};
  }
  if (head_.Has("Content-Length")) {
    auto length = ParseLength(head_.Get("Content-Length"), 10);
    if (!length.ok()) return Annotate("Content-Length", length.error());
    framing_ = Framing::kLength;
    remaining_ = *length;
    return {};
  }
  framing_ = Framing::kUntilClose;
  return {};
}

// Returns data from at most one chunk per call. A remaining_ of 0 means that a size line comes
// next; otherwise the call continues inside the current chunk.
Result<std::size_t> Response::readChunked(std::span<char> out) {
  if (chunks_done_) return std::size_t{0};
  if (remaining_ == 0) {
    auto line = reader_.ReadLine(kMaxChunkLine, deadline_);
    if (!line.ok()) return line.error();
    std::string_view size_text(*line);
    // Drops a chunk extension and the blanks before it: "1a ;x=1" becomes "1a", a chunk of 26
    // bytes. Without a semicolon the whole line is kept.
    size_text = size_text.substr(0, size_text.find(';'));
    while (!size_text.empty() && (size_text.back() == ' ' || size_text.back() == '\t')) {
      size_text.remove_suffix(1);
    }
    auto size = ParseLength(size_text, 16);
    if (!size.ok()) return Annotate("malformed chunked encoding", size.error());
    if (*size == 0) {
      for (;;) {  // trailer fields, ignored, up to the empty line
        auto trailer = reader_.ReadLine(kMaxChunkLine, deadline_);
        if (!trailer.ok()) return trailer.error();
        if (trailer->empty()) break;
      }
      // Remembered so that later calls return 0 instead of waiting for another size line.
      chunks_done_ = true;
      return std::size_t{0};
    }
    remaining_ = *size;
  }
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_));
  auto got = reader_.ReadSome(out.first(want), deadline_);
  if (!got.ok()) return got.error();
  remaining_ -= *got;
  // The line break after the chunk's data must be consumed now, or the next call would take it for
  // a size line. The limit is 0 because nothing may stand between the data and that break.
  if (remaining_ == 0) {
    auto end = reader_.ReadLine(0, deadline_);
    if (!end.ok()) return Annotate("malformed chunked encoding", end.error());
  }
  return *got;
}

// A result of 0 marks the end of the body, but an empty `out` gives 0 as well, so pass a buffer
// with room when looking for the end.
Result<std::size_t> Response::ReadBody(std::span<char> out) {
  if (out.empty()) return std::size_t{0};
  Result<std::size_t> got = std::size_t{0};
  switch (framing_) {
    case Framing::kNone:
      return std::size_t{0};
    case Framing::kLength:
      if (remaining_ == 0) return std::size_t{0};
      got = reader_.ReadSome(
          out.first(static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), remaining_))),
          deadline_);
      if (got.ok()) remaining_ -= *got;
      break;
    case Framing::kChunked:
      got = readChunked(out);
      break;
    case Framing::kUntilClose:
      got = reader_.ReadSome(out, deadline_);
      // Without a length or chunks, the close of the connection is the regular end of the body.
      if (!got.ok() && Is(got.error(), net::kErrEndOfStream)) return std::size_t{0};
      break;
  }
  // In the other framings the stream ended before the announced length or the last chunk, so the
  // body is cut short and must not pass for complete.
  if (!got.ok() && Is(got.error(), net::kErrEndOfStream)) return net::kErrUnexpectedEnd;
  return got;
}

Result<std::unique_ptr<Response>> ReadResponse(std::unique_ptr<net::Stream> stream,
                                               net::Deadline deadline, Error sent) {
  std::unique_ptr<Response> response(new Response(std::move(stream), deadline));
  // A server may answer (and close) before taking the whole body, for
  // example to refuse the sign-in; its answer says more than our write error.
  for (;;) {
    auto head = net::ReadResponseHead(response->reader_, deadline);
    // With no readable answer, an earlier send error is the likelier cause and takes precedence.
    // When a head does arrive, `sent` is dropped.
    if (!head.ok()) return sent ? sent : head.error();
    response->head_ = std::move(head.value());
    const int code = response->head_.status_code;
    // Interim 1xx answers are skipped until the final head comes. 101 ends the loop because no
    // further HTTP head follows it.
    if (code < 100 || code >= 200 || code == 101) break;
  }
  if (Error err = response->startBody()) return err;
  return response;
}

Result<std::unique_ptr<Response>> Do(const Request& request, std::chrono::seconds time_limit,
                                     std::stop_token stop) {
  auto url = net::ParseUrl(request.url);
  if (!url.ok()) return url.error();
  if (stop.stop_requested()) return kErrStopped;
  // An absolute point in time, kept by the Response too, so slow reading of the body uses up the
  // same time limit.
  const net::Deadline deadline = net::DeadlineIn(time_limit);
  auto connected = Connect(*url, deadline, stop);
  if (!connected.ok()) return stop.stop_requested() ? kErrStopped : connected.error();
  std::unique_ptr<net::Stream> stream = std::move(connected.value());
  // Connect watches the stop token itself; from here on the wrapper does, also while the caller
  // reads the body after Do has returned.
  if (stop.stop_possible()) {
    stream = std::make_unique<stoppableStream>(std::move(stream), stop);
  }
  Error sent = stream->Write(RequestHead(request, *url), deadline);
  // A failed write does not end the call: ReadResponse still looks for an answer and receives the
  // error as its fallback.
  if (!sent) sent = WriteBody(request, *stream, deadline);
  auto response = ReadResponse(std::move(stream), deadline, sent);
  if (!response.ok() && stop.stop_requested()) return kErrStopped;
  return response;
}

}  // namespace quendo::http
