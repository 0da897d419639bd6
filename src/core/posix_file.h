// Owning a POSIX file descriptor and writing to it completely. Errors read
// "<operation> <what>: <system text>", where `what` names the file for the
// reader of a log line.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quendo {

// Closes the descriptor on every path out of a scope. -1 means none.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  // Gives up ownership: the caller closes the descriptor.
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports the outcome: a failed close can mean that data
  // written before never reached the file.
  Error Close(const std::string& what);

 private:
  int fd_;
};

// Opens `path` for reading. Errors read "open <path>: <system text>".
Result<int> OpenForReading(const std::filesystem::path& path);

// Opens `path` for writing from the start, creating it or emptying an
// existing file, and gives it `mode` also when it existed already (on
// Windows, where files have no mode bits, the folder's rights apply).
// Errors read "open <path>: ..." or "chmod <path>: ...".
Result<int> OpenReplacing(const std::filesystem::path& path, std::filesystem::perms mode);

// Writes all of `bytes`, retrying short writes and interruptions.
Error WriteAll(int fd, std::string_view bytes, const std::string& what);

}  // namespace quendo
