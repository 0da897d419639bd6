// The monthly report's figures in a time zone with daylight-saving changes.
#include "viewer/report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <limits>

#include "support/temp_folder.h"
#include "support/time_zone.h"
#include "viewer/monthly_report.h"

namespace quendo::viewer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Berlin: CET (UTC+1) in winter, CEST (UTC+2) from the last Sunday of March
// 02:00 to the last Sunday of October 03:00.
class BerlinTime : public ::testing::Test {
 protected:
  // at() relies on mktime(), which reads the process's time zone, so this member has to be alive
  // whenever a test computes a time.
  testutil::ScopedTimeZone berlin_{"Europe/Berlin"};

  // A local wall-clock time in Berlin.
  static std::int64_t at(int year, int month, int day, int hour = 0, int minute = 0,
                         int second = 0) {
    std::tm parts{};
    // std::tm counts years from 1900 and months from 0, so March 2026 is 126 and 2.
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    parts.tm_sec = second;
    // A negative value lets mktime() decide from the zone whether daylight saving applies. With 0,
    // a summer time would come out one hour off.
    parts.tm_isdst = -1;
    return std::mktime(&parts);
  }
};

// The label is the same for all records and must not appear in any expected figure: names come
// from the book, or from the ID when the book has none.
SessionRec rec(std::int64_t start, std::int64_t end, std::string id = "123456789",
               std::string user = "admin") {
  return {start, end, std::move(id), std::move(user), "label"};
}

TEST_F(BerlinTime, MonthsAreLocalAndKnowTheirDaylightSavingHour) {
  // A plain number ties at() to the real calendar; the other lines compare values that at() itself
  // produced.
  EXPECT_EQ(at(2026, 3, 1), 1772319600);  // 23:00 UTC the day before
  EXPECT_EQ(monthStart(at(2026, 3, 31, 23, 59, 59)), at(2026, 3, 1));
  EXPECT_EQ(nextMonth(at(2026, 3, 1)), at(2026, 4, 1));
  EXPECT_EQ(at(2026, 4, 1) - at(2026, 3, 1), 31 * 86400 - 3600);    // one hour lost
  EXPECT_EQ(at(2026, 11, 1) - at(2026, 10, 1), 31 * 86400 + 3600);  // one hour gained
  // December has to carry into the next year.
  EXPECT_EQ(nextMonth(at(2026, 12, 1)), at(2027, 1, 1));
  EXPECT_EQ(monthName(at(2026, 3, 1)), "März 2026");
  EXPECT_EQ(monthFileText(at(2026, 3, 1)), "2026-03");
  // A whole month of work counts the month's real length.
  EXPECT_EQ(overlap(rec(at(2026, 2, 20), at(2026, 4, 10)), at(2026, 3, 1)), 31 * 86400 - 3600);
}

