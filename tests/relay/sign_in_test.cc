/*
 * Tests who may sign in and what the reply contains, by handing signed messages straight to
 * Authenticator::Check, without sockets. The fixture joins a store on disk, a certificate
 * authority and a limiter into one authenticator. Agents enroll with a token and receive an ID,
 * which masters then name as their target. Failures add up in the shared limiter within a test, so
 * the order of checks matters. The tests of lock times and table size use limiters of their own
 * and pass in the time, so they need no waiting.
 */
#include "relay/sign_in.h"

#include <gtest/gtest.h>

#include <ctime>

#include "auth_messages.h"
#include "crypto/crypto.h"
#include "relay/enrollment.h"
#include "relay/password.h"
#include "support/temp_folder.h"

namespace quendo::relay {
namespace {

using testing::Identity;

// The order of the members matters. The certificate authority is loaded from dir_ while the
// members are being initialized, so dir_ has to come first. The authenticator works on store_ and
// limiter_, and being declared after them it is destroyed before them.
class SignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenSqliteStore(dir_.path()).value();
    token_id_ = *store_->AddToken(DigestToken(kToken), "", 1);
    other_token_id_ = *store_->AddToken(DigestToken(kOtherToken), "", 1);
    ASSERT_FALSE(store_->AddAccount("anna", *HashPassword("richtig", 1000)));
    ASSERT_FALSE(store_->AddAccount("bert", *HashPassword("richtig", 1000)));
    // Only anna may reach devices of the first token; bert has no grant at all.
    ASSERT_FALSE(store_->GrantToken("anna", token_id_));
    auth_ = std::make_unique<Authenticator>(*store_, ca_, limiter_,
                                            Authenticator::Settings{.kdf_iterations = 1000});
  }

  secure::Msg AgentAuth(const Identity& id, const std::string& token,
                        const std::string& host = "pc") {
    return testing::AgentAuth(id, token, challenge_, host);
  }

  secure::Msg MasterAuth(const Identity& id, const std::string& name, const std::string& pw,
                         const std::string& target = "") {
    return testing::MasterAuth(id, name, pw, challenge_, target);
  }

  // Uses the challenge the messages were signed for. With the default address, failures from
  // separate calls count together; a test passes another address to step outside that count.
  SignInResult Check(const secure::Msg& auth, const std::string& address = kAddress) {
    return auth_->Check(challenge_, auth, address);
  }

  // The first call for an identity creates the device, and later calls with the same token return
  // the same ID. It works as a setup step and as a check that the ID is stable.
  std::string Enroll(const Identity& id, const std::string& token = kToken) {
    SignInResult r = Check(AgentAuth(id, token));
    EXPECT_EQ(r.reply.type, "ok") << r.reply.error;
    return r.reply.name;
  }

  static constexpr const char* kToken = "0123456789abcdef0123456789abcdef";
  static constexpr const char* kOtherToken = "fedcba9876543210fedcba9876543210";
  // Taken from a range reserved for documentation. Nothing connects to it; it serves as a key for
  // locks and rates.
  static constexpr const char* kAddress = "192.0.2.1";
  testutil::TempFolder dir_;
  std::unique_ptr<Store> store_;
  CertificateAuthority ca_ = *CertificateAuthority::LoadOrCreate(dir_.path());
  SignInLimiter limiter_;
  std::unique_ptr<Authenticator> auth_;
  // One challenge serves a whole test, so messages can be signed in advance, put into a table and
  // checked later.
  std::string challenge_ = *crypto::RandomBytes(32);
  std::int64_t token_id_ = 0, other_token_id_ = 0;
};

