// Fuzz target for the update client's reading side: the HTTP response
// head, the body's framing (Content-Length, chunked, until close) and the
// "/update/info" record read from it.
//
// Threat model: the relay's HTTP endpoints answer over the same TLS as the
// WebSocket, or plain HTTP to a loopback relay; a hostile relay (or a
// man-in-the-middle where TLS is absent or its root compromised) controls
// every byte. Reading must end with a body or an error: no crash, no read
// beyond what the framing allows, no more than the caller's limit kept, no
// endless loop on sizes the peer chooses; the info it accepts must lie
// within the build limits. The first byte sets the piece size.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "input_stream.h"
#include "update/http_client.h"
#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace update = quendo::update;
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  auto response = quendo::http::ReadResponse(
      std::make_unique<quendo::fuzz::InputStream>(input, piece), quendo::net::kNoDeadline);
  if (!response.ok()) return 0;

  // As Check reads it: at most kMaxInfoBody bytes.
  std::string body(update::kMaxInfoBody, '\0');
  std::size_t done = 0;
  while (done < body.size()) {
    auto got = (*response)->ReadBody(std::span<char>(body).subspan(done));
    if (!got.ok() || *got == 0) break;
    if (*got > body.size() - done) __builtin_trap();
    done += *got;
  }
  body.resize(done);
  if (auto info = update::ParseInfo(body); info.ok()) {
    if (info->size < update::kMinBuildSize || info->size > update::kMaxBuildSize) __builtin_trap();
  }
  // The rest of the body as a download reads it; every call takes input or
  // ends, so this ends.
  char rest[512];
  for (;;) {
    auto got = (*response)->ReadBody(rest);
    if (!got.ok() || *got == 0) break;
  }
  return 0;
}
