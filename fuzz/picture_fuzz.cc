// Fuzz target for the viewer's picture records: applyFrame with the real
// JPEG decoder behind it.
//
// Threat model: picture records arrive as channel plaintext from a device
// that passed the end-to-end handshake, but the PC may be under an
// attacker's control. The record's header names sizes and a position, and
// the JPEG's own header names another size; the decoder parses the rest. No
// record may crash the viewer, write outside its frame, or leave it holding
// more than one frame of the announced monitor (or of the 8K cap when none
// is announced) and one decoding buffer of the same size.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/jpeg.h"
#include "codec/tiles.h"
#include "core/log.h"
#include "fixtures.h"
#include "viewer/picture.h"

namespace {

using quendo::viewer::PictureStore;

constexpr std::int64_t kMonitorW = 1920;
constexpr std::int64_t kMonitorH = 1080;

std::shared_ptr<quendo::codec::JpegCodec> Codec() {
  static std::shared_ptr<quendo::codec::JpegCodec> codec = [] {
    quendo::log::SetSinkForTest([](std::string_view) {});
    return std::shared_ptr<quendo::codec::JpegCodec>(
        std::move(quendo::codec::NewJpegCodec()).value());
  }();
  return codec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Bit 0 of the first byte: whether the device announced its monitor.
  const bool announced = (data[0] & 1) != 0;
  PictureStore store(quendo::viewer::bgraDecoder(Codec()));
  store.addView(0, 1);
  if (announced) store.setMonitors({{0, 0, kMonitorW, kMonitorH}});
  const std::int64_t pixels = announced ? kMonitorW * kMonitorH : quendo::codec::kMaxPicturePixels;
  const auto bound = static_cast<std::size_t>(pixels) * 4 * 2;

  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  quendo::fuzz::ForEachRecord(input, [&](std::string_view record) {
    store.applyFrame(0, record);
    if (store.pictureBytes() > bound) __builtin_trap();
  });
  return 0;
}
