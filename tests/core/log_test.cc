/*
 * Checks the form of log lines and the rotation of the log file. The log's destination is global
 * to the process, so each test that redirects it must put it back before its captured lines or its
 * directory go away. The file tests work in a directory of their own below the system's temporary
 * one.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

namespace quendo {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quendo-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted earlier run may have left, since an old log would change the
    // rotation result.
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // Must come before the removal: Windows does not normally delete a file that is still open.
    log::UseStandardError();
    fs::remove_all(dir_);
  }
  static std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  fs::path dir_;
};

TEST(LogTest, LinesCarryTheTimePrefixAndOneLineFeed) {
  std::vector<std::string> lines;
  log::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  log::Printf("device ID: {}", "123 456 789");
  log::Line("already ended\n");
  // The sink refers to the local vector, so it is removed before that goes out of scope.
  log::SetSinkForTest(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} device ID: 123 456 789\n)")))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" already ended\n"));
  EXPECT_EQ(lines[1].find('\n'), lines[1].size() - 1);
}

TEST_F(LogFileTest, RotatesOnlyAboveTheLimit) {
  constexpr std::uintmax_t kLimit = 100;
  const fs::path log_path = dir_ / "sub" / "agent.log";
  const auto perms = fs::perms::owner_all;
  const auto file_perms = fs::perms::owner_read | fs::perms::owner_write;

  // The first call creates the missing \"sub\" directory, which the plain streams below need.
  // Switching to standard error then lets the test write the file itself.
  ASSERT_TRUE(log::OpenLogFile(log_path, kLimit, perms, file_perms).ok());
  log::UseStandardError();
  std::ofstream(log_path, std::ios::binary | std::ios::trunc) << std::string(kLimit, 'a');
  std::ofstream(dir_ / "sub" / "agent.log.old") << "older";

  // Exactly at the limit: kept.
  ASSERT_TRUE(log::OpenLogFile(log_path, kLimit, perms, file_perms).ok());
  log::UseStandardError();
  EXPECT_EQ(ReadAll(dir_ / "sub" / "agent.log.old"), "older");

  // One byte more: rotated, replacing the older copy.
  std::ofstream(log_path, std::ios::binary | std::ios::app) << "b";
  // The file now holds 101 bytes against a limit of 100.
  ASSERT_TRUE(log::OpenLogFile(log_path, kLimit, perms, file_perms).ok());
  log::Line("fresh");
  log::UseStandardError();
  EXPECT_EQ(ReadAll(dir_ / "sub" / "agent.log.old"), std::string(kLimit, 'a') + "b");
  EXPECT_TRUE(ReadAll(log_path).ends_with(" fresh\n"));
}

TEST_F(LogFileTest, UnopenableFileIsReported) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  // A path below a regular file cannot be created.
  EXPECT_FALSE(log::OpenLogFile(dir_ / "file" / "agent.log", 100, fs::perms::owner_all,
                                fs::perms::owner_read | fs::perms::owner_write)
                   .ok());
}

}  // namespace
}  // namespace quendo
