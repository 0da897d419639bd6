// The administrator's address book: one line per customer PC, its order,
// the normalisation of what the administrator types, and its stored form
// (a JSON list in "addressbook.dat").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quendo::viewer {

struct Entry {
  std::string Customer;   // surrounding white space removed
  std::string Device;     // the PC's name at that customer, likewise
  std::string ID;         // nine digits
  std::int64_t LastUsed;  // last connection, seconds since 1970-01-01 UTC; 0 = never

  // "customer - device", or whichever of the two is set, or the ID in
  // groups of three.
  std::string Label() const;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The book's order (stable): most recently used first; among equally
// recent ones by the lower-cased customer and device, byte by byte.
void sortBook(std::vector<Entry>& book);

// The book as stored: a JSON list in book order; "last_used" is left out
// when zero.
std::string encodeBook(const std::vector<Entry>& book);
// The stored book; any damage (not JSON, not a list, a field of the wrong
// type) is an error, and the caller starts with an empty book.
Result<std::vector<Entry>> decodeBook(std::string_view json);

inline constexpr const char* kBadIDText = "Die ID besteht aus 9 Ziffern, zum Beispiel 123 456 789.";

struct Normalized {
  Entry entry;  // customer and device trimmed, the ID without separators
  Error error;  // kBadIDText when the ID is not nine digits afterwards
};
Normalized Normalize(std::string_view customer, std::string_view device, std::string_view id,
                     std::int64_t last_used);

// The label as a window title may carry it: characters below 32 and 127
// dropped (an invalid UTF-8 byte counts as one replacement character), at
// most 80 characters kept, surrounding white space removed.
std::string cleanLabel(std::string_view text);

}  // namespace quendo::viewer
