/*
 * Turns session records into a month list, per-customer rows, chart bars and CSV texts, and writes
 * an export to disk. reload has to come first: it stores the records and names and derives the
 * month list, and the other methods compute their answers from that state on each call. A month
 * box position becomes a Month through month(), which rows, text and csvExport then take.
 * chartBars and writeCsvExport are free functions and use none of this state.
 */
#include "viewer/monthly_report.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/files.h"

namespace quendo::viewer {

namespace fs = std::filesystem;

std::vector<ChartBar> chartBars(const std::vector<CustRow>& rows, std::size_t max_bars) {
  std::vector<const CustRow*> order;
  for (const CustRow& row : rows) order.push_back(&row);
  // Sorting pointers leaves the caller's rows untouched and copies none; the stable sort keeps
  // customers with equal seconds in the order of `rows`.
  std::stable_sort(order.begin(), order.end(),
                   [](const CustRow* a, const CustRow* b) { return a->Seconds > b->Seconds; });
  std::vector<ChartBar> bars;
  if (max_bars == 0) return bars;
  // The summing bar takes one of the places: 12 rows with max_bars 10 give nine customers and
  // "weitere 3 Kunden", while exactly 10 rows each keep a bar of their own.
  const bool summed = order.size() > max_bars;
  const std::size_t shown = summed ? max_bars - 1 : order.size();
  for (std::size_t i = 0; i < shown; ++i) {
    bars.push_back({order[i]->Name, order[i]->Seconds, durationText(order[i]->Seconds)});
  }
  if (summed) {
    std::int64_t rest = 0;
    for (std::size_t i = shown; i < order.size(); ++i) rest += order[i]->Seconds;
    bars.push_back(
        {fmt::format("weitere {} Kunden", order.size() - shown), rest, durationText(rest)});
  }
  return bars;
}

Error writeCsvExport(const fs::path& path, std::string_view text) {
  std::string bytes = "\xEF\xBB\xBF";
  bytes += text;
  // Written under a name of its own and renamed over the old export, so
  // the file gets its owner-only rights even when one existed already, and
  // a failed write leaves the previous export whole.
  fs::path temporary = path;
  temporary += ".tmp";
  if (Error err = platform::RemoveFileIfPresent(temporary)) return err;
  if (Error err = platform::CreateNewFile(temporary, bytes,
                                          fs::perms::owner_read | fs::perms::owner_write)) {
    return err;
  }
  if (Error err = platform::RenameReplacing(temporary, path)) {
    (void)platform::RemoveFileIfPresent(temporary);
    return err;
  }
  return {};
}

void MonthlyReport::reload(std::vector<SessionRec> records, Names names) {
  records_ = std::move(records);
  names_ = std::move(names);
  // Reads the member, because the parameter has already been moved from.
  months_ = Months(records_);
}

std::vector<std::string> MonthlyReport::monthNames() const {
  std::vector<std::string> names;
  names.reserve(months_.size());
  for (Month m : months_) names.push_back(monthName(m));
  return names;
}

std::optional<Month> MonthlyReport::month(std::optional<std::size_t> position) const {
  if (!position || *position >= months_.size()) return std::nullopt;
  return months_[*position];
}

std::vector<CustRow> MonthlyReport::rows(Month month) const {
  return Aggregate(records_, month, names_);
}

std::string MonthlyReport::text(std::optional<Month> month) const {
  if (!month) return kNoSessionsText;
  return monthText(*month, rows(*month));
}

CsvExport MonthlyReport::csvExport(Month month, bool detailed) const {
  const char* part = detailed ? "Einzelsitzungen" : "Auswertung";
  return {fmt::format("Quendo-{}-{}.csv", part, monthFileText(month)),
          detailed ? DetailCSV(records_, month, names_) : SummaryCSV(rows(month))};
}

}  // namespace quendo::viewer
