// The address book page's rules: search, its messages, the column sort,
// completion, the delete question and what Enter does where.
#include "window/book_page.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "window/layout.h"

namespace quendo::window {
namespace {

using ::testing::ElementsAre;
using viewer::Entry;

// In book order (most recently used first).
std::vector<Entry> Book() {
  // Covers the awkward entries: one customer in two spellings, one entry without a device name,
  // one without a customer, and two with the same last value 0.
  return {
      {"Bäckerei Huber", "Kasse", "123456789", 300},
      {"bäckerei huber", "Büro", "555000111", 200},
      {"Zahnarzt", "", "777888999", 100},
      {"", "Laptop Anna", "246813579", 0},
      {"Arch", "empfang", "111222333", 0},
  };
}

std::vector<std::string> Customers(const bookPage& page) {
  std::vector<std::string> out;
  for (std::size_t r = 0; r < page.rowCount(); ++r) out.push_back(page.rowTexts(r)[0]);
  return out;
}

TEST(BookPage, SearchMatchesNamesIgnoringCaseOrTheDigitsOfTheID) {
  // A row matches if a name contains the text or its ID contains the text's digits: "888-99"
  // becomes 88899, found in 777888999. Text without digits, such as "xyz", must not reach the
  // digit test with an empty string, which every ID contains. Blanks alone count as no search.
  struct Case {
    const char* search;
    std::vector<std::string> ids;
  } cases[] = {
      {"", {"123456789", "555000111", "777888999", "246813579", "111222333"}},
      {"  ", {"123456789", "555000111", "777888999", "246813579", "111222333"}},
      {"HUBER", {"123456789", "555000111"}},
      {"BÄCKEREI", {"123456789", "555000111"}},
      {"anna", {"246813579"}},
      {"555 0", {"555000111"}},  // the digits 5550, blanks left out
      {"888-99", {"777888999"}},
      {"xyz", {}},
      {"Kasse 333", {"111222333"}},  // the name does not match; the digits do
      {"1", {"123456789", "555000111", "246813579", "111222333"}},
  };
  for (const Case& c : cases) {
    bookPage page;
    page.load(Book(), c.search);
    std::vector<std::string> ids;
    for (std::size_t r = 0; r < page.rowCount(); ++r) ids.push_back(page.entryAt(r)->ID);
    EXPECT_EQ(ids, c.ids) << '"' << c.search << '"';
  }
}

TEST(BookPage, SearchMessages) {
  const Entry one{"Bäckerei Huber", "Kasse", "123456789", 0};
  const Entry noNames{"", "", "123456789", 0};
  EXPECT_EQ(searchMessage("", 0, nullptr), "");
  // A blank search gives no message, whatever the hit count.
  EXPECT_EQ(searchMessage("   ", 5, nullptr), "");
  EXPECT_EQ(searchMessage("123456789", 0, nullptr),
            "Die ID 123 456 789 ist nicht im Adressbuch. Mit Enter übernehmen.");
  EXPECT_EQ(searchMessage("123 456 789", 0, nullptr),
            "Die ID 123 456 789 ist nicht im Adressbuch. Mit Enter übernehmen.");
  // Only exactly nine digits count as an ID that can be taken over; twelve get the plain answer.
  EXPECT_EQ(searchMessage("123456789012", 0, nullptr), "Keine Treffer.");
  EXPECT_EQ(searchMessage("Meier", 0, nullptr), "Keine Treffer.");
  EXPECT_EQ(searchMessage("Kasse", 1, &one), "Gefunden: Bäckerei Huber - Kasse");
  // Without names the message falls back to the ID in groups of three.
  EXPECT_EQ(searchMessage("1234", 1, &noNames), "Gefunden: 123 456 789");
  EXPECT_EQ(searchMessage("huber", 2, nullptr), "2 Treffer.");
  // Everything but digits is dropped before the length is checked; eight digits give an empty
  // result.
  EXPECT_EQ(searchID("ID: 123-456-789"), "123456789");
  EXPECT_EQ(searchID("12345678"), "");
}

TEST(BookPage, ColumnClicksSortAndMarkTheHeading) {
  bookPage page;
  page.load(Book(), "");
  EXPECT_THAT(page.headings(), ElementsAre("Kunde", "Rechnerbezeichnung", "ID"));

  // The chosen column outlives load, which brings in a fresh copy of the book and has to apply the
  // order again.
  page.sortBy(0);
  page.load(Book(), "");
  EXPECT_THAT(page.headings(), ElementsAre("Kunde  \u25B2", "Rechnerbezeichnung", "ID"));
  // Equal keys ("bäckerei huber" twice) keep the book's order.
  EXPECT_THAT(Customers(page),
              ElementsAre("", "Arch", "Bäckerei Huber", "bäckerei huber", "Zahnarzt"));

  page.sortBy(0);
  page.load(Book(), "");
  EXPECT_THAT(page.headings(), ElementsAre("Kunde  \u25BC", "Rechnerbezeichnung", "ID"));
  // Descending is not the ascending list reversed: the two equal keys still stand in book order,
  // with "Bäckerei Huber" first. The empty customer moves from the top to the bottom.
  EXPECT_THAT(Customers(page),
              ElementsAre("Zahnarzt", "Bäckerei Huber", "bäckerei huber", "Arch", ""));

  // A click on another column starts ascending again and takes the mark off the old heading.
  page.sortBy(2);
  page.load(Book(), "huber");
  EXPECT_THAT(page.headings(), ElementsAre("Kunde", "Rechnerbezeichnung", "ID  \u25B2"));
  EXPECT_EQ(page.rowTexts(0)[2], "123 456 789");
  EXPECT_EQ(page.rowTexts(1)[2], "555 000 111");
}

TEST(BookPage, RowsFindEntriesAndIDs) {
  bookPage page;
  page.sortBy(1);
  page.load(Book(), "huber");
  // "Büro" before "Kasse".
  EXPECT_EQ(page.entryAt(0)->ID, "555000111");
  EXPECT_EQ(page.rowOf("123456789"), 1);
  EXPECT_EQ(page.rowOf("777888999"), -1);  // filtered out
  // Lookup wants the bare digits, not the grouped form that rowTexts shows.
  EXPECT_EQ(page.rowOf("123 456 789"), -1);
  // Two rows are shown, so 2 is just past the end; an index outside the rows gives null.
  EXPECT_EQ(page.entryAt(2), nullptr);
  EXPECT_EQ(page.entryAt(-1), nullptr);
}

TEST(BookPage, CompletionListsFromTheBook) {
  bookPage page;
  page.load(Book(), "Zahnarzt");  // completion uses the whole copy, not the shown rows
  // Sorted, without the empty customer, and with spellings that differ only in case merged into
  // the one that comes first in the book.
  EXPECT_THAT(page.customerNames(), ElementsAre("Arch", "Bäckerei Huber", "Zahnarzt"));
  // Case and outer blanks are ignored, so devices stored under both spellings are found.
  EXPECT_THAT(page.deviceNames("  BÄCKEREI HUBER "), ElementsAre("Büro", "Kasse"));
  // The entry's device name is empty, so there is nothing to suggest, yet devicesOf still returns
  // the entry.
  EXPECT_THAT(page.deviceNames("Zahnarzt"), ElementsAre());
  EXPECT_EQ(page.devicesOf("Zahnarzt").size(), 1u);
  EXPECT_EQ(page.idOf("bäckerei huber", " kasse "), std::optional<std::string>("123 456 789"));
  EXPECT_EQ(page.idOf("Bäckerei Huber", "Lager"), std::nullopt);
  // An empty customer is a valid key and finds the entry stored without one.
  EXPECT_EQ(page.idOf("", "laptop anna"), std::optional<std::string>("246 813 579"));
  // The text may stand anywhere in the name: "AR" is also inside "Zahnarzt".
  EXPECT_THAT(filterNames({"Arch", "Bäckerei Huber", "Zahnarzt"}, "AR"),
              ElementsAre("Arch", "Zahnarzt"));
  EXPECT_THAT(filterNames({"Arch", "Zahnarzt"}, ""), ElementsAre("Arch", "Zahnarzt"));
}

TEST(BookPage, DeleteQuestionNamesTheEntry) {
  EXPECT_EQ(deleteQuestion({"Bäckerei Huber", "Kasse", "123456789", 0}),
            "\"Bäckerei Huber - Kasse\" aus dem Adressbuch löschen?");
  EXPECT_EQ(deleteQuestion({"", "", "123456789", 0}),
            "\"123 456 789\" aus dem Adressbuch löschen?");
}

TEST(BookPage, WhatEnterDoesWhere) {
  using enum EnterTarget;
  using enum EnterAction;
  // Enter has a meaning only on tab 1 with an account. There the login fields act while signed
  // out, and the ID, customer and device fields connect once signed in. The remaining cases give
  // kPass: in the password field, for example, signing in turns kLogin into kPass.
  struct Case {
    int tab;
    bool account, signedIn;
    EnterTarget target;
    EnterAction want;
  } cases[] = {
      {1, true, false, kUserName, kLogin},
      {1, true, false, kPassword, kLogin},
      {1, true, true, kPassword, kPass},
      {1, true, false, kOther, kPass},
      {1, true, true, kSearch, kTakeSearchID},
      {1, true, true, kID, kConnect},
      {1, true, true, kCustomer, kConnect},
      {1, true, true, kDevice, kConnect},
      {1, true, false, kID, kPass},
      {1, false, false, kPassword, kPass},
      {0, true, false, kPassword, kPass},
      {0, true, true, kID, kPass},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(enterAction(c.tab, c.account, c.signedIn, c.target), c.want)
        << c.tab << c.account << c.signedIn << static_cast<int>(c.target);
  }
}

}  // namespace
}  // namespace quendo::window
