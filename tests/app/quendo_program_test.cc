// Runs the built program the way a user does and checks what it prints and
// how it ends.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include "support/temp_folder.h"

namespace quendo {
namespace {

struct ProgramRun {
  int status = -1;
  std::string output;  // standard output and standard error together
};

// Runs the program with a private HOME and data folders, so nothing of the
// user running the tests is read or written.
ProgramRun RunQuendo(const std::string& arguments, const std::filesystem::path& home) {
  const std::string command = "env -i HOME=" + home.string() +
                              " XDG_DATA_HOME=" + (home / "data").string() +
                              " XDG_CONFIG_HOME=" + (home / "config").string() +
                              " " QUENDO_BINARY " " + arguments + " 2>&1 </dev/null";
  ProgramRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    run.output.append(buffer.data(), n);
  const int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

// The service flag's help names the platform's service manager.
#ifdef _WIN32
constexpr char kServiceHelp[] = "run as Windows service (started by Windows)";
#else
constexpr char kServiceHelp[] = "run as systemd service (started by systemd)";
#endif

TEST(QuendoProgramTest, UsagesAndUnknownOptions) {
  testutil::TempFolder home;
  struct Case {
    std::string args;
    int status;
    std::vector<std::string> contains;
  } cases[] = {
      {"-h",
       0,
       {"-service", kServiceHelp, "-from string",
        "with -install: folder with the state of the portable run",
        "open on the administrator page", "-setpw string"}},
      {"-bogus", 2, {"flag provided but not defined: -bogus", "Usage of"}},
      {"-connect 123456789 -agent", 2, {"flag provided but not defined: -connect"}},
      {"-viewer -connect=123456789", 2, {"flag provided but not defined: -connect"}},
      // Only a malformed apply step: a well-formed one run as root would
      // reinstall this machine's agent service.
      {"-apply-update -pid x",
       2,
       {"invalid value \"x\" for flag -pid", "file to replace (portable)"}},
  };
  for (const auto& c : cases) {
    const ProgramRun run = RunQuendo(c.args, home.path());
    EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.output;
    for (const auto& text : c.contains) {
      EXPECT_NE(run.output.find(text), std::string::npos) << c.args << " lacks " << text << "\n"
                                                          << run.output;
    }
  }
}

}  // namespace
}  // namespace quendo
