// The client side of the relay protocol as the tests need it, written out
// from the wire format so that a fault shared with the server's code cannot
// hide.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth_messages.h"
#include "crypto/crypto.h"
#include "secure/msg.h"
#include "ws/conn.h"

namespace quendo::relay::testing {

inline std::unique_ptr<ws::Conn> Dial(const std::string& url) {
  auto conn = ws::Conn::Dial(url);
  EXPECT_TRUE(conn.ok()) << conn.error().message();
  return conn.ok() ? std::move(conn).value() : nullptr;
}

// Reads the challenge, answers with an auth built by `fill`, returns the
// relay's reply.
template <typename Fill>
secure::Msg SignIn(ws::Conn& conn, Fill fill) {
  auto challenge = secure::ReadMsg(conn);
  EXPECT_TRUE(challenge.ok());
  EXPECT_EQ(challenge->type, "challenge");
  auto nonce = crypto::Base64Decode(challenge->nonce).value();
  EXPECT_EQ(nonce.size(), 32u);
  secure::Msg auth;
  auth.type = "auth";
  fill(auth, nonce);
  EXPECT_FALSE(secure::WriteMsg(conn, auth));
  auto reply = secure::ReadMsg(conn);
  EXPECT_TRUE(reply.ok()) << reply.error().message();
  return reply.ok() ? *reply : secure::Msg{};
}

inline secure::Msg SignInAgent(ws::Conn& conn, const Identity& id, const std::string& token,
                               const std::string& host = "pc") {
  return SignIn(conn, [&](secure::Msg& m, const std::string& nonce) {
    m = AgentAuth(id, token, nonce, host);
  });
}

inline secure::Msg SignInMaster(ws::Conn& conn, const Identity& id, const std::string& name,
                                const std::string& password, const std::string& target = "") {
  return SignIn(conn, [&](secure::Msg& m, const std::string& nonce) {
    m = MasterAuth(id, name, password, nonce, target);
  });
}

}  // namespace quendo::relay::testing
