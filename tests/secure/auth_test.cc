/*
 * Runs the agent and master sign-ins and the password change against a relay played from a script.
 * The relay's challenge and answer are queued in memory beforehand, so one thread is enough. The
 * client reads the challenge, sends a signed "auth" message, and turns the answer into a grant, an
 * agent sign-in or an error. The tests look at that result, and at the "auth" message left on the
 * relay's end of the connection.
 */
#include "secure/auth.h"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/crypto.h"
#include "support/memory_conn.h"

namespace quendo::secure {
namespace {

using testutil::MemoryConn;

// Exactly 16 bytes, the shortest length accepted here; the table below cuts one byte off to get a
// refusal. It is printable, so the expected signed text can be written out.
const std::string kChallenge16 = "0123456789abcdef";

// A relay whose two messages are queued before the client runs; afterwards
// the test reads the "auth" the client sent.
struct ScriptedRelay {
  std::unique_ptr<MemoryConn> client;
  std::unique_ptr<MemoryConn> relay;

  // The client reads the messages in the order they are written here, so the challenge has to go
  // first.
  ScriptedRelay(const Msg& challenge, const Msg& answer) {
    std::tie(client, relay) = MemoryConn::Pair();
    EXPECT_TRUE(WriteMsg(*relay, challenge).ok());
    EXPECT_TRUE(WriteMsg(*relay, answer).ok());
  }

