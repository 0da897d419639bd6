/*
 * Turns session records into a list of months, totals per customer and PC, and text or CSV output.
 * Months finds the months to offer; Aggregate cuts each record to one month and sums the seconds
 * into rows, which monthText and SummaryCSV format, while DetailCSV goes back to the records
 * themselves. Both paths use overlapIn to decide what belongs to a month, so they select the same
 * sessions. Seconds stay exact until they are formatted, where durationText and decimal round up
 * to whole minutes.
 */
#include "viewer/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <map>

#include "viewer/text.h"

namespace quendo::viewer {
namespace {

// The calendar ends here for the report (9999-12-31 00:00 UTC, December
// 9999 in every time zone): a damaged record with an absurd end must
// neither overflow the calendar functions nor make the month list endless.
constexpr std::int64_t kLatest = 253402214400;
constexpr std::int64_t kEarliest = -kLatest;

std::int64_t clampTime(std::int64_t t) { return std::clamp(t, kEarliest, kLatest); }

std::tm localTime(std::int64_t t) {
  const std::time_t value = static_cast<std::time_t>(clampTime(t));
  std::tm parts{};
  localtime_r(&value, &parts);
  return parts;
}

// The first moment of the month `months_later` months after the one in
// `parts`.
Month firstOfMonth(std::tm parts, int months_later) {
  // mktime normalises the result, so December (11) plus 1 becomes January of the next year. The
  // day must be 1 by then: 31 January moved on by one month would otherwise land in March.
  parts.tm_mon += months_later;
  parts.tm_mday = 1;
  parts.tm_hour = 0;
  parts.tm_min = 0;
  parts.tm_sec = 0;
  parts.tm_isdst = -1;  // whatever applies on that day
  return static_cast<Month>(std::mktime(&parts));
}

// A record whose end lies before its start counts as ending at its start, so its length is 0 and
// never negative.
std::int64_t lastMoment(const SessionRec& record) { return std::max(record.End, record.Start); }

// The month is half-open, `next` excluded, so a session across the boundary is split without loss:
// one from 1800 seconds before `next` to 1800 after it gives 1800 to each month. The subtraction
// stays within the month's length even if a damaged record has extreme times.
std::int64_t overlapIn(const SessionRec& record, Month from_month, Month next) {
  const std::int64_t from = std::max(record.Start, from_month);
  const std::int64_t to = std::min(next, lastMoment(record));
  return to > from ? to - from : 0;
}

// Pads to `width` characters (not bytes); longer texts stay whole.
std::string padRight(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t count = countCharacters(text);
  if (count < width) out.append(width - count, ' ');
  return out;
}
std::string padLeft(std::string_view text, std::size_t width) {
  const std::size_t count = countCharacters(text);
  std::string out;
  if (count < width) out.assign(width - count, ' ');
  out += text;
  return out;
}

// "h:mm" without the unit, as the CSV files carry it.
std::string hoursMinutes(std::int64_t seconds) {
  const std::string text = durationText(seconds);
  // Drops the trailing " h", so "1:05 h" becomes "1:05"; this depends on the format in
  // durationText.
  return text.substr(0, text.size() - 2);
}

// Holds references into the name table, the record or a static string, so it must not outlive the
// table or the record.
struct RecordNames {
  const std::string& customer;
  const std::string& device;
};

RecordNames namesOf(const SessionRec& record, const Names& names) {
  // Static because the returned RecordNames refers to it after this function has ended.
  static const std::string no_customer = kNoCustomer;
  const auto found = names.find(record.ID);
  const bool known = found != names.end();
  return {known && !found->second.customer.empty() ? found->second.customer : no_customer,
          known && !found->second.device.empty() ? found->second.device : record.ID};
}

}  // namespace

Names namesFromBook(const std::vector<Entry>& book) {
  Names names;
  for (const Entry& entry : book) names[entry.ID] = {entry.Customer, entry.Device};
  return names;
}

Month monthStart(std::int64_t time) { return firstOfMonth(localTime(time), 0); }

// Works from any moment inside the month, not just its first.
Month nextMonth(Month month) { return firstOfMonth(localTime(month), 1); }

std::vector<Month> Months(const std::vector<SessionRec>& records) {
  if (records.empty()) return {};
  std::int64_t earliest = kLatest;
  std::int64_t latest = kEarliest;
  for (const SessionRec& record : records) {
    earliest = std::min(earliest, clampTime(record.Start));
    latest = std::max(latest, clampTime(lastMoment(record)));
  }
  // Every month boundary from the first record's month on, computed once:
  // the records then find their months by binary search instead of asking
  // the calendar functions each.
  std::vector<Month> bounds;
  // Ends even for clamped times: the month after December 9999 starts beyond kLatest.
  for (Month m = monthStart(earliest); m <= latest; m = nextMonth(m)) bounds.push_back(m);
  const auto monthIndex = [&](std::int64_t t) {
    // The first boundary after t, less one, is the month holding t; a t exactly on a boundary
    // belongs to the month that starts there. t must not lie before bounds[0], which holds because
    // bounds begins at the earliest record's month.
    return static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), t) -
                                    bounds.begin() - 1);
  };
  // Each record adds 1 at its first month and takes 1 away after its last; the extra slot takes
  // the ends in the final month. Over January to April, one record in January and February and one
  // in April give 1, 0, -1, 1, -1. The running sums 1, 1, 0, 1 then leave out March.
  std::vector<int> starts_minus_ends(bounds.size() + 1, 0);
  for (const SessionRec& record : records) {
    ++starts_minus_ends[monthIndex(clampTime(record.Start))];
    --starts_minus_ends[monthIndex(clampTime(lastMoment(record))) + 1];
  }
  std::vector<Month> months;
  int open = 0;
  for (std::size_t i = 0; i < bounds.size(); ++i) {
    open += starts_minus_ends[i];
    if (open > 0) months.push_back(bounds[i]);
  }
  std::reverse(months.begin(), months.end());
  return months;
}

