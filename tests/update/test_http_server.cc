/*
 * Serves raw, prepared HTTP answers on a loopback port and records what clients sent. One thread
 * takes connections one after another: it parses the request, asks the handler for the answer,
 * stores the request under the lock and then sends the answer. Requests hands out copies under the
 * same lock, and the destructor ends the thread by stopping the listener. The Respond functions
 * build answers for the three ways to mark the end of a body.
 */
#include "update/test_http_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "ws/http_response.h"

namespace quendo::update::testing {
namespace {

// Splits the first line at its first two spaces: "GET /update/info HTTP/1.1" gives the method
// "GET" and the target "/update/info". A body is read only when Content-Length announces one.
ReceivedRequest ParseRequest(ws::testing::PeerIo& io) {
  ReceivedRequest request;
  request.head = io.RecvHead();
  const std::size_t first_space = request.head.find(' ');
  const std::size_t second_space = request.head.find(' ', first_space + 1);
  request.method = request.head.substr(0, first_space);
  request.target = request.head.substr(first_space + 1, second_space - first_space - 1);
  const std::string length = request.Header("Content-Length");
  if (!length.empty()) request.body = io.RecvExact(std::stoull(length));
  return request;
}

}  // namespace

// The search starts at the line break after the request line, so that line is never taken for a
// header. The first matching header wins, and only spaces in front of the value are removed.
std::string ReceivedRequest::Header(std::string_view name) const {
  std::size_t start = head.find("\r\n");
  while (start != std::string::npos) {
    const std::size_t end = head.find("\r\n", start + 2);
    if (end == std::string::npos) break;
    const std::string_view line(head.data() + start + 2, end - start - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && net::EqualFold(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
    start = end;
  }
  return "";
}

HttpServer::HttpServer(Handler handler) {
  thread_ = std::jthread([this, handler = std::move(handler)] {
    for (;;) {
      const int fd = listener_.Accept();
      if (fd < 0) return;
      ws::testing::FdIo io(fd);
      ReceivedRequest request = ParseRequest(io);
      const std::string response = handler(request);
      {
        // Stored before the answer goes out, so a client that has its answer finds its request in
        // Requests. The handler has to run earlier still, because the move empties `request`.
        std::lock_guard lock(mu_);
        requests_.push_back(std::move(request));
      }
      io.SendAll(response);
    }
  });
}

HttpServer::~HttpServer() {
  // Must come before the join: the thread may be waiting in Accept and leaves its loop only on a
  // negative result.
  listener_.Stop();
  thread_.join();
}

std::string HttpServer::RelayAddress() const {
  return fmt::format("ws://127.0.0.1:{}/ws", listener_.port());
}

std::string HttpServer::Base() const {
  return fmt::format("http://127.0.0.1:{}", listener_.port());
}

std::vector<ReceivedRequest> HttpServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

std::string Respond(int code, std::string_view reason, std::string_view body) {
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", code,
                     reason, body.size(), body);
}

// `piece` must be above zero, or the loop would not advance. The last chunk may be shorter: 300000
// bytes in pieces of 7000 give 42 full chunks, each headed "1b58", and one of 6000. The extension
// and the trailer are there for the client to skip.
std::string RespondChunked(std::string_view body, std::size_t piece) {
  std::string out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::string_view chunk = body.substr(at, piece);
    out += fmt::format("{:x};ext=1\r\n{}\r\n", chunk.size(), chunk);
  }
  return out + "0\r\nTrailer: x\r\n\r\n";
}

std::string RespondUntilClose(std::string_view body) {
  return fmt::format("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{}", body);
}

}  // namespace quendo::update::testing
