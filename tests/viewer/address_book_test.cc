/*
 * Tests the address book's rules on plain values, with no files and no relay: normalising input,
 * building labels, sorting, coding as JSON and the text helpers beneath them. Most tests walk a
 * table of inputs and expected results. Many inputs hold umlauts, wide spaces or broken UTF-8,
 * because lengths and trimming go by characters and not by bytes.
 */
#include "viewer/address_book.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "viewer/text.h"

namespace quendo::viewer {
namespace {

using ::testing::ElementsAre;

TEST(Normalize, TrimsNamesAndAcceptsOnlyNineDigits) {
  struct Case {
    std::string id;
    std::string stored;  // empty: refused
  } cases[] = {
      {"123-456-789", "123456789"},
      {" 123 456 789\t", "123456789"},
      {"123.456.789", "123456789"},
      {"12345678", ""},
      {"1234567890", ""},
      {"12345678a", ""},
      {"１２３４５６７８９", ""},  // full-width digits are no ASCII digits
      {"", ""},
  };
  for (const Case& c : cases) {
    // The names are the same in each round and end up trimmed even when the ID is refused. The
    // no-break space at the end shows that trimming goes beyond ASCII blanks.
    const Normalized n = Normalize("  Müller GmbH \u00a0", "\tEmpfang\n", c.id, 42);
    EXPECT_EQ(n.entry.Customer, "Müller GmbH") << c.id;
    EXPECT_EQ(n.entry.Device, "Empfang") << c.id;
    EXPECT_EQ(n.entry.LastUsed, 42);
    if (c.stored.empty()) {
      EXPECT_EQ(n.error.message(), kBadIDText) << c.id;
    } else {
      EXPECT_FALSE(n.error) << c.id;
      EXPECT_EQ(n.entry.ID, c.stored);
    }
  }
}

TEST(EntryLabel, NamesWhatIsKnown) {
  // Both names are joined with " - ", a single one stands alone, and without names the ID appears
  // in groups of three.
  struct Case {
    Entry entry;
    std::string label;
  } cases[] = {
      {{"Müller", "Empfang", "123456789", 0}, "Müller - Empfang"},
      {{"Müller", "", "123456789", 0}, "Müller"},
      {{"", "Empfang", "123456789", 0}, "Empfang"},
      {{"", "", "123456789", 0}, "123 456 789"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.entry.Label(), c.label);
}

TEST(CleanLabel, DropsControlCharactersAndKeepsEightyCharacters) {
  // Control characters vanish without a space in their place, so "Müller\t& Söhne" becomes
  // "Müller& Söhne", while quotes and shell signs stay. The limit counts characters: 79 times "a"
  // plus "üü" loses only the last "ü" and keeps 81 bytes.
  struct Case {
    std::string text;
    std::string label;
  } cases[] = {
      {"Müller\t& Söhne\n - Empfang", "Müller& Söhne - Empfang"},
      {"\"Büro\"; rm -rf ~", "\"Büro\"; rm -rf ~"},
      {"A\x7f"
       "B\r\nC",
       "ABC"},
      {"  padded  ", "padded"},
      {"bad \xff byte", "bad \uFFFD byte"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {std::string(79, 'x') + " tail", std::string(79, 'x')},  // cut, then trimmed
      {std::string(100, 'a') + "ü", std::string(80, 'a')},
      {std::string(79, 'a') + "üü", std::string(79, 'a') + "ü"},  // characters, not bytes
  };
  for (const Case& c : cases) EXPECT_EQ(cleanLabel(c.text), c.label) << c.text;
}

TEST(SortBook, RecentFirstThenNamesIgnoringCase) {
  std::vector<Entry> book{
      {"beta", "PC", "000000001", 0},    {"Alpha", "zeta", "000000002", 0},
      {"alpha", "Beta", "000000003", 0}, {"Zulu", "", "000000004", 500},
      {"Ärzte", "", "000000005", 0},     {"ärzte", "", "000000006", 0},
      {"", "", "000000007", 900},
  };
  // Last use decides first, 900 before 500 before 0. Among unused entries the customer counts and
  // then the device, both without regard to case: "alpha"/"Beta" comes before "Alpha"/"zeta".
  sortBook(book);
  std::vector<std::string> ids;
  for (const Entry& e : book) ids.push_back(e.ID);
  // "ärzte" sorts after the ASCII names (its first byte is larger), and the
  // two spellings of it keep their order.
  EXPECT_THAT(ids, ElementsAre("000000007", "000000004", "000000003", "000000002", "000000001",
                               "000000005", "000000006"));
}

TEST(BookCoding, RoundTripsAndLeavesOutZeroLastUse) {
  const std::vector<Entry> book{{"Müller", "Empfang", "123456789", 1700000000},
                                {"", "", "987654321", 0}};
  const std::string encoded = encodeBook(book);
  // Pins the stored form exactly: the order of the keys, no blanks, and no "last_used" when it is
  // 0, which reads back as 0.
  EXPECT_EQ(encoded,
            R"([{"customer":"Müller","device":"Empfang","id":"123456789","last_used":1700000000},)"
            R"({"customer":"","device":"","id":"987654321"}])");
  Result<std::vector<Entry>> decoded = decodeBook(encoded);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, book);
}

TEST(BookCoding, ReadsKeysInAnyCaseAndRefusesDamage) {
  Result<std::vector<Entry>> mixed =
      decodeBook(R"([{"Customer":"A","DEVICE":"B","Id":"123456789","Last_Used":7,"x":1}])");
  ASSERT_TRUE(mixed.ok()) << mixed.error();
  EXPECT_EQ(mixed->front(), (Entry{"A", "B", "123456789", 7}));
  EXPECT_TRUE(decodeBook("null").ok());

  // Wrong types are refused instead of converted, even 1e3, which is a whole number.
  // 18446744073709551615 is 2^64 - 1 and does not fit a signed 64-bit integer.
  for (const std::string damaged :
       {"", "[", "{}", R"([{"customer":1}])", R"([{"last_used":"7"}])", R"([1])",
        R"([{"last_used":1e3}])", R"([{"last_used":18446744073709551615}])"}) {
    EXPECT_FALSE(decodeBook(damaged).ok()) << damaged;
  }
}

TEST(Text, CountsAndTrimsCharactersOfDamagedText) {
  // Ten characters in 20 bytes.
  EXPECT_EQ(countCharacters("ääääääääää"), 10u);
  EXPECT_EQ(countCharacters("ßß\xff\xc3"), 4u);  // two bad bytes, one character each
  EXPECT_EQ(trimSpace("\u3000 x y\u2009\n"), "x y");
  // The bad byte stays as it is; cleanLabel, by contrast, puts U+FFFD in its place.
  EXPECT_EQ(trimSpace(" \xff "), "\xff");
  EXPECT_EQ(toLower("ÄÖÜ ŁÓDŹ ΣΩ ЖЁ Ÿ ABC"), "äöü łódź σω жё ÿ abc");
}

}  // namespace
}  // namespace quendo::viewer
