// The report window on the offscreen platform: what it shows, how it
// follows the month box, its exports and its life across closing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <fstream>

#include "support/temp_folder.h"
#include "support/time_zone.h"
#include "viewer/qt/hours_chart.h"
#include "viewer/qt/report_window.h"

namespace quendo::viewer {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test builds its own window from deps(), clicks or resizes it, and compares what it shows
// with records_, book_ and messages_. Windows live on the stack of the test body, so they are gone
// before these members are destroyed.
class ReportWindowTest : public ::testing::Test {
 protected:
  // Runs before the first test of the suite. The platform must be chosen before the QApplication
  // exists, and argc and argv are static because QApplication keeps referring to them for its
  // whole life.
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "qt_report_test";
    static char* argv[] = {name, nullptr};
    // Never destroyed, like the other Qt tests' application.
    if (qApp == nullptr) new QApplication(argc, argv);
  }

  // The lambdas capture the fixture, not its values, so a test can change records_ or desktop_
  // after the window is built and the next call sees the change.
  ReportDeps deps() {
    return {.loadRecords = [this] { return records_; },
            .desktop = [this] { return desktop_; },
            .message =
                [this](QWidget* owner, const std::string& text, MessageIcon icon) {
                  messages_.push_back({owner, text, icon});
                }};
  }

  // 2026-03-02 09:00 Berlin, and the same a month earlier.
  static constexpr std::int64_t kMarch = 1772438400;
  // Exactly 28 days before kMarch (2419200 seconds), with no clock change in between, so it is
  // 09:00 on 2 February.
  static constexpr std::int64_t kFebruary = 1770019200;

  // March holds 1:30 h for one device and 0:10 h for the other; February holds 0:30 h for the
  // first only. The two months therefore differ in both text and chart.
  std::vector<SessionRec> records_{
      {kMarch, kMarch + 5400, "111111111", "admin", "A"},
      {kMarch + 86400, kMarch + 86400 + 600, "222222222", "admin", "B"},
      {kFebruary, kFebruary + 1800, "111111111", "admin", "A"},
  };
  // The third field is the ID that joins an entry to the records above.
  std::vector<Entry> book_{{"Müller", "Empfang", "111111111", 0},
                           {"Apotheke", "Kasse", "222222222", 0}};
  testutil::TempFolder folder_;
  // Initialised from folder_, so it must stay declared after it. It is a separate path, which lets
  // a test point the export elsewhere while the folder itself stays.
  std::filesystem::path desktop_ = folder_.path();
  struct Message {
    QWidget* owner;
    std::string text;
    MessageIcon icon;
  };
  std::vector<Message> messages_;
  // Months are cut in local time, so the zone has to be in force before a window or report
  // computes anything.
  testutil::ScopedTimeZone berlin_{"Europe/Berlin"};
};

std::string shown(const ReportWindow& window) {
  return window.textField()->toPlainText().toStdString();
}

std::vector<std::string> monthItems(const ReportWindow& window) {
  std::vector<std::string> items;
  for (int i = 0; i < window.monthBox()->count(); ++i) {
    items.push_back(window.monthBox()->itemText(i).toStdString());
  }
  return items;
}

// The report's own text with the widget's line ends.
std::string withLineFeeds(std::string text) {
  // Each pass erases the carriage return of one pair and searches again, so "a\r\nb" becomes
  // "a\nb". A carriage return without a line feed after it stays.
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 1);
  return text;
}

TEST_F(ReportWindowTest, OpensOnTheNewestMonthWithItsFiguresAndChart) {
  ReportWindow window(deps());
  window.open(book_);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.windowTitle().toStdString(), "Quendo - Auswertung");
  EXPECT_EQ(window.size(), QSize(760, 560));
  EXPECT_THAT(monthItems(window), ElementsAre("März 2026", "Februar 2026"));
  EXPECT_EQ(window.monthBox()->currentIndex(), 0);

  // A second report fed with the same records and book supplies the expected text, so the layout
  // itself is pinned only in report_test.cc.
  MonthlyReport report;
  report.reload(records_, namesFromBook(book_));
  EXPECT_EQ(shown(window), withLineFeeds(report.text(monthStart(kMarch))));
  EXPECT_EQ(window.chart()->bars(),
            (std::vector<ChartBar>{{"Müller", 5400, "1:30 h"}, {"Apotheke", 600, "0:10 h"}}));
  EXPECT_TRUE(window.textField()->isReadOnly());
  EXPECT_TRUE(QFontInfo(window.textField()->font()).fixedPitch());

  // Choosing February in the box shows February.
  window.monthBox()->setFocus();
  QTest::keyClick(window.monthBox(), Qt::Key_Down);
  EXPECT_EQ(window.monthBox()->currentIndex(), 1);
  EXPECT_EQ(shown(window), withLineFeeds(report.text(monthStart(kFebruary))));
  EXPECT_EQ(window.chart()->bars(), (std::vector<ChartBar>{{"Müller", 1800, "0:30 h"}}));
}

