// Base64 with the standard alphabet and padding, the same on every
// platform (no crypto library involved).
#include <array>

#include "crypto/crypto.h"

namespace quendo::crypto {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Alphabet position of each byte, -1 for bytes outside the alphabet.
constexpr std::array<signed char, 256> kValues = [] {
  std::array<signed char, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<signed char>(i);
  return values;
}();

int Base64Value(char c) { return kValues[static_cast<unsigned char>(c)]; }

// Checks the strict form: whole quads, alphabet characters only, at most
// two '=' and only at the very end, and zero bits in the unused low bits of
// the last character (so every byte string has exactly one text form).
// Returns the number of padding characters, or -1.
int CheckBase64(std::string_view text) {
  if (text.size() % 4 != 0) return -1;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
    ++padding;
  }
  const std::size_t data_chars = text.size() - padding;
  for (std::size_t i = 0; i < data_chars; ++i) {
    if (Base64Value(text[i]) < 0) return -1;
  }
  if (padding > 0) {
    const int last = Base64Value(text[data_chars - 1]);
    const int unused_mask = padding == 1 ? 0x03 : 0x0f;
    if ((last & unused_mask) != 0) return -1;
  }
  return static_cast<int>(padding);
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned group = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(kAlphabet[(group >> 6) & 63]);
    out.push_back(kAlphabet[group & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const unsigned group = (in[i] << 16) | (rest == 2 ? in[i + 1] << 8 : 0);
    out.push_back(kAlphabet[(group >> 18) & 63]);
    out.push_back(kAlphabet[(group >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(group >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  const int padding = CheckBase64(text);
  if (padding < 0) return Error::New("illegal base64 data");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    unsigned group = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const char c = text[i + k];
      group = (group << 6) | static_cast<unsigned>(c == '=' ? 0 : Base64Value(c));
    }
    out.push_back(static_cast<char>(group >> 16));
    out.push_back(static_cast<char>((group >> 8) & 0xff));
    out.push_back(static_cast<char>(group & 0xff));
  }
  out.resize(out.size() - static_cast<std::size_t>(padding));
  return out;
}

}  // namespace quendo::crypto
