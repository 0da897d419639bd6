/*
 * Tests what the relay keeps on disk: the SQLite store with accounts, tokens, grants, devices and
 * the current build, then password hashes and the certificate authority's key. Expected failures
 * are compared by kind, because callers have to tell an existing record from a missing one. Each
 * test works in a new temporary folder, so nothing carries over between them.
 */
#include "relay/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "crypto/crypto.h"
#include "relay/ca.h"
#include "relay/enrollment.h"
#include "relay/password.h"
#include "support/temp_folder.h"

namespace quendo::relay {
namespace {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = OpenSqliteStore(dir_.path());
    ASSERT_TRUE(s.ok()) << s.error().message();
    store_ = std::move(*s);
  }
  testutil::TempFolder dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(StoreTest, DatabaseIsOwnerOnlyAndSurvivesReopen) {
  ASSERT_FALSE(store_->AddAccount("anna", "h1"));
  // Closes the database first, so the hash read after reopening must come from the file.
  store_.reset();
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "relay.db").c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto reopened = OpenSqliteStore(dir_.path());
  ASSERT_TRUE(reopened.ok());
  auto hash = (*reopened)->PasswordHash("anna");
  ASSERT_TRUE(hash.ok());
  EXPECT_EQ(*hash, "h1");
}

TEST_F(StoreTest, Accounts) {
  ASSERT_FALSE(store_->AddAccount("anna", "h1"));
  EXPECT_TRUE(Is(store_->AddAccount("anna", "h2"), kErrRecordExists));
  ASSERT_FALSE(store_->SetPasswordHash("anna", "h3"));
  EXPECT_EQ(*store_->PasswordHash("anna"), "h3");
  EXPECT_TRUE(Is(store_->SetPasswordHash("bert", "x"), kErrNoSuchRecord));
  EXPECT_TRUE(Is(store_->PasswordHash("bert").error(), kErrNoSuchRecord));
  // Names are data, never SQL.
  ASSERT_FALSE(store_->AddAccount("x'); DROP TABLE accounts; --", "h"));
  // Both accounts are there, so the quote in the second name was stored as text and the table
  // still exists.
  EXPECT_EQ(store_->ListAccounts()->size(), 2u);
  ASSERT_FALSE(store_->DeleteAccount("anna"));
  EXPECT_TRUE(Is(store_->DeleteAccount("anna"), kErrNoSuchRecord));
}

TEST_F(StoreTest, TokensGrantsAndDeletionCascade) {
  auto t1 = store_->AddToken(DigestToken("a"), "office", 100);
  auto t2 = store_->AddToken(DigestToken("b"), "", 100);
  ASSERT_TRUE(t1.ok() && t2.ok());
  EXPECT_TRUE(Is(store_->AddToken(DigestToken("a"), "again", 1).error(), kErrRecordExists));
  // The lookup takes the token itself, while the store was given only its digest.
  EXPECT_EQ(*FindActiveToken(*store_, "b"), *t2);
  EXPECT_TRUE(Is(FindActiveToken(*store_, "c").error(), kErrUnknownToken));
  ASSERT_FALSE(store_->RevokeToken(*t2));
  // A revoked token gives the same error as one that never existed.
  EXPECT_TRUE(Is(FindActiveToken(*store_, "b").error(), kErrUnknownToken));

  ASSERT_FALSE(store_->AddAccount("anna", "h"));
  EXPECT_TRUE(Is(store_->GrantToken("nobody", *t1), kErrNoSuchRecord));
  EXPECT_TRUE(Is(store_->GrantToken("anna", 999), kErrNoSuchRecord));
  ASSERT_FALSE(store_->GrantToken("anna", *t1));
  ASSERT_FALSE(store_->GrantToken("anna", *t1));  // twice is fine
  EXPECT_TRUE(*store_->IsGranted("anna", *t1));
  EXPECT_FALSE(*store_->IsGranted("anna", *t2));
  // A new account of the same name inherits nothing.
  ASSERT_FALSE(store_->DeleteAccount("anna"));
  ASSERT_FALSE(store_->AddAccount("anna", "h"));
  // Deleting the account must delete its grants too. Otherwise whoever gets the name next would
  // take over the old rights.
  EXPECT_FALSE(*store_->IsGranted("anna", *t1));
}

