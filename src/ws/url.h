// URLs as the relay addresses use them: scheme://[user@]host[:port]/path?query
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace quendo::net {

struct Url {
  std::string scheme;     // lower case; empty when the text has none
  std::string user_info;  // before "@", without it
  std::string host;       // as written, with brackets and port
  std::string opaque;     // "scheme:rest" without "//": the rest
  std::string path;       // as written; empty when there is none
  std::string raw_query;  // after "?", without it
  std::string fragment;   // after "#", without it

  // The host name or address without port and brackets.
  std::string Hostname() const;
  // The port as written; empty when there is none.
  std::string Port() const;
  // Path (at least "/", escaped where needed) and "?" query when there is one.
  std::string RequestUri() const;
};

// Fails for texts that cannot be a URL (control characters, a bad port, an
// unclosed IPv6 bracket, ...). A text without "//" after the scheme has no
// host.
Result<Url> ParseUrl(std::string_view text);

// "host:port", with brackets around an IPv6 address.
std::string JoinHostPort(std::string_view host, std::string_view port);
// The inverse of JoinHostPort; fails when there is no port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

}  // namespace quendo::net
