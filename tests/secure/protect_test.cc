/*
 * Tests sealing data for a machine or a user and keeping it in a file. SaveProtected seals first,
 * writes the blob to a temporary file beside the target and then renames it into place, so the
 * tests make single steps fail and check what remains on disk. Blobs are also opened under a
 * second ProtectedMachine, which takes over from the fixture's while it lives. Where machines
 * cannot be simulated, those parts are skipped.
 */
#include "secure/protect.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/data_protection.h"
#include "platform/files.h"
#include "support/file_mode.h"
#include "support/protected_machine.h"
#include "support/temp_folder.h"

namespace quendo::secure {
namespace {

namespace fs = std::filesystem;
using quendo::testutil::ProtectedMachine;
using quendo::testutil::TempFolder;

class ProtectTest : public ::testing::Test {
 protected:
  fs::path Tmp(const fs::path& path) {
    fs::path tmp = path;
    // Appends to the file name itself, giving "access.dat.tmp", where /= would add a path
    // component. It must match the name SaveProtected uses, or the checks for leftovers would look
    // at the wrong file.
    tmp += ".tmp";
    return tmp;
  }

  TempFolder temp_;
  ProtectedMachine machine_{temp_ / "pc"};
  const fs::path path_ = temp_ / "data" / "Quendo" / "access.dat";
};

TEST_F(ProtectTest, SaveAndLoadRoundTripInBothScopes) {
  for (bool machine : {true, false}) {
    // Empty content is a case of its own: the file must still differ from it, so even nothing is
    // stored as a non-empty blob. Later rounds save over the file of the round before.
    for (const std::string& bytes : {std::string(), std::string("pbkdf2$...", 10)}) {
      SCOPED_TRACE(testing::Message() << "machine=" << machine << " size=" << bytes.size());
      ASSERT_FALSE(SaveProtected(path_, bytes, machine));
      testutil::ExpectMode(path_, 0600u);
      testutil::ExpectMode(path_.parent_path(), 0700u);
      EXPECT_FALSE(fs::exists(Tmp(path_)));
      EXPECT_NE(*platform::ReadWholeFile(path_), bytes);
      Result<std::string> loaded = LoadProtected(path_);
      ASSERT_TRUE(loaded.ok()) << loaded.error().message();
      EXPECT_EQ(*loaded, bytes);
    }
  }
}

TEST_F(ProtectTest, SaveReplacesAnExistingFileAndALeftoverTemporaryFile) {
  ASSERT_FALSE(SaveProtected(path_, "old", true));
  // As after a crash between write and rename, with loose permissions.
  ASSERT_FALSE(platform::CreateNewFile(Tmp(path_), "torn", fs::perms(0644)));
  ASSERT_FALSE(SaveProtected(path_, "new", true));
  EXPECT_EQ(*LoadProtected(path_), "new");
  EXPECT_FALSE(fs::exists(Tmp(path_)));
  // The leftover had mode 0644; 0600 here shows that its permissions were not carried over to the
  // new file.
  testutil::ExpectMode(path_, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(path_.parent_path()), fs::directory_iterator()),
            1);
}

TEST_F(ProtectTest, FailedSaveLeavesTheOldFile) {
  ASSERT_FALSE(SaveProtected(path_, "old", true));
  const std::string old_blob = *platform::ReadWholeFile(path_);
  // A folder in the way of the temporary file makes the write step fail.
  ASSERT_FALSE(platform::MakeFolders(Tmp(path_) / "x", fs::perms::owner_all));
  // An Error is true when it holds a failure, so this expects the save to fail.
  EXPECT_TRUE(SaveProtected(path_, "new", true));
  // Compares the sealed bytes, which shows the file was not touched, even by a fresh sealing of
  // the old text.
  EXPECT_EQ(*platform::ReadWholeFile(path_), old_blob);
}

TEST_F(ProtectTest, LoadingAMissingFileIsNotFound) {
  Result<std::string> loaded = LoadProtected(path_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_TRUE(IsNotFound(loaded.error()));
}

TEST_F(ProtectTest, FailuresNameTheStepAndKeepTheCause) {
  Result<std::string> garbage = Unprotect("no blob");
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().message(), "Unprotect: not protected data");
  EXPECT_TRUE(Is(garbage.error(), platform::kErrNotProtectedData));

  if (!testutil::kSimulatedMachines) return;
  ProtectedMachine broken(temp_ / "broken", "");  // an empty machine identity
  Result<std::string> blob = Protect("x", true);
  ASSERT_FALSE(blob.ok());
  EXPECT_TRUE(blob.error().message().starts_with("Protect: ")) << blob.error().message();
  // Sealing comes before any write, so its failure keeps the "Protect: " prefix and leaves no
  // file.
  Error saved = SaveProtected(path_, "x", true);
  EXPECT_TRUE(saved.message().starts_with("Protect: "));
  EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ProtectTest, BlobsOfOneMachineOrUserDoNotOpenElsewhere) {
  const std::string machine_blob = *Protect("m", true);
  const std::string user_blob = *Protect("u", false);
  // A copy, since the intact blob is needed again below. XOR with 0x20 flips one bit and so
  // changes the byte whatever its value.
  std::string flipped = machine_blob;
  // Near the end: the authentication of either blob format.
  flipped[flipped.size() - 2] ^= 0x20;
  // Still on the machine that sealed it, so only the changed byte can be the reason for refusal.
  EXPECT_FALSE(Unprotect(flipped).ok());

  if (!testutil::kSimulatedMachines) GTEST_SKIP() << "no second PC to open the blobs on";
  ProtectedMachine other(temp_ / "other-pc", "ffeeddccbbaa99887766554433221100\n");
  EXPECT_TRUE(Is(Unprotect(machine_blob).error(), platform::kErrProtectedDataForeign));
  // The other machine has its own user key as well, so the user's blob is foreign there too.
  EXPECT_TRUE(Is(Unprotect(user_blob).error(), platform::kErrProtectedDataForeign));
}

TEST_F(ProtectTest, MachineCodecSealsForEveryUserOfThisMachine) {
  Codec codec = MachineCodec();
  ASSERT_TRUE(codec.seal && codec.open);
  Result<std::string> sealed = codec.seal("text\n");
  ASSERT_TRUE(sealed.ok());
  // Another user of the same PC: own user key, same machine identity.
  if (!testutil::kSimulatedMachines) GTEST_SKIP() << "no second user to open the blob as";
  // Repeats the fixture's default machine identity but uses a new folder, and so a new user key.
  // Opening would fail here if the codec sealed for one user only.
  ProtectedMachine other_user(temp_ / "other-user", "00112233445566778899aabbccddeeff\n");
  Result<std::string> opened = codec.open(*sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, "text\n");
}

}  // namespace
}  // namespace quendo::secure