TEST_F(ReportWindowTest, ClosingHidesAndTheNextOpenReadsEverythingAgain) {
  ReportWindow window(deps());
  window.open(book_);
  // Leaves the newest month on purpose: index 0 after reopening then shows that the choice was
  // reset.
  window.monthBox()->setCurrentIndex(1);
  // The window is a stack object, so closing may only hide it; a window that deleted itself on
  // close would break here.
  window.close();
  EXPECT_FALSE(window.isVisible());

  // 31 days of 86400 seconds cross the change to summer time, so this is 2 April 10:00 rather than
  // 09:00, still well inside April.
  const std::int64_t april = kMarch + 31 * 86400;
  records_.push_back({april, april + 60, "333333333", "eva", "C"});
  book_.push_back({"Neu", "", "333333333", 0});
  window.open(book_);
  EXPECT_TRUE(window.isVisible());
  EXPECT_THAT(monthItems(window), ElementsAre("April 2026", "März 2026", "Februar 2026"));
  EXPECT_EQ(window.monthBox()->currentIndex(), 0);
  // The trailing space comes from the padding after the customer's name, so the match is a column
  // of the report and not a longer word.
  EXPECT_NE(shown(window).find("Neu "), std::string::npos) << shown(window);
}

TEST_F(ReportWindowTest, WithoutRecordsTheTextSaysSoAndExportsDoNothing) {
  records_.clear();
  ReportWindow window(deps());
  window.open(book_);
  EXPECT_THAT(monthItems(window), IsEmpty());
  EXPECT_EQ(shown(window), "Noch keine Sitzungen protokolliert.");
  EXPECT_THAT(window.chart()->bars(), IsEmpty());
  // Both buttons are clicked with no month to export; neither a message nor a file may result.
  QTest::mouseClick(window.summaryButton(), Qt::LeftButton);
  QTest::mouseClick(window.detailButton(), Qt::LeftButton);
  EXPECT_THAT(messages_, IsEmpty());
  EXPECT_TRUE(std::filesystem::is_empty(desktop_));
}

TEST_F(ReportWindowTest, ExportsGoToTheDesktopAndSaySo) {
  ReportWindow window(deps());
  window.open(book_);
  QTest::mouseClick(window.summaryButton(), Qt::LeftButton);
  QTest::mouseClick(window.detailButton(), Qt::LeftButton);
  // An assertion rather than an expectation, because the next lines index into messages_.
  ASSERT_EQ(messages_.size(), 2u);
  EXPECT_EQ(messages_[0].text, "Gespeichert auf dem Desktop:\nQuendo-Auswertung-2026-03.csv");
  EXPECT_EQ(messages_[0].icon, MessageIcon::kInformation);
  EXPECT_EQ(messages_[0].owner, &window);
  EXPECT_EQ(messages_[1].text, "Gespeichert auf dem Desktop:\nQuendo-Einzelsitzungen-2026-03.csv");
  // Read in binary so that the UTF-8 byte order mark in front of the header is compared byte for
  // byte.
  std::ifstream summary(desktop_ / "Quendo-Auswertung-2026-03.csv", std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(summary), {});
  EXPECT_TRUE(
      bytes.starts_with("\xEF\xBB\xBF"
                        "Kunde;PC;ID;Sitzungen;"))
      << bytes;

  // The window asks for the desktop again at the next click, gets a folder that was never created,
  // and has to report the failed write with its path.
  desktop_ = folder_ / "no-desktop";
  QTest::mouseClick(window.summaryButton(), Qt::LeftButton);
  ASSERT_EQ(messages_.size(), 3u);
  EXPECT_TRUE(messages_[2].text.starts_with("Speichern nicht möglich: ")) << messages_[2].text;
  EXPECT_NE(messages_[2].text.find("no-desktop"), std::string::npos);
  EXPECT_EQ(messages_[2].icon, MessageIcon::kError);
}

TEST_F(ReportWindowTest, TheTextFieldFollowsTheWindowSize) {
  ReportWindow window(deps());
  window.open(book_);
  // With a margin of 10 in a 760 by 560 window the width is 760 - 20 = 740. QRect::bottom() is the
  // last row inside, hence the + 1 to reach 560 - 10 = 550.
  const QRect before = window.textField()->geometry();
  EXPECT_EQ(before.left(), 10);
  EXPECT_EQ(before.width(), 740);
  EXPECT_EQ(before.bottom() + 1, 550);
  window.resize(900, 700);
  // Only the right and bottom edges move: 900 - 20 = 880 wide, ending at 700 - 10 = 690, while the
  // top stays where it was.
  EXPECT_EQ(window.textField()->geometry(), QRect(10, before.top(), 880, 690 - before.top()));
  EXPECT_EQ(window.chart()->width(), 880);
}

}  // namespace
}  // namespace quendo::viewer