  // Call it after the sign-in has run, as it takes the client's message from the relay's end. If
  // reading fails, it returns an empty Msg and the caller's comparison can still run.
  Msg SentAuth() {
    Result<Msg> auth = ReadMsg(*relay);
    EXPECT_TRUE(auth.ok());
    return auth.ok() ? *auth : Msg{};
  }
};

// Takes raw bytes and encodes them. A case that needs a broken encoding builds its Msg by hand.
Msg Challenge(std::string_view bytes) {
  return Msg{.type = "challenge", .nonce = crypto::Base64Encode(bytes)};
}

Identity NewIdentity() {
  Result<Identity> identity = GenerateIdentity();
  EXPECT_TRUE(identity.ok());
  return std::move(*identity);
}

// An Error tests true when it is set, so "ok" lets success and failure share one column of
// expected texts.
std::string ErrorText(const Error& err) { return err ? err.message() : "ok"; }

TEST(AuthTest, ChallengeResponseOutcomes) {
  struct Case {
    const char* name;
    Msg challenge;
    Msg answer;
    std::string want;
  };
  // A refusal without a reason keeps the prefix with its trailing space. The last case shows that,
  // without a target, stray fields in an "ok" are neither checked nor passed on.
  const std::vector<Case> cases = {
      {"16-byte challenge", Challenge(kChallenge16), {.type = "ok"}, "ok"},
      {"15-byte challenge",
       Challenge(kChallenge16.substr(0, 15)),
       {.type = "ok"},
       "relay: bad challenge"},
      {"challenge not base64",
       {.type = "challenge", .nonce = "%%%"},
       {.type = "ok"},
       "relay: bad challenge"},
      {"other first message", {.type = "hello"}, {.type = "ok"}, "relay: unexpected \"hello\""},
      {"refusal without reason", Challenge(kChallenge16), {.type = "error"}, "relay refused: "},
      {"refusal with reason",
       Challenge(kChallenge16),
       {.type = "error", .error = "unauthorized: wrong password"},
       "relay refused: unauthorized: wrong password"},
      {"ok with other keys",
       Challenge(kChallenge16),
       {.type = "ok", .key = "???", .cert = "", .ca = "x"},
       "ok"},
  };
  const Identity identity = NewIdentity();
  for (const Case& c : cases) {
    ScriptedRelay relay(c.challenge, c.answer);
    // The target is empty, so the master asks for no device. A bare "ok" is then enough, and the
    // grant must be empty.
    Result<Grant> grant = AuthMaster(*relay.client, identity, "anna", "secret", "");
    EXPECT_EQ(ErrorText(grant.error()), c.want) << c.name;
    if (grant.ok()) {
      EXPECT_EQ(*grant, Grant{}) << c.name;
    }
  }
}

TEST(AuthTest, ReadErrorsArePassedOn) {
  auto [client, relay] = MemoryConn::Pair();
  // Closed before the sign-in starts, so the client fails on its very first read. The check uses
  // Is, because the connection's own error must come through rather than a new one with similar
  // text.
  relay->Close();
  Result<Grant> grant = AuthMaster(*client, NewIdentity(), "anna", "secret", "");
  ASSERT_FALSE(grant.ok());
  EXPECT_TRUE(Is(grant.error(), testutil::kErrMemoryConnClosed));
}

TEST(AuthTest, SignedTextIsLabelRoleNamesAndRawChallenge) {
  // The challenge goes in last, as raw bytes and with no line feed after it. An empty target keeps
  // its line, which gives two line feeds in a row, so the later fields do not move up.
  EXPECT_EQ(AuthMessage("master", "anna", "123456789", kChallenge16),
            "lindenpost-auth-v1\nmaster\nanna\n123456789\n0123456789abcdef");
  EXPECT_EQ(AuthMessage("master", "anna", "", kChallenge16),
            "lindenpost-auth-v1\nmaster\nanna\n\n0123456789abcdef");
}

TEST(AuthTest, EachSignInSendsItsFieldsAndSignsItsText) {
  const Identity identity = NewIdentity();
  const std::string key = identity.PublicString();
  // Starts with a zero byte and 0xff, to show that the raw bytes are signed and not cut off or
  // treated as text. The length 2 is needed, since a plain C string would end at the zero byte.
  const std::string challenge = std::string("\0\xff", 2) + kChallenge16;
  struct Case {
    const char* name;
    // Returns just the Error, so that functions with different result types fit into one table.
    std::function<Error(ws::MessageConn&)> sign_in;
    Msg want;  // without "sig"
    std::string signed_text;
  };
  // The agent signs its public key where a master signs its name, and leaves the target line
  // empty. Token, host and passwords are sent but are not part of the signed text. A password
  // change therefore signs the same text as a master sign-in without a target.
  const std::vector<Case> cases = {
      {"agent",
       [&](ws::MessageConn& conn) { return AuthAgent(conn, identity, "tok", "PC-1").error(); },
       {.type = "auth", .role = "agent", .key = key, .token = "tok", .host = "PC-1"},
       "lindenpost-auth-v1\nagent\n" + key + "\n\n" + challenge},
      {"master with target",
       [&](ws::MessageConn& conn) {
         return AuthMaster(conn, identity, "anna", "pw", "123456789").error();
       },
       {.type = "auth",
        .role = "master",
        .name = "anna",
        .target = "123456789",
        .key = key,
        .password = "pw"},
       "lindenpost-auth-v1\nmaster\nanna\n123456789\n" + challenge},
      {"master without target",
       [&](ws::MessageConn& conn) { return AuthMaster(conn, identity, "anna", "pw", "").error(); },
       {.type = "auth", .role = "master", .name = "anna", .key = key, .password = "pw"},
       "lindenpost-auth-v1\nmaster\nanna\n\n" + challenge},
      {"password change",
       [&](ws::MessageConn& conn) { return ChangePassword(conn, identity, "anna", "old", "new"); },
       {.type = "auth",
        .role = "master",
        .name = "anna",
        .key = key,
        .password = "old",
        .new_password = "new"},
       "lindenpost-auth-v1\nmaster\nanna\n\n" + challenge},
  };
  for (const Case& c : cases) {
    // An "error" answer ends each kind of sign-in in the same way. The "auth" message goes out
    // before the answer is read, so it can still be inspected.
    ScriptedRelay relay(Challenge(challenge), {.type = "error"});
    EXPECT_EQ(ErrorText(c.sign_in(*relay.client)), "relay refused: ") << c.name;
    Msg sent = relay.SentAuth();
    // The signature is verified against the expected text instead of being compared, then cleared.
    // Comparing the whole message afterwards also catches a field that should not have been sent.
    Result<std::string> signature = crypto::Base64Decode(sent.sig);
    ASSERT_TRUE(signature.ok()) << c.name;
    EXPECT_TRUE(crypto::Ed25519Verify(identity.Public(), c.signed_text, *signature)) << c.name;
    sent.sig.clear();
    EXPECT_EQ(sent, c.want) << c.name;
  }
}

TEST(AuthTest, AgentAnswerChecks) {
  const std::string ca_key(32, 'c');
  const std::string ca_text = crypto::Base64Encode(ca_key);
  // Valid base64 of a key one byte short, so the length check is what refuses it.
  const std::string ca31_text = crypto::Base64Encode(ca_key.substr(0, 31));
  struct Case {
    const char* name;
    Msg ok;
    std::string want;
  };
  // White space around the CA key is tolerated. A missing ID is reported before a bad CA key, as
  // the last case shows.
  const std::vector<Case> cases = {
      {"ID and CA key", {.type = "ok", .name = "123456789", .ca = ca_text}, "ok"},
      {"CA key with white space",
       {.type = "ok", .name = "123456789", .ca = " " + ca_text + "\n"},
       "ok"},
      {"31-byte CA key",
       {.type = "ok", .name = "123456789", .ca = ca31_text},
       "relay sent no CA key"},
      {"no CA key", {.type = "ok", .name = "123456789"}, "relay sent no CA key"},
      {"no ID", {.type = "ok", .ca = ca_text}, "relay did not assign an ID"},
      {"no ID, bad CA key", {.type = "ok", .ca = ca31_text}, "relay did not assign an ID"},
  };
  const Identity identity = NewIdentity();
  for (const Case& c : cases) {
    ScriptedRelay relay(Challenge(kChallenge16), c.ok);
    Result<AgentSignIn> signed_in = AuthAgent(*relay.client, identity, "tok", "PC-1");
    EXPECT_EQ(ErrorText(signed_in.error()), c.want) << c.name;
    if (signed_in.ok()) {
      EXPECT_EQ(signed_in->device_id, "123456789") << c.name;
      // The key comes back decoded, as 32 raw bytes rather than the text the relay sent.
      EXPECT_EQ(signed_in->ca_key, ca_key) << c.name;
    }
  }
}

TEST(AuthTest, MasterAnswerChecks) {
  const std::string device_key(32, 'd');
  const std::string device_text = crypto::Base64Encode(device_key);
  // A complete answer; the cases below each take away or spoil one field of it.
  const Msg full{.type = "ok",
                 .key = device_text,
                 .host = "PC-1",
                 .cert = "Y2VydA==",
                 .expires = "1700000000"};
  struct Case {
    const char* name;
    Msg ok;
    std::string want;
  };
  // The pointer to member lets one lambda blank any string field. A blank field stands for one
  // that the relay left out.
  auto without = [&](std::string Msg::*field) {
    Msg msg = full;
    msg.*field = "";
    return msg;
  };
  // The host may be missing, while device key, certificate and expiry may not. A missing expiry
  // gives the same message as a missing certificate.
  const std::vector<Case> cases = {
      {"everything", full, "ok"},
      {"no host", without(&Msg::host), "ok"},
      {"no device key", without(&Msg::key), "relay sent no device key"},
      {"bad device key",
       [&] {
         // Three characters of base64 cannot hold 32 bytes, so this fails whether or not the
         // decoder accepts them.
         Msg m = full;
         m.key = "abc";
         return m;
       }(),
       "relay sent no device key"},
      {"no certificate", without(&Msg::cert), "relay sent no certificate"},
      {"no expiry", without(&Msg::expires), "relay sent no certificate"},
  };
  const Identity identity = NewIdentity();
  for (const Case& c : cases) {
    ScriptedRelay relay(Challenge(kChallenge16), c.ok);
    // Naming a target is what makes the device key and certificate compulsory; with an empty
    // target a bare "ok" passes.
    Result<Grant> grant = AuthMaster(*relay.client, identity, "anna", "pw", "123456789");
    EXPECT_EQ(ErrorText(grant.error()), c.want) << c.name;
    if (grant.ok()) {
      // The device key is returned raw, but certificate and expiry stay as the relay's text. The
      // host comes from the case, because one case leaves it empty.
      EXPECT_EQ(*grant, (Grant{.device_pub = device_key,
                               .host = c.ok.host,
                               .cert = "Y2VydA==",
                               .expires = "1700000000"}))
          << c.name;
    }
  }
}

}  // namespace
}  // namespace quendo::secure
