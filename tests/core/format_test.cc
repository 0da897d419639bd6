/*
 * Pins the exact text that the quoting, hexadecimal and boolean helpers produce.
 */
#include "core/format.h"

#include <gtest/gtest.h>

namespace quendo {
namespace {

TEST(QuoteTest, EscapesLikeTheLogFormat) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"line\nnext\r\t", R"("line\nnext\r\t")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"Grüße", R"("Grüße")"},
      {"\xff", R"("\xff")"},
      {"\xc3", R"("\xc3")"},                  // truncated sequence
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate is not UTF-8
      {"\u2028", R"("\u2028")"},
      {"\u00ad", R"("\u00ad")"},
      {"😀", R"("😀")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.in;
}

TEST(FormatTest, HexAndFlags) {
  EXPECT_EQ(HexAlt(0x3), "0x3");
  EXPECT_EQ(HexAlt(0xfb50), "0xfb50");
  EXPECT_EQ(BoolText(true), "true");
  // The explicit length keeps the leading NUL in the input.
  EXPECT_EQ(HexBytes(std::string("\x00\xab", 2)), "00ab");
}

}  // namespace
}  // namespace quendo
