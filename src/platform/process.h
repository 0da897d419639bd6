// Starting another copy of a program of ours: arguments handed over as they
// are (no shell ever reads them), a few bytes on its standard input, and
// the child reaped in the background when it ends.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quendo::platform {

// How a started child ended; shared between the background waiter and
// whoever wants to know (tests, mostly).
class ChildExit {
 public:
  virtual ~ChildExit() = default;
  // The operating system's process ID of the child.
  virtual long id() const = 0;
  // True once the child has ended, waiting at most `limit`.
  virtual bool WaitFor(std::chrono::milliseconds limit) = 0;
  // The exit status once ended (-1 when it was ended by a signal).
  virtual int status() const = 0;
};

// Starts `program` with `args` (without argument 0, which is the program
// itself) and the caller's environment. `input` is written to the child's
// standard input, which is then closed; standard output and error are the
// caller's. Writing and waiting happen in a background task that holds
// nothing but the child and its copy of `input`, so the caller never waits
// for the child and the child outlives the caller if need be. A failure to
// create the pipe or to start the program is returned; a child that ends
// before it read its input does not disturb the caller.
Result<std::shared_ptr<ChildExit>> StartWithInput(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args,
                                                  std::string input);

// Starts `program` with `args` (without argument 0) in a session of its own
// (Windows: a detached process in a new process group, its window hidden
// when `hide`), in `folder` when it is not empty, and does not wait for it:
// the child outlives the caller. Only a failure to start is returned.
Error StartDetached(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& folder, bool hide);

// Waits until the process `pid` has ended, at most `limit`. False when it
// still runs then or cannot be watched (no such process counts as ended).
bool WaitForProcessEnd(long pid, std::chrono::milliseconds limit);

// The path of the running program's executable file.
Result<std::filesystem::path> OwnExecutable();

}  // namespace quendo::platform
