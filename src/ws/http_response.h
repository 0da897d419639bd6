// The head of an HTTP/1.x response: status line and header fields.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "ws/buffered_reader.h"

namespace quendo::net {

struct ResponseHead {
  std::string proto;  // "HTTP/1.1"
  int status_code = 0;
  std::string status;  // code and reason as sent, e.g. "403 Forbidden"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed

  // The first value of header `name` (any letter case); empty when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
};

// A head larger than this is refused: the peer may be anybody until the
// TLS handshake is done, and a head has no business being large.
inline constexpr std::size_t kMaxResponseHead = 64 * 1024;

// Reads status line and header fields up to the empty line; the body stays
// in `reader`.
Result<ResponseHead> ReadResponseHead(BufferedReader& reader, Deadline deadline);

bool EqualFold(std::string_view a, std::string_view b);

}  // namespace quendo::net
