/*
 * Decodes the first character of each text and, where that succeeds, encodes it again to get the
 * same bytes. An invalid start yields the replacement character with length 1, so a caller can
 * step over one byte and go on.
 */
#include "core/utf8.h"

#include <gtest/gtest.h>

namespace quendo {
namespace {

TEST(Utf8, DecodesCharactersAndRefusesEveryInvalidForm) {
  struct Case {
    std::string text;
    char32_t code;
    std::size_t length;
  } cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA4x", U'ä', 2},
      {"\xE2\x82\xAC", U'€', 3},
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xEF\xBF\xBD", kReplacementCharacter, 3},      // a real U+FFFD
      {"\xC0\x80", kReplacementCharacter, 1},          // overlong
      {"\xE0\x80\xAF", kReplacementCharacter, 1},      // overlong
      {"\xED\xA0\x80", kReplacementCharacter, 1},      // surrogate
      {"\xF4\x90\x80\x80", kReplacementCharacter, 1},  // beyond U+10FFFF
      {"\xE2\x82", kReplacementCharacter, 1},          // cut short
      {"\xC3(", kReplacementCharacter, 1},             // no continuation
      {"\x80", kReplacementCharacter, 1},              // continuation alone
      {"\xFF", kReplacementCharacter, 1},
  };
  for (const Case& c : cases) {
    const Utf8Character decoded = DecodeUtf8(c.text);
    EXPECT_EQ(decoded.code, c.code) << c.text;
    EXPECT_EQ(decoded.length, c.length) << c.text;
    // A genuine U+FFFD has length 3 and is encoded again too; length 1 with that code marks an
    // error, which has no original bytes to restore.
    if (decoded.code != kReplacementCharacter || decoded.length > 1) {
      std::string again;
      AppendUtf8(again, decoded.code);
      EXPECT_EQ(again, c.text.substr(0, c.length));
    }
  }
}

}  // namespace
}  // namespace quendo
