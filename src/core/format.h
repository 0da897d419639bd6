// Text forms shared by log lines and error texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quendo {

// A text in double quotes with special characters escaped: backslash and
// quote, \a \b \f \n \r \t \v, other control and non-printable characters as
// \xHH, \uHHHH or \UHHHHHHHH, and invalid UTF-8 bytes as \xHH. Printable
// characters, also beyond ASCII, stay as they are.
std::string Quote(std::string_view text);

// A flag in its plain form: "true" or "false".
constexpr std::string_view BoolText(bool value) { return value ? "true" : "false"; }

// Hexadecimal with a leading 0x, lower case ("0x3", "0xfb50").
std::string HexAlt(std::uint64_t value);

// Lower-case hexadecimal of every byte.
std::string HexBytes(std::string_view bytes);

}  // namespace quendo
