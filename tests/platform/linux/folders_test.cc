/*
 * Checks how the desktop folder is found: first the parser for the text of user-dirs.dirs alone,
 * then the whole lookup. The lookup takes the environment variable first, then the file, then
 * Desktop in the home folder, and the test adds these sources from weakest to strongest.
 */
#include "platform/folders.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_folder.h"

namespace quendo::platform {
namespace {

TEST(DesktopFolder, NamedByTheUsersDirectoryFile) {
  struct Case {
    std::string text;
    std::filesystem::path desktop;
  } cases[] = {
      {"# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
       "/home/eva/Schreibtisch"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\nXDG_DESKTOP_DIR=\"/srv/desk\"\n", "/srv/desk"},
      {"XDG_DESKTOP_DIR=\"$HOME\"\n", "/home/eva"},
      {"XDG_DESKTOP_DIR=\"relative/desk\"\n", ""},  // neither $HOME/ nor absolute
      {"XDG_DESKTOP_DIR=$HOME/Desktop\n", ""},      // without quotes
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DesktopFromUserDirs(c.text, "/home/eva"), c.desktop) << c.text;
  }
}

TEST(DesktopFolder, VariableThenUserDirsThenDesktopInHome) {
  testutil::TempFolder home;
  const std::filesystem::path config = home / ".config";
  std::filesystem::create_directories(config);
  // Captures home and config by reference, so both must outlive the override.
  ScopedFoldersOverride folders([&](KnownFolder folder) -> std::filesystem::path {
    if (folder == KnownFolder::kUserProfile) return home.path();
    if (folder == KnownFolder::kAppData) return config;
    return {};
  });
  const char* previous = std::getenv("XDG_DESKTOP_DIR");
  // Copied, because the pointer from getenv may not survive the changes below. The environment
  // belongs to the whole process, so the old value is put back at the end.
  const std::string saved = previous != nullptr ? previous : "";
  ::unsetenv("XDG_DESKTOP_DIR");

  // Desktop was never created here: the last fallback is returned without having to exist.
  EXPECT_EQ(DesktopFolder(), home / "Desktop");
  std::ofstream(config / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
  EXPECT_EQ(DesktopFolder(), home / "Schreibtisch");
  ::setenv("XDG_DESKTOP_DIR", "/srv/desk", 1);
  EXPECT_EQ(DesktopFolder(), "/srv/desk");

  if (previous != nullptr) {
    ::setenv("XDG_DESKTOP_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DESKTOP_DIR");
  }
}

}  // namespace
}  // namespace quendo::platform
