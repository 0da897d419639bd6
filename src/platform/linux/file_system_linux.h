// The Linux file system for the file transfer, for a given user's folders
// (tests and the service give their own; FileSystem::System uses the
// process's user).
#pragma once

#include <filesystem>
#include <memory>

#include "platform/file_system.h"

namespace quendo::platform {

struct UserFolders {
  std::filesystem::path home;    // the user's home folder
  std::filesystem::path config;  // the user's XDG configuration folder ("~/.config")
};

std::unique_ptr<FileSystem> NewLinuxFileSystem(UserFolders user);

// The desktop folder of `user`: XDG_DESKTOP_DIR of the user's
// "user-dirs.dirs" when it names an existing folder, else "~/Desktop" when
// that exists, else empty.
std::filesystem::path DesktopFolderOf(const UserFolders& user);

}  // namespace quendo::platform
