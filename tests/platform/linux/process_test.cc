#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/temp_folder.h"

namespace quendo::platform {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(StartWithInput, ArgumentsArriveAsGivenAndTheInputOnStandardInput) {
  testutil::TempFolder folder;
  const std::filesystem::path args_file = folder / "args";
  const std::filesystem::path input_file = folder / "input";
  // The shell here is the test's own child program; what matters is that
  // the arguments after the script reach it one by one, untouched.
  const std::vector<std::string> args{
      "-c",         "printf '%s\\n' \"$@\" > \"$ARGS\"; cat > \"$INPUT\"",
      "child",      "Müller & Söhne; \"Büro\" $(rm -rf /)",
      "two\nlines", "",
  };
  ::setenv("ARGS", args_file.c_str(), 1);
  ::setenv("INPUT", input_file.c_str(), 1);
  Result<std::shared_ptr<ChildExit>> child = StartWithInput("/bin/sh", args, "admin\nsecret\n");
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE((*child)->WaitFor(30s));
  EXPECT_EQ((*child)->status(), 0);
  EXPECT_EQ(readFile(args_file), "Müller & Söhne; \"Büro\" $(rm -rf /)\ntwo\nlines\n\n");
  EXPECT_EQ(readFile(input_file), "admin\nsecret\n");
}

TEST(StartWithInput, AChildThatIgnoresItsInputEndsAndLeavesTheCallerAlone) {
  // Far more than a pipe holds: the writer meets a closed pipe, which must
  // neither raise SIGPIPE in this process nor keep the child from being
  // reaped.
  Result<std::shared_ptr<ChildExit>> child =
      StartWithInput("/bin/sh", {"-c", "exit 3"}, std::string(4 << 20, 'x'));
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE((*child)->WaitFor(30s));
  EXPECT_EQ((*child)->status(), 3);
}

TEST(StartWithInput, AMissingProgramIsAnError) {
  testutil::TempFolder folder;
  Result<std::shared_ptr<ChildExit>> child = StartWithInput(folder / "missing", {}, "x");
  ASSERT_FALSE(child.ok());
  EXPECT_NE(child.error().message().find("missing"), std::string::npos) << child.error();
}

TEST(OwnExecutable, IsThisTestProgram) {
  Result<std::filesystem::path> path = OwnExecutable();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path->filename(), "platform_linux_test");
}

TEST(StartDetached, RunsInASessionOfItsOwnInTheGivenFolder) {
  testutil::TempFolder folder;
  // Two pipes in the folder: the child reports its working folder, session
  // and number through one and ends when the test closes the other.
  ASSERT_EQ(::mkfifo((folder / "report").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((folder / "gate").c_str(), 0600), 0);
  const Error err = StartDetached(
      "/bin/sh", {"-c", "{ pwd; cut -d' ' -f6 /proc/$$/stat; echo $$; } > report; read x < gate"},
      folder.path(), true);
  ASSERT_FALSE(err) << err;
  std::istringstream lines(readFile(folder / "report"));
  std::string cwd, sid, pid;
  std::getline(lines, cwd);
  std::getline(lines, sid);
  std::getline(lines, pid);
  EXPECT_EQ(cwd, folder.path().string());
  ASSERT_FALSE(pid.empty());
  EXPECT_EQ(sid, pid);  // it leads a session of its own
  EXPECT_NE(std::stol(sid), static_cast<long>(::getsid(0)));

  EXPECT_FALSE(WaitForProcessEnd(std::stol(pid), 0ms));
  std::ofstream(folder / "gate").close();
  EXPECT_TRUE(WaitForProcessEnd(std::stol(pid), 30s));
}

TEST(StartDetached, AProgramThatCannotStartIsAnError) {
  const Error err = StartDetached("/nonexistent/quendo", {}, {}, true);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("/nonexistent/quendo"), std::string::npos);
}

}  // namespace
}  // namespace quendo::platform
