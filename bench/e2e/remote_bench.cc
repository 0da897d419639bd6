// The whole system on one machine: the agent core on the PC's Xvfb, a real
// quendo-relay on loopback, and the viewer's session window on the
// administrator's Xvfb. Measured as the administrator experiences it:
// - change → paint: a block changes colour on the PC; the time until the
//   administrator's screen shows the new colour (median and 95th
//   percentile over 100 changes, each at a random phase of the 50 ms
//   frame pass);
// - typing: one key a 200 ms for 10 s on the administrator's side; each key
//   draws a glyph at the PC; bytes per second through the viewer's relay
//   connection, both ways;
// - a screen that never stops changing (a desktop picture scrolling by 4
//   rows every 20 ms): pictures per second and bytes per second arriving
//   at the viewer.
// Bytes count WebSocket payloads plus frame headers. Needs Xvfb; skips
// otherwise.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "e2e/agent_on_display.h"
#include "e2e/picture_look.h"
#include "e2e/two_displays.h"
#include "e2e/x_probe.h"
#include "platform/x11/x11_parts.h"
#include "support/desktop_picture.h"
#include "viewer/qt/session_app.h"
#include "viewer/qt/session_widget.h"

namespace quendo::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPcWidth = 1920, kPcHeight = 1080;
constexpr Fill kGreen{200, 150, 300, 200, 0x00ff00};
constexpr Fill kRed{1200, 700, 240, 160, 0xff0000};

struct Traffic {
  std::atomic<std::uint64_t> in_bytes{0}, out_bytes{0}, pictures{0};
};

// WebSocket framing: 2 bytes, the extended length, and the mask the client
// adds to what it sends.
std::uint64_t OnTheWire(std::size_t payload, bool masked) {
  const std::uint64_t length = payload < 126 ? 0 : payload < 65536 ? 2 : 8;
  return payload + 2 + length + (masked ? 4 : 0);
}

// The viewer's relay connection, counted.
class CountingConn final : public ws::MessageConn {
 public:
  CountingConn(std::shared_ptr<ws::MessageConn> inner, Traffic& traffic)
      : inner_(std::move(inner)), traffic_(traffic) {}
  Result<ws::Message> ReadMessage() override {
    Result<ws::Message> message = inner_->ReadMessage();
    if (message.ok()) {
      traffic_.in_bytes += OnTheWire(message->payload.size(), false);
      // Pointer records and control messages are small; pictures are not.
      if (message->opcode == ws::Opcode::kBinary && message->payload.size() > 512) {
        ++traffic_.pictures;
      }
    }
    return message;
  }
  Error WriteFrame(ws::Opcode opcode, std::string_view payload) override {
    traffic_.out_bytes += OnTheWire(payload.size(), true);
    return inner_->WriteFrame(opcode, payload);
  }
  Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<ws::MessageConn> inner_;
  Traffic& traffic_;
};

