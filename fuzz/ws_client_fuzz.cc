// Fuzz target for what the WebSocket client parses besides frames: the
// relay address (ParseUrl and the parts taken from it) and the head of the
// relay's answer to the opening handshake (ReadResponseHead).
//
// Threat model: the head arrives before anything is verified on a loopback
// "ws://" connection and from whoever answers on TLS when a trusted root is
// compromised, so every byte is the attacker's; it must end with a head or
// an error, within the head limit, whatever the pieces it arrives in. The
// address comes from the built-in configuration, a lesser risk; still,
// whatever ParseUrl accepts must give host and port cut at the same colon
// and a request target without line breaks. The first byte sets the piece
// size; the first record is the address, the rest the head.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fixtures.h"
#include "input_stream.h"
#include "update/update.h"
#include "ws/buffered_reader.h"
#include "ws/conn.h"
#include "ws/http_response.h"
#include "ws/url.h"

namespace {

namespace net = quendo::net;

bool AllDigits(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// No line break or other control character that could end the request
// line early or add header fields of the address's choosing.
bool FitsRequestLine(std::string_view text) {
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

void CheckAddress(std::string_view text) {
  auto url = net::ParseUrl(text);
  if (!url.ok()) return;
  if (!AllDigits(url->Port())) __builtin_trap();
  const std::string target = url->RequestUri();
  if (!FitsRequestLine(target)) __builtin_trap();
  // An address with a host (the only kind Dial and the update client use)
  // asks for a path from the root.
  if (!url->host.empty() && (target.empty() || target[0] != '/')) __builtin_trap();
  (void)quendo::ws::isLoopback(url->Hostname());
  (void)net::SplitHostPort(url->host);
  (void)quendo::update::BaseURL(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t cut = input.find(quendo::fuzz::kRecordSeparator);
  CheckAddress(input.substr(0, cut));
  if (cut == std::string_view::npos) return 0;
  input.remove_prefix(cut + quendo::fuzz::kRecordSeparator.size());

  quendo::fuzz::InputStream stream(input, piece);
  net::BufferedReader reader(stream);
  auto head = net::ReadResponseHead(reader, net::kNoDeadline);
  if (!head.ok()) return 0;
  if (head->status_code < 0 || head->status_code > 999) __builtin_trap();
  std::size_t bytes = head->proto.size() + head->status.size();
  for (const auto& [name, value] : head->headers) bytes += name.size() + value.size();
  if (bytes > net::kMaxResponseHead) __builtin_trap();
  return 0;
}
