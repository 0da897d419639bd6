// The viewer's work per picture record: decoding and colour conversion
// (whole 1080p picture and one 64 × 64 tile), the part of applyFrame that
// holds the picture lock, and painting a 1080p frame into a 1280-wide
// window (offscreen platform).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include "codec/jpeg.h"
#include "support/desktop_picture.h"
#include "viewer/picture.h"
#include "viewer/qt/session_widget.h"
#include "viewer/qt/viewer_ui.h"

namespace quendo::viewer {
namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// A picture record body (W, H, X, Y, JPEG) of the piece at (x, y).
std::string Record(int x, int y, int w, int h) {
  const auto px = benchutil::DesktopPicture(kWidth, kHeight);
  auto jpeg = std::move(codec::NewJpegCodec()).value();
  std::string record;
  for (int n : {kWidth, kHeight, x, y}) {
    record.push_back(static_cast<char>(n >> 8));
    record.push_back(static_cast<char>(n & 0xff));
  }
  (void)jpeg->EncodeAppend(
      codec::PieceOf(px.data(), kWidth * 4, codec::PixelOrder::kRGBA, x, y, w, h),
      codec::kStreamQuality, record);
  return record;
}

PictureStore& StoreWithFrame(PictureStore& store, const std::string& whole) {
  store.addView(0, 1);
  if (!store.applyFrame(0, whole)) std::abort();
  return store;
}

void BM_ApplyWholePicture(benchmark::State& state) {
  const std::string whole = Record(0, 0, kWidth, kHeight);
  PictureStore store(bgraDecoder(std::move(codec::NewJpegCodec()).value()));
  StoreWithFrame(store, whole);
  for (auto _ : state) benchmark::DoNotOptimize(store.applyFrame(0, whole));
  state.counters["jpeg_bytes"] = static_cast<double>(whole.size() - 8);
}
BENCHMARK(BM_ApplyWholePicture)->Unit(benchmark::kMillisecond);

void BM_ApplyTile(benchmark::State& state) {
  const std::string whole = Record(0, 0, kWidth, kHeight);
  const std::string tile = Record(128, 64, 64, 64);
  PictureStore store(bgraDecoder(std::move(codec::NewJpegCodec()).value()));
  StoreWithFrame(store, whole);
  for (auto _ : state) benchmark::DoNotOptimize(store.applyFrame(0, tile));
  state.counters["jpeg_bytes"] = static_cast<double>(tile.size() - 8);
}
BENCHMARK(BM_ApplyTile)->Unit(benchmark::kMicrosecond);

// Decoding costs nothing here, so what is measured is what applyFrame does
// under the picture lock: the frame lookup and the row copy.
void BM_ApplyLockedCopy(benchmark::State& state) {
  const int side = static_cast<int>(state.range(0));
  int next_w = kWidth;
  int next_h = kHeight;
  // The decoder's buffer is the store's own and is kept between calls, so
  // after the first call this "decoding" only sets the size.
  PictureStore store([&](std::string_view, codec::DecodedPicture& out) {
    out.width = next_w;
    out.height = next_h;
    out.pixels.resize(static_cast<std::size_t>(next_w) * next_h * 4, 150);
    return Error{};
  });
  std::string header;
  for (int n : {kWidth, kHeight, 0, 0}) {
    header.push_back(static_cast<char>(n >> 8));
    header.push_back(static_cast<char>(n & 0xff));
  }
  store.addView(0, 1);
  if (!store.applyFrame(0, header)) std::abort();
  if (side != 0) next_w = next_h = side;
  for (auto _ : state) benchmark::DoNotOptimize(store.applyFrame(0, header));
}
BENCHMARK(BM_ApplyLockedCopy)->Arg(64)->Arg(0)->Unit(benchmark::kMicrosecond);

QApplication& App() {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  static int argc = 1;
  static char name[] = "viewer_bench";
  static char* argv[] = {name, nullptr};
  static QApplication app(argc, argv);
  return app;
}

void BM_PaintWholePictureInto1280(benchmark::State& state) {
  App();
  const std::string whole = Record(0, 0, kWidth, kHeight);
  PictureStore pictures(bgraDecoder(std::move(codec::NewJpegCodec()).value()));
  StatusText status;
  ViewerUi ui(pictures, status);
  SessionWidget* window = ui.createSessionWindow("bench");
  window->resize(1280, 760);
  if (!pictures.applyFrame(0, whole)) std::abort();
  pictures.setMonitors({{0, 0, kWidth, kHeight}});
  pictures.setPointer({900, 500, 0, true});
  QImage target(1280, 760, QImage::Format_RGB32);
  for (auto _ : state) {
    window->render(&target);
    benchmark::DoNotOptimize(target.constBits());
  }
}
BENCHMARK(BM_PaintWholePictureInto1280)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quendo::viewer
