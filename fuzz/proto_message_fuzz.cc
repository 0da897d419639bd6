// Fuzz target for the session-message reader and the payload parsers.
//
// Threat model: these bytes arrive as the plaintext of a channel record, so
// they come from a peer that passed the end-to-end handshake — authenticated,
// but possibly hostile (a stolen administrator login, or a device under an
// attacker's control). Nothing in the input may crash the reader, make it
// recurse or allocate without bound, or make it accept a message that does
// not survive being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "proto/message.h"
#include "proto/payload.h"

namespace {

void CheckRoundTrip(const quendo::proto::Message& message) {
  using quendo::proto::DecodeMessage;
  using quendo::proto::EncodeMessage;
  const std::string written = EncodeMessage(message);
  quendo::Result<quendo::proto::Message> again = DecodeMessage(written);
  if (!again.ok() || !(*again == message)) __builtin_trap();
  if (EncodeMessage(*again) != written) __builtin_trap();
}

void ParseAsPlaintext(std::string_view plaintext) {
  using namespace quendo::proto;
  if (auto picture = ParsePicture(plaintext)) {
    if (auto piece = ParseFramePiece(picture->frame)) {
      if (piece->jpeg.size() + 8 != picture->frame.size()) __builtin_trap();
    }
  }
  if (auto pointer = ParsePointer(plaintext)) {
    if (BuildPointer(*pointer) != plaintext.substr(0, kPointerRecordSize) &&
        static_cast<std::uint8_t>(plaintext[6]) <= 1) {
      __builtin_trap();
    }
  }
  if (auto data = ParseFileData(plaintext)) {
    (void)EndTotal(data->body);
  }
  if (KindOf(plaintext) == PayloadKind::kControl) {
    if (auto message = ParseControl(plaintext); message.ok()) CheckRoundTrip(*message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto message = quendo::proto::DecodeMessage(input); message.ok()) CheckRoundTrip(*message);
  ParseAsPlaintext(input);
  return 0;
}
