// JPEG work of one frame pass: a whole desktop picture, one 64x64 tile, and
// the viewer's decode of the whole picture.
#include <benchmark/benchmark.h>

#include "codec/jpeg.h"
#include "support/desktop_picture.h"

namespace quendo::codec {
namespace {

// Times the codec alone: each benchmark makes its synthetic picture and its codec before the loop,
// so neither is measured. The two encoders rebuild one record per iteration, and the decoder reads
// the same encoded picture again and again.
constexpr int kWidth = 1920, kHeight = 1080;

void BM_EncodeWholePicture(benchmark::State& state) {
  const auto px = benchutil::DesktopPicture(kWidth, kHeight);
  auto jpeg = std::move(NewJpegCodec()).value();
  std::string record;
  for (auto _ : state) {
    // EncodeAppend adds to what is there, so the record is cut back to 10 bytes each time;
    // otherwise it would grow with every iteration.
    record.assign(10, '\0');
    if (!jpeg->EncodeAppend(
                 PieceOf(px.data(), kWidth * 4, PixelOrder::kRGBA, 0, 0, kWidth, kHeight),
                 kStreamQuality, record)
             .ok()) {
      state.SkipWithError("encode failed");
    }
  }
  // Size of the last record alone, its 10 leading bytes included.
  state.counters["bytes"] = static_cast<double>(record.size());
}
BENCHMARK(BM_EncodeWholePicture)->Unit(benchmark::kMillisecond);

void BM_EncodeOneTile(benchmark::State& state) {
  const auto px = benchutil::DesktopPicture(kWidth, kHeight);
  auto jpeg = std::move(NewJpegCodec()).value();
  std::string record;
  for (auto _ : state) {
    record.assign(10, '\0');
    // The tile is read in place, so the row stride stays that of the whole picture: 1920 * 4 =
    // 7680 bytes.
    if (!jpeg->EncodeAppend(PieceOf(px.data(), kWidth * 4, PixelOrder::kRGBA, 128, 64, 64, 64),
                            kStreamQuality, record)
             .ok()) {
      state.SkipWithError("encode failed");
    }
  }
  state.counters["bytes"] = static_cast<double>(record.size());
}
BENCHMARK(BM_EncodeOneTile)->Unit(benchmark::kMicrosecond);

void BM_DecodeWholePicture(benchmark::State& state) {
  const auto px = benchutil::DesktopPicture(kWidth, kHeight);
  auto jpeg = std::move(NewJpegCodec()).value();
  // Encoded once, untimed, and without leading bytes, as Decode gets the whole string.
  std::string data;
  (void)jpeg->EncodeAppend(PieceOf(px.data(), kWidth * 4, PixelOrder::kRGBA, 0, 0, kWidth, kHeight),
                           kStreamQuality, data);
  DecodedPicture out;
  for (auto _ : state) {
    if (!jpeg->Decode(data, PixelOrder::kBGRA, out).ok()) state.SkipWithError("decode failed");
  }
}
BENCHMARK(BM_DecodeWholePicture)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quendo::codec
