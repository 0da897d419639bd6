/*
 * Cuts URL and address texts into their parts and puts them together again, working on the text
 * alone. ParseUrl takes the fragment first, then the scheme, the query and the authority; what is
 * left is the path, so a delimiter inside a later part cannot cut an earlier one. The host is
 * stored with its port and brackets once CheckHost accepts it, and Hostname and Port cut that
 * string anew on each call by the same last-colon rule. RequestUri escapes the path when it is
 * asked for. JoinHostPort and SplitHostPort handle bare addresses and do not go through the
 * parser.
 */
#include "ws/url.h"

#include <algorithm>
#include <cctype>

#include "core/format.h"

namespace quendo::net {
namespace {

bool IsSchemeChar(char c, bool first) {
  // The cast matters here and below: the ctype functions are undefined for negative char values,
  // which bytes of UTF-8 text can have.
  if (std::isalpha(static_cast<unsigned char>(c))) return true;
  if (first) return false;
  return std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

// True for empty text as well, so "host:" passes with an empty port. The value is not limited:
// ":99999" passes too.
bool IsAllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// "" or ":" followed by digits only.
bool IsValidOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  return colon_port.front() == ':' && IsAllDigits(colon_port.substr(1));
}

// An empty Error means the host is accepted; so is an empty host.
Error CheckHost(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    // Behind the bracket there may be nothing or a port: "[::1]:80" leaves ":80", while "[::1]x"
    // fails.
    if (!IsValidOptionalPort(host.substr(close + 1))) {
      return Errorf("invalid port {} after host", Quote(host.substr(close + 1)));
    }
    return {};
  }
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos && !IsValidOptionalPort(host.substr(colon))) {
    return Errorf("invalid port {} after host", Quote(host.substr(colon)));
  }
  // A '%' is refused because the host is kept as written and nothing decodes it.
  for (char c : host) {
    if (c == ' ' || c == '%' || c == '[' || c == ']') {
      return Errorf("invalid character {} in host name", Quote(std::string_view(&c, 1)));
    }
  }
  return {};
}

// '?', '#' and '%' are absent from the set: left bare in a path they would start a query, a
// fragment or an escape.
bool KeepsInPath(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::string_view("-._~$&+,/:;=@!'()*").find(c) != std::string_view::npos;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Existing escapes stay, so escaping twice changes nothing: "/a b" becomes "/a%20b" and remains
// so, while the incomplete "%4" becomes "%254".
std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    const bool escape_sequence =
        c == '%' && i + 2 < path.size() && IsHex(path[i + 1]) && IsHex(path[i + 2]);
    if (KeepsInPath(c) || escape_sequence) {
      out += c;
      continue;
    }
    // Unsigned, since a negative char would give a negative index into kHex.
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[byte >> 4];
    out += kHex[byte & 15];
  }
  return out;
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    const std::size_t close = h.find(']');
    // For "[::1]:80" close is 4, so three characters from index 1 give "::1".
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  const std::size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string Url::Port() const {
  std::string_view h = host;
  std::size_t search_from = 0;
  if (!h.empty() && h.front() == '[') {
    search_from = h.find(']');
    if (search_from == std::string_view::npos) return "";
  }
  // The last colon, as ParseUrl checked it and Hostname cut it: an
  // unbracketed IPv6 address has colons of its own.
  const std::size_t colon = h.rfind(':');
  // In "[::1]" the last colon is at 2, before the bracket at 4, and so belongs to the address, not
  // to a port.
  if (colon == std::string_view::npos || colon < search_from) return "";
  return std::string(h.substr(colon + 1));
}

std::string Url::RequestUri() const {
  std::string uri = path.empty() ? "/" : EscapePath(path);
  // The query goes out unescaped, and the fragment is left out.
  if (!raw_query.empty()) uri += "?" + raw_query;
  return uri;
}

Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Errorf("parse {}: invalid control character in URL", Quote(text));
    }
  }
  Url url;
  std::string_view rest = text;
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }

  std::size_t i = 0;
  while (i < rest.size() && IsSchemeChar(rest[i], i == 0)) ++i;
  if (i < rest.size() && rest[i] == ':') {
    if (i == 0) return Errorf("parse {}: missing protocol scheme", Quote(text));
    url.scheme = std::string(rest.substr(0, i));
    std::transform(url.scheme.begin(), url.scheme.end(), url.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    rest = rest.substr(i + 1);
  } else if (!rest.empty() && rest.front() == ':') {
    return Errorf("parse {}: missing protocol scheme", Quote(text));
  }

  if (const std::size_t question = rest.find('?'); question != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' separates, so user info may contain one itself.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.user_info = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (Error err = CheckHost(authority)) return Errorf("parse {}: {}", Quote(text), err);
    url.host = std::string(authority);
  } else if (!url.scheme.empty() && !rest.starts_with("/")) {
    url.opaque = std::string(rest);
    return url;
  }
  url.path = std::string(rest);
  return url;
}

// Expects the host without brackets, as Hostname returns it; a bracketed one would get a second
// pair.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    return Errorf("address {}: missing port in address", hostport);
  }
  std::string_view host = hostport.substr(0, colon);
  const std::string_view port = hostport.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // Also catches a lone "[", for which size() - 2 below would wrap around.
    if (host.back() != ']') return Errorf("address {}: missing ']' in address", hostport);
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return Errorf("address {}: too many colons in address", hostport);
  }
  if (host.find_first_of("[]") != std::string_view::npos) {
    return Errorf("address {}: unexpected bracket in address", hostport);
  }
  // The port is returned unchecked and may be empty or not a number.
  return std::pair<std::string, std::string>(host, port);
}

}  // namespace quendo::net
