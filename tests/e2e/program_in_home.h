// A program started the way a person starts it from their desktop, for the
// tests that watch the real `quendo` (or a stamped copy) from outside.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendo::e2e {

// The whole content of a file; empty when it cannot be read.
std::string ReadAll(const std::filesystem::path& path);

// One program with a home of its own (its config and data folders inside)
// on an X display, a plain PATH, and the test's own sanitizer settings (their
// leak suppressions for system libraries hold for the program as they do for
// the test). Standard input gets `input`, then end of file; standard output
// and error are appended to "program.out" in the home. Ended by its own
// process ID when the object goes.
class ProgramInHome {
 public:
  ProgramInHome(const std::filesystem::path& program, const std::filesystem::path& home,
                const std::string& display, std::vector<std::string> args,
                std::string_view input = {});
  ~ProgramInHome() { End(); }
  ProgramInHome(const ProgramInHome&) = delete;
  ProgramInHome& operator=(const ProgramInHome&) = delete;

  bool started() const { return pid_ > 0 || exit_status_.has_value(); }
  // True while the program has not ended (reaps it once it has).
  bool running();
  // The exit status once the program has ended within `limit` (-1 when a
  // signal ended it); nothing while it still runs.
  std::optional<int> ExitedWithin(std::chrono::milliseconds limit);
  // Asks the program to end (SIGTERM) and waits until it has.
  void End();

  const std::filesystem::path& home() const { return home_; }
  std::string output() const { return ReadAll(home_ / "program.out"); }

 private:
  std::filesystem::path home_;
  pid_t pid_ = -1;  // -1 once reaped (or never started)
  std::optional<int> exit_status_;
};

}  // namespace quendo::e2e
