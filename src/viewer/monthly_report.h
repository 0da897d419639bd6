// What the report window shows and does, without the window: the records
// and names it was opened with, the month list of its month box, the text
// of the chosen month, the bars of its chart and the two CSV exports.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "viewer/report.h"

namespace quendo::viewer {

// One bar of the month's chart: a customer's hours, or the rest together.
struct ChartBar {
  std::string name;
  std::int64_t seconds = 0;
  std::string value;  // the duration as the text field shows it
  friend bool operator==(const ChartBar&, const ChartBar&) = default;
};

// The customers with the most time first (equal times in the text's
// order). With more customers than `max_bars`, the last bar sums up the
// rest as "weitere %d Kunden".
std::vector<ChartBar> chartBars(const std::vector<CustRow>& rows, std::size_t max_bars);

struct CsvExport {
  std::string file_name;  // "Quendo-Auswertung-2026-03.csv"
  std::string text;       // without the byte-order mark
};

inline constexpr const char* kExportFailedText = "Speichern nicht möglich: ";
inline constexpr const char* kExportSavedText = "Gespeichert auf dem Desktop:\n";

// Writes the UTF-8 byte-order mark and `text` to `path`, replacing an
// existing file in one step; the file is readable by its owner only.
Error writeCsvExport(const std::filesystem::path& path, std::string_view text);

class MonthlyReport {
 public:
  // What the window was opened with; the month list is computed here.
  void reload(std::vector<SessionRec> records, Names names);

  // The month box's entries, newest first.
  const std::vector<Month>& months() const { return months_; }
  std::vector<std::string> monthNames() const;

  // The month at a month box position; nothing for no or a stale position.
  std::optional<Month> month(std::optional<std::size_t> position) const;

  std::vector<CustRow> rows(Month month) const;
  // The text field: the month's figures, or kNoSessionsText without a month.
  std::string text(std::optional<Month> month) const;
  // The summary ("Auswertung") or the sessions ("Einzelsitzungen").
  CsvExport csvExport(Month month, bool detailed) const;

 private:
  std::vector<SessionRec> records_;
  Names names_;
  std::vector<Month> months_;
};

}  // namespace quendo::viewer
