// Fuzz target for the viewer's reading of tile records.
//
// Threat model: the body of a tiles record arrives as the plaintext of a
// channel record from a device that passed the end-to-end handshake —
// authenticated, but possibly under an attacker's control. Its header
// names sizes, counts, palette lengths and JPEG lengths, and its packed
// block may claim to inflate to anything. Nothing in it may crash the
// reader, write outside the tiles or the frame, or make it allocate more
// than the picture it announces; a record that breaks a rule is dropped
// with a log line and the frame stays as it was.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/jpeg.h"
#include "core/log.h"
#include "viewer/picture.h"

namespace {

quendo::viewer::PictureStore& Store() {
  static quendo::viewer::PictureStore* store = [] {
    quendo::log::SetSinkForTest([](std::string_view) {});
    auto* made = new quendo::viewer::PictureStore(
        quendo::viewer::bgraDecoder(std::move(quendo::codec::NewJpegCodec()).value()));
    made->addView(0, 1);
    return made;
  }();
  return *store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // Twice: the second record meets the frame the first may have started.
  Store().applyTiles(0, body);
  Store().applyTiles(0, body);
  return 0;
}
