/*
 * Orders, labels, encodes, decodes and normalises address book entries. The functions keep no
 * state and touch no file: the caller passes the entries or text in and stores the result.
 * Decoding neither sorts nor checks IDs, so a caller that needs book order has to call sortBook
 * afterwards.
 */
#include "viewer/address_book.h"

#include <algorithm>

#include "core/utf8.h"
#include "proto/device_id.h"
#include "viewer/stored_json.h"
#include "viewer/text.h"

namespace quendo::viewer {
namespace {

constexpr std::size_t kLabelCharacters = 80;

bool isValidID(std::string_view id) {
  return id.size() == 9 &&
         std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string Entry::Label() const {
  if (!Customer.empty() && !Device.empty()) return Customer + " - " + Device;
  if (!Customer.empty()) return Customer;
  if (!Device.empty()) return Device;
  return proto::FormatID(ID);
}

// The entries are moved out beside their keys, sorted and moved back, so the book must not be read
// in between.
void sortBook(std::vector<Entry>& book) {
  // The names' sort key is computed once per entry, not once per comparison.
  std::vector<std::pair<std::string, Entry>> keyed;
  keyed.reserve(book.size());
  for (Entry& entry : book) {
    // The two names are joined without a separator: "ab" with "c" and "a" with "bc" get the same
    // key and, if equally recent, keep their previous order.
    std::string key = toLower(entry.Customer + entry.Device);
    keyed.emplace_back(std::move(key), std::move(entry));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.second.LastUsed != b.second.LastUsed) return a.second.LastUsed > b.second.LastUsed;
    return a.first < b.first;  // std::string compares bytes as unsigned char
  });
  for (std::size_t i = 0; i < book.size(); ++i) book[i] = std::move(keyed[i].second);
}

std::string encodeBook(const std::vector<Entry>& book) {
  stored::Json list = stored::Json::array();
  for (const Entry& entry : book) {
    stored::Json item{{"customer", entry.Customer}, {"device", entry.Device}, {"id", entry.ID}};
    if (entry.LastUsed != 0) item["last_used"] = entry.LastUsed;
    list.push_back(std::move(item));
  }
  return stored::dump(list);
}

Result<std::vector<Entry>> decodeBook(std::string_view json) {
  const stored::Json list = stored::parse(json);
  if (list.is_discarded()) return Error::New("the address book is no JSON");
  std::vector<Entry> book;
  if (list.is_null()) return book;
  if (!list.is_array()) return Error::New("the address book is no list");
  for (const stored::Json& item : list) {
    Entry entry{};
    // A null element becomes a blank entry instead of damage, so positions still match the stored
    // list.
    if (item.is_null()) {
      book.push_back(entry);
      continue;
    }
    if (!item.is_object() || !stored::readText(item, "customer", entry.Customer) ||
        !stored::readText(item, "device", entry.Device) ||
        !stored::readText(item, "id", entry.ID) ||
        !stored::readInt64(item, "last_used", entry.LastUsed)) {
      // Each earlier element added one entry, so after two good ones the damaged one is reported
      // as entry 3.
      return Errorf("address book entry {} is damaged", book.size() + 1);
    }
    book.push_back(std::move(entry));
  }
  return book;
}

Normalized Normalize(std::string_view customer, std::string_view device, std::string_view id,
                     std::int64_t last_used) {
  Normalized out{{trimSpace(customer), trimSpace(device), proto::NormalizeID(id), last_used}, {}};
  // The entry is filled in even when the ID is bad, so callers must test the error first.
  if (!isValidID(out.entry.ID)) out.error = Error::New(kBadIDText);
  return out;
}

std::string cleanLabel(std::string_view text) {
  std::string kept;
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size() && count < kLabelCharacters;) {
    const Utf8Character c = DecodeUtf8(text.substr(at));
    at += c.length;
    // Dropped characters do not count towards the limit of 80.
    if (c.code < 32 || c.code == 127) continue;
    AppendUtf8(kept, c.code);
    ++count;
  }
  // Trimming follows the cut, so a label whose 80th character is a space ends up with 79.
  return trimSpace(kept);
}

}  // namespace quendo::viewer
