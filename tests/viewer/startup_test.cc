/*
 * Runs the viewer's startup helpers on real files and checks what they leave on disk: which data
 * folder is chosen, how the log is rotated, and how a login is read from a stream. The fixture
 * supplies an empty temporary folder in which a test builds its starting state. Log tests redirect
 * the shared log, so they switch it back to standard error before the folder is removed. The login
 * cases work on string streams alone.
 */
#include "viewer/startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/log.h"

namespace quendo::viewer {
namespace {

namespace fs = std::filesystem;

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("viewer-startup-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would spoil the starting state.
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(TempFolder, DataDirRenamesTheOlderFolder) {
  fs::create_directories(root_ / "Lindenpost");
  std::ofstream(root_ / "Lindenpost" / "known.dat") << "x";
  EXPECT_EQ(dataDir(root_), root_ / "Quendo");
  EXPECT_TRUE(fs::exists(root_ / "Quendo" / "known.dat"));
  EXPECT_FALSE(fs::exists(root_ / "Lindenpost"));
}

TEST_F(TempFolder, DataDirKeepsTheNewFolderWhenBothExist) {
  fs::create_directories(root_ / "Lindenpost");
  fs::create_directories(root_ / "Quendo");
  EXPECT_EQ(dataDir(root_), root_ / "Quendo");
  EXPECT_TRUE(fs::exists(root_ / "Lindenpost"));
  EXPECT_EQ(dataDir(root_ / "nothing"), root_ / "nothing" / "Quendo");
}

TEST_F(TempFolder, DataDirUsesTheOlderFolderWhenTheRenameFails) {
  fs::create_directories(root_ / "Lindenpost");
  // Renaming an entry needs write permission on its parent. The permission is restored before the
  // skip or the check, so TearDown can delete the folder.
  fs::permissions(root_, fs::perms::owner_read | fs::perms::owner_exec);
  const fs::path got = dataDir(root_);
  fs::permissions(root_, fs::perms::owner_all);
  if (::geteuid() == 0) GTEST_SKIP() << "root renames in read-only folders";
  EXPECT_EQ(got, root_ / "Lindenpost");
}

TEST_F(TempFolder, LogIsRotatedAboveTwoMebibytesAndOwnerOnly) {
  const fs::path folder = root_ / "Quendo";
  fs::create_directories(folder);
  std::ofstream(folder / "viewer.log") << std::string(kLogRotateAbove + 1, 'x');
  // Rotation has to replace this file: its size afterwards is kLogRotateAbove + 1, not 5.
  std::ofstream(folder / "viewer.log.old") << "older";
  ASSERT_FALSE(openViewerLog(folder));
  log::Line("hello");
  log::UseStandardError();
  EXPECT_EQ(fs::file_size(folder / "viewer.log.old"), kLogRotateAbove + 1);
  std::ifstream in(folder / "viewer.log");
  std::string line;
  std::getline(in, line);
  EXPECT_TRUE(line.ends_with(" hello")) << line;
  struct stat st {};
  ASSERT_EQ(::stat((folder / "viewer.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TempFolder, ALogAtTheLimitIsKept) {
  const fs::path folder = root_ / "Quendo";
  fs::create_directories(folder);
  // Exactly the limit does not rotate; one byte more does.
  std::ofstream(folder / "viewer.log") << std::string(kLogRotateAbove, 'x');
  ASSERT_FALSE(openViewerLog(folder));
  log::UseStandardError();
  EXPECT_FALSE(fs::exists(folder / "viewer.log.old"));
}

TEST(ReadLogin, StripsOnlyLineEnds) {
  struct Case {
    std::string input, user, password;
  };
  const Case cases[] = {
      {"admin\r\ngeheim\r\n", "admin", "geheim"},
      {"admin\ngeheim  \n", "admin", "geheim  "},
      {" admin \n\tpw\r\r\n", " admin ", "\tpw"},
      {"admin\n", "admin", ""},
      {"", "", ""},
      {"admin\npw", "admin", "pw"},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    const Login login = readLogin(in);
    EXPECT_EQ(login.user, c.user);
    EXPECT_EQ(login.password, c.password);
  }
}

}  // namespace
}  // namespace quendo::viewer
