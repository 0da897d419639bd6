/*
 * Turns text and numbers into plain forms for logs and errors. Quote() walks its input one UTF-8
 * sequence at a time: DecodeRune() validates it, IsPrintable() decides whether an unescaped
 * character may stay, and the rest becomes escapes. Bytes that fail to decode are escaped singly,
 * so damaged text is shown without losing a byte. The hexadecimal helpers stand apart from this
 * path.
 */
#include "core/format.h"

#include <fmt/format.h>

namespace quendo {
namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
std::size_t DecodeRune(std::string_view text, std::size_t i, char32_t& rune) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char b0 = byte(0);
  std::size_t length = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    length = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Tested before the loop, so a sequence cut off at the end of the text is not read past it.
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
    rune = (rune << 6) | (byte(k) & 0x3F);
  }
  // A value below min took more bytes than it needs: C0 80 decodes to 0, under 0x80, and is
  // refused.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return length;
}

// Printable means a graphic character or the plain space; controls, format
// characters, line/paragraph separators and non-characters are escaped.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD) return false;                   // soft hyphen
  if (r >= 0x200B && r <= 0x200F) return false;  // zero-width and direction marks
  if (r >= 0x2028 && r <= 0x202E) return false;  // separators, embedding controls
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible operators
  if (r == 0xFEFF) return false;                 // byte-order mark
  // The mask ignores the plane number, so this catches the last two code points of every plane,
  // such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // non-characters
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  return true;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    char32_t rune = 0;
    const std::size_t length = DecodeRune(text, i, rune);
    if (length == 0) {
      // Only this byte is consumed, because the next one may begin a valid sequence.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (IsPrintable(rune)) {
          out.append(text.substr(i, length));
        } else if (rune < 0x80) {
          // Below 0x80 only controls without a short escape arrive here: 0x1B becomes \x1b.
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(rune));
        } else if (rune < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(rune));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(rune));
        }
    }
    i += length;
  }
  out.push_back('"');
  return out;
}

std::string HexAlt(std::uint64_t value) { return fmt::format("{:#x}", value); }

std::string HexBytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps b >> 4 within 0 to 15; a negative char would index outside kDigits.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace quendo
