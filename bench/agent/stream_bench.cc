// One 1920 × 1080 frame pass and its parts: tile comparison (against a
// plain memcmp of both pictures), scaling, and the whole pass from the
// capture to the sealed record, on the fake desktop and on the X11 desktop
// of a private Xvfb (skipped with a message where Xvfb is missing).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "agent/access.h"
#include "agent/env.h"
#include "agent/picture_ops.h"
#include "agent/session.h"
#include "agent/stream.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_dialogs.h"
#include "platform/x11/xvfb.h"
#include "secure/channel.h"
#include "support/desktop_picture.h"

// X11 last: its macros (None, Bool, Status) clash with other headers.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

namespace quendo::agent {
namespace {

constexpr int kWidth = 1920, kHeight = 1080;

platform::RgbaPicture desktopPicture(int width, int height) {
  auto px = benchutil::DesktopPicture(width, height);
  return {width, height, std::string(px.begin(), px.end())};
}

void BM_PlainMemcmp(benchmark::State& state) {
  const auto a = desktopPicture(kWidth, kHeight);
  const auto b = a;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcmp(a.pixels.data(), b.pixels.data(), a.pixels.size()));
  }
}
BENCHMARK(BM_PlainMemcmp)->Unit(benchmark::kMicrosecond);

void BM_ChangedRectNoChange(benchmark::State& state) {
  const auto a = desktopPicture(kWidth, kHeight);
  const auto b = a;
  for (auto _ : state) benchmark::DoNotOptimize(changedRect(a, b));
}
BENCHMARK(BM_ChangedRectNoChange)->Unit(benchmark::kMicrosecond);

void BM_ChangedRectOneTile(benchmark::State& state) {
  const auto a = desktopPicture(kWidth, kHeight);
  auto b = a;
  b.pixels[(static_cast<std::size_t>(700) * kWidth + 1000) * 4] ^= 1;
  for (auto _ : state) benchmark::DoNotOptimize(changedRect(a, b));
}
BENCHMARK(BM_ChangedRectOneTile)->Unit(benchmark::kMicrosecond);

void BM_ScaleToFit2560To1920(benchmark::State& state) {
  const auto big = desktopPicture(2560, 1440);
  for (auto _ : state) {
    // The pass hands over its freshly captured picture; the copy standing
    // in for the capture is not timed.
    state.PauseTiming();
    platform::RgbaPicture picture = big;
    state.ResumeTiming();
    benchmark::DoNotOptimize(scaleToFit(std::move(picture), 1920, 16384));
  }
}
BENCHMARK(BM_ScaleToFit2560To1920)->Unit(benchmark::kMillisecond);

// Time the frame sender reads; moved by the benchmark, never waited on.
class benchClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Steady() override { return now_; }
  std::chrono::system_clock::time_point Wall() override { return {}; }
  bool Sleep(std::chrono::milliseconds, std::stop_token) override { return true; }
  void Advance(std::chrono::milliseconds d) { now_ += d; }

 private:
  std::chrono::steady_clock::time_point now_{};
};

// A relay connection that forgets what it is given.
class discardConn final : public ws::MessageConn {
 public:
  Result<ws::Message> ReadMessage() override { return Error::New("closed"); }
  Error WriteFrame(ws::Opcode, std::string_view payload) override {
    bytes += payload.size();
    return {};
  }
  Error Close() override { return {}; }
  std::size_t bytes = 0;
};

// The same desktop behind a screen that cannot tell whether anything has
// changed (its change counter moves on every reading): every pass captures
// and compares, as without a counter.
class withoutCounter final : public platform::DesktopEnvironment, private platform::Screen {
 public:
  explicit withoutCounter(platform::DesktopEnvironment& inner) : inner_(inner) {}
  platform::Screen& screen() override { return *this; }
  platform::Input& input() override { return inner_.input(); }
  platform::Clipboard& clipboard() override { return inner_.clipboard(); }
  platform::CursorReader& cursor() override { return inner_.cursor(); }
  platform::SystemControl& system() override { return inner_.system(); }

 private:
  platform::Size ScreenSize() override { return inner_.screen().ScreenSize(); }
  std::vector<platform::Rect> Monitors() override { return inner_.screen().Monitors(); }
  platform::Rect VirtualScreen() override { return inner_.screen().VirtualScreen(); }
  Result<platform::RgbaPicture> CaptureRect(const platform::Rect& r) override {
    return inner_.screen().CaptureRect(r);
  }
  Error CaptureInto(const platform::Rect& r, platform::RgbaPicture& picture) override {
    return inner_.screen().CaptureInto(r, picture);
  }

  platform::DesktopEnvironment& inner_;
};

