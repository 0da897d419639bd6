/*
 * Reads the head of an HTTP response line by line and splits it into fields. ReadResponseHead
 * passes the first line to ParseStatusLine and the later ones to ParseHeaderLine, both of which
 * fill the same ResponseHead, until an empty line ends the head. One byte budget covers all lines
 * together. Header names keep the letter case they were sent in, so lookups compare them with
 * EqualFold.
 */
#include "ws/http_response.h"

#include <algorithm>
#include <cctype>

#include "core/format.h"

namespace quendo::net {
namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool IsHttpVersion(std::string_view proto) {
  // The size test comes first and keeps the fixed positions within the text.
  return proto.size() == 8 && proto.starts_with("HTTP/") && std::isdigit(proto[5]) &&
         proto[6] == '.' && std::isdigit(proto[7]);
}

bool IsTokenChar(char c) {
  // isalnum is undefined for negative values, hence the cast for bytes from 0x80 up.
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// "HTTP/1.1 403 Forbidden" gives proto "HTTP/1.1", status "403 Forbidden" and status_code 403. The
// reason may be missing, but a fourth character has to be a space, so "4030" is refused.
Error ParseStatusLine(std::string_view line, ResponseHead& head) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return Errorf("malformed HTTP response {}", Quote(line));
  head.proto = std::string(line.substr(0, space));
  head.status = std::string(TrimBlanks(line.substr(space + 1)));
  const std::string_view code = std::string_view(head.status).substr(0, 3);
  if (code.size() != 3 ||
      !std::all_of(code.begin(), code.end(),
                   [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
      (head.status.size() > 3 && head.status[3] != ' ')) {
    return Errorf("malformed HTTP status code {}", Quote(code));
  }
  // Cannot throw: the check above leaves exactly three digits.
  head.status_code = std::stoi(std::string(code));
  if (!IsHttpVersion(head.proto)) return Errorf("malformed HTTP version {}", Quote(head.proto));
  return {};
}

Error ParseHeaderLine(std::string_view line, ResponseHead& head) {
  const std::size_t colon = line.find(':');
  // Without a colon this is the whole line, which the next check refuses. A blank before the colon
  // or at the start of the line fails too, as it is no token character.
  const std::string_view name = line.substr(0, colon);
  if (colon == std::string_view::npos || name.empty() ||
      !std::all_of(name.begin(), name.end(), IsTokenChar)) {
    return Errorf("malformed MIME header line: {}", line);
  }
  head.headers.emplace_back(std::string(name), std::string(TrimBlanks(line.substr(colon + 1))));
  return {};
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string ResponseHead::Get(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualFold(key, name)) return value;
  }
  return "";
}

// Unlike Get, this tells an absent header from one with an empty value.
bool ResponseHead::Has(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& header) { return EqualFold(header.first, name); });
}

Result<ResponseHead> ReadResponseHead(BufferedReader& reader, Deadline deadline) {
  ResponseHead head;
  std::size_t budget = kMaxResponseHead;
  bool first = true;
  for (;;) {
    auto line = reader.ReadLine(budget, deadline);
    if (!line.ok()) {
      // ReadLine reports a plain end of stream when the peer stops exactly between two lines. Once
      // the status line is read, that means a truncated head.
      if (Is(line.error(), kErrEndOfStream) && !first) return kErrUnexpectedEnd;
      if (Is(line.error(), kErrLineTooLong)) {
        return Error::New("HTTP response head too large");
      }
      return line.error();
    }
    // Cannot wrap around, since ReadLine returns at most `budget` bytes. Line ends are not
    // counted: "HTTP/1.1 200 OK" takes 15 from 65536 and leaves 65521 for the header fields.
    budget -= line->size();
    if (first) {
      if (Error err = ParseStatusLine(*line, head)) return err;
      first = false;
      continue;
    }
    if (line->empty()) return head;
    if (Error err = ParseHeaderLine(*line, head)) return err;
  }
}

}  // namespace quendo::net