TEST_F(SignInTest, AgentGetsAStableRandomIDAndTheCAKey) {
  Identity a, b;
  SignInResult r = Check(AgentAuth(a, kToken, "Empfang"));
  ASSERT_EQ(r.reply.type, "ok") << r.reply.error;
  EXPECT_EQ(r.role, Role::kAgent);
  EXPECT_EQ(r.reply.name.size(), 9u);
  EXPECT_EQ(r.reply.name.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(r.reply.ca, crypto::Base64Encode(ca_.public_key()));
  // Signs in again with the default host name, which is why the stored host changes from Empfang
  // to pc.
  EXPECT_EQ(Enroll(a), r.reply.name);
  EXPECT_NE(Enroll(b), r.reply.name);
  auto stored = store_->DeviceByID(r.reply.name);
  EXPECT_EQ(stored->token_id, token_id_);
  EXPECT_EQ(stored->host, "pc");  // updated by the later sign-in
}

TEST_F(SignInTest, AgentRefusals) {
  Identity a, b;
  // Enrolled first, so that the case with the foreign key claims a key the store really knows.
  // Only the signature gives it away.
  Enroll(b);
  secure::Msg wrong_challenge = AgentAuth(a, kToken);
  // A valid signature by the right key, but over a different challenge. This is what an answer
  // recorded on another connection would look like.
  wrong_challenge.sig = a.Sign(testing::SignedAuth("agent", a.Text(), "", "another challenge"));
  secure::Msg foreign_key = AgentAuth(a, kToken);
  foreign_key.key = b.Text();  // signed by a, claims b's key
  secure::Msg no_sig = AgentAuth(a, kToken);
  no_sig.sig.clear();
  ASSERT_FALSE(store_->RevokeToken(other_token_id_));
  struct Case {
    const char* name;
    secure::Msg auth;
  } cases[] = {
      {"unknown token", AgentAuth(a, "00000000000000000000000000000000")},
      {"no token", AgentAuth(a, "")},
      {"revoked token", AgentAuth(a, kOtherToken)},
      {"signature over another challenge", wrong_challenge},
      {"key of another device", foreign_key},
      {"no signature", no_sig},
  };
  for (const auto& c : cases) {
    SignInResult r = Check(c.auth);
    EXPECT_EQ(r.reply.type, "error") << c.name;
    EXPECT_NE(r.reply.error.find("unauthorized"), std::string::npos) << c.name;
    EXPECT_EQ(r.role, Role::kNone) << c.name;
  }
}

TEST_F(SignInTest, DeviceStaysWithTheTokenItEnrolledWith) {
  ASSERT_FALSE(store_->RevokeToken(other_token_id_));
  // A second active token. Key, signature and token are all in order in the check below, so the
  // only ground left for refusing is that the device belongs to the first token.
  auto third = *store_->AddToken(DigestToken(std::string(32, 'c')), "", 1);
  (void)third;
  Identity a;
  Enroll(a);
  SignInResult r = Check(AgentAuth(a, std::string(32, 'c')));
  EXPECT_EQ(r.reply.type, "error");
  EXPECT_NE(r.reply.error.find("unauthorized"), std::string::npos);
}

TEST_F(SignInTest, MasterWithTargetGetsDeviceKeyAndCertificate) {
  Identity device, session;
  std::string id = Enroll(device);
  // Taken before the check, so the lower bound holds even if the clock moves on in between. The
  // two bounds allow a certificate a life of one to ten minutes.
  auto before = std::time(nullptr);
  SignInResult r = Check(MasterAuth(session, "anna", "richtig", id));
  ASSERT_EQ(r.reply.type, "ok") << r.reply.error;
  EXPECT_EQ(r.role, Role::kMaster);
  EXPECT_EQ(r.target, id);
  EXPECT_EQ(r.reply.key, device.Text());
  EXPECT_EQ(r.reply.host, "pc");
  auto expires = std::stoll(r.reply.expires);
  EXPECT_GE(expires, before + 60);
  EXPECT_LE(expires, before + 600);
  auto sig = crypto::Base64Decode(r.reply.cert);
  ASSERT_TRUE(sig.ok());
  EXPECT_TRUE(crypto::Ed25519Verify(
      ca_.public_key(), CertData("anna", r.reply.expires, session.keys.public_key), *sig));
}

TEST_F(SignInTest, MasterWithoutTargetGetsNoCertificate) {
  Identity session;
  // Bert has no grant, and needs none as long as he names no device.
  SignInResult r = Check(MasterAuth(session, "bert", "richtig"));
  ASSERT_EQ(r.reply.type, "ok");
  EXPECT_TRUE(r.reply.cert.empty() && r.reply.key.empty() && r.target.empty());
}

TEST_F(SignInTest, MasterRefusals) {
  Identity device, session;
  std::string id = Enroll(device);
  secure::Msg changed_target = MasterAuth(session, "anna", "richtig", id);
  changed_target.target = "111111111";
  struct Case {
    const char* name;
    secure::Msg auth;
  } cases[] = {
      {"wrong password", MasterAuth(session, "anna", "falsch")},
      {"unknown user", MasterAuth(session, "carl", "richtig")},
      {"empty user", MasterAuth(session, "", "")},
      {"missing right", MasterAuth(session, "bert", "richtig", id)},
      {"unknown device", MasterAuth(session, "anna", "richtig", "999999999")},
      {"target changed after signing", changed_target},
  };
  for (const auto& c : cases) {
    SignInResult r = Check(c.auth);
    EXPECT_EQ(r.reply.type, "error") << c.name;
    EXPECT_NE(r.reply.error.find("unauthorized"), std::string::npos) << c.name;
    // A refusal must not carry a certificate, whichever check failed.
    EXPECT_TRUE(r.reply.cert.empty()) << c.name;
  }
}

TEST_F(SignInTest, FailuresLockTheNameForTheirAddressOnly) {
  Identity session;
  // Five failures reach the default limit. The sixth attempt, with the right password, then meets
  // the lock.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Check(MasterAuth(session, "anna", "falsch")).reply.type, "error");
  }
  SignInResult r = Check(MasterAuth(session, "anna", "richtig"));
  EXPECT_EQ(r.reply.type, "error");
  EXPECT_NE(r.reply.error.find("unauthorized"), std::string::npos);
  // Neither another account from that address nor the account from another
  // address is affected: a guesser cannot lock the administrator out.
  EXPECT_EQ(Check(MasterAuth(session, "bert", "richtig")).reply.type, "ok");
  EXPECT_EQ(Check(MasterAuth(session, "anna", "richtig"), "198.51.100.7").reply.type, "ok");
  // The administrator check shares the limiter with the relay sign-in: failures there close it for
  // the same address and leave it open for others.
  EXPECT_TRUE(auth_->CheckAdministrator("anna", "richtig", "198.51.100.7"));
  EXPECT_FALSE(auth_->CheckAdministrator("anna", "richtig", kAddress));
}

