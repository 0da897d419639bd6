// What differs between operating systems inside core: error texts, which
// codes mean "does not exist", local time and opening the log file. One
// definition per system (os_posix.cc, os_win.cc).
#pragma once

#include <ctime>
#include <filesystem>
#include <string>

#include "core/error.h"

namespace quendo::internal {

// The C library's message for an errno value.
std::string ErrnoText(int code);

// True for the codes that say a file or folder does not exist.
bool IsNotFoundCode(int code) noexcept;

// `when` in the local time zone.
std::tm LocalTime(std::time_t when);

// Opens `path` for appending (created with `mode` when missing) and
// returns a C runtime descriptor that write() and close() take.
Result<int> OpenForAppend(const std::filesystem::path& path, std::filesystem::perms mode);

}  // namespace quendo::internal
