/*
 * Runs the HTTP client against a loopback server that sends hand-written response bytes, to pin
 * down which body framings it decodes and which malformed answers it refuses. Both tests go
 * through Fetch, which starts a server for a single exchange and returns the whole body or the
 * first error.
 */
#include "update/http_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "update/test_http_server.h"

namespace quendo::http {
namespace {

using update::testing::HttpServer;
using update::testing::ReceivedRequest;

// An error counts the same whether Do or a later ReadBody reports it, and the bytes collected
// before it are dropped.
Result<std::string> Fetch(const std::string& raw_response) {
  HttpServer server([&](const ReceivedRequest&) { return raw_response; });
  Request request;
  request.url = server.Base() + "/update/info";
  auto response = Do(request, std::chrono::seconds(10));
  if (!response.ok()) return response.error();
  std::string body;
  char piece[1000];
  for (;;) {
    auto got = (*response)->ReadBody(piece);
    if (!got.ok()) return got.error();
    // Zero bytes read marks the end of the body; longer bodies take several rounds of up to 1000
    // bytes.
    if (*got == 0) return body;
    body.append(piece, *got);
  }
}

TEST(Do, ReadsEveryBodyFraming) {
  struct Case {
    const char* name;
    std::string response;
    const char* body;
  };
  // The first body goes on for seven bytes past its stated length of 5, and they must not be
  // returned. The chunked one joins chunks of 3 and 2 bytes, "hel" and "lo", and carries a chunk
  // extension to skip.
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhelloIGNORED", "hello"},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nhel\r\n2;x=y\r\nlo\r\n0\r\n\r\n",
       "hello"},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nhello", "hello"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", ""},
      {"interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
  };
  for (const Case& c : cases) {
    auto body = Fetch(c.response);
    ASSERT_TRUE(body.ok()) << c.name << ": " << body.error().message();
    EXPECT_EQ(*body, c.body) << c.name;
  }
}

TEST(Do, RefusesBrokenResponses) {
  const std::string cases[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
      "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(100000, 'f') + "\r\n\r\n",
      "HTTP/1.1 OK\r\n\r\n",
      "SPDY/3 200 OK\r\n\r\n",
      "HTTP/1.1 200 OK\r\nBad Header\r\n\r\n",
      "",
  };
  for (const std::string& response : cases) {
    // Cut to 80 characters because the filler case is over 100000 bytes long.
    EXPECT_FALSE(Fetch(response).ok()) << response.substr(0, 80);
  }
}

}  // namespace
}  // namespace quendo::http
