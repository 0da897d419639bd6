// The process-wide log.
//
// Every line starts with the local time as "2009/01/23 01:23:23 " and ends
// with a line feed. Lines go to standard error until OpenLogFile succeeds.
// Safe from any thread; each line is written in one piece. Never pass a
// secret (password, key, token) to a log call.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quendo::log {

// Writes one line (a trailing line feed is added when missing).
void Line(std::string_view text);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

// Rotates `path` when it is larger than `rotate_above` bytes (the old copy
// becomes path + ".old", replacing an older one), creates the folder with
// `folder_mode`, and opens the file for appending with `file_mode`. On
// success all further lines go to the file; on failure they stay where they
// were and the error is returned.
Error OpenLogFile(const std::filesystem::path& path, std::uintmax_t rotate_above,
                  std::filesystem::perms folder_mode, std::filesystem::perms file_mode);

// Sends lines back to standard error (closes a log file).
void UseStandardError();

// The line prefix for a given time (local time).
std::string Prefix(std::time_t when);

// Test hook: while set, every whole line (prefix included) goes to `sink`
// instead of the file or standard error. Pass an empty function to stop.
void SetSinkForTest(std::function<void(std::string_view)> sink);

}  // namespace quendo::log
