// Owning a POSIX file descriptor and writing to it completely. Errors read
// "<operation> <what>: <system text>", where `what` names the file for the
// reader of a log line.
#pragma once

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
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports the outcome: a failed close can mean that data
  // written before never reached the file.
  Error Close(const std::string& what);

 private:
  int fd_;
};

// Writes all of `bytes`, retrying short writes and interruptions.
Error WriteAll(int fd, std::string_view bytes, const std::string& what);

}  // namespace quendo
