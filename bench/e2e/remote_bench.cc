// The whole system on one machine: the agent core on the PC's Xvfb, a real
// quendo-relay on loopback, and the viewer's session window on the
// administrator's Xvfb. Measured as the administrator experiences it, every
// workload twice in the same run with the same binaries: once with the
// viewer speaking only the base protocol (JPEG pieces, the 5-s whole
// picture) and once offering tile records (".../tiles"). The same
// workloads then run against the reference, an established VNC server and
// viewer on the same two displays (".../vnc", see vnc_reference.h;
// skipped when they are not installed).
// - change → paint: a block changes colour on the PC; the time until the
//   administrator's screen shows the new colour (median and 95th
//   percentile over 100 changes). Each change comes 50 to 100 ms after the
//   previous one showed, as keys typed one by one: what a change costs on
//   its way. The "back to back" variant changes again 0 to 50 ms after
//   the previous change showed, so about every other change finds the
//   20-per-second pass limit still closed and waits for it;
// - typing: one key every 200 ms for 10 s on the administrator's side;
//   each key draws a glyph at the PC; bytes through the viewer's relay
//   connection, both ways, per second and per key;
// - an unchanged screen: bytes per second for 10 s;
// - a text page scrolled by one line (17 pixels) every 50 ms, a desktop
//   picture scrolled by 4 rows every 20 ms, and a window of text dragged
//   across a wallpaper by 8 pixels every 20 ms: pictures and bytes per
//   second arriving at the viewer;
// - the CPU time of the program at the PC per second of each workload:
//   the agent's threads (the agent core runs in this process; its threads
//   are the ones that came with it), or the VNC server's process.
// Bytes count WebSocket payloads plus frame headers (for VNC: the bytes of
// its TCP connection); a "picture" is a record of more than 512 bytes (not
// counted for VNC, whose updates are not records). Needs Xvfb; skips otherwise. With
// QUENDO_BENCH_SHOTS set to a folder, the text page as the administrator
// sees it is saved there for each protocol.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QApplication>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/agent_on_display.h"
#include "e2e/picture_look.h"
#include "e2e/two_displays.h"
#include "e2e/x_probe.h"
#include "e2e/x_windows.h"
#include "platform/x11/x11_parts.h"
#include "support/desktop_picture.h"
#include "support/proc_cpu.h"
#include "viewer/qt/session_app.h"
#include "viewer/qt/session_widget.h"
#include "vnc_reference.h"

namespace quendo::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kPcWidth = 1920, kPcHeight = 1080;
constexpr Fill kGreen{200, 150, 300, 200, 0x00ff00};
constexpr Fill kRed{1200, 700, 240, 160, 0xff0000};

// Who is looked at: the viewer with the base protocol, the viewer offering
// tile records, or the VNC reference.
enum class Protocol { kBase, kTiles, kVnc };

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

// The threads of this process.
std::set<std::string> Threads() {
  std::set<std::string> tids;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    tids.insert(entry.path().filename().string());
  }
  return tids;
}

// CPU seconds (user and system) of the given threads; threads that ended
// no longer count.
double CpuSeconds(const std::set<std::string>& tids) {
  double seconds = 0;
  for (const std::string& tid : tids) {
    seconds += benchutil::CpuSecondsFromStat("/proc/self/task/" + tid + "/stat");
  }
  return seconds;
}

// A page of this project's source in a monospaced font, dark on light
// with anti-aliased glyphs, as an editor shows it: 17 pixels per line.
std::vector<std::uint8_t> TextPage(int width, int height) {
  QImage page(width, height, QImage::Format_RGBA8888);
  page.fill(QColor(252, 252, 250));
  QFile file(QStringLiteral(QUENDO_SOURCE_DIR "/src/agent/stream.cc"));
  (void)file.open(QIODevice::ReadOnly);
  const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
  QPainter painter(&page);
  painter.setFont(QFont(QStringLiteral("DejaVu Sans Mono"), 10));
  for (int i = 0, y = 16; y < height; ++i, y += 17) {
    const QString& line = lines[i % lines.size()];
    painter.setPen(QColor(150, 150, 150));
    painter.drawText(8, y, QString::number(i + 1));
    painter.setPen(line.trimmed().startsWith(QStringLiteral("//")) ? QColor(0, 120, 0)
                                                                   : QColor(25, 25, 30));
    painter.drawText(56, y, line);
  }
  painter.end();
  const auto* bits = page.constBits();
  return std::vector<std::uint8_t>(bits, bits + page.sizeInBytes());
}