TEST_F(StoreTest, DevicesAreUniqueByIDAndKey) {
  auto t = *store_->AddToken(DigestToken("a"), "", 1);
  Device d{"123456789", std::string(32, '\x01'), "pc1", 10, 10, t};
  ASSERT_FALSE(store_->AddDevice(d));
  Device same_id{"123456789", std::string(32, '\x02'), "pc2", 10, 10, t};
  Device same_key{"987654321", std::string(32, '\x01'), "pc3", 10, 10, t};
  // Each of the two differs from the stored device in one of ID and key and repeats the other, so
  // each uniqueness rule is tested by itself.
  EXPECT_TRUE(Is(store_->AddDevice(same_id), kErrRecordExists));
  EXPECT_TRUE(Is(store_->AddDevice(same_key), kErrRecordExists));
  // Replaces the host and the last time seen; the first time seen has to stay at 10.
  ASSERT_FALSE(store_->TouchDevice("123456789", "renamed", 20));
  auto got = store_->DeviceByKey(std::string(32, '\x01'));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->id, "123456789");
  EXPECT_EQ(got->host, "renamed");
  EXPECT_EQ(got->first_seen, 10);
  EXPECT_EQ(got->last_seen, 20);
  EXPECT_TRUE(Is(store_->DeviceByID("000000000").error(), kErrNoSuchRecord));
}

TEST_F(StoreTest, BuildReplacedOnlyByNewer) {
  EXPECT_TRUE(Is(store_->CurrentBuild().error(), kErrNoSuchRecord));
  EXPECT_TRUE(*store_->ReplaceBuildIfNewer({"202601010000", "aa", 5}));
  // The first field decides. An equal value is refused even with another digest, a lower one is
  // refused, and one higher by 1 is accepted. All values have the same length, so comparing them
  // as text or as numbers gives the same order.
  EXPECT_FALSE(*store_->ReplaceBuildIfNewer({"202601010000", "bb", 6}));
  EXPECT_FALSE(*store_->ReplaceBuildIfNewer({"202512312359", "cc", 7}));
  EXPECT_TRUE(*store_->ReplaceBuildIfNewer({"202601010001", "dd", 8}));
  EXPECT_EQ(store_->CurrentBuild()->sha256, "dd");
}

TEST(PasswordTest, HashVerifiesOnlyItsPassword) {
  auto h = HashPassword("geheim", 1000);
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->find("geheim"), std::string::npos);
  EXPECT_TRUE(VerifyPassword("geheim", *h));
  EXPECT_FALSE(VerifyPassword("Geheim", *h));
  EXPECT_FALSE(VerifyPassword("", *h));
  EXPECT_NE(*h, *HashPassword("geheim", 1000));  // fresh salt each time
  // Damaged records must count as a wrong password: an empty one, zero rounds, another scheme, a
  // round count too large for 32 bits, and a salt that is not Base64.
  for (const char* bad : {"", "pbkdf2-sha256$0$AAAA$AAAA", "md5$1$AAAA$AAAA",
                          "pbkdf2-sha256$99999999999$AAAA$AAAA", "pbkdf2-sha256$1000$!!$AAAA"}) {
    EXPECT_FALSE(VerifyPassword("", bad)) << bad;
  }
}

TEST(CertificateAuthorityTest, KeyIsCreatedOnceWithOwnerOnlyMode) {
  testutil::TempFolder dir;
  auto ca = CertificateAuthority::LoadOrCreate(dir.path());
  ASSERT_TRUE(ca.ok()) << ca.error().message();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "ca.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto again = CertificateAuthority::LoadOrCreate(dir.path());
  ASSERT_TRUE(again.ok());
  // The same public key shows that the second call loaded the stored key instead of making a new
  // one.
  EXPECT_EQ(again->public_key(), ca->public_key());

  std::string master_key(32, '\x07');
  auto cert = ca->Issue("anna", "1800000000", master_key);
  ASSERT_TRUE(cert.ok());
  auto sig = crypto::Base64Decode(*cert);
  ASSERT_TRUE(sig.ok());
  // Written out by hand so that the check does not depend on CertData, which the next check uses
  // with another name to show that the signature covers the name.
  std::string data = std::string("lindenpost-cert-v1\nanna\n1800000000\n") + master_key;
  EXPECT_TRUE(crypto::Ed25519Verify(ca->public_key(), data, *sig));
  EXPECT_FALSE(
      crypto::Ed25519Verify(ca->public_key(), CertData("bert", "1800000000", master_key), *sig));
}

}  // namespace
}  // namespace quendo::relay