std::int64_t overlap(const SessionRec& record, Month month) {
  return overlapIn(record, month, nextMonth(month));
}

std::vector<CustRow> Aggregate(const std::vector<SessionRec>& records, Month month,
                               const Names& names) {
  const Month next = nextMonth(month);
  // Keyed by the exact name, so spellings that differ in case stay separate customers.
  std::map<std::string, CustRow> customers;
  // Keyed by ID, so two PCs with the same name keep separate rows.
  std::map<std::string, std::map<std::string, PCRow>> pcs;  // customer → ID → row
  for (const SessionRec& record : records) {
    const std::int64_t seconds = overlapIn(record, month, next);
    // Drops records outside the month and those of zero length, although Months still lists the
    // month of the latter.
    if (seconds <= 0) continue;
    const RecordNames named = namesOf(record, names);
    CustRow& customer = customers[named.customer];
    customer.Name = named.customer;
    // A session that spans two months counts as one session in each of them.
    ++customer.Sessions;
    customer.Seconds += seconds;
    PCRow& pc = pcs[named.customer][record.ID];
    pc.ID = record.ID;
    pc.Device = named.device;
    ++pc.Sessions;
    pc.Seconds += seconds;
  }

  std::vector<std::pair<std::string, CustRow>> keyed;
  for (auto& [name, row] : customers) {
    for (auto& [id, pc] : pcs[name]) row.PCs.push_back(std::move(pc));
    std::vector<std::pair<std::string, PCRow>> keyed_pcs;
    // std::move is just a cast here; the row is moved inside emplace_back, after toLower has read
    // its Device.
    for (PCRow& pc : row.PCs) keyed_pcs.emplace_back(toLower(pc.Device), std::move(pc));
    // Ties keep the ID order the map gave them.
    std::stable_sort(keyed_pcs.begin(), keyed_pcs.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    row.PCs.clear();
    for (auto& [key, pc] : keyed_pcs) row.PCs.push_back(std::move(pc));
    keyed.emplace_back(toLower(name), std::move(row));
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    const bool a_last = a.second.Name == kNoCustomer;
    const bool b_last = b.second.Name == kNoCustomer;
    // If exactly one side is kNoCustomer, the other goes first. By key alone its opening
    // parenthesis would sort ahead of letters.
    if (a_last != b_last) return b_last;
    return a.first < b.first;
  });
  std::vector<CustRow> rows;
  rows.reserve(keyed.size());
  for (auto& [key, row] : keyed) rows.push_back(std::move(row));
  return rows;
}

std::string monthName(Month month) {
  static constexpr std::array<const char*, 12> kNames{
      "Januar", "Februar", "März",      "April",   "Mai",      "Juni",
      "Juli",   "August",  "September", "Oktober", "November", "Dezember"};
  const std::tm parts = localTime(month);
  // March 2026 has tm_mon 2 and tm_year 126, as months count from 0 and years from 1900.
  return fmt::format("{} {}", kNames[static_cast<std::size_t>(parts.tm_mon)], parts.tm_year + 1900);
}

std::string monthFileText(Month month) {
  const std::tm parts = localTime(month);
  return fmt::format("{:04}-{:02}", parts.tm_year + 1900, parts.tm_mon + 1);
}