// The month list runs from the month of the start to the month of the end. An end at 00:00 on the
// first therefore still lists the new month, with 0 seconds in it, and an end before the start
// leaves just the starting month, also with 0. On 29 March the clock jumps from 02:00 to 03:00, so
// 01:30 to 03:30 is 3600 seconds and not 7200.
TEST_F(BerlinTime, EdgeCasesOfTheMonthList) {
  struct Case {
    std::string name;
    SessionRec record;
    std::vector<std::int64_t> months;                            // newest first
    std::vector<std::pair<std::int64_t, std::int64_t>> seconds;  // month → overlap
  } cases[] = {
      {"across midnight at the month's end",
       rec(at(2026, 1, 31, 23, 30), at(2026, 2, 1, 0, 30)),
       {at(2026, 2, 1), at(2026, 1, 1)},
       {{at(2026, 1, 1), 1800}, {at(2026, 2, 1), 1800}}},
      {"ends exactly at 00:00 on the first",
       rec(at(2026, 2, 28, 23, 0), at(2026, 3, 1)),
       {at(2026, 3, 1), at(2026, 2, 1)},
       {{at(2026, 2, 1), 3600}, {at(2026, 3, 1), 0}}},
      {"ends before it starts",
       rec(at(2026, 5, 10, 12, 0), at(2026, 5, 10, 11, 0)),
       {at(2026, 5, 1)},
       {{at(2026, 5, 1), 0}}},
      {"over the switch to summer time",
       rec(at(2026, 3, 29, 1, 30), at(2026, 3, 29, 3, 30)),
       {at(2026, 3, 1)},
       {{at(2026, 3, 1), 3600}}},
      {"over a year's end",
       rec(at(2025, 11, 30, 23, 0), at(2026, 1, 1, 1, 0)),
       {at(2026, 1, 1), at(2025, 12, 1), at(2025, 11, 1)},
       {{at(2025, 11, 1), 3600}, {at(2025, 12, 1), 31 * 86400}, {at(2026, 1, 1), 3600}}},
  };
  // Each record is tested alone, first for its months and then for its share of each of them; the
  // shares add up to the session's length, or to 0 when it ends before it starts.
  for (const Case& c : cases) {
    EXPECT_EQ(Months({c.record}), c.months) << c.name;
    for (const auto& [month, seconds] : c.seconds) {
      EXPECT_EQ(overlap(c.record, month), seconds) << c.name << " " << monthName(month);
    }
  }
}

TEST_F(BerlinTime, MonthListJoinsRecordsAndSurvivesAbsurdEnds) {
  EXPECT_THAT(Months({}), IsEmpty());
  // Two records in March give one entry, and February, which no record touches, is not filled in.
  EXPECT_EQ(Months({rec(at(2026, 3, 5), at(2026, 3, 6)), rec(at(2026, 1, 5), at(2026, 1, 6)),
                    rec(at(2026, 3, 7), at(2026, 3, 8))}),
            (std::vector<std::int64_t>{at(2026, 3, 1), at(2026, 1, 1)}));
  // A record whose end is far beyond any calendar ends the list at the
  // calendar's end instead of running for ever.
  const std::vector<Month> months =
      Months({rec(at(2026, 3, 5), std::numeric_limits<std::int64_t>::max())});
  // The list is newest first, so the record's own month is at the back and the calendar's last
  // month at the front.
  EXPECT_EQ(months.back(), at(2026, 3, 1));
  EXPECT_EQ(monthName(months.front()), "Dezember 9999");
}

