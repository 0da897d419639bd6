// The Linux file system of the file transfer on real folders: listing order,
// the cut of long listings, entry details, the desktop folder, and which
// files open.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>

#include "platform/linux/file_system_linux.h"
#include "support/temp_folder.h"

namespace quendo::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// The temporary stream closes at the end of the statement, so the content is in the file before
// the next line runs. The folder must already exist.
void Write(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Sets access and modification time alike, in whole seconds, so that `modified` can be compared
// exactly. Call it after Write, which would reset the time.
void Touch(const fs::path& path, std::int64_t seconds) {
  const timeval times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

std::vector<std::string> Names(const std::vector<FolderEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

class LinuxFiles : public ::testing::Test {
 protected:
  // The initializer uses `folder`, so `folder` must stay declared before `files`: members are
  // built in the order of declaration. They are destroyed in reverse, so the file system goes
  // before its folder does.
  LinuxFiles() : files(NewLinuxFileSystem({.home = folder / "home", .config = {}})) {
    fs::create_directories(folder / "home");
  }
  std::string Path(const std::string& name) const { return (folder / name).string(); }

  testutil::TempFolder folder;
  std::unique_ptr<FileSystem> files;
};

TEST_F(LinuxFiles, ListsInByteOrderWithDetails) {
  fs::create_directory(folder / "d");
  Write(folder / "d" / "b.txt", "12345");
  Write(folder / "d" / "B.txt", "1");
  Write(folder / "d" / "ä.txt", "");
  fs::create_directory(folder / "d" / "Ordner");
  fs::create_directory_symlink(folder / "d" / "Ordner", folder / "d" / "link");
  fs::create_symlink(folder / "d" / "fehlt", folder / "d" / "tot");
  Touch(folder / "d" / "b.txt", 1700000000);
  Touch(folder / "d" / "Ordner", 1600000000);

  auto listed = files->List(Path("d"), 100);
  ASSERT_TRUE(listed.ok()) << listed.error();
  // Capitals come before small letters (B is 0x42, b is 0x62), and ä comes last because its UTF-8
  // form starts with 0xC3. An order by locale would place it near a.
  EXPECT_THAT(Names(*listed), ElementsAre("B.txt", "Ordner", "b.txt", "link", "tot", "ä.txt"));
  const auto& e = *listed;
  EXPECT_FALSE(e[2].folder);
  EXPECT_EQ(e[2].size, 5);
  EXPECT_EQ(e[2].modified, 1700000000);
  EXPECT_TRUE(e[1].folder);
  // A folder reports 0, not the size the file system keeps for the directory itself.
  EXPECT_EQ(e[1].size, 0);
  EXPECT_EQ(e[1].modified, 1600000000);
  EXPECT_TRUE(e[3].folder);  // a link to a folder opens like one
  // A link to nothing: its details cannot be read.
  EXPECT_FALSE(e[4].folder);
  EXPECT_EQ(e[4].size, 0);
  EXPECT_EQ(e[4].modified, 0);
}

TEST_F(LinuxFiles, AListingKeepsTheFirstInByteOrder) {
  fs::create_directory(folder / "d");
  // Created out of order, so cutting the list to 3 before sorting could keep e, a and d instead of
  // a, b and c.
  for (const char* name : {"e", "a", "d", "c", "b"}) Write(folder / "d" / name, name);
  auto listed = files->List(Path("d"), 3);
  ASSERT_TRUE(listed.ok());
  EXPECT_THAT(Names(*listed), ElementsAre("a", "b", "c"));
  // Each file holds its own name, one byte, so the entries that survive the cut carry their
  // details.
  EXPECT_EQ((*listed)[0].size, 1);
}

TEST_F(LinuxFiles, FailuresCarryTheSystemsText) {
  auto missing = files->List(Path("fehlt"), 10);
  ASSERT_FALSE(missing.ok());
  // The text is the operation, the path as it was passed in, and the system's message.
  EXPECT_EQ(missing.error().message(), "open " + Path("fehlt") + ": No such file or directory");
  Write(folder / "datei", "x");
  EXPECT_EQ(files->List(Path("datei"), 10).error().message(),
            "open " + Path("datei") + ": Not a directory");
  EXPECT_EQ(files->OpenForReading(Path("fehlt")).error().message(),
            "open " + Path("fehlt") + ": No such file or directory");
  // A missing parent folder is an error; CreateTruncated does not make it.
  EXPECT_EQ(files->CreateTruncated(Path("fehlt/x")).error().message(),
            "open " + Path("fehlt/x") + ": No such file or directory");
  // Linux lets a folder be opened read-only and refuses only the read, hence "read" here where the
  // others say "open".
  EXPECT_EQ(files->OpenForReading(folder.path().string()).error().message(),
            "read " + folder.path().string() + ": Is a directory");
}

TEST_F(LinuxFiles, OnlyRegularFilesAreRead) {
  // A pipe without a writer must not hold the opening task.
  ASSERT_EQ(::mkfifo(Path("rohr").c_str(), 0600), 0);
  // A plain blocking open would wait here for a writer, so a mistake would show as a hanging test
  // rather than a failed one.
  EXPECT_EQ(files->OpenForReading(Path("rohr")).error().message(),
            "open " + Path("rohr") + ": not a regular file");
}

TEST_F(LinuxFiles, WritingReadingAndRemoving) {
  Write(folder / "alt", "alter Inhalt, länger");
  auto out = files->CreateTruncated(Path("alt"));
  ASSERT_TRUE(out.ok());
  ASSERT_FALSE((*out)->Write("neu"));
  ASSERT_FALSE((*out)->Write(std::string(100000, 'x')));
  ASSERT_FALSE((*out)->Close());
  auto in = files->OpenForReading(Path("alt"));
  ASSERT_TRUE(in.ok());
  std::string back;
  // Smaller than the 100003 bytes in the file, so reading it back takes at least four calls.
  char buffer[32768];
  for (;;) {
    auto n = (*in)->Read(buffer);
    ASSERT_TRUE(n.ok());
    // Zero bytes mark the end of the file. Shorter reads before that are fine, as only the *n
    // bytes received are appended.
    if (*n == 0) break;
    back.append(buffer, *n);
  }
  EXPECT_EQ(back, "neu" + std::string(100000, 'x'));
  EXPECT_TRUE(files->Exists(Path("alt")));
  EXPECT_FALSE(files->RemoveFile(Path("alt")));
  EXPECT_FALSE(files->Exists(Path("alt")));
  EXPECT_FALSE(files->RemoveFile(Path("alt")));  // gone already: no error
}

TEST_F(LinuxFiles, RootsNamesAndKeys) {
  EXPECT_THAT(files->Roots(), ElementsAre("/"));
  // The key keeps its capitals, since names that differ only in case are different files here.
  EXPECT_EQ(files->SameFileKey("/d/Bericht.pdf"), "/d/Bericht.pdf");
  EXPECT_EQ(LastPathElement(*files, "/d/Bericht.pdf"), "Bericht.pdf");
  // A trailing slash is ignored, while the root alone has no last element and gives an empty
  // string.
  EXPECT_EQ(LastPathElement(*files, "/d/ordner/"), "ordner");
  EXPECT_EQ(LastPathElement(*files, "a\\b.txt"), "a\\b.txt");  // a backslash is part of a name
  EXPECT_EQ(LastPathElement(*files, "/"), "");
}

TEST_F(LinuxFiles, TheDesktopFolder) {
  const fs::path home = folder / "home";
  const fs::path config = home / ".config";
  // An empty `want` means that no desktop folder is found.
  struct Case {
    const char* name;
    std::string userDirs;  // content of user-dirs.dirs; empty: no file
    std::vector<fs::path> folders;
    fs::path want;
  };
  // In "from user-dirs" both folders exist and the named one wins; in "named folder missing" the
  // answer falls back to Desktop. The "absolute" case names its folder with a trailing slash,
  // which must be gone from the result. The relative entry is refused although home/Schreibtisch
  // exists, and without a Desktop folder nothing is left.
  const std::vector<Case> cases = {
      {"nothing", "", {}, {}},
      {"Desktop", "", {home / "Desktop"}, home / "Desktop"},
      {"from user-dirs",
       "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
       "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n",
       {home / "Desktop", home / "Schreibtisch"},
       home / "Schreibtisch"},
      {"absolute",
       "XDG_DESKTOP_DIR=\"" + (folder / "Mein Tisch").string() + "/\"\n",
       {folder / "Mein Tisch"},
       folder / "Mein Tisch"},
      {"named folder missing",
       "XDG_DESKTOP_DIR=\"$HOME/Weg\"\n",
       {home / "Desktop"},
       home / "Desktop"},
      {"relative is invalid", "XDG_DESKTOP_DIR=\"Schreibtisch\"\n", {home / "Schreibtisch"}, {}},
  };
  for (const Case& c : cases) {
    // Clears the folders of the previous case, whose Desktop would otherwise serve as a fallback
    // in the next. The config folder lies inside home, so it has to be made again afterwards.
    fs::remove_all(home);
    fs::create_directories(config);
    if (!c.userDirs.empty()) Write(config / "user-dirs.dirs", c.userDirs);
    for (const auto& f : c.folders) fs::create_directories(f);
    EXPECT_EQ(DesktopFolderOf({.home = home, .config = config}), c.want) << c.name;
    // Built anew in each round, after the files are in place, and must agree with the free
    // function.
    EXPECT_EQ(NewLinuxFileSystem({.home = home, .config = config})->DesktopFolder(),
              c.want.string())
        << c.name;
  }
}

}  // namespace
}  // namespace quendo::platform