// An active session streaming `desktop`.
struct passSetup {
  std::vector<platform::fake::DialogCall> calls;
  platform::fake::FakeDialogs dialogs{&calls};
  benchClock clock;
  accessBook book{clock};
  agentEnv env;
  std::shared_ptr<discardConn> conn = std::make_shared<discardConn>();
  std::shared_ptr<session> s;

  explicit passSetup(platform::DesktopEnvironment& desktop) {
    env.desktop = &desktop;
    env.dialogs = &dialogs;
    env.clock = &clock;
    env.access = &book;
    s = std::make_shared<session>(env, conn);
    auto ch = secure::newChannel(std::string(32, 'a'), std::string(32, 'b'));
    std::shared_ptr<secure::Channel> shared(std::move(*ch));
    s->begin(shared, "bench");
    s->resolve(shared, true);
  }
};

// The fake desktop as one monitor of width × height showing a desktop
// picture.
struct fakeScreen {
  platform::fake::DesktopRecord record;
  platform::fake::FakeDesktop fake{&record};

  fakeScreen(int width, int height) {
    fake.SetMonitors({platform::Rect{0, 0, width, height}});
    fake.SetCanvas(platform::Rect{0, 0, width, height}, desktopPicture(width, height));
  }
  platform::DesktopEnvironment& desktop() { return fake; }
  // A 4 × 4 square changes colour.
  void change(std::uint8_t shade) {
    fake.FillRect(platform::Rect{1000, 700, 1004, 704}, shade, 0, 0);
  }
};

// The X11 desktop of one private 1920 × 1080 Xvfb showing a desktop
// picture, and a client that draws on it; shared by all X11 benchmarks.
class x11Screen {
 public:
  // Null where no Xvfb can be started; the benchmark is then skipped with
  // the reason.
  static x11Screen* get(benchmark::State& state) {
    static std::string failure;
    static std::unique_ptr<x11Screen> shared = [] {
      std::unique_ptr<x11Screen> made;
      if (!quendo::testing::Xvfb::Installed()) {
        failure = "Xvfb is not installed";
        return made;
      }
      auto server = quendo::testing::Xvfb::Start(kWidth, kHeight);
      if (!server.ok()) {
        failure = server.error().message();
        return made;
      }
      made = std::make_unique<x11Screen>(std::move(*server));
      if (!made->start(failure)) made.reset();
      return made;
    }();
    if (!shared) state.SkipWithError(failure.c_str());
    return shared.get();
  }

  explicit x11Screen(std::unique_ptr<quendo::testing::Xvfb> server) : server_(std::move(server)) {}
  ~x11Screen() {
    desktop_.reset();
    if (client_ != nullptr) XCloseDisplay(client_);
  }

  platform::DesktopEnvironment& desktop() { return *desktop_; }

  // Another program draws a 4 × 4 square; done when the server has drawn
  // it.
  void change(std::uint8_t shade) {
    GC gc = XCreateGC(client_, DefaultRootWindow(client_), 0, nullptr);
    XSetForeground(client_, gc, static_cast<unsigned long>(shade) << 16);
    XFillRectangle(client_, DefaultRootWindow(client_), gc, 1000, 700, 4, 4);
    XFreeGC(client_, gc);
    XSync(client_, False);
  }

 private:
  bool start(std::string& why) {
    auto desktop = platform::DesktopEnvironment::Create(server_->display());
    if (!desktop.ok()) {
      why = desktop.error().message();
      return false;
    }
    desktop_ = std::move(*desktop);
    client_ = XOpenDisplay(server_->display().c_str());
    if (client_ == nullptr) {
      why = "XOpenDisplay failed";
      return false;
    }
    paintDesktop();
    return true;
  }

  // The synthetic desktop, as the server's B G R X words.
  void paintDesktop() {
    const auto rgba = benchutil::DesktopPicture(kWidth, kHeight);
    // Freed by XDestroyImage.
    auto* bgrx = static_cast<char*>(std::malloc(rgba.size()));
    for (std::size_t i = 0; i < rgba.size(); i += 4) {
      bgrx[i] = static_cast<char>(rgba[i + 2]);
      bgrx[i + 1] = static_cast<char>(rgba[i + 1]);
      bgrx[i + 2] = static_cast<char>(rgba[i]);
      bgrx[i + 3] = 0;
    }
    const int screen = DefaultScreen(client_);
    XImage* image = XCreateImage(client_, DefaultVisual(client_, screen),
                                 static_cast<unsigned>(DefaultDepth(client_, screen)), ZPixmap, 0,
                                 bgrx, kWidth, kHeight, 32, kWidth * 4);
    GC gc = XCreateGC(client_, DefaultRootWindow(client_), 0, nullptr);
    XPutImage(client_, DefaultRootWindow(client_), gc, image, 0, 0, 0, 0, kWidth, kHeight);
    XFreeGC(client_, gc);
    XDestroyImage(image);
    XSync(client_, False);
  }

