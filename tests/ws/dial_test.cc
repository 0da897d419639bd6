/*
 * Pins down where Conn::Dial may connect without TLS. One table checks isLoopback on bare host
 * strings, the next the exact errors for refused URLs, and the last dials real WsPeer listeners on
 * loopback addresses.
 */
#include <gtest/gtest.h>

#include "ws/conn.h"
#include "ws/test_peer.h"

namespace quendo::ws {
namespace {

TEST(IsLoopback, AcceptsOnlyLocalhostAndLoopbackLiterals) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},     {"LocalHost", true},        {"LOCALHOST", true},
      {"127.0.0.1", true},     {"127.0.0.2", true},        {"127.255.255.254", true},
      {"::1", true},           {"::ffff:127.0.0.1", true}, {"192.168.1.5", false},
      {"10.0.0.1", false},     {"128.0.0.1", false},       {"::2", false},
      {"fe80::1", false},      {"localhost.", false},      {"localhost.example", false},
      {"my-localhost", false}, {"relay.example", false},   {"", false},
      {"127.1", false},        {"[::1]", false},           {"::1%lo", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isLoopback(c.host), c.loopback) << c.host;
  }
}

TEST(Dial, RefusesUnencryptedAndUnknownAddressesWithoutConnecting) {
  struct Case {
    const char* url;
    const char* error;
  };
  const Case cases[] = {
      {"ws://192.168.1.5/ws", "unencrypted connection to \"192.168.1.5\" refused: use wss://"},
      {"ws://192.168.1.5:8470/ws", "unencrypted connection to \"192.168.1.5\" refused: use wss://"},
      {"ws://relay.example/ws", "unencrypted connection to \"relay.example\" refused: use wss://"},
      {"WS://relay.example/ws", "unencrypted connection to \"relay.example\" refused: use wss://"},
      {"ws://[fe80::1]:80/ws", "unencrypted connection to \"fe80::1\" refused: use wss://"},
      {"https://relay.example/ws", "unsupported scheme \"https\""},
      {"http://127.0.0.1/ws", "unsupported scheme \"http\""},
      {"ftp://relay.example/ws", "unsupported scheme \"ftp\""},
      {"relay.example/ws", "unsupported scheme \"\""},
  };
  for (const Case& c : cases) {
    auto conn = Conn::Dial(c.url);
    ASSERT_FALSE(conn.ok()) << c.url;
    EXPECT_EQ(conn.error().message(), c.error) << c.url;
  }
}

TEST(Dial, ConnectsWithoutTlsToLoopbackHosts) {
  struct Case {
    const char* listen;
    // Goes into the URL as written, so an IPv6 literal needs its brackets here but not in
    // `listen`.
    const char* host;
  };
  const Case cases[] = {
      {"127.0.0.1", "localhost"},
      {"127.0.0.1", "LocalHost"},
      {"127.0.0.2", "127.0.0.2"},
      {"::1", "[::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    testing::WsPeer peer(nullptr, nullptr, c.listen);
    if (!peer.ok()) {
      ADD_FAILURE() << "cannot listen on " << c.listen;
      // Without a listener there is no port to dial; the remaining rows still run.
      continue;
    }
    auto conn = Conn::Dial(peer.Url(c.host));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
  }
}

}  // namespace
}  // namespace quendo::ws
