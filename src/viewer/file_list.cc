/*
 * Turns folder listings into what a file pane displays: sorted rows, column texts and a title.
 * sortEntries folds each name once through foldCase, which decodes two-byte UTF-8 letters, maps
 * them with lowerOf and encodes them again, then compares by the chosen column. The functions work
 * on their arguments and keep no state between calls.
 */
#include "viewer/file_list.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <numeric>

namespace quendo::viewer {
namespace {

constexpr double kKiB = 1024.0;
constexpr std::int64_t kMiB = 1 << 20;
constexpr std::int64_t kGiB = 1 << 30;

// The lower-case letter of a code point, for the scripts people name files
// in; other code points map to themselves.
char32_t lowerOf(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  // 0xD7 is the multiplication sign, which has no lower case.
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;  // Latin-1: À..Þ
  if (c >= 0x100 && c <= 0x17F) {                          // Latin Extended-A
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    // Pairs in this block usually start with an even upper-case letter, but in these two runs with
    // an odd one: 0x100 becomes 0x101, while 0x139 becomes 0x13A.
    const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    if (oddUpper) return c % 2 == 1 ? c + 1 : c;
    // 0x138 is even but has no partner; without this line it would turn into 0x139, an upper-case
    // letter.
    if (c == 0x138 || c == 0x149 || c == 0x17F) return c;
    return c % 2 == 0 ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;  // Greek
  if (c >= 0x410 && c <= 0x42F) return c + 32;                // Cyrillic А..Я
  if (c >= 0x400 && c <= 0x40F) return c + 80;                // Cyrillic Ѐ..Џ
  return c;
}

// A code point below U+0800 (all that lowerOf returns for one of two bytes).
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
    return;
  }
  out += static_cast<char>(0xC0 | (c >> 6));
  out += static_cast<char>(0x80 | (c & 0x3F));
}

// -1, 0 or 1 as `a` sorts before, with or after `b` in `column`.
int compareIn(int column, const proto::FsEntry& a, const std::string& aKey, const proto::FsEntry& b,
              const std::string& bKey) {
  switch (column) {
    case kColumnSize:
      return a.Size < b.Size ? -1 : a.Size > b.Size ? 1 : 0;
    case kColumnTime:
      return a.Time < b.Time ? -1 : a.Time > b.Time ? 1 : 0;
    default: {
      // std::string compares bytes as unsigned, and for UTF-8 that is code point order, so "ä"
      // sorts after "z".
      const int c = aKey.compare(bKey);
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
  }
}

}  // namespace

std::string_view columnHeading(int column) {
  switch (column) {
    case kColumnSize:
      return "Größe";
    case kColumnTime:
      return "Geändert";
    default:
      return "Name";
  }
}

std::string fmtSize(std::int64_t bytes) {
  if (bytes >= kGiB) return fmt::format("{:.1f} GB", static_cast<double>(bytes) / kGiB);
  if (bytes >= kMiB) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / kMiB);
  if (bytes < 1024) return fmt::format("{} B", bytes);
  // Rounds to whole units: 1100 bytes give "1 KB", 1600 give "2 KB".
  return fmt::format("{:.0f} KB", static_cast<double>(bytes) / kKiB);
}

std::string fmtTime(std::int64_t unixSeconds) {
  const auto when = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
#ifdef _WIN32
  if (localtime_s(&local, &when) != 0) return {};
#else
  if (localtime_r(&when, &local) == nullptr) return {};
#endif
  // tm_mon counts from 0 and tm_year from 1900, hence the two additions.
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}", local.tm_mday, local.tm_mon + 1,
                     local.tm_year + 1900, local.tm_hour, local.tm_min);
}

std::string foldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    // Every letter lowerOf changes beyond ASCII is a two-byte sequence.
    if (b0 >= 0xC2 && b0 <= 0xDF && i + 1 < text.size() &&
        (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      // Five bits of the lead and six of the next byte: "Ä" is C3 84, so 0x03 << 6 | 0x04 is 0xC4;
      // lowerOf gives 0xE4, written back as C3 A4.
      const char32_t c =
          (char32_t{b0} & 0x1F) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
      appendUtf8(out, lowerOf(c));
      i += 2;
      continue;
    }
    out += static_cast<char>(b0 < 0x80 ? lowerOf(b0) : b0);
    ++i;
  }
  return out;
}

void sortEntries(std::vector<proto::FsEntry>& entries, int column, bool desc) {
  // columnClicked sorts rows that already hold the ".." which show put in front; dropping it here
  // keeps it from appearing twice.
  std::erase_if(entries, [](const proto::FsEntry& e) { return e.Name == ".."; });
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) keys.push_back(foldCase(e.Name));
  // Sorts indexes rather than entries, so that keys[i] keeps belonging to entries[i] while the
  // order changes.
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const proto::FsEntry& ea = entries[a];
    const proto::FsEntry& eb = entries[b];
    if (ea.Dir != eb.Dir) return ea.Dir;
    const int c = compareIn(column, ea, keys[a], eb, keys[b]);
    // Ties ignore desc: b and a with size 10 and c with size 20, descending, give c, a, b.
    if (c == 0) return keys[a] < keys[b];
    return desc ? c > 0 : c < 0;
  });
  std::vector<proto::FsEntry> sorted;
  sorted.reserve(entries.size());
  for (std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

std::string paneTitle(std::string_view caption, int column, bool desc) {
  return fmt::format("{}   (sortiert nach {}{})", caption, columnHeading(column),
                     desc ? " ▼" : " ▲");
}

std::string rowName(const proto::FsEntry& entry) {
  if (entry.Dir && entry.Name != "..") return "[" + entry.Name + "]";
  return entry.Name;
}

}  // namespace quendo::viewer
