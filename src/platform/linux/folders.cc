// Standard folders on Linux: machine state under /var/lib, per-user state
// under the XDG base directories.
#include <cstdlib>

#include "platform/folders.h"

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
    case KnownFolder::kProgramData: return "/var/lib";
    case KnownFolder::kLocalAppData: return XdgOrHome("XDG_DATA_HOME", ".local/share");
    case KnownFolder::kAppData: return XdgOrHome("XDG_CONFIG_HOME", ".config");
    case KnownFolder::kProgramFiles: return "/opt";
    case KnownFolder::kPublic: return "/usr/local/share";
    case KnownFolder::kSystemDrive: return "/";
    case KnownFolder::kUserProfile: return Env("HOME");
  }
  return {};
}

ScopedFoldersOverride::Mapping& CurrentMapping() {
  static ScopedFoldersOverride::Mapping mapping = LinuxFolder;
  return mapping;
}

}  // namespace

std::filesystem::path FolderPath(KnownFolder folder) { return CurrentMapping()(folder); }

ScopedFoldersOverride::ScopedFoldersOverride(Mapping mapping)
    : previous_(std::move(CurrentMapping())) {
  CurrentMapping() = std::move(mapping);
}

ScopedFoldersOverride::~ScopedFoldersOverride() { CurrentMapping() = std::move(previous_); }

}  // namespace quendo::platform
