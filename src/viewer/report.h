// The monthly report: which months have sessions, how much time of a month
// fell to each customer and PC, the text the report window shows and the
// two CSV exports. Pure functions of the records; months are in the PC's
// local time zone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "viewer/address_book.h"
#include "viewer/session_records.h"

namespace quendo::viewer {

// A month, as its first moment: the first day at 00:00 local time, in
// seconds since 1970-01-01 UTC. It runs until the next month's first moment.
using Month = std::int64_t;

// Customer and PC name of a device ID, from the address book.
struct DeviceNames {
  std::string customer;
  std::string device;
};
using Names = std::unordered_map<std::string, DeviceNames>;

// A later entry with the same ID replaces an earlier one.
Names namesFromBook(const std::vector<Entry>& book);

struct PCRow {
  std::string ID;
  std::string Device;  // the PC's name, or its ID when the book has none
  int Sessions = 0;
  std::int64_t Seconds = 0;
  friend bool operator==(const PCRow&, const PCRow&) = default;
};

struct CustRow {
  std::string Name;
  int Sessions = 0;
  std::int64_t Seconds = 0;
  std::vector<PCRow> PCs;
  friend bool operator==(const CustRow&, const CustRow&) = default;
};

inline constexpr const char* kNoCustomer = "(ohne Kunde)";
inline constexpr const char* kNoSessionsText = "Noch keine Sitzungen protokolliert.";

// The month that holds `time`.
Month monthStart(std::int64_t time);
// The month after `month`.
Month nextMonth(Month month);

// Every month that a record touches (from the month of its start to the
// month of its last moment, max(end, start)), newest first.
std::vector<Month> Months(const std::vector<SessionRec>& records);

// Seconds of `record` inside `month`; a record that ends before it starts
// lasts 0 seconds.
std::int64_t overlap(const SessionRec& record, Month month);

// Sessions and time per customer and PC in `month`. Customers in
// lower-case order with kNoCustomer last; each customer's PCs in the
// lower-case order of their names.
std::vector<CustRow> Aggregate(const std::vector<SessionRec>& records, Month month,
                               const Names& names);

// "März 2026".
std::string monthName(Month month);
// "2026-03", as export file names carry it.
std::string monthFileText(Month month);

// Minutes rounded up: "%d:%02d h".
std::string durationText(std::int64_t seconds);
// Minutes rounded up, in hours with two decimals and a decimal comma.
std::string decimal(std::int64_t seconds);
// A CSV field: in double quotes (inner ones doubled) when it holds a
// semicolon, a double quote, a carriage return or a line feed.
std::string csv(std::string_view text);

// What the report window shows for `month` ("\r\n" line ends).
std::string monthText(Month month, const std::vector<CustRow>& rows);

std::string SummaryCSV(const std::vector<CustRow>& rows);
// The month's sessions one by one, oldest first.
std::string DetailCSV(const std::vector<SessionRec>& records, Month month, const Names& names);

}  // namespace quendo::viewer
