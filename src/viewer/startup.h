// What the viewer process sets up before its window opens: the data folder,
// the log file and the login handed over on standard input.
#pragma once

#include <filesystem>
#include <istream>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quendo::viewer {

// The log is rotated when it grows beyond this many bytes.
inline constexpr std::uintmax_t kLogRotateAbove = 2097152;

// The viewer's data folder under the user's roaming application data:
// "Quendo", or the older "Lindenpost" renamed to it. When the rename fails
// the old folder is used as it is. Decided anew on every call.
std::filesystem::path dataDir(const std::filesystem::path& app_data);

// Sends the process log to "viewer.log" in `folder` (created owner-only),
// rotating it above kLogRotateAbove. On failure the log stays on standard
// error and the error is returned.
Error openViewerLog(const std::filesystem::path& folder);

inline constexpr const char* kTextNoServer =
    "im Programm ist kein Server eingebaut (build.sh benutzen)";

// The viewer's configuration: the relay address ("server") of the built-in
// configuration document. Without one the error is kTextNoServer.
Result<std::string> configuredServer(std::string_view config_document);

struct Login {
  std::string user;
  std::string password;
};

// Two lines: user name, then password. Only trailing carriage returns and
// line feeds are removed; spaces are part of a password. Missing lines give
// empty texts.
Login readLogin(std::istream& in);

}  // namespace quendo::viewer
