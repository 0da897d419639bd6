/*
 * Seals and opens strings with real key files in a temporary folder, checking the blob layout, how
 * the user key comes into being, and which reader can open which blob. Machine supplies the two
 * paths, a machine id file and a user key file, and each call of its protector() builds a new
 * FileKeyProtector over them. Several tests therefore seal with one object and open with another,
 * as separate runs of a program would. Further tests hold the batch opener against Unprotect and
 * check that nested overrides of the current protector undo themselves in order.
 */
#include "platform/linux/file_key_protector.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "support/temp_folder.h"

namespace quendo::platform {
namespace {

namespace fs = std::filesystem;
using quendo::testutil::TempFolder;

constexpr auto kOwnerOnlyFile = fs::perms::owner_read | fs::perms::owner_write;
// Bytes a blob has beyond its plain text, 34 in all, so even an empty input gives a 34-byte blob.
constexpr std::size_t kOverhead = 6 + 12 + 16;  // header, nonce, tag

// Masks off the file type bits and keeps the permission, set-id and sticky bits, so a comparison
// with 0600u is exact. A failed stat is recorded as a test failure and yields 0, because info
// starts zeroed.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// One simulated PC: its machine identity and one user's data folder.
class Machine {
 public:
  // Writes the id file but leaves the user key and its folder to the protector. The name "pc"
  // gives pc-machine-id and pc/home/.quendo-protect/user.key, so names must differ within one
  // TempFolder: CreateNewFile refuses a path that exists.
  Machine(const TempFolder& temp, const std::string& name, std::string_view machine_id)
      : paths_{temp / (name + "-machine-id"),
               temp / name / "home" / ".quendo-protect" / "user.key"} {
    // CreateNewFile returns an Error that is true on failure, so EXPECT_FALSE here means the file
    // was written.
    EXPECT_FALSE(CreateNewFile(paths_.machine_id, machine_id, kOwnerOnlyFile));
  }
  FileKeyProtector protector() const { return FileKeyProtector(paths_); }
  const ProtectionKeyPaths& paths() const { return paths_; }