// The part of `picture` (width `stride_width`) at (x, y, w, h).
std::vector<std::uint8_t> Crop(const std::vector<std::uint8_t>& picture, int stride_width, int x,
                               int y, int w, int h) {
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(w) * h * 4);
  for (int row = y; row < y + h; ++row) {
    const auto* start = &picture[(static_cast<std::size_t>(row) * stride_width + x) * 4];
    out.insert(out.end(), start, start + static_cast<std::size_t>(w) * 4);
  }
  return out;
}

// Everything set up once, for every benchmark of the process; the viewer
// is started anew for each protocol.
struct Stage {
  TwoDisplays displays{kPcWidth, kPcHeight, 1600, 1000};
  std::optional<AgentOnDisplay> agent;
  std::set<std::string> agent_threads;
  std::unique_ptr<XProbe> at_pc, at_admin;
  std::unique_ptr<platform::Screen> admin_screen;
  Traffic traffic;
  std::string id;
  std::unique_ptr<viewer::SessionApp> viewer;
  std::optional<Protocol> protocol;  // of the running viewer
  std::unique_ptr<VncReference> vnc;
  Box red;  // the red block as the administrator sees it
  std::string error;

  Stage() {
    if (!displays.error.empty()) {
      error = displays.error;
      return;
    }
    const std::set<std::string> before = Threads();
    agent.emplace(displays.server, kToken, displays.pc->display(),
                  platform::fake::ScriptedAnswer{.reply = platform::fake::Reply::kYes});
    id = agent->WaitOnline();
    // The stream threads start right after the agent went online.
    std::this_thread::sleep_for(500ms);
    for (const std::string& tid : Threads()) {
      if (!before.contains(tid)) agent_threads.insert(tid);
    }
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
  }

  // CPU seconds of the program at the PC so far.
  double PcCpuSeconds() const { return vnc ? vnc->ServerCpuSeconds() : CpuSeconds(agent_threads); }

  // Starts a viewer of `wanted`, unless one runs.
  bool UseViewer(Protocol wanted) {
    if (protocol == wanted && (viewer || vnc)) return true;
    viewer.reset();
    vnc.reset();
    protocol = wanted;
    (void)at_pc->ShowPattern({kGreen, kRed});
    if (wanted == Protocol::kVnc) {
      vnc = std::make_unique<VncReference>(displays.pc->display(), displays.admin->display(),
                                           traffic.in_bytes, traffic.out_bytes);
      if (!vnc->started()) {
        error = "the VNC server or viewer did not start";
        return false;
      }
      return FindRedBlock();
    }
    viewer::SessionDeps deps = TwoDisplays::ViewerDeps();
    deps.tile_records = wanted == Protocol::kTiles;
    deps.dial = [this, plain = deps.dial](
                    const std::string& url) -> Result<std::shared_ptr<ws::MessageConn>> {
      auto conn = plain(url);
      if (!conn.ok()) return conn.error();
      return std::shared_ptr<ws::MessageConn>(std::make_shared<CountingConn>(*conn, traffic));
    };
    auto app = viewer::SessionApp::Create(displays.Target(id), std::move(deps));
    if (!app.ok()) {
      error = app.error().message();
      return false;
    }
    viewer = std::move(*app);
    viewer->start();
    return FindRedBlock();
  }

  bool FindRedBlock() {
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
      return false;
    }
    red = *seen;
    return true;
  }
};

// Built by the first benchmark, taken down by main before static
// destruction: the X servers and the relay are child processes that must
// not outlive the run, and Qt must go before its X server.
std::unique_ptr<Stage> theStage;

