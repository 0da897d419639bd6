/*
 * Plays the handshake by which a master and a device agree on a channel. NewInitiator makes a
 * signed hello from the relay's grant, Respond checks it on the device and returns a welcome
 * together with the device's channel, and Finish checks the welcome against the pinned device key
 * and yields the master's channel. The refusal tests spoil a good message in one way and use the
 * error text to tell which check caught it.
 */
#include "secure/handshake.h"

#include <gtest/gtest.h>

#include <functional>

#include "crypto/crypto.h"
#include "secure/cert.h"
#include "support/memory_conn.h"

namespace quendo::secure {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using testutil::MemoryConn;

// Passed to Respond as the current time, so that expiry does not depend on the clock.
constexpr std::int64_t kNow = 1'800'000'000;
const std::string kDeviceID = "123456789";
// Five minutes after kNow, as decimal text, since the expiry is signed and sent in that form.
const std::string kExpires = std::to_string(kNow + 300);

system_clock::time_point At(std::int64_t unix_seconds) {
  return system_clock::time_point(seconds(unix_seconds));
}

Identity NewIdentity() {
  Result<Identity> identity = GenerateIdentity();
  EXPECT_TRUE(identity.ok());
  return std::move(*identity);
}

std::string ErrorText(const Error& err) { return err ? err.message() : "ok"; }

// A relay CA, a device and a master whose session key the CA certified for
// "anna" and kDeviceID.
struct Parties {
  // Three separate key pairs, new for each Parties object. Messages from one object therefore fail
  // the checks of another.
  Identity ca = NewIdentity();
  Identity device = NewIdentity();
  Identity session = NewIdentity();

  // The certificate covers name, expiry and session key but not the device. A name other than
  // "anna" gives a genuine certificate that does not fit the hello.
  Grant GrantFor(std::string_view master, std::string_view expires) const {
    Result<std::string> cert = IssueCert(ca, master, expires, session.Public());
    EXPECT_TRUE(cert.ok());
    return Grant{.device_pub = device.Public(),
                 .host = "PC-1",
                 .cert = *cert,
                 .expires = std::string(expires)};
  }

  // Makes a new ephemeral key on each call, so two hellos differ even for the same target.
  HelloStart Start(std::string_view target = kDeviceID) const {
    Result<HelloStart> start = NewInitiator(session, GrantFor("anna", kExpires), "anna", target);
    EXPECT_TRUE(start.ok());
    return std::move(start).value();
  }

