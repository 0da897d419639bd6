// The Windows file system of the file transfer (run under Wine): drive
// letters, listing order and details, letter case, files streamed in and
// out, and the system's error texts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "platform/file_system.h"
#include "support/temp_folder.h"

namespace quendo::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;

class WinFiles : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (folder / name).string(); }

  testutil::TempFolder folder;
  std::unique_ptr<FileSystem> files = FileSystem::System();
};

TEST_F(WinFiles, DriveLettersAreTheRoots) {
  EXPECT_THAT(files->Roots(), Contains("C:\\"));
  for (const std::string& root : files->Roots()) {
    EXPECT_EQ(root.size(), 3u);
    EXPECT_EQ(root.substr(1), ":\\");
  }
}

TEST_F(WinFiles, ListsInByteOrderWithDetails) {
  fs::create_directory(folder / "d");
  // The temporary stream closes at the end of the statement, so the five bytes are written out
  // before the listing.
  std::ofstream(folder / "d" / "b.txt") << "12345";
  // Through the file system: a narrow path here would be read in the ANSI
  // code page, while the file system takes UTF-8.
  ASSERT_TRUE(files->CreateTruncated(Path("d") + "\\Ärger.txt").ok());
  fs::create_directory(folder / "d" / "Ordner");
  auto listed = files->List(Path("d"), 100);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 3u);
  // Byte order puts O (0x4F) before b (0x62) and both before the UTF-8 Ä (0xC3 0x84); the folder
  // is first by its name, not because it is a folder.
  EXPECT_EQ((*listed)[0].name, "Ordner");
  EXPECT_TRUE((*listed)[0].folder);
  EXPECT_EQ((*listed)[1].name, "b.txt");
  EXPECT_EQ((*listed)[1].size, 5);
  EXPECT_GT((*listed)[1].modified, 1600000000);
  EXPECT_EQ((*listed)[2].name, "Ärger.txt");
  // A trailing backslash has to be accepted, and a limit below the three entries shortens the list
  // without an error.
  auto cut = files->List(Path("d") + "\\", 2);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->size(), 2u);
  EXPECT_FALSE(files->List(Path("fehlt"), 10).ok());
}

TEST_F(WinFiles, NamesIgnoreLetterCase) {
  // The key lowers Ä as well, which lowering ASCII letters alone would leave as it is.
  EXPECT_EQ(files->SameFileKey("C:\\Users\\Anna\\ÄRGER.PDF"), "c:\\users\\anna\\ärger.pdf");
  EXPECT_EQ(LastPathElement(*files, "C:\\Users\\Anna\\a.txt"), "a.txt");
  EXPECT_EQ(LastPathElement(*files, "C:/Users/Anna/b.txt"), "b.txt");
}

TEST_F(WinFiles, WritingReadingAndRemoving) {
  auto out = files->CreateTruncated(Path("x.bin"));
  ASSERT_TRUE(out.ok()) << out.error();
  // More than two buffers of 32768 bytes, so reading back takes at least three reads with data
  // (two full ones leave 4464 bytes) before the zero that marks the end.
  ASSERT_FALSE((*out)->Write(std::string(70000, 'x')));
  ASSERT_FALSE((*out)->Close());
  auto in = files->OpenForReading(Path("X.BIN"));
  ASSERT_TRUE(in.ok());
  std::string back;
  char buffer[32768];
  for (;;) {
    auto n = (*in)->Read(buffer);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    back.append(buffer, *n);
  }
  EXPECT_EQ(back, std::string(70000, 'x'));
  // Closes the file first; Windows refuses to delete one that is open without delete sharing.
  in->reset();
  EXPECT_TRUE(files->Exists(Path("x.bin")));
  EXPECT_FALSE(files->RemoveFile(Path("x.bin")));
  EXPECT_FALSE(files->Exists(Path("x.bin")));
  // Removing a file that is already gone counts as success.
  EXPECT_FALSE(files->RemoveFile(Path("x.bin")));
  const auto missing = files->OpenForReading(Path("fehlt.txt"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), ::testing::StartsWith("open " + Path("fehlt.txt") + ": "));
}

}  // namespace
}  // namespace quendo::platform