// A name without an account must not stand out, neither by its answer nor by failing to lock. Carl
// does not exist and anna does; both get five failures and are then tried with the right password.
TEST_F(SignInTest, UnknownNamesLockLikeAccountsAndEveryRefusalReadsTheSame) {
  Identity session;
  for (int i = 0; i < 5; ++i) Check(MasterAuth(session, "carl", "falsch"));
  for (int i = 0; i < 5; ++i) Check(MasterAuth(session, "anna", "falsch"));
  struct Case {
    const char* name;
    secure::Msg auth;
  } cases[] = {
      {"wrong password", MasterAuth(session, "bert", "falsch")},
      {"unknown name", MasterAuth(session, "dora", "richtig")},
      {"locked account, right password", MasterAuth(session, "anna", "richtig")},
      {"locked unknown name", MasterAuth(session, "carl", "richtig")},
  };
  const std::string expected = "unauthorized: wrong user name or password";
  for (const auto& c : cases) {
    SignInResult r = Check(c.auth);
    EXPECT_EQ(r.reply.type, "error") << c.name;
    EXPECT_EQ(r.reply.error, expected) << c.name;
    // Nothing else in the answer either.
    secure::Msg bare;
    bare.type = "error";
    bare.error = expected;
    // Comparing the encoded messages covers all fields at once, so an additional field in just one
    // of the cases would be noticed.
    EXPECT_EQ(secure::EncodeMsg(r.reply), secure::EncodeMsg(bare)) << c.name;
  }
  // The replies look alike by design, so only the limiter itself can show that carl was locked and
  // not merely unknown.
  EXPECT_TRUE(limiter_.Locked("carl", kAddress, SignInLimiter::Clock::now()));
}

TEST_F(SignInTest, LockEndsAfterItsTime) {
  SignInLimiter limiter({.max_failures = 2, .lock_time = std::chrono::seconds(10)});
  auto t0 = SignInLimiter::Clock::now();
  limiter.Failed("anna", kAddress, t0);
  // With a limit of two, the first failure does not lock and the second does.
  EXPECT_FALSE(limiter.Locked("anna", kAddress, t0));
  limiter.Failed("anna", kAddress, t0);
  EXPECT_TRUE(limiter.Locked("anna", kAddress, t0 + std::chrono::seconds(9)));
  EXPECT_FALSE(limiter.Locked("anna", "198.51.100.7", t0 + std::chrono::seconds(9)));
  // The lock covers the ten seconds from the last failure but not their end: it holds at second 9
  // and is gone at second 10.
  EXPECT_FALSE(limiter.Locked("anna", kAddress, t0 + std::chrono::seconds(10)));
  // An expired lock does not clear the count, so here a single failure is enough despite the limit
  // of two. Only Succeeded clears it, as the last check shows.
  limiter.Failed("anna", kAddress, t0 + std::chrono::seconds(11));  // one more failure locks again
  EXPECT_TRUE(limiter.Locked("anna", kAddress, t0 + std::chrono::seconds(12)));
  limiter.Succeeded("anna", kAddress);
  EXPECT_FALSE(limiter.Locked("anna", kAddress, t0 + std::chrono::seconds(12)));
}

