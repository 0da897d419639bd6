// Capture of a 1920 x 1080 screen on a private Xvfb, shared memory against
// the plain request, and a reading of the change counter on a still
// screen. Skips (with a message) when Xvfb is missing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <memory>

#include "platform/x11/x11_parts.h"
#include "platform/x11/xvfb.h"

namespace quendo::platform {
namespace {

quendo::testing::Xvfb* Server() {
  static std::unique_ptr<quendo::testing::Xvfb> server = [] {
    std::unique_ptr<quendo::testing::Xvfb> started;
    if (!quendo::testing::Xvfb::Installed()) return started;
    auto result = quendo::testing::Xvfb::Start(1920, 1080);
    if (result.ok()) started = std::move(*result);
    return started;
  }();
  return server.get();
}

// A fresh picture per capture, or (reuse) the same picture again and again
// as the frame sender does.
void Capture(benchmark::State& state, x11::CaptureMethod method, bool reuse = false) {
  quendo::testing::Xvfb* server = Server();
  if (server == nullptr) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  auto screen = x11::OpenScreen(server->display(), method);
  if (!screen.ok()) {
    state.SkipWithError(screen.error().message().c_str());
    return;
  }
  const Rect whole{0, 0, 1920, 1080};
  RgbaPicture reused;
  for (auto _ : state) {
    if (reuse) {
      if (Error err = (*screen)->CaptureInto(whole, reused)) {
        state.SkipWithError(err.message().c_str());
        return;
      }
      benchmark::DoNotOptimize(reused.pixels.data());
      continue;
    }
    Result<RgbaPicture> picture = (*screen)->CaptureRect(whole);
    if (!picture.ok()) {
      state.SkipWithError(picture.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(picture->pixels.data());
  }
  state.SetBytesProcessed(state.iterations() * 1920 * 1080 * 4);
}

void BM_CaptureSharedMemory1080p(benchmark::State& state) {
  Capture(state, x11::CaptureMethod::kSharedMemory);
}
void BM_CapturePlain1080p(benchmark::State& state) { Capture(state, x11::CaptureMethod::kPlain); }
void BM_CaptureSharedMemoryReused1080p(benchmark::State& state) {
  Capture(state, x11::CaptureMethod::kSharedMemory, true);
}

// What an unchanged frame pass asks the X server: one round trip, no
// pixels.
void BM_ChangeCounterStillScreen(benchmark::State& state) {
  quendo::testing::Xvfb* server = Server();
  if (server == nullptr) {
    state.SkipWithError("Xvfb is not available");
    return;
  }
  auto screen = x11::OpenScreen(server->display());
  if (!screen.ok()) {
    state.SkipWithError(screen.error().message().c_str());
    return;
  }
  const std::uint64_t first = (*screen)->ChangeCounter();
  for (auto _ : state) benchmark::DoNotOptimize((*screen)->ChangeCounter());
  if ((*screen)->ChangeCounter() != first) state.SkipWithError("the still screen changed");
}

BENCHMARK(BM_ChangeCounterStillScreen)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true);
BENCHMARK(BM_CaptureSharedMemory1080p)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true);
BENCHMARK(BM_CaptureSharedMemoryReused1080p)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true);
BENCHMARK(BM_CapturePlain1080p)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->DisplayAggregatesOnly(true);

}  // namespace
}  // namespace quendo::platform
