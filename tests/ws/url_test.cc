#include "ws/url.h"

#include <gtest/gtest.h>

namespace quendo::net {
namespace {

TEST(ParseUrl, SplitsTheRelayAddressForms) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    const char* request_uri;
  };
  const Case cases[] = {
      {"wss://relay.example:8443/ws", "wss", "relay.example:8443", "relay.example", "8443", "/ws"},
      {"WSS://Relay.Example/ws?a=1#top", "wss", "Relay.Example", "Relay.Example", "", "/ws?a=1"},
      {"ws://[::1]:8470/ws", "ws", "[::1]:8470", "::1", "8470", "/ws"},
      {"ws://[::1]/", "ws", "[::1]", "::1", "", "/"},
      {"ws://user:pw@127.0.0.1:80", "ws", "127.0.0.1:80", "127.0.0.1", "80", "/"},
      {"ws://host:/a b", "ws", "host:", "host", "", "/a%20b"},
      {"relay.example:8470", "relay.example", "", "", "", "/"},
      // Without brackets the last colon starts the port, for the port as
      // for the host name.
      {"ws://::1:8470/ws", "ws", "::1:8470", "::1", "8470", "/ws"},
      {"ws://u@a::1:/", "ws", "a::1:", "a::1", "", "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->Hostname(), c.hostname);
    EXPECT_EQ(url->Port(), c.port);
    EXPECT_EQ(url->RequestUri(), c.request_uri);
  }
}

TEST(ParseUrl, RefusesBrokenAddresses) {
  const char* cases[] = {"ws://host:port/ws", "ws://[::1/ws", "ws://[::1]x/ws",
                         "ws://host/\n",      "://host",      "ws://ho st/"};
  for (const char* text : cases) EXPECT_FALSE(ParseUrl(text).ok()) << text;
}

TEST(SplitHostPort, NeedsAPort) {
  auto v6 = SplitHostPort("[::1]:8470");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->first, "::1");
  EXPECT_EQ(v6->second, "8470");
  auto named = SplitHostPort("localhost:80");
  ASSERT_TRUE(named.ok());
  EXPECT_EQ(named->first, "localhost");
  for (const char* text : {"localhost", "::1", "[::1]", "127.0.0.1"}) {
    EXPECT_FALSE(SplitHostPort(text).ok()) << text;
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("relay.example", "443"), "relay.example:443");
}

}  // namespace
}  // namespace quendo::net