  std::unique_ptr<quendo::testing::Xvfb> server_;
  std::unique_ptr<platform::DesktopEnvironment> desktop_;
  Display* client_ = nullptr;
};

// Every pass sends the whole picture (the 5-s rule is made due each time):
// capture, scale check, encode, seal.
void wholePass(benchmark::State& state, platform::DesktopEnvironment& desktop) {
  passSetup setup(desktop);
  frameSender sender(setup.env, *setup.s);
  sender.pass();
  for (auto _ : state) {
    setup.clock.Advance(std::chrono::seconds(6));
    if (!sender.pass()) state.SkipWithError("send failed");
  }
  state.counters["bytes/pass"] = benchmark::Counter(static_cast<double>(setup.conn->bytes),
                                                    benchmark::Counter::kAvgIterations);
}

// An unchanged screen: nothing sent. The clock stands still, so the 5-s
// whole picture never falls due.
void unchangedPass(benchmark::State& state, platform::DesktopEnvironment& desktop) {
  passSetup setup(desktop);
  frameSender sender(setup.env, *setup.s);
  sender.pass();
  for (auto _ : state) {
    if (!sender.pass()) state.SkipWithError("send failed");
  }
}

// One changed tile per pass.
template <typename Screen>
void oneTilePass(benchmark::State& state, Screen& screen) {
  passSetup setup(screen.desktop());
  frameSender sender(setup.env, *setup.s);
  sender.pass();
  std::uint8_t shade = 0;
  for (auto _ : state) {
    screen.change(++shade);
    if (!sender.pass()) state.SkipWithError("send failed");
  }
}

void BM_FakeWholePass(benchmark::State& state) {
  fakeScreen screen(kWidth, kHeight);
  wholePass(state, screen.desktop());
}
BENCHMARK(BM_FakeWholePass)->Unit(benchmark::kMillisecond);

// A 2560 × 1440 monitor sent at the default width: scaled to 1920 × 1080.
void BM_FakeWholePassScaled1440(benchmark::State& state) {
  fakeScreen screen(2560, 1440);
  wholePass(state, screen.desktop());
}
BENCHMARK(BM_FakeWholePassScaled1440)->Unit(benchmark::kMillisecond);

void BM_FakeUnchangedPass(benchmark::State& state) {
  fakeScreen screen(kWidth, kHeight);
  unchangedPass(state, screen.desktop());
}
BENCHMARK(BM_FakeUnchangedPass)->Unit(benchmark::kMicrosecond);

void BM_FakeUnchangedPassWithoutCounter(benchmark::State& state) {
  fakeScreen screen(kWidth, kHeight);
  withoutCounter desktop(screen.desktop());
  unchangedPass(state, desktop);
}
BENCHMARK(BM_FakeUnchangedPassWithoutCounter)->Unit(benchmark::kMicrosecond);

void BM_FakeOneTilePass(benchmark::State& state) {
  fakeScreen screen(kWidth, kHeight);
  oneTilePass(state, screen);
}
BENCHMARK(BM_FakeOneTilePass)->Unit(benchmark::kMicrosecond);

void BM_X11WholePass(benchmark::State& state) {
  x11Screen* screen = x11Screen::get(state);
  if (screen == nullptr) return;
  wholePass(state, screen->desktop());
}
BENCHMARK(BM_X11WholePass)->Unit(benchmark::kMillisecond);

void BM_X11UnchangedPass(benchmark::State& state) {
  x11Screen* screen = x11Screen::get(state);
  if (screen == nullptr) return;
  unchangedPass(state, screen->desktop());
}
BENCHMARK(BM_X11UnchangedPass)->Unit(benchmark::kMicrosecond);

void BM_X11UnchangedPassWithoutCounter(benchmark::State& state) {
  x11Screen* screen = x11Screen::get(state);
  if (screen == nullptr) return;
  withoutCounter desktop(screen->desktop());
  unchangedPass(state, desktop);
}
BENCHMARK(BM_X11UnchangedPassWithoutCounter)->Unit(benchmark::kMicrosecond);

void BM_X11OneTilePass(benchmark::State& state) {
  x11Screen* screen = x11Screen::get(state);
  if (screen == nullptr) return;
  oneTilePass(state, *screen);
}
BENCHMARK(BM_X11OneTilePass)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quendo::agent
