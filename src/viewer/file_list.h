// How the file window shows a folder: the order of its rows, the texts of
// their columns and the pane's title. Toolkit-free so tests drive it
// directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/message.h"

namespace quendo::viewer {

// The columns of both panes, in order.
enum FileColumn { kColumnName = 0, kColumnSize = 1, kColumnTime = 2 };
inline constexpr int kFileColumns = 3;

// The heading of a column ("Name", "Größe", "Geändert").
std::string_view columnHeading(int column);

// A size for people: "1023 B", "1 KB", "1.5 MB", "2.0 GB".
std::string fmtSize(std::int64_t bytes);

// A modification time as local time, "05.03.2024 14:07".
std::string fmtTime(std::int64_t unixSeconds);

// `text` with its letters in lower case, for comparisons that ignore
// letter case (Latin, Greek and Cyrillic letters; everything else, and
// bytes that are not UTF-8, stay as they are).
std::string foldCase(std::string_view text);

// Puts `entries` in the order the pane shows them: entries named ".."
// dropped, folders before files, then by `column` (names compared in lower
// case), descending when `desc`; entries equal in that column by lower-case
// name ascending, whatever the direction.
void sortEntries(std::vector<proto::FsEntry>& entries, int column, bool desc);

// "Dieser PC   (sortiert nach Name ▲)".
std::string paneTitle(std::string_view caption, int column, bool desc);

// The name column of a row: a folder in square brackets, ".." bare.
std::string rowName(const proto::FsEntry& entry);

}  // namespace quendo::viewer