// Both texts start from the minutes after rounding up. 61 seconds become 2 minutes, shown as 0:02
// and as 2 / 60 = 0,03; 3601 seconds become 61 minutes, 1:01 and 1,02. Hours run on past 24, as
// 45:00 shows, and the decimal separator is a comma.
TEST(Durations, MinutesAreRoundedUp) {
  struct Case {
    std::int64_t seconds;
    std::string text, decimal;
  } cases[] = {
      {0, "0:00 h", "0,00"},
      {1, "0:01 h", "0,02"},
      {60, "0:01 h", "0,02"},
      {61, "0:02 h", "0,03"},
      {90, "0:02 h", "0,03"},
      {1800, "0:30 h", "0,50"},
      {3599, "1:00 h", "1,00"},
      {3600, "1:00 h", "1,00"},
      {3601, "1:01 h", "1,02"},
      {45 * 3600, "45:00 h", "45,00"},
      {1000 * 3600 + 1, "1000:01 h", "1000,02"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(durationText(c.seconds), c.text) << c.seconds;
    EXPECT_EQ(decimal(c.seconds), c.decimal) << c.seconds;
  }
}

// A semicolon, a quote, a line feed or a carriage return forces quotes around the field, and
// quotes inside it are doubled. A comma does not, because the fields are separated by semicolons.
TEST(Csv, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string text, field;
  } cases[] = {
      {"Müller GmbH", "Müller GmbH"},
      {"Müller; Söhne", "\"Müller; Söhne\""},
      {"Der \"Chef\"", "\"Der \"\"Chef\"\"\""},
      {"zwei\nZeilen", "\"zwei\nZeilen\""},
      {"cr\r", "\"cr\r\""},
      {"a,b", "a,b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(csv(c.text), c.field) << c.text;
}

// Adds one fixed month of sessions and a book to the Berlin zone, so that the text, both CSV files
// and the report class are checked against the same figures.
class ReportFigures : public BerlinTime {
 protected:
  // March 2026: two PCs of one customer, another customer, a device that is
  // not in the book, and a session that started in February.
  std::vector<SessionRec> records() const {
    // The February session is listed last although it is the oldest, so the order of the output
    // cannot simply be the order of the input. Only its ten minutes after midnight belong to
    // March.
    return {
        rec(at(2026, 3, 2, 9, 0), at(2026, 3, 2, 10, 30), "111111111"),            // 1:30
        rec(at(2026, 3, 3, 14, 0), at(2026, 3, 3, 14, 0, 1), "222222222", "eva"),  // 0:01
        rec(at(2026, 3, 4, 8, 0), at(2026, 3, 4, 8, 20), "111111111"),             // 0:20
        rec(at(2026, 3, 5, 8, 0), at(2026, 3, 5, 9, 0), "333333333"),              // 1:00
        rec(at(2026, 3, 6, 8, 0), at(2026, 3, 6, 8, 15), "999999999"),             // 0:15
        rec(at(2026, 2, 28, 23, 50), at(2026, 3, 1, 0, 10), "333333333"),          // 0:10
    };
  }
  // 999999999 is left out on purpose; its session has to appear under "(ohne Kunde)".
  Names names() const {
    return namesFromBook({
        {"Müller; Söhne", "buchhaltung", "111111111", 0},
        {"Müller; Söhne", "Anmeldung", "222222222", 0},
        {"Alt", "Alt-PC", "333333333", 0},
        {"apotheke am Markt", "", "333333333", 0},  // later entry wins; no PC name
    });
  }
  // Calls at(), which works here because the base class, and with it the time zone, is constructed
  // before this member.
  const Month march_ = at(2026, 3, 1);
};

// Customers are ordered without regard to case, or "Müller" would come before "apotheke"; "(ohne
// Kunde)" goes last. A PC without a name shows its ID instead. The sums stay in exact seconds,
// 5400 + 1 + 1200 = 6601, and are rounded only when they are turned into text.
TEST_F(ReportFigures, AggregateGroupsByCustomerAndPC) {
  const std::vector<CustRow> rows = Aggregate(records(), march_, names());
  EXPECT_EQ(rows, (std::vector<CustRow>{
                      {"apotheke am Markt", 2, 3600 + 600, {{"333333333", "333333333", 2, 4200}}},
                      {"Müller; Söhne",
                       3,
                       5400 + 1 + 1200,
                       {{"222222222", "Anmeldung", 1, 1}, {"111111111", "buchhaltung", 2, 6600}}},
                      {"(ohne Kunde)", 1, 900, {{"999999999", "999999999", 1, 900}}},
                  }));
}

// Names are padded by characters, not bytes: the two umlauts in "Müller; Söhne" take two bytes
// each in UTF-8, and its columns still line up. The total is rounded once from 4200 + 6601 + 900 =
// 11701 seconds, which gives 196 minutes or 3:16.
TEST_F(ReportFigures, TheWindowTextIsLaidOutInColumns) {
  const std::string text = monthText(march_, Aggregate(records(), march_, names()));
  EXPECT_EQ(text,
            "März 2026\r\n"
            "============================================================\r\n"
            "\r\n"
            "apotheke am Markt                              2 x     1:10 h\r\n"
            "    333333333                                  2 x     1:10 h\r\n"
            "\r\n"
            "Müller; Söhne                                  3 x     1:51 h\r\n"
            "    Anmeldung                                  1 x     0:01 h\r\n"
            "    buchhaltung                                2 x     1:50 h\r\n"
            "\r\n"
            "(ohne Kunde)                                   1 x     0:15 h\r\n"
            "    999999999                                  1 x     0:15 h\r\n"
            "\r\n"
            "------------------------------------------------------------\r\n"
            "Gesamt                                                 3:16 h\r\n");
}

// The decimal hours come from the rounded minutes: 6601 seconds are 111 minutes and so 1,85, where
// the raw seconds would give 1,83. Sum rows leave the ID empty, and the grand total leaves the
// session count empty too.
TEST_F(ReportFigures, SummaryCsvSumsPerPCCustomerAndAll) {
  EXPECT_EQ(SummaryCSV(Aggregate(records(), march_, names())),
            "Kunde;PC;ID;Sitzungen;Dauer (h:mm);Stunden (dezimal)\r\n"
            "apotheke am Markt;333333333;333333333;2;1:10;1,17\r\n"
            "apotheke am Markt;Summe;;2;1:10;1,17\r\n"
            "\"Müller; Söhne\";Anmeldung;222222222;1;0:01;0,02\r\n"
            "\"Müller; Söhne\";buchhaltung;111111111;2;1:50;1,83\r\n"
            "\"Müller; Söhne\";Summe;;3;1:51;1,85\r\n"
            "(ohne Kunde);999999999;999999999;1;0:15;0,25\r\n"
            "(ohne Kunde);Summe;;1;0:15;0,25\r\n"
            "Alle Kunden;Summe;;;3:16;3,27\r\n");
}

TEST_F(ReportFigures, DetailCsvListsTheMonthsSessionsOldestFirst) {
  std::vector<SessionRec> shuffled = records();
  // Reversed and then extended, so the rows can come out oldest first only if DetailCSV sorts
  // them.
  std::reverse(shuffled.begin(), shuffled.end());
  // Starts and ends at the same moment, so it adds nothing to the month and must not get a row.
  // The next record differs only in its end and does get one.
  shuffled.push_back(rec(at(2026, 3, 9, 8, 0), at(2026, 3, 9, 8, 0), "111111111", "a\"b"));
  shuffled.push_back(rec(at(2026, 3, 9, 8, 0), at(2026, 3, 9, 8, 5), "111111111", "a\"b"));
  // The February session keeps its real start date and time, but its duration is only the part
  // inside March: 0:10 of 20 minutes. The one-second session shows the same minute twice and still
  // counts as 0:01.
  EXPECT_EQ(DetailCSV(shuffled, march_, names()),
            "Datum;Von;Bis;Dauer (h:mm);Kunde;PC;ID;Benutzer\r\n"
            "28.02.2026;23:50;00:10;0:10;apotheke am Markt;333333333;333333333;admin\r\n"
            "02.03.2026;09:00;10:30;1:30;\"Müller; Söhne\";buchhaltung;111111111;admin\r\n"
            "03.03.2026;14:00;14:00;0:01;\"Müller; Söhne\";Anmeldung;222222222;eva\r\n"
            "04.03.2026;08:00;08:20;0:20;\"Müller; Söhne\";buchhaltung;111111111;admin\r\n"
            "05.03.2026;08:00;09:00;1:00;apotheke am Markt;333333333;333333333;admin\r\n"
            "06.03.2026;08:00;08:15;0:15;(ohne Kunde);999999999;999999999;admin\r\n"
            "09.03.2026;08:00;08:05;0:05;\"Müller; Söhne\";buchhaltung;111111111;\"a\"\"b\"\r\n");
}

TEST_F(ReportFigures, TheReportWithoutRecordsSaysSo) {
  MonthlyReport report;
  report.reload({}, {});
  EXPECT_THAT(report.months(), IsEmpty());
  // An index outside the list gives no value, and text() turns that into the sentence for an empty
  // report.
  EXPECT_EQ(report.month(0), std::nullopt);
  EXPECT_EQ(report.text(std::nullopt), "Noch keine Sitzungen protokolliert.");

  // The second reload replaces the empty state. February is listed because one session began
  // there, ten minutes before March.
  report.reload(records(), names());
  EXPECT_THAT(report.monthNames(), ElementsAre("März 2026", "Februar 2026"));
  // month() uses the same order as monthNames(), so an index into the names is also an index into
  // the months.
  EXPECT_EQ(report.month(1), at(2026, 2, 1));
  EXPECT_EQ(report.month(2), std::nullopt);
  // The flag chooses the file: false gives the summary, true the single sessions.
  const CsvExport summary = report.csvExport(march_, false);
  EXPECT_EQ(summary.file_name, "Quendo-Auswertung-2026-03.csv");
  EXPECT_EQ(summary.text, SummaryCSV(report.rows(march_)));
  const CsvExport detail = report.csvExport(march_, true);
  EXPECT_EQ(detail.file_name, "Quendo-Einzelsitzungen-2026-03.csv");
  EXPECT_EQ(detail.text, DetailCSV(records(), march_, names()));
}

TEST(ChartBars, LargestFirstAndTheRestTogether) {
  // The PC lists are empty because the bars depend only on each customer's name and seconds.
  const std::vector<CustRow> rows{
      {"Alpha", 1, 600, {}}, {"Beta", 1, 7200, {}},         {"Gamma", 1, 600, {}},
      {"Delta", 1, 60, {}},  {"(ohne Kunde)", 1, 3600, {}},
  };
  // The limit is larger than the list, so each customer gets a bar. "(ohne Kunde)" is placed by
  // its size here, unlike in the tables, and the two with 600 seconds come out in the order of the
  // rows.
  EXPECT_EQ(chartBars(rows, 10), (std::vector<ChartBar>{{"Beta", 7200, "2:00 h"},
                                                        {"(ohne Kunde)", 3600, "1:00 h"},
                                                        {"Alpha", 600, "0:10 h"},
                                                        {"Gamma", 600, "0:10 h"},
                                                        {"Delta", 60, "0:01 h"}}));
  // The collecting bar counts towards the limit: two customers keep their own bar, and the other
  // three are joined as 600 + 600 + 60 = 1260 seconds, or 21 minutes.
  EXPECT_EQ(chartBars(rows, 3), (std::vector<ChartBar>{{"Beta", 7200, "2:00 h"},
                                                       {"(ohne Kunde)", 3600, "1:00 h"},
                                                       {"weitere 3 Kunden", 1260, "0:21 h"}}));
  EXPECT_THAT(chartBars({}, 3), IsEmpty());
}

TEST(CsvExportFile, StartsWithTheMarkIsOwnerOnlyAndReplacesAnOldOne) {
  testutil::TempFolder desktop;
  const std::filesystem::path path = desktop / "Quendo-Auswertung-2026-03.csv";
  // Longer than the new text, so a write that did not drop the old content would leave a tail
  // behind. The temporary stream is closed at the end of this statement, before the export runs.
  std::ofstream(path) << "old and longer content";
  ::chmod(path.c_str(), 0644);
  // An Error converts to true when something failed, so false means the file was written.
  ASSERT_FALSE(writeCsvExport(path, "Kunde;PC\r\nA;B\r\n"));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "\xEF\xBB\xBFKunde;PC\r\nA;B\r\n");
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The old file was readable by others; after the export only the owner may read and write it.
  // The mask removes the file type bits from st_mode.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A missing folder is not created; the system's own error text is passed on.
  const Error missing = writeCsvExport(desktop / "no-such-folder" / "x.csv", "x");
  EXPECT_THAT(missing.message(), ::testing::HasSubstr("No such file or directory"));
}

}  // namespace
}  // namespace quendo::viewer