  // Trusts the CA of this same object. To let a device trust another CA, call Respond directly.
  Result<WelcomeReply> RespondAs(std::string_view device_id, const Msg& hello,
                                 std::int64_t now = kNow) const {
    return Respond(device, device_id, ca.Public(), hello, At(now));
  }
};

TEST(HandshakeTest, HelloCarriesTheGrantAndAFreshSignedKey) {
  Parties parties;
  HelloStart start = parties.Start();
  const Msg& hello = start.hello;
  EXPECT_EQ(hello.type, "hello");
  EXPECT_EQ(hello.master, "anna");
  EXPECT_EQ(hello.target, kDeviceID);
  EXPECT_EQ(hello.key, parties.session.PublicString());
  // Issues the certificate a second time and expects identical text. This works because Ed25519
  // signatures are deterministic.
  EXPECT_EQ(hello.cert, parties.GrantFor("anna", kExpires).cert);
  EXPECT_EQ(hello.expires, kExpires);
  Result<std::string> eph = crypto::Base64Decode(hello.eph);
  Result<std::string> nonce = crypto::Base64Decode(hello.nonce);
  Result<std::string> sig = crypto::Base64Decode(hello.sig);
  ASSERT_TRUE(eph.ok() && nonce.ok() && sig.ok());
  EXPECT_EQ(eph->size(), 32u);
  EXPECT_EQ(nonce->size(), 16u);
  // The ephemeral key and the nonce are signed raw with nothing between them; their fixed lengths
  // of 32 and 16 bytes keep the boundary clear.
  EXPECT_TRUE(crypto::Ed25519Verify(
      parties.session.Public(), "lindenpost-hello-v1\nanna\n" + kDeviceID + "\n" + *eph + *nonce,
      *sig));
  EXPECT_NE(parties.Start().hello.eph, hello.eph);
}

TEST(HandshakeTest, BothEndsOpenEachOthersFirstRecord) {
  Parties parties;
  HelloStart start = parties.Start();
  Result<WelcomeReply> reply = parties.RespondAs(kDeviceID, start.hello);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  EXPECT_EQ(reply->welcome.type, "welcome");
  // The pinned key is handed in separately, so the welcome cannot choose the identity it is
  // checked against.
  Result<std::unique_ptr<Channel>> master =
      start.initiator.Finish(parties.device.Public(), reply->welcome);
  ASSERT_TRUE(master.ok()) << master.error().message();

  // Only the derived keys are tested here: the two channels have never met, and each must open
  // what the other one sealed.
  auto [master_end, device_end] = MemoryConn::Pair();
  ASSERT_TRUE((*master)->Send(*master_end, kRecordClassControl, "from master").ok());
  ASSERT_TRUE(reply->channel->Send(*device_end, kRecordClassControl, "from device").ok());
  Result<std::string> at_device = reply->channel->Open(device_end->ReadMessage()->payload);
  Result<std::string> at_master = (*master)->Open(master_end->ReadMessage()->payload);
  ASSERT_TRUE(at_device.ok() && at_master.ok());
  EXPECT_EQ(*at_device, "from master");
  EXPECT_EQ(*at_master, "from device");
}

TEST(HandshakeTest, RespondRefusals) {
  Parties parties;
  const Identity stranger = NewIdentity();
  auto b64 = [](std::string_view bytes) { return crypto::Base64Encode(bytes); };
  // Signs the hello's fields again with `by`, so that a change is not caught
  // by the signature alone.
  auto resign = [&](Msg& hello, const Identity& by) {
    std::string eph = *crypto::Base64Decode(hello.eph);
    std::string nonce = *crypto::Base64Decode(hello.nonce);
    hello.sig = b64(*by.Sign(helloData(hello.master, hello.target, eph, nonce)));
  };
  struct Case {
    const char* name;
    std::function<void(Msg&)> change;
    std::string device_id;
    std::int64_t now;
    std::string want;
  };
  // The first two cases succeed, and the expiry second itself still counts as valid. The ID is
  // compared exactly, even to a trailing space. Changing the target fails at the intended device
  // because the ID differs, and at the device with the new ID because the target is covered by the
  // signature. The master key is decoded strictly, so a line feed at its end is refused.
  const std::vector<Case> cases = {
      {"good", [](Msg&) {}, kDeviceID, kNow, "ok"},
      {"expires this second", [](Msg&) {}, kDeviceID, kNow + 300, "ok"},
      {"other type", [](Msg& m) { m.type = "welcome"; }, kDeviceID, kNow,
       "handshake: unexpected \"welcome\""},
      {"ID differs by a space", [](Msg&) {}, kDeviceID + " ", kNow,
       "handshake: hello is for another device"},
      {"target changed, intended device", [](Msg& m) { m.target = "987654321"; }, kDeviceID, kNow,
       "handshake: hello is for another device"},
      {"target changed, device with the new ID", [](Msg& m) { m.target = "987654321"; },
       "987654321", kNow, "handshake: bad master signature"},
      {"master key of 31 bytes", [&](Msg& m) { m.key = b64(std::string(31, 'k')); }, kDeviceID,
       kNow, "handshake: bad master key"},
      {"master key with a line feed", [&](Msg& m) { m.key += "\n"; }, kDeviceID, kNow,
       "handshake: bad master key"},
      {"expired a second ago", [](Msg&) {}, kDeviceID, kNow + 301,
       "handshake: master \"anna\": certificate expired"},
      {"certificate for another master",
       [&](Msg& m) { m.cert = parties.GrantFor("bob", kExpires).cert; }, kDeviceID, kNow,
       "handshake: master \"anna\": certificate not issued by this relay"},
      {"master renamed",
       [&](Msg& m) {
         // Signed again with the certified session key, so the hello's signature is good and the
         // certificate, issued for "anna", has to cause the refusal.
         m.master = "bob";
         resign(m, parties.session);
       },
       kDeviceID, kNow, "handshake: master \"bob\": certificate not issued by this relay"},
      {"key of another session",
       [&](Msg& m) {
         // The stranger signs properly with its own key, but the CA never certified that key for
         // "anna".
         m.key = stranger.PublicString();
         resign(m, stranger);
       },
       kDeviceID, kNow, "handshake: master \"anna\": certificate not issued by this relay"},
      {"15-byte nonce", [&](Msg& m) { m.nonce = b64(std::string(15, 'n')); }, kDeviceID, kNow,
       "handshake: malformed hello"},
      {"31-byte ephemeral key", [&](Msg& m) { m.eph = b64(std::string(31, 'e')); }, kDeviceID, kNow,
       "handshake: malformed hello"},
      {"signature not base64", [](Msg& m) { m.sig = "!"; }, kDeviceID, kNow,
       "handshake: malformed hello"},
      {"nonce changed after signing", [&](Msg& m) { m.nonce = b64(std::string(16, 'n')); },
       kDeviceID, kNow, "handshake: bad master signature"},
      {"signed by another key", [&](Msg& m) { resign(m, stranger); }, kDeviceID, kNow,
       "handshake: bad master signature"},
  };
  for (const Case& c : cases) {
    // A new hello for each case, because the change is made in place.
    Msg hello = parties.Start().hello;
    c.change(hello);
    Result<WelcomeReply> reply = parties.RespondAs(c.device_id, hello, c.now);
    EXPECT_EQ(ErrorText(reply.error()), c.want) << c.name;
  }
}

TEST(HandshakeTest, RespondWithoutPinnedRelayKey) {
  Parties parties;
  // The hello is as good as the first one in RespondRefusals. Without a relay key the certificate
  // cannot be checked, and the device must refuse instead of leaving that check out.
  Result<WelcomeReply> reply =
      Respond(parties.device, kDeviceID, "", parties.Start().hello, At(kNow));
  EXPECT_EQ(ErrorText(reply.error()), "handshake: no trusted relay key");
}

TEST(HandshakeTest, RespondRefusesALowOrderEphemeralKey) {
  Parties parties;
  Msg hello = parties.Start().hello;
  // With a low-order point the shared secret would not depend on the device's private key, so
  // anyone could work it out.
  const std::string zero_point(32, '\0');
  const std::string nonce = *crypto::Base64Decode(hello.nonce);
  hello.eph = crypto::Base64Encode(zero_point);
  // Signed again over the replaced key; otherwise the signature check would refuse the hello and
  // hide what is tested here.
  hello.sig = crypto::Base64Encode(
      *parties.session.Sign(helloData(hello.master, hello.target, zero_point, nonce)));
  EXPECT_FALSE(parties.RespondAs(kDeviceID, hello).ok());
}

TEST(HandshakeTest, FinishRefusals) {
  Parties parties;
  const Identity other_device = NewIdentity();
  struct Case {
    const char* name;
    std::function<void(Msg&)> change;
    std::string want;
  };
  // A key of the wrong length is reported as such, although the signature no longer fits either.
  // An undecodable signature has its own message; one that decodes but was made by another key is
  // reported as a mismatch with the pinned key.
  const std::vector<Case> cases = {
      {"good", [](Msg&) {}, "ok"},
      {"refusal instead", [](Msg& m) { m.type = "error"; }, "handshake: unexpected \"error\""},
      {"31-byte key", [](Msg& m) { m.eph = crypto::Base64Encode(std::string(31, 'e')); },
       "handshake: bad key"},
      {"signature not base64", [](Msg& m) { m.sig = "!"; }, "handshake: bad signature encoding"},
      {"signed by another device",
       [&](Msg& m) { m.sig = crypto::Base64Encode(*other_device.Sign("anything")); },
       "handshake: device identity does not match the pinned key"},
  };
  for (const Case& c : cases) {
    // Hello and reply are made anew for each case, since a welcome answers one particular hello.
    HelloStart start = parties.Start();
    Result<WelcomeReply> reply = parties.RespondAs(kDeviceID, start.hello);
    ASSERT_TRUE(reply.ok()) << c.name;
    Msg welcome = reply->welcome;
    c.change(welcome);
    EXPECT_EQ(ErrorText(start.initiator.Finish(parties.device.Public(), welcome).error()), c.want)
        << c.name;
  }
}

TEST(HandshakeTest, WelcomeOfAnotherDeviceIsNotThePinnedKey) {
  // Two unrelated sets of keys: the master expects the device of the first, and the device of the
  // second answers.
  Parties parties;
  Parties impostor;
  HelloStart start = parties.Start();
  Result<WelcomeReply> reply = impostor.RespondAs(kDeviceID, start.hello);
  // The impostor does not trust this relay's certificate.
  EXPECT_FALSE(reply.ok());
  // Given the right CA key, the other device accepts the hello and signs a proper welcome with its
  // own key. What stops it is the master's comparison with the pinned device key in Finish.
  Result<WelcomeReply> fooled =
      Respond(impostor.device, kDeviceID, parties.ca.Public(), start.hello, At(kNow));
  ASSERT_TRUE(fooled.ok());
  EXPECT_EQ(ErrorText(start.initiator.Finish(parties.device.Public(), fooled->welcome).error()),
            "handshake: device identity does not match the pinned key");
}

}  // namespace
}  // namespace quendo::secure
