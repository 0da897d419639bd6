// How the file window names sizes and times, orders rows and walks paths of
// both forms.
#include "viewer/file_list.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "viewer/file_paths.h"

namespace quendo::viewer {
namespace {

using ::testing::ElementsAre;

// The unit is chosen from the byte count before rounding, which is why 1048575 reads "1024 KB" and
// not "1.0 MB". KB are rounded to whole numbers: 1535 is just under 1.5 KB and gives 1, 1537 is
// just over and gives 2. MB and GB carry one decimal, and GB is the largest unit, so 5 * 2^40
// bytes become 5120.0 GB.
TEST(FileList, Sizes) {
  const std::vector<std::pair<std::int64_t, std::string>> cases = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KB"},
      {1535, "1 KB"},
      {1537, "2 KB"},
      {1048575, "1024 KB"},
      {1048576, "1.0 MB"},
      {1572864, "1.5 MB"},
      {1073741823, "1024.0 MB"},
      {1073741824, "1.0 GB"},
      {5LL << 40, "5120.0 GB"},
  };
  for (const auto& [bytes, want] : cases) EXPECT_EQ(fmtSize(bytes), want) << bytes;
}

TEST(FileList, TimesAreLocal) {
  const char* previous = std::getenv("TZ");
  // Copied at once, because setenv below may invalidate the pointer that getenv returned.
  const std::string saved = previous ? previous : "";
  // A rule of its own, so no time zone data is needed.
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  ::tzset();
  EXPECT_EQ(fmtTime(1709644020), "05.03.2024 14:07");  // 13:07 UTC, winter time
  EXPECT_EQ(fmtTime(1719835200), "01.07.2024 14:00");  // 12:00 UTC, summer time
  // An unset TZ and an empty one mean different things to tzset, so an unset variable is removed
  // again instead of being set to "".
  if (previous) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(FileList, FoldCase) {
  EXPECT_EQ(foldCase("Bericht.PDF"), "bericht.pdf");
  EXPECT_EQ(foldCase("ÄRGER Über Öl"), "ärger über öl");
  EXPECT_EQ(foldCase("ŁÓDŹ ΑΘΗΝΑ МОСКВА"), "łódź αθηνα москва");
  // Characters without a simple lower-case partner, such as the euro sign, and those already in
  // lower case pass through.
  EXPECT_EQ(foldCase("straße ß 1€"), "straße ß 1€");
  // 0xC3 announces a two-byte character but 0x28 cannot continue one, and 0xFF occurs nowhere in
  // UTF-8. Such bytes must come back unchanged.
  EXPECT_EQ(foldCase(std::string("\xC3\x28 \xFF", 4)), std::string("\xC3\x28 \xFF", 4));
}

proto::FsEntry folder(std::string name) { return {.Name = std::move(name), .Dir = true}; }
proto::FsEntry file(std::string name, std::int64_t size, std::int64_t time = 0) {
  return {.Name = std::move(name), .Size = size, .Time = time};
}

std::vector<std::string> names(const std::vector<proto::FsEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Name);
  return out;
}

TEST(FileList, SortingKeepsFoldersFirstAndTiesByName) {
  // The ".." entry is in the input but in none of the expected results, so sortEntries drops it.
  // Folders follow the direction when sorting by name, but stay in ascending name order when
  // sorting by size or time.
  const std::vector<proto::FsEntry> listing = {
      file("b.txt", 10, 300), folder("Zeug"), file("A.txt", 20, 100), folder(".."),
      file("c.txt", 10, 200), folder("alt"),  file("D.txt", 10, 100),
  };
  struct Case {
    int column;
    bool desc;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {kColumnName, false, {"alt", "Zeug", "A.txt", "b.txt", "c.txt", "D.txt"}},
      {kColumnName, true, {"Zeug", "alt", "D.txt", "c.txt", "b.txt", "A.txt"}},
      // Equal sizes keep ascending names in both directions.
      {kColumnSize, false, {"alt", "Zeug", "b.txt", "c.txt", "D.txt", "A.txt"}},
      {kColumnSize, true, {"alt", "Zeug", "A.txt", "b.txt", "c.txt", "D.txt"}},
      {kColumnTime, false, {"alt", "Zeug", "A.txt", "D.txt", "c.txt", "b.txt"}},
      {kColumnTime, true, {"alt", "Zeug", "b.txt", "c.txt", "A.txt", "D.txt"}},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so no case profits from the order the one before it left behind.
    std::vector<proto::FsEntry> entries = listing;
    sortEntries(entries, c.column, c.desc);
    EXPECT_EQ(names(entries), c.want) << c.column << " " << c.desc;
  }
}

TEST(FileList, TitlesAndRowNames) {
  EXPECT_EQ(paneTitle("Dieser PC", kColumnName, false), "Dieser PC   (sortiert nach Name ▲)");
  EXPECT_EQ(paneTitle("Fernwartungs-PC", kColumnSize, true),
            "Fernwartungs-PC   (sortiert nach Größe ▼)");
  EXPECT_EQ(paneTitle("Dieser PC", kColumnTime, false), "Dieser PC   (sortiert nach Geändert ▲)");
  EXPECT_EQ(rowName(folder("Bilder")), "[Bilder]");
  // The parent row is the one folder shown here without brackets.
  EXPECT_EQ(rowName(folder("..")), "..");
  EXPECT_EQ(rowName(file("a.txt", 1)), "a.txt");
}

TEST(FilePaths, ParentInBothForms) {
  // An empty result stands for the level above a root, the list of drives. A root keeps its
  // separator ("C:\" and "/"), while other folders lose a trailing one before the last part is cut
  // off.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Windows", "C:\\"},
      {"C:\\", ""},
      {"C:\\Windows\\System32\\", "C:\\Windows"},
      {"D:\\a\\b", "D:\\a"},
      {"\\\\server\\share\\x", "\\\\server\\share"},
      {"/", ""},
      {"/home", "/"},
      {"/home/anna/", "/home"},
      {"/home/anna/Desktop", "/home/anna"},
      {"", ""},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(parentPath(path), want) << path;
}

TEST(FilePaths, JoinInTheFormOfTheFolder) {
  EXPECT_EQ(joinPath("", "C:\\"), "C:\\");
  EXPECT_EQ(joinPath("", "/"), "/");
  EXPECT_EQ(joinPath("C:\\", "Users"), "C:\\Users");
  // Two trailing separators in the folder collapse into the single one that the join puts in.
  EXPECT_EQ(joinPath("C:\\Users\\\\", "anna"), "C:\\Users\\anna");
  EXPECT_EQ(joinPath("/", "home"), "/home");
  EXPECT_EQ(joinPath("/home/anna/", "a b.txt"), "/home/anna/a b.txt");
  // Going down and up again comes back.
  EXPECT_EQ(parentPath(joinPath("C:\\Users", "anna")), "C:\\Users");
  EXPECT_EQ(parentPath(joinPath("/home", "anna")), "/home");
}

TEST(FilePaths, PlainFileNames) {
  // Only the exact names "." and ".." are special; three dots or a leading dot still make an
  // ordinary name.
  for (const std::string name : {"a.txt", "Bericht 2024.pdf", "...", ".profile", "ä"}) {
    EXPECT_TRUE(isPlainFileName(name)) << name;
  }
  // Both separators are refused whatever the platform, since the name may come from a device of
  // the other form. The last entry gives its length so that the NUL byte stays inside the string.
  for (const std::string& name :
       {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("../x"),
        std::string("a\\b"), std::string("/etc"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(isPlainFileName(name)) << name;
  }
}

}  // namespace
}  // namespace quendo::viewer
