// The process log's lines as a test sees them: without the time prefix and
// the line feed, in order, for as long as the object lives.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/log.h"

namespace quendo::agent::testing {

class LogLines {
 public:
  LogLines() {
    log::SetSinkForTest([this](std::string_view line) {
      // "2009/01/23 01:23:23 " is 20 characters.
      line.remove_prefix(std::min<std::size_t>(20, line.size()));
      while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { log::SetSinkForTest(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> get() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

}  // namespace quendo::agent::testing
