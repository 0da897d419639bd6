// Standard folders on Linux: machine state under /var/lib, per-user state
// under the XDG base directories.
#include "platform/folders.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quendo::platform {
namespace {

std::filesystem::path Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::filesystem::path(value) : std::filesystem::path();
}

// An XDG variable if set and absolute (relative values are invalid by the
// XDG rules), otherwise the given folder under $HOME.
std::filesystem::path XdgOrHome(const char* variable, const char* under_home) {
  std::filesystem::path xdg = Env(variable);
  if (!xdg.empty() && xdg.is_absolute()) return xdg;
  std::filesystem::path home = Env("HOME");
  if (home.empty()) return {};
  return home / under_home;
}

std::filesystem::path LinuxFolder(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kProgramData:
      return "/var/lib";
    case KnownFolder::kLocalAppData:
      return XdgOrHome("XDG_DATA_HOME", ".local/share");
    case KnownFolder::kAppData:
      return XdgOrHome("XDG_CONFIG_HOME", ".config");
    case KnownFolder::kProgramFiles:
      return "/opt";
    case KnownFolder::kPublic:
      return "/usr/local/share";
    case KnownFolder::kSystemDrive:
      return "/";
    case KnownFolder::kUserProfile:
      return Env("HOME");
  }
  return {};
}

}  // namespace

std::filesystem::path PlatformFolderPath(KnownFolder folder) { return LinuxFolder(folder); }

std::filesystem::path DesktopFromUserDirs(const std::string& user_dirs,
                                          const std::filesystem::path& home) {
  std::istringstream lines(user_dirs);
  std::string line;
  std::filesystem::path found;
  constexpr std::string_view kKey = "XDG_DESKTOP_DIR=\"";
  while (std::getline(lines, line)) {
    if (!line.starts_with(kKey) || line.size() < kKey.size() + 1 || line.back() != '"') continue;
    const std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
    // The file's own rules: "$HOME/..." or an absolute path, nothing else.
    if (value.starts_with("$HOME/") && !home.empty()) {
      found = home / value.substr(6);
    } else if (value == "$HOME" && !home.empty()) {
      found = home;
    } else if (value.starts_with("/")) {
      found = value;
    }
  }
  return found;
}

std::filesystem::path DesktopFolder() {
  // The variable first (some sessions export it), then the user's
  // user-dirs.dirs, then the default.
  if (std::filesystem::path variable = Env("XDG_DESKTOP_DIR"); variable.is_absolute()) {
    return variable;
  }
  const std::filesystem::path home = FolderPath(KnownFolder::kUserProfile);
  const std::filesystem::path config = FolderPath(KnownFolder::kAppData);
  if (!config.empty()) {
    std::ifstream file(config / "user-dirs.dirs");
    std::stringstream text;
    text << file.rdbuf();
    if (std::filesystem::path named = DesktopFromUserDirs(text.str(), home); !named.empty()) {
      return named;
    }
  }
  if (home.empty()) return {};
  return home / "Desktop";
}

}  // namespace quendo::platform