 private:
  ProtectionKeyPaths paths_;
};

// 32 hex digits and a newline, the form of /etc/machine-id.
constexpr std::string_view kIdA = "0123456789abcdef0123456789abcdef\n";
constexpr std::string_view kIdB = "fedcba9876543210fedcba9876543210\n";

TEST(FileKeyProtectorTest, RoundTripsInBothScopesIncludingEmptyInput) {
  TempFolder temp;
  Machine pc(temp, "pc", kIdA);
  FileKeyProtector protector = pc.protector();
  // The length is spelled out because the leading zero byte would otherwise end the literal and
  // leave an empty string.
  const std::string binary("\0\x01\xff secret\n", 11);
  for (bool machine : {true, false}) {
    for (const std::string& plain : {std::string(), std::string("x"), binary}) {
      SCOPED_TRACE(testing::Message() << "machine=" << machine << " size=" << plain.size());
      Result<std::string> blob = protector.Protect(plain, machine);
      ASSERT_TRUE(blob.ok()) << blob.error().message();
      // Sizes 0, 1 and 11 must give blobs of 34, 35 and 45 bytes.
      EXPECT_EQ(blob->size(), plain.size() + kOverhead);
      EXPECT_EQ(blob->substr(0, 4), "QDP1");
      EXPECT_EQ((*blob)[4], 1);
      // Byte 4 is the version and byte 5 the scope: 1 for the machine, 2 for the user.
      EXPECT_EQ((*blob)[5], machine ? 1 : 2);
      Result<std::string> opened = protector.Unprotect(*blob);
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      EXPECT_EQ(*opened, plain);
    }
  }
}

TEST(FileKeyProtectorTest, SameInputGivesDifferentBlobs) {
  TempFolder temp;
  Machine pc(temp, "pc", kIdA);
  FileKeyProtector protector = pc.protector();
  // A nonce that stayed the same would make these two blobs equal.
  EXPECT_NE(*protector.Protect("same", true), *protector.Protect("same", true));
}

TEST(FileKeyProtectorTest, EveryFlippedByteAndTheOtherScopeFailToOpen) {
  TempFolder temp;
  Machine pc(temp, "pc", kIdA);
  FileKeyProtector protector = pc.protector();
  for (bool machine : {true, false}) {
    SCOPED_TRACE(machine ? "machine" : "user");
    const std::string blob = *protector.Protect("device key", machine);
    // Runs over all 44 bytes, 10 of text and 34 of overhead, so header, nonce, text and tag are
    // each hit.
    for (std::size_t i = 0; i < blob.size(); ++i) {
      SCOPED_TRACE(i);
      std::string damaged = blob;
      // On the scope byte this turns 1 into 0 and 2 into 3, never into the other scope, which is
      // why that swap gets its own check below.
      damaged[i] ^= 0x01;
      EXPECT_FALSE(protector.Unprotect(damaged).ok());
    }
    // Relabelled to the other scope: the header is authenticated.
    std::string relabelled = blob;
    relabelled[5] = machine ? 2 : 1;
    Result<std::string> opened = protector.Unprotect(relabelled);
    ASSERT_FALSE(opened.ok());
    // The header is still well formed here, so the answer is "foreign", not the
    // kErrNotProtectedData that a malformed header gets.
    EXPECT_TRUE(Is(opened.error(), kErrProtectedDataForeign)) << opened.error().message();
    EXPECT_FALSE(protector.Unprotect(blob.substr(0, blob.size() - 1)).ok());
  }
}

TEST(FileKeyProtectorTest, BlobsDoNotOpenOnAnotherMachineOrForAnotherUser) {
  TempFolder temp;
  Machine pc(temp, "pc", kIdA);
  Machine other_pc(temp, "other-pc", kIdB);
  Machine other_user(temp, "other-user", kIdA);  // same machine id, own user key
  FileKeyProtector protector = pc.protector();
  const std::string machine_blob = *protector.Protect("m", true);
  const std::string user_blob = *protector.Protect("u", false);
  // Both readers first get a user key of their own. The user blob then fails because their key is
  // a different one, not because they have none.
  ASSERT_TRUE(other_pc.protector().Protect("make user key", false).ok());
  ASSERT_TRUE(other_user.protector().Protect("make user key", false).ok());

  // Holds references, so the machines and blobs must outlive the array; they are locals of the
  // same test.
  struct Case {
    std::string_view name;
    const Machine& reader;
    const std::string& blob;
    bool opens;
  };
  const Case cases[] = {
      {"machine blob, other machine id", other_pc, machine_blob, false},
      {"machine blob, other user on the same PC", other_user, machine_blob, true},
      {"user blob, other machine id", other_pc, user_blob, false},
      {"user blob, other user on the same PC", other_user, user_blob, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> opened = c.reader.protector().Unprotect(c.blob);
    EXPECT_EQ(opened.ok(), c.opens);
    if (!c.opens) {
      EXPECT_TRUE(Is(opened.error(), kErrProtectedDataForeign));
    }
  }
}

TEST(FileKeyProtectorTest, UserKeyIsCreatedOwnerOnlyOnceAndKept) {
  TempFolder temp;
  Machine pc(temp, "pc", kIdA);
  const fs::path key_path = pc.paths().user_key;
  // Machine scope needs no user key.
  ASSERT_TRUE(pc.protector().Protect("m", true).ok());
  // Checks the folder rather than the key file: sealing for the machine must not even prepare a
  // place for a user key.
  EXPECT_FALSE(fs::exists(key_path.parent_path()));

  const std::string blob = *pc.protector().Protect("u", false);
  EXPECT_EQ(ModeOf(key_path.parent_path()), 0700u);
  EXPECT_EQ(ModeOf(key_path), 0600u);
  const std::string key = *ReadWholeFile(key_path);
  EXPECT_EQ(key.size(), 32u);

  ASSERT_TRUE(pc.protector().Protect("again", false).ok());
  // Equal bytes show that the second Protect reused the key. A new one would leave the earlier
  // blob unreadable, which the next line checks from the other side.
  EXPECT_EQ(*ReadWholeFile(key_path), key);
  EXPECT_EQ(*pc.protector().Unprotect(blob), "u");
}

TEST(FileKeyProtectorTest, ConcurrentFirstUsersAgreeOnOneUserKey) {
  TempFolder temp;
  Machine pc(temp, "pc", kIdA);
  // Sized before the threads start, so each thread writes only its own element and nothing
  // reallocates; no lock is needed.
  std::vector<std::string> blobs(8);
  {
    // The jthreads join when this block ends, so the blobs are complete before the loop below
    // reads them.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      // The index is captured by value because the loop goes on changing i while the threads run.
      threads.emplace_back([&, i] {
        Result<std::string> blob = pc.protector().Protect(std::to_string(i), false);
        // A failed Protect leaves the string empty, and the main thread then reports it when that
        // blob does not open.
        if (blob) blobs[i] = *blob;
      });
    }
  }
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    SCOPED_TRACE(i);
    // Opens with the key that ended up on disk. A thread that had sealed with a losing key of its
    // own would show up here.
    Result<std::string> opened = pc.protector().Unprotect(blobs[i]);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(*opened, std::to_string(i));
  }
  // Only user.key may remain in the folder, with no leftovers from threads that lost the race.
  EXPECT_EQ(std::distance(fs::directory_iterator(pc.paths().user_key.parent_path()),
                          fs::directory_iterator()),
            1);
}

TEST(FileKeyProtectorTest, UserKeyOfWrongSizeIsAnErrorAndStaysUntouched) {
  // An empty file and the two neighbours of the valid size, 32.
  for (std::size_t size : {0, 31, 33}) {
    SCOPED_TRACE(size);
    TempFolder temp;
    Machine pc(temp, "pc", kIdA);
    ASSERT_FALSE(MakeFolders(pc.paths().user_key.parent_path(), fs::perms::owner_all));
    const std::string bad(size, 'k');
    ASSERT_FALSE(CreateNewFile(pc.paths().user_key, bad, kOwnerOnlyFile));
    EXPECT_FALSE(pc.protector().Protect("u", false).ok());
    // A key of the wrong size must not be treated like a missing one and created anew.
    EXPECT_EQ(*ReadWholeFile(pc.paths().user_key), bad);
  }
}

TEST(FileKeyProtectorTest, MissingKeyFilesAreErrorsButNeverLookLikeAMissingBlobFile) {
  TempFolder temp;
  Machine pc(temp, "pc", kIdA);
  const std::string user_blob = *pc.protector().Protect("u", false);
  const std::string machine_blob = *pc.protector().Protect("m", true);

  fs::remove(pc.paths().user_key);
  Result<std::string> without_user_key = pc.protector().Unprotect(user_blob);
  ASSERT_FALSE(without_user_key.ok());
  // The cause is a missing file, yet the error must not pass IsNotFound. A caller that reads a
  // blob file and then opens it could otherwise take a lost key for a blob that was never stored.
  EXPECT_FALSE(IsNotFound(without_user_key.error())) << without_user_key.error().message();
  // Opening must not invent a new user key.
  EXPECT_FALSE(fs::exists(pc.paths().user_key));

  // Only the machine id is absent; the user key path is the same as before.
  FileKeyProtector no_machine_id({temp / "absent-machine-id", pc.paths().user_key});
  Result<std::string> without_id = no_machine_id.Unprotect(machine_blob);
  ASSERT_FALSE(without_id.ok());
  EXPECT_FALSE(IsNotFound(without_id.error()));
  EXPECT_FALSE(no_machine_id.Protect("m", true).ok());

  // An id file holding nothing but white space counts as having no id.
  ASSERT_FALSE(CreateNewFile(temp / "empty-id", " \n", kOwnerOnlyFile));
  EXPECT_FALSE(FileKeyProtector({temp / "empty-id", pc.paths().user_key}).Protect("m", true).ok());
}

TEST(FileKeyProtectorTest, ForeignBytesAreNotProtectedData) {
  TempFolder temp;
  Machine pc(temp, "pc", kIdA);
  FileKeyProtector protector = pc.protector();
  std::string wrong_version = *protector.Protect("x", true);
  wrong_version[4] = 2;
  std::string wrong_scope = *protector.Protect("x", true);
  wrong_scope[5] = 3;
  // The two 64-byte strings are longer than the 34 bytes of overhead, so length alone cannot be
  // what rejects them. The last two are genuine blobs with one header byte changed.
  const std::string cases[] = {
      "", "QDP1", std::string(64, '\0'), "QDP2" + std::string(60, 'x'), wrong_version, wrong_scope,
  };
  for (const std::string& blob : cases) {
    Result<std::string> opened = protector.Unprotect(blob);
    ASSERT_FALSE(opened.ok());
    EXPECT_TRUE(Is(opened.error(), kErrNotProtectedData)) << opened.error().message();
  }
}

// The batch opener answers every blob as Unprotect does, in any mix of
// scopes, damage and foreign blobs.
TEST(FileKeyProtectorTest, BatchOpenerAgreesWithUnprotect) {
  TempFolder temp;
  Machine pc(temp, "pc", kIdA);
  Machine other_pc(temp, "other-pc", kIdB);
  FileKeyProtector protector = pc.protector();
  std::string damaged = *protector.Protect("d", false);
  // Byte 10 lies beyond the 6-byte header, so the blob still looks genuine and fails only when it
  // is opened.
  damaged[10] ^= 1;
  // Good blobs follow the bad ones, so a failure that spoiled the batch for later blobs would be
  // noticed. The checks after the loop use indexes 0, 1 and 5.
  const std::string blobs[] = {
      *protector.Protect("user 1", false),
      *protector.Protect("machine 1", true),
      damaged,
      *other_pc.protector().Protect("foreign", false),
      "not a blob",
      *protector.Protect("user 2", false),
      *protector.Protect("machine 2", true),
  };
  std::unique_ptr<Unprotector> batch = protector.NewUnprotector();
  for (const std::string& blob : blobs) {
    Result<std::string> one = protector.Unprotect(blob);
    Result<std::string> many = batch->Unprotect(blob);
    ASSERT_EQ(one.ok(), many.ok());
    if (one.ok()) {
      EXPECT_EQ(*one, *many);
    } else {
      // Comparing the texts shows that both fail for the same reason, not merely that both fail.
      EXPECT_EQ(one.error().message(), many.error().message());
    }
  }
  // Without its user key, a batch fails every user blob and still opens
  // the machine's.
  fs::remove(pc.paths().user_key);
  // Made after the key was removed; `batch` has already opened user blobs with it and would prove
  // nothing here.
  std::unique_ptr<Unprotector> keyless = protector.NewUnprotector();
  EXPECT_TRUE(Is(keyless->Unprotect(blobs[0]).error(), kErrProtectedDataForeign));
  EXPECT_TRUE(Is(keyless->Unprotect(blobs[5]).error(), kErrProtectedDataForeign));
  EXPECT_EQ(keyless->Unprotect(blobs[1]).value(), "machine 1");
  EXPECT_FALSE(fs::exists(pc.paths().user_key));
}

// The override test only compares the addresses of these objects and calls neither method.
class FixedProtector final : public DataProtector {
 public:
  Result<std::string> Protect(std::string_view bytes, bool) override {
    return "fixed:" + std::string(bytes);
  }
  Result<std::string> Unprotect(std::string_view blob) override { return std::string(blob); }
};

TEST(DataProtectorOverrideTest, ReplacesTheCurrentProtectorForItsLifetime) {
  DataProtector* platform = &PlatformDataProtector();
  EXPECT_EQ(&CurrentDataProtector(), platform);
  // Declared outside the blocks so that both outlive the overrides that refer to them.
  FixedProtector outer, inner;
  {
    ScopedDataProtectorOverride use_outer(outer);
    EXPECT_EQ(&CurrentDataProtector(), &outer);
    {
      ScopedDataProtectorOverride use_inner(inner);
      EXPECT_EQ(&CurrentDataProtector(), &inner);
    }
    // The end of the inner override brings back the outer one, not the platform's protector.
    EXPECT_EQ(&CurrentDataProtector(), &outer);
  }
  EXPECT_EQ(&CurrentDataProtector(), platform);
}

}  // namespace
}  // namespace quendo::platform