TEST_F(SignInTest, LockTableStaysBoundedAndKeepsLiveLocks) {
  SignInLimiter limiter(
      {.max_failures = 1, .lock_time = std::chrono::seconds(10), .max_records = 3});
  auto t0 = SignInLimiter::Clock::now();
  // With a limit of one, each failure locks at once. This lock ends at second 10, so at second 21
  // it is the only expired one and makes room for carl.
  limiter.Failed("old", kAddress, t0);
  limiter.Failed("anna", kAddress, t0 + std::chrono::seconds(20));
  limiter.Failed("bert", kAddress, t0 + std::chrono::seconds(20));
  // Full: the record whose lock has run out goes first.
  limiter.Failed("carl", kAddress, t0 + std::chrono::seconds(21));
  EXPECT_EQ(limiter.size(), 3u);
  for (const char* name : {"anna", "bert", "carl"}) {
    EXPECT_TRUE(limiter.Locked(name, kAddress, t0 + std::chrono::seconds(22))) << name;
  }
  // Full of live locks: the oldest goes.
  limiter.Failed("dora", kAddress, t0 + std::chrono::seconds(23));
  // Anna and bert failed at the same moment, so which of them had to go is left open. What counts
  // is that the table does not grow and the newest lock is kept.
  EXPECT_EQ(limiter.size(), 3u);
  EXPECT_TRUE(limiter.Locked("dora", kAddress, t0 + std::chrono::seconds(23)));
}

TEST_F(SignInTest, PasswordChange) {
  Identity session;
  secure::Msg change = MasterAuth(session, "anna", "richtig");
  change.new_password = "neu";
  ASSERT_EQ(Check(change).reply.type, "ok");
  // This refusal and the last one stay below the limit for a lock, so they show that the password
  // itself is no longer accepted.
  EXPECT_EQ(Check(MasterAuth(session, "anna", "richtig")).reply.type, "error");
  EXPECT_EQ(Check(MasterAuth(session, "anna", "neu")).reply.type, "ok");
  change.new_password = "x";  // the old password no longer works for a change either
  EXPECT_EQ(Check(change).reply.type, "error");
}

// Each case admits two devices and then tries a third. The first number of a rate is so small that
// nothing comes back during the test, and the second is how many get through. With two per
// address, a third device from the same address is refused, but one from another address is
// admitted.
TEST(EnrollLimitTest, NewDevicesAreLimitedPerTokenAndPerAddress) {
  struct Case {
    const char* name;
    Rate per_token, per_address;
    // Three new devices, from these addresses.
    const char* addresses[3];
    bool third_admitted;
  } cases[] = {
      {"per token", {1e-6, 2}, {1e-6, 100}, {"192.0.2.1", "192.0.2.2", "192.0.2.3"}, false},
      {"per address", {1e-6, 100}, {1e-6, 2}, {"192.0.2.1", "192.0.2.1", "192.0.2.1"}, false},
      {"other address", {1e-6, 100}, {1e-6, 2}, {"192.0.2.1", "192.0.2.1", "192.0.2.2"}, true},
  };
  const std::string challenge = *crypto::RandomBytes(32);
  for (const auto& c : cases) {
    // A new folder, store and limiter for each case, so no case uses up the allowance of the next.
    testutil::TempFolder dir;
    auto store = OpenSqliteStore(dir.path()).value();
    ASSERT_TRUE(store->AddToken(DigestToken("0123456789abcdef0123456789abcdef"), "", 1).ok());
    auto ca = *CertificateAuthority::LoadOrCreate(dir.path());
    SignInLimiter limiter;
    Authenticator auth(*store, ca, limiter,
                       {.kdf_iterations = 1000,
                        .enroll_per_token = c.per_token,
                        .enroll_per_address = c.per_address});
    auto agent = [&](const Identity& id) {
      return testing::AgentAuth(id, "0123456789abcdef0123456789abcdef", challenge);
    };
    Identity devices[3];
    EXPECT_EQ(auth.Check(challenge, agent(devices[0]), c.addresses[0]).reply.type, "ok") << c.name;
    EXPECT_EQ(auth.Check(challenge, agent(devices[1]), c.addresses[1]).reply.type, "ok") << c.name;
    SignInResult third = auth.Check(challenge, agent(devices[2]), c.addresses[2]);
    EXPECT_EQ(third.reply.type, c.third_admitted ? "ok" : "error") << c.name;
    if (!c.third_admitted) {
      EXPECT_EQ(third.reply.error, kEnrollLimitText) << c.name;
      // The refused device must not leave a record behind: two were admitted, two are stored.
      EXPECT_EQ(store->ListDevices()->size(), 2u) << c.name;
    }
    // Devices already known sign in again whatever the limits say.
    for (int i = 0; i < 5; ++i) {
      // Uses the third address, whose allowance is already spent in the per-address case. It still
      // works because only the creation of a device is counted.
      EXPECT_EQ(auth.Check(challenge, agent(devices[0]), c.addresses[2]).reply.type, "ok")
          << c.name;
    }
  }
}

}  // namespace
}  // namespace quendo::relay
