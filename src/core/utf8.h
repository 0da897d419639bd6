// UTF-8, one character at a time, for the places that count, cut or clean
// texts people typed. An invalid byte decodes as U+FFFD of length 1, so a
// walk over damaged text always moves on.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quendo {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

struct Utf8Character {
  char32_t code;       // kReplacementCharacter for an invalid byte
  std::size_t length;  // bytes taken from the text, at least 1
};

// The character that starts at text[0]; `text` must not be empty.
// Overlong forms, surrogates and values beyond U+10FFFF are invalid.
Utf8Character DecodeUtf8(std::string_view text);

// True when `decoded` stands for an invalid byte rather than a real
// U+FFFD in the text.
inline bool IsInvalidByte(const Utf8Character& decoded) {
  return decoded.code == kReplacementCharacter && decoded.length == 1;
}

// Appends the UTF-8 form of `code`.
void AppendUtf8(std::string& out, char32_t code);

}  // namespace quendo