std::string durationText(std::int64_t seconds) {
  // 61 seconds give 120 / 60 = 2 minutes, and 0 stays 0. The hours use the same rounded value, so
  // 3541 seconds become "1:00 h" and not "0:60 h". Hours run on past 24.
  const std::int64_t minutes = (seconds + 59) / 60;
  const std::int64_t hours = (seconds + 59) / 3600;
  return fmt::format("{}:{:02} h", hours, minutes - 60 * hours);
}

std::string decimal(std::int64_t seconds) {
  // Rounds to whole minutes in integers first, to agree with durationText: 5400 seconds are 90
  // minutes, "1,50"; 61 seconds are 2 minutes, "0,03".
  std::string text = fmt::format("{:.2f}", static_cast<double>((seconds + 59) / 60) / 60.0);
  std::replace(text.begin(), text.end(), '.', ',');
  return text;
}

std::string csv(std::string_view text) {
  // A comma needs no quotes because the fields are separated by semicolons.
  if (text.find_first_of(";\"\r\n") == std::string_view::npos) return std::string(text);
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string monthText(Month month, const std::vector<CustRow>& rows) {
  std::string text = monthName(month) + "\r\n" + std::string(60, '=') + "\r\n\r\n";
  std::int64_t total = 0;
  for (const CustRow& customer : rows) {
    text += fmt::format("{} {:3} x {}\r\n", padRight(customer.Name, 44), customer.Sessions,
                        padLeft(durationText(customer.Seconds), 10));
    for (const PCRow& pc : customer.PCs) {
      // Four spaces of indent and 40 characters fill the same 44 columns as the customer's name,
      // so counts and times line up.
      text += fmt::format("    {} {:3} x {}\r\n", padRight(pc.Device, 40), pc.Sessions,
                          padLeft(durationText(pc.Seconds), 10));
    }
    text += "\r\n";
    // Adds exact seconds, so the total is rounded once and can be less than the sum of the lines
    // shown: two customers with 61 seconds each show 0:02, the total 0:03.
    total += customer.Seconds;
  }
  text += std::string(60, '-') + "\r\n";
  // The blanks stand in for the session count and the " x ", keeping the total in the time column.
  text += fmt::format("{} {:>3}   {}\r\n", padRight("Gesamt", 44), "",
                      padLeft(durationText(total), 10));
  return text;
}

std::string SummaryCSV(const std::vector<CustRow>& rows) {
  std::string text = "Kunde;PC;ID;Sitzungen;Dauer (h:mm);Stunden (dezimal)\r\n";
  std::int64_t total = 0;
  for (const CustRow& customer : rows) {
    const std::string name = csv(customer.Name);
    for (const PCRow& pc : customer.PCs) {
      text += fmt::format("{};{};{};{};{};{}\r\n", name, csv(pc.Device), pc.ID, pc.Sessions,
                          hoursMinutes(pc.Seconds), decimal(pc.Seconds));
    }
    // Sum rows leave the ID field empty, and the last row the session count too, so that every row
    // has the header's six fields.
    text += fmt::format("{};Summe;;{};{};{}\r\n", name, customer.Sessions,
                        hoursMinutes(customer.Seconds), decimal(customer.Seconds));
    total += customer.Seconds;
  }
  text += fmt::format("Alle Kunden;Summe;;;{};{}\r\n", hoursMinutes(total), decimal(total));
  return text;
}

std::string DetailCSV(const std::vector<SessionRec>& records, Month month, const Names& names) {
  const Month next = nextMonth(month);
  std::vector<const SessionRec*> in_month;
  for (const SessionRec& record : records) {
    // Pointers avoid copying the records; they stay valid because `records` is not changed here.
    if (overlapIn(record, month, next) > 0) in_month.push_back(&record);
  }
  std::stable_sort(in_month.begin(), in_month.end(),
                   [](const SessionRec* a, const SessionRec* b) { return a->Start < b->Start; });
  std::string text = "Datum;Von;Bis;Dauer (h:mm);Kunde;PC;ID;Benutzer\r\n";
  for (const SessionRec* record : in_month) {
    const std::tm from = localTime(record->Start);
    // Start and end are shown in full, but the duration is just this month's share: 23:30 to 00:30
    // over the month's end appears with 0:30 in both months, each time under its start date.
    const std::tm to = localTime(lastMoment(*record));
    const RecordNames named = namesOf(*record, names);
    text +=
        fmt::format("{:02}.{:02}.{:04};{:02}:{:02};{:02}:{:02};{};{};{};{};{}\r\n", from.tm_mday,
                    from.tm_mon + 1, from.tm_year + 1900, from.tm_hour, from.tm_min, to.tm_hour,
                    to.tm_min, hoursMinutes(overlapIn(*record, month, next)), csv(named.customer),
                    csv(named.device), record->ID, csv(record->User));
  }
  return text;
}

}  // namespace quendo::viewer