// Runs the Qt loop until `done()` holds; false after `limit`.
template <typename Done>
bool PumpUntil(Done done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    QCoreApplication::processEvents();
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

void PumpFor(std::chrono::milliseconds duration) {
  PumpUntil([] { return false; }, duration);
}

// Everything set up once, for every benchmark of the process.
struct Stage {
  TwoDisplays displays{kPcWidth, kPcHeight, 1600, 1000};
  std::optional<AgentOnDisplay> agent;
  std::unique_ptr<XProbe> at_pc, at_admin;
  std::unique_ptr<platform::Screen> admin_screen;
  Traffic traffic;
  std::unique_ptr<viewer::SessionApp> viewer;
  Box red;  // the red block as the administrator sees it
  std::string error;

  Stage() {
    if (!displays.error.empty()) {
      error = displays.error;
      return;
    }
    agent.emplace(displays.server, kToken, displays.pc->display(),
                  platform::fake::ScriptedAnswer{.reply = platform::fake::Reply::kYes});
    const std::string id = agent->WaitOnline();
    auto pc_probe = XProbe::Open(displays.pc->display());
    auto admin_probe = XProbe::Open(displays.admin->display());
    auto screen = platform::x11::OpenScreen(displays.admin->display());
    if (id.empty() || !pc_probe.ok() || !admin_probe.ok() || !screen.ok()) {
      error = "agent or displays not ready";
      return;
    }
    at_pc = std::move(*pc_probe);
    at_admin = std::move(*admin_probe);
    admin_screen = std::move(*screen);
    (void)at_pc->ShowPattern({kGreen, kRed});

    viewer::SessionDeps deps = TwoDisplays::ViewerDeps();
    deps.dial = [this, plain = deps.dial](
                    const std::string& url) -> Result<std::shared_ptr<ws::MessageConn>> {
      auto conn = plain(url);
      if (!conn.ok()) return conn.error();
      return std::shared_ptr<ws::MessageConn>(std::make_shared<CountingConn>(*conn, traffic));
    };
    auto app = viewer::SessionApp::Create(displays.Target(id), std::move(deps));
    if (!app.ok()) {
      error = app.error().message();
      return;
    }
    viewer = std::move(*app);
    viewer->start();
    std::optional<Box> seen;
    PumpUntil(
        [&] {
          auto shot = admin_screen->CaptureRect(admin_screen->VirtualScreen());
          if (shot.ok()) seen = FindBox(*shot, Red);
          return seen && seen->width() > 32;
        },
        60s);
    if (!seen) {
      error = "the PC's picture never showed";
      return;
    }
    red = *seen;
  }
};

// Built by the first benchmark, taken down by main before static
// destruction: the X servers and the relay are child processes that must
// not outlive the run, and Qt must go before its X server.
std::unique_ptr<Stage> theStage;

Stage* TheStage(benchmark::State& state) {
  if (!theStage && quendo::testing::Xvfb::Installed()) theStage = std::make_unique<Stage>();
  Stage* stage = theStage.get();
  if (stage == nullptr) {
    state.SkipWithError("Xvfb is not installed");
  } else if (!stage->error.empty()) {
    state.SkipWithError(stage->error.c_str());
    return nullptr;
  }
  return stage;
}

// The colour of the administrator's screen at the red block's centre.
template <typename Colour>
bool ShowsAtBlock(Stage& stage, Colour colour) {
  const int x = static_cast<int>(stage.red.cx()), y = static_cast<int>(stage.red.cy());
  auto px = stage.admin_screen->CaptureRect({x, y, x + 1, y + 1});
  if (!px.ok()) return false;
  const auto* p = reinterpret_cast<const std::uint8_t*>(px->pixels.data());
  return colour(p[0], p[1], p[2]);
}

void BM_ChangeToPaint(benchmark::State& state) {
  Stage* stage = TheStage(state);
  if (stage == nullptr) return;
  std::mt19937 random(7);
  std::vector<double> latencies;
  bool blue = false;
  for (auto _ : state) {
    PumpFor(std::chrono::milliseconds(random() % 50));
    blue = !blue;
    Fill change = kRed;
    change.rgb = blue ? 0x0000ff : 0xff0000;
    stage->at_pc->Draw(change);
    const auto start = Clock::now();
    const bool painted = PumpUntil(
        [&] { return blue ? ShowsAtBlock(*stage, Blue) : ShowsAtBlock(*stage, Red); }, 5s);
    if (!painted) {
      state.SkipWithError("a change was never painted");
      break;
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    latencies.push_back(took.count() * 1000);
  }
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  state.counters["median_ms"] = latencies[latencies.size() / 2];
  state.counters["p95_ms"] = latencies[(latencies.size() * 95) / 100];
}
BENCHMARK(BM_ChangeToPaint)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_TypingBytes(benchmark::State& state) {
  Stage* stage = TheStage(state);
  if (stage == nullptr) return;
  // At the PC, every key draws a glyph in a fresh window over the pattern.
  std::atomic<bool> typing{true};
  std::jthread echo([&] {
    auto probe = XProbe::Open(stage->displays.pc->display());
    if (!probe.ok() || (*probe)->ShowPattern({{0, 0, 1, 1, 0xf0f0f0}})) return;
    (*probe)->Draw({0, 0, kPcWidth, kPcHeight, 0xf0f0f0});  // a white page
    int column = 0, line = 0;
    while (typing) {
      const std::string key = (*probe)->TypedText(1, 100ms);
      if (key.empty()) continue;
      const auto shade = static_cast<std::uint32_t>(static_cast<unsigned char>(key[0]) * 2);
      (*probe)->Draw({40 + column * 9, 40 + line * 18, 8, 14, shade << 16 | shade << 8 | shade});
      if (++column == 100) column = 0, ++line;
    }
  });
  const unsigned long window = stage->viewer->mainWindow()->winId();
  stage->at_admin->Focus(window);
  stage->viewer->mainWindow()->activateWindow();
  PumpFor(1s);  // the white page reaches the viewer before counting starts
  const std::string text = "the quick brown fox jumps over the lazy dog ";
  for (auto _ : state) {
    const std::uint64_t in = stage->traffic.in_bytes, out = stage->traffic.out_bytes;
    const auto start = Clock::now();
    for (int i = 0; i < 50; ++i) {
      stage->at_admin->Type(std::string(1, text[static_cast<std::size_t>(i) % text.size()]));
      PumpFor(200ms);
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    state.counters["to_viewer_B_per_s"] =
        static_cast<double>(stage->traffic.in_bytes - in) / took.count();
    state.counters["from_viewer_B_per_s"] =
        static_cast<double>(stage->traffic.out_bytes - out) / took.count();
  }
  typing = false;
}
BENCHMARK(BM_TypingBytes)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_ScrollingScreen(benchmark::State& state) {
  Stage* stage = TheStage(state);
  if (stage == nullptr) return;
  std::atomic<bool> scrolling{true};
  std::jthread scroller([&] {
    auto probe = XProbe::Open(stage->displays.pc->display());
    if (!probe.ok() || (*probe)->ShowPattern({})) return;
    (*probe)->Put(benchutil::DesktopPicture(kPcWidth, kPcHeight), kPcWidth, kPcHeight);
    while (scrolling) {
      (*probe)->Scroll(4);
      std::this_thread::sleep_for(20ms);
    }
  });
  PumpFor(2s);
  for (auto _ : state) {
    const std::uint64_t pictures = stage->traffic.pictures, in = stage->traffic.in_bytes;
    const auto start = Clock::now();
    PumpFor(10s);
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    state.counters["pictures_per_s"] =
        static_cast<double>(stage->traffic.pictures - pictures) / took.count();
    state.counters["to_viewer_MB_per_s"] =
        static_cast<double>(stage->traffic.in_bytes - in) / took.count() / 1e6;
  }
  scrolling = false;
}
BENCHMARK(BM_ScrollingScreen)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quendo::e2e

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quendo::e2e::theStage.reset();
  return 0;
}
