// Fuzz target for the relay's control messages (secure::DecodeMsg).
//
// Threat model: every client reads these JSON texts from the relay before
// and after sign-in, and the relay reads them from anybody who connects. A
// hostile relay or client controls every byte. The reader must end with a
// message or an error (no crash, no unbounded recursion), and whatever it
// accepts must come back unchanged through EncodeMsg.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "secure/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quendo::secure;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto msg = DecodeMsg(input);
  if (!msg.ok()) return 0;
  auto again = DecodeMsg(EncodeMsg(*msg));
  if (!again.ok() || !(*again == *msg)) __builtin_trap();
  return 0;
}
