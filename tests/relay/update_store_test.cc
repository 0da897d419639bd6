/*
 * Uploads builds to an update store in a temporary folder and checks which build it offers
 * afterwards. An upload goes through Begin, which judges the headers, then Write for the body in
 * pieces, then Finish, which must succeed before the build counts as current. The tests read the
 * outcome through Current, FileOf and the number of files in "builds". A refused or abandoned
 * upload must leave both the current build and the folder as they were.
 */
#include "relay/update_store.h"

#include <gtest/gtest.h>

#include "core/format.h"
#include "crypto/crypto.h"
#include "relay/files.h"
#include "support/temp_folder.h"

namespace quendo::relay {
namespace {

std::string Body(std::size_t size, char fill) { return std::string(size, fill); }

class UpdateStoreTest : public ::testing::Test {
 protected:
  // The SQLite store has to be open first, because the update store is opened on a reference to it
  // and on the same folder.
  void SetUp() override {
    store_ = OpenSqliteStore(dir_.path()).value();
    auto u = UpdateStore::Open(*store_, dir_.path());
    ASSERT_TRUE(u.ok()) << u.error().message();
    updates_ = std::move(*u);
  }

  // Runs one whole upload and returns its first error; an Error that tests false means success. An
  // empty digest stands for the body's real SHA-256, so a wrong digest has to be passed
  // explicitly.
  Error Put(const std::string& build, const std::string& body, std::string digest = "") {
    if (digest.empty()) digest = HexBytes(crypto::Sha256(body));
    auto up = updates_->Begin({body.size(), build, digest});
    if (!up.ok()) return up.error();
    // In uneven pieces, as a network delivers them.
    for (std::size_t at = 0; at < body.size(); at += 70001) {
      // substr clips the last piece: a body of 150000 bytes goes out as 70001, 70001 and 9998.
      if (Error err = (*up)->Write(std::string_view(body).substr(at, 70001))) return err;
    }
    return (*up)->Finish();
  }

  // Counts every entry in the folder, not just finished builds, so a leftover temporary file
  // raises the number too.
  std::size_t FilesInBuilds() {
    std::size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_.path() / "builds"))
      ++n;
    return n;
  }

  // Members are destroyed in reverse order: the update store goes before the store it refers to,
  // and the folder goes last. Keep this order.
  testutil::TempFolder dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<UpdateStore> updates_;
};

TEST_F(UpdateStoreTest, HeadersAreCheckedBeforeTheBody) {
  // Right in form only. Begin sees no body, so the digest need not match anything here.
  const std::string good_sha(64, 'a');
  // Each case spoils one header and leaves the others valid, so the error can be put down to that
  // header. The build must be 12 digits and the digest 64 lower-case hex digits.
  struct Case {
    UploadHeaders headers;
    Error want;
  } cases[] = {
      {{std::nullopt, "202601010000", good_sha}, kErrLengthRequired},
      {{kMaxBuildSize + 1, "202601010000", good_sha}, kErrUploadTooLarge},
      {{kMinBuildSize - 1, "202601010000", good_sha}, kErrBadUpload},
      {{kMinBuildSize, "20260101000", good_sha}, kErrBadUpload},
      {{kMinBuildSize, "2026010100a0", good_sha}, kErrBadUpload},
      {{kMinBuildSize, "dev", good_sha}, kErrBadUpload},
      {{kMinBuildSize, "202601010000", std::string(63, 'a')}, kErrBadUpload},
      {{kMinBuildSize, "202601010000", std::string(64, 'A')}, kErrBadUpload},
  };
  for (const auto& c : cases) {
    auto up = updates_->Begin(c.headers);
    ASSERT_FALSE(up.ok());
    EXPECT_TRUE(Is(up.error(), c.want)) << up.error().message();
  }
  // Both size limits are inclusive: exactly the maximum and exactly the minimum are accepted.
  EXPECT_TRUE(updates_->Begin({kMaxBuildSize, "202601010000", good_sha}).ok());
  EXPECT_TRUE(updates_->Begin({kMinBuildSize, "202601010000", good_sha}).ok());
}

TEST_F(UpdateStoreTest, GoodUploadBecomesCurrentAndNewerReplacesIt) {
  std::string first = Body(kMinBuildSize, 'x');
  ASSERT_FALSE(Put("202601010000", first));
  auto cur = updates_->Current();
  ASSERT_TRUE(cur.ok());
  EXPECT_EQ(cur->build, "202601010000");
  EXPECT_EQ(cur->sha256, HexBytes(crypto::Sha256(first)));
  EXPECT_EQ(cur->size, kMinBuildSize);
  EXPECT_EQ(*ReadSmallFile(updates_->FileOf(*cur), kMaxBuildSize), first);

  // The same build number counts as not newer, even with an identical body; a lower one is refused
  // as well.
  EXPECT_TRUE(Is(Put("202601010000", first), kErrNotNewer));
  EXPECT_TRUE(Is(Put("202512312359", first), kErrNotNewer));

  std::string second = Body(kMinBuildSize + 3, 'y');
  ASSERT_FALSE(Put("202601020000", second));
  EXPECT_EQ(updates_->Current()->build, "202601020000");
  EXPECT_EQ(FilesInBuilds(), 1u);  // the old build's file is gone
}

TEST_F(UpdateStoreTest, BrokenUploadNeverReplacesTheGoodBuild) {
  std::string good = Body(kMinBuildSize, 'g');
  ASSERT_FALSE(Put("202601010000", good));
  std::string body = Body(kMinBuildSize, 'b');

  // The digest has a valid form but does not belong to the body, so the header checks have no
  // reason to refuse it.
  EXPECT_TRUE(Is(Put("202602010000", body, std::string(64, '0')), kErrBadUpload));
  {  // the body ends early
    // The digest fits the bytes that are sent, so the missing last byte is all that Finish can
    // object to.
    auto up = updates_->Begin({body.size() + 1, "202602010000", HexBytes(crypto::Sha256(body))});
    ASSERT_TRUE(up.ok());
    ASSERT_FALSE((*up)->Write(body));
    EXPECT_TRUE(Is((*up)->Finish(), kErrBadUpload));
  }
  {  // more than announced
    // The surplus byte must be refused by Write itself, without waiting for Finish.
    auto up = updates_->Begin({body.size(), "202602010000", HexBytes(crypto::Sha256(body))});
    ASSERT_TRUE(up.ok());
    EXPECT_TRUE(Is((*up)->Write(body + "!"), kErrBadUpload));
  }
  {  // abandoned half way (connection lost)
    // Leaving the block drops the upload without Finish, and that alone has to remove its
    // temporary file. All four attempts use the same newer build number.
    auto up = updates_->Begin({body.size(), "202602010000", HexBytes(crypto::Sha256(body))});
    ASSERT_TRUE(up.ok());
    ASSERT_FALSE((*up)->Write(std::string_view(body).substr(0, 1000)));
  }
  auto cur = updates_->Current();
  EXPECT_EQ(cur->build, "202601010000");
  EXPECT_EQ(*ReadSmallFile(updates_->FileOf(*cur), kMaxBuildSize), good);
  EXPECT_EQ(FilesInBuilds(), 1u);  // no temporary file left
}

}  // namespace
}  // namespace quendo::relay