Stage* TheStage(benchmark::State& state, Protocol protocol) {
  if (!theStage && quendo::testing::Xvfb::Installed()) theStage = std::make_unique<Stage>();
  Stage* stage = theStage.get();
  if (stage == nullptr) {
    state.SkipWithError("Xvfb is not installed");
    return nullptr;
  }
  if (stage->error.empty()) stage->UseViewer(protocol);
  if (!stage->error.empty()) {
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

// Changes 50 to 100 ms apart (`back_to_back`: 0 to 50 ms) after the
// previous change showed.
void ChangeToPaintWith(benchmark::State& state, Protocol protocol, bool back_to_back) {
  Stage* stage = TheStage(state, protocol);
  if (stage == nullptr) return;
  (void)stage->at_pc->ShowPattern({kGreen, kRed});
  PumpFor(2s);
  std::mt19937 random(7);
  std::vector<double> latencies;
  bool blue = false;
  const unsigned pause = back_to_back ? 0 : 50;
  for (auto _ : state) {
    PumpFor(std::chrono::milliseconds(pause + random() % 50));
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

void ChangeToPaint(benchmark::State& state, Protocol protocol) {
  ChangeToPaintWith(state, protocol, false);
}

void ChangeToPaintBackToBack(benchmark::State& state, Protocol protocol) {
  ChangeToPaintWith(state, protocol, true);
}

// The rhythm of a workload: steps at fixed times, so that the time a step
// itself takes (an X round trip, longer on a busy machine) does not slow
// the workload below its rate; a step that overran is followed at once.
class Beat {
 public:
  explicit Beat(Clock::duration step) : step_(step), next_(Clock::now() + step) {}
  void Wait() {
    std::this_thread::sleep_until(next_);
    next_ = std::max(next_ + step_, Clock::now() - step_);
  }

 private:
  Clock::duration step_;
  Clock::time_point next_;
};

// Runs `workload` on the PC in a thread of its own while the Qt loop turns
// for `duration`; counts what reached the viewer and the agent's CPU.
template <typename Workload>
void Measure(benchmark::State& state, Stage& stage, std::chrono::seconds settle,
             std::chrono::seconds duration, Workload workload) {
  std::atomic<bool> running{true};
  std::jthread worker([&] {
    auto probe = XProbe::Open(stage.displays.pc->display());
    if (!probe.ok() || (*probe)->ShowPattern({})) return;
    workload(**probe, running);
  });
  PumpFor(settle);
  for (auto _ : state) {
    const std::uint64_t pictures = stage.traffic.pictures, in = stage.traffic.in_bytes;
    const double cpu = stage.PcCpuSeconds();
    const auto start = Clock::now();
    PumpFor(duration);
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    if (!stage.vnc) {
      state.counters["pictures_per_s"] =
          static_cast<double>(stage.traffic.pictures - pictures) / took.count();
    }
    state.counters["to_viewer_kB_per_s"] =
        static_cast<double>(stage.traffic.in_bytes - in) / took.count() / 1e3;
    state.counters["pc_cpu_pct"] = (stage.PcCpuSeconds() - cpu) / took.count() * 100;
  }
  running = false;
}

void Typing(benchmark::State& state, Protocol protocol) {
  Stage* stage = TheStage(state, protocol);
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
  if (stage->viewer) {
    stage->at_admin->Focus(stage->viewer->mainWindow()->winId());
    stage->viewer->mainWindow()->activateWindow();
  } else {
    // The VNC viewer's window: the largest on the administrator's screen.
    const auto shown = ShownWindows(stage->displays.admin->display());
    const auto largest = std::max_element(
        shown.begin(), shown.end(),
        [](const auto& a, const auto& b) { return a.width * a.height < b.width * b.height; });
    if (largest != shown.end()) stage->at_admin->Focus(largest->id);
  }
  PumpFor(3s);  // the white page reaches the viewer (and is refreshed) first
  const std::string text = "the quick brown fox jumps over the lazy dog ";
  constexpr int kKeys = 50;
  for (auto _ : state) {
    const std::uint64_t in = stage->traffic.in_bytes, out = stage->traffic.out_bytes;
    const auto start = Clock::now();
    for (int i = 0; i < kKeys; ++i) {
      stage->at_admin->Type(std::string(1, text[static_cast<std::size_t>(i) % text.size()]));
      PumpFor(200ms);
    }
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    const auto to_viewer = static_cast<double>(stage->traffic.in_bytes - in);
    state.counters["to_viewer_B_per_key"] = to_viewer / kKeys;
    state.counters["to_viewer_B_per_s"] = to_viewer / took.count();
    state.counters["from_viewer_B_per_s"] =
        static_cast<double>(stage->traffic.out_bytes - out) / took.count();
  }
  typing = false;
}

void Unchanged(benchmark::State& state, Protocol protocol) {
  Stage* stage = TheStage(state, protocol);
  if (stage == nullptr) return;
  Measure(state, *stage, 3s, 10s, [&](XProbe& probe, std::atomic<bool>& running) {
    probe.Put(benchutil::DesktopPicture(kPcWidth, kPcHeight), kPcWidth, kPcHeight);
    while (running) std::this_thread::sleep_for(20ms);  // the window stays
  });
}

void ScrollingText(benchmark::State& state, Protocol protocol) {
  Stage* stage = TheStage(state, protocol);
  if (stage == nullptr) return;
  const std::vector<std::uint8_t> page = TextPage(kPcWidth, kPcHeight);
  Measure(state, *stage, 2s, 10s, [&](XProbe& probe, std::atomic<bool>& running) {
    probe.Put(page, kPcWidth, kPcHeight);
    for (Beat beat(50ms); running; beat.Wait()) probe.Scroll(17);
  });
}

void ScrollingDesktop(benchmark::State& state, Protocol protocol) {
  Stage* stage = TheStage(state, protocol);
  if (stage == nullptr) return;
  Measure(state, *stage, 2s, 10s, [&](XProbe& probe, std::atomic<bool>& running) {
    probe.Put(benchutil::DesktopPicture(kPcWidth, kPcHeight), kPcWidth, kPcHeight);
    for (Beat beat(20ms); running; beat.Wait()) probe.Scroll(4);
  });
}

void DraggedWindow(benchmark::State& state, Protocol protocol) {
  Stage* stage = TheStage(state, protocol);
  if (stage == nullptr) return;
  constexpr int kW = 640, kH = 480, kStep = 8;
  const std::vector<std::uint8_t> wallpaper = benchutil::DesktopPicture(kPcWidth, kPcHeight);
  const std::vector<std::uint8_t> text = TextPage(kW, kH);
  Measure(state, *stage, 2s, 10s, [&](XProbe& probe, std::atomic<bool>& running) {
    probe.Put(wallpaper, kPcWidth, kPcHeight);
    int x = 0, direction = kStep;
    const int y = 200;
    for (Beat beat(20ms); running; beat.Wait()) {
      // The strip the window leaves gets its wallpaper back, then the
      // window is drawn at its new place, as a window manager would.
      const int strip = direction > 0 ? x : x + kW - kStep;
      probe.Put(Crop(wallpaper, kPcWidth, strip, y, kStep, kH), kStep, kH, strip, y);
      x += direction;
      if (x <= 0 || x + kW >= kPcWidth) direction = -direction;
      probe.Put(text, kW, kH, x, y);
    }
  });
}

// The text page as the administrator sees it, saved for the docs.
void TextShot(benchmark::State& state, Protocol protocol) {
  Stage* stage = TheStage(state, protocol);
  if (stage == nullptr) return;
  auto probe = XProbe::Open(stage->displays.pc->display());
  if (!probe.ok() || (*probe)->ShowPattern({})) {
    state.SkipWithError("no window at the PC");
    return;
  }
  (*probe)->Put(TextPage(kPcWidth, kPcHeight), kPcWidth, kPcHeight);
  for (auto _ : state) {
    const auto start = Clock::now();
    PumpFor(3s);  // long enough for the lossless refresh
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  const char* folder = std::getenv("QUENDO_BENCH_SHOTS");
  if (folder == nullptr) return;
  auto shot = stage->admin_screen->CaptureRect(stage->admin_screen->VirtualScreen());
  if (!shot.ok()) return;
  const QImage screen(reinterpret_cast<const uchar*>(shot->pixels.data()), shot->width,
                      shot->height, shot->width * 4, QImage::Format_RGBA8888);
  screen.copy(0, 40, 640, 360)
      .save(QString::fromStdString(std::string(folder) +
                                   (protocol == Protocol::kTiles ? "/text-lossless.png"
                                    : protocol == Protocol::kVnc ? "/text-vnc.png"
                                                                 : "/text-jpeg.png")));
}

}  // namespace
}  // namespace quendo::e2e

int main(int argc, char** argv) {
  using namespace quendo::e2e;
  // Grouped by protocol, so the viewer is started only twice.
  for (const Protocol protocol : {Protocol::kBase, Protocol::kTiles, Protocol::kVnc}) {
    if (protocol == Protocol::kVnc && !VncReference::Installed()) continue;
    const std::string suffix = protocol == Protocol::kBase    ? "/base"
                               : protocol == Protocol::kTiles ? "/tiles"
                                                              : "/vnc";
    const auto add = [&](const char* name, void (*run)(benchmark::State&, Protocol)) {
      return benchmark::RegisterBenchmark((name + suffix).c_str(), run, protocol)
          ->UseManualTime()
          ->Iterations(1)
          ->Unit(benchmark::kSecond);
    };
    add("BM_ChangeToPaint", ChangeToPaint)->Iterations(100)->Unit(benchmark::kMillisecond);
    add("BM_ChangeToPaintBackToBack", ChangeToPaintBackToBack)
        ->Iterations(100)
        ->Unit(benchmark::kMillisecond);
    add("BM_Typing", Typing);
    add("BM_Unchanged", Unchanged);
    add("BM_ScrollingText", ScrollingText);
    add("BM_ScrollingDesktop", ScrollingDesktop);
    add("BM_DraggedWindow", DraggedWindow);
    add("BM_TextShot", TextShot);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quendo::e2e::theStage.reset();
  return 0;
}
