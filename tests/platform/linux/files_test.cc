/*
 * Runs the basic file operations on a real temporary folder: reading, making folders, creating
 * without replacing, renaming over a file and removing. Operations without a value return an Error
 * that is true on failure, so ASSERT_FALSE around a call means it succeeded; reading returns a
 * Result that is asked with ok().
 */
#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "support/temp_folder.h"

namespace quendo::platform {
namespace {

namespace fs = std::filesystem;
using quendo::testutil::TempFolder;

constexpr auto kOwnerOnlyFolder = fs::perms::owner_all;
constexpr auto kOwnerOnlyFile = fs::perms::owner_read | fs::perms::owner_write;

// Keeps only the permission, set-id and sticky bits, so modes can be compared as plain octal
// numbers.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(FilesTest, ReadingAMissingFileIsRecognisableAsNotFound) {
  TempFolder temp;
  Result<std::string> read = ReadWholeFile(temp / "missing");
  ASSERT_FALSE(read.ok());
  EXPECT_TRUE(IsNotFound(read.error()));
  EXPECT_EQ(read.error().message(),
            "open " + (temp / "missing").string() + ": No such file or directory");
}

TEST(FilesTest, MakeFoldersCreatesEveryMissingLevelWithTheMode) {
  TempFolder temp;
  const fs::path deep = temp / "a" / "b" / "c";
  ASSERT_FALSE(MakeFolders(deep, kOwnerOnlyFolder));
  // The levels in between are checked too, since a mode given only to the last folder would leave
  // its parents more open.
  for (const fs::path& level : {temp / "a", temp / "a" / "b", deep}) {
    EXPECT_EQ(ModeOf(level), 0700u) << level;
  }
  // Existing folders are fine and keep their mode.
  fs::permissions(temp / "a", fs::perms(0755));
  EXPECT_FALSE(MakeFolders(deep, kOwnerOnlyFolder));
  EXPECT_EQ(ModeOf(temp / "a"), 0755u);
}

TEST(FilesTest, MakeFoldersFailsWhereAFileIsInTheWay) {
  TempFolder temp;
  ASSERT_FALSE(CreateNewFile(temp / "file", "x", kOwnerOnlyFile));
  Error err = MakeFolders(temp / "file" / "sub", kOwnerOnlyFolder);
  EXPECT_TRUE(err);
  // The system's code must survive in the Error, so that callers can tell causes apart.
  EXPECT_EQ(err.system_code(), ENOTDIR);
}

TEST(FilesTest, CreateNewFileWritesOwnerOnlyAndNeverReplaces) {
  TempFolder temp;
  const fs::path path = temp / "key";
  ASSERT_FALSE(CreateNewFile(path, "first", kOwnerOnlyFile));
  EXPECT_EQ(ModeOf(path), 0600u);
  Error again = CreateNewFile(path, "second", kOwnerOnlyFile);
  EXPECT_EQ(again.system_code(), EEXIST);
  Result<std::string> read = ReadWholeFile(path);
  ASSERT_TRUE(read.ok());
  // The refused second call must leave the first content whole.
  EXPECT_EQ(*read, "first");
  // No private intermediate names are left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

TEST(FilesTest, RenameReplacingSwapsTheContentAndRemoveIgnoresMissingFiles) {
  TempFolder temp;
  ASSERT_FALSE(CreateNewFile(temp / "old", "old", kOwnerOnlyFile));
  ASSERT_FALSE(CreateNewFile(temp / "new", "new", kOwnerOnlyFile));
  ASSERT_FALSE(RenameReplacing(temp / "new", temp / "old"));
  EXPECT_EQ(*ReadWholeFile(temp / "old"), "new");
  EXPECT_FALSE(fs::exists(temp / "new"));
  // The source went away with the first rename, so repeating it reports not found.
  EXPECT_TRUE(IsNotFound(RenameReplacing(temp / "new", temp / "old")));
  EXPECT_FALSE(RemoveFileIfPresent(temp / "old"));
  // The file is already gone, and removing it again is still a success.
  EXPECT_FALSE(RemoveFileIfPresent(temp / "old"));
}

}  // namespace
}  // namespace quendo::platform
