// The real viewer program against a compromised PC: a device that signs in
// at a real quendo-relay like the agent and then sends what an attacker at
// the PC would — a picture bomb of 16384 × 16384, twenty JPEG headers cut
// after 186 bytes, 300 notices and a 16-MiB clipboard text — followed by
// one sound picture. The viewer must show that picture (it stayed
// responsive), show one notice box, hold the clipboard to its bound, and
// keep its peak memory (the process's own high-water mark) under a stated
// bound.
//
// The viewer program has its relay built in, so the test runs in a network
// namespace of its own (needs root, as in CI) with the relay on that port.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "codec/jpeg.h"
#include "core/build_config.h"
#include "eventually.h"
#include "picture_look.h"
#include "platform/clipboard.h"
#include "platform/process.h"
#include "platform/x11/x11_parts.h"
#include "platform/x11/xvfb.h"
#include "private_network.h"
#include "relay_process.h"
#include "scripted_device.h"
#include "support/temp_folder.h"
#include "x_windows.h"

namespace quendo::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "e2e1e2e1e2e1e2e1e2e1e2e1e2e1e2e1";
constexpr const char* kAdmin = "admin";
constexpr const char* kPassword = "e2e-password";
constexpr int kMonitorW = 1920, kMonitorH = 1080;

// The viewer's peak resident memory may not pass this: its own need with
// one frame of the announced monitor (8 MB) and a few copies of the largest
// message it reads (16 MiB), far below what the attacks made it take before
// (0.96 GB for the bomb, 1.9 GB for the cut headers). The sanitizers' shadow
// memory and quarantine get room of their own.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPeakBoundKiB = 900 * 1024;
#else
constexpr long kPeakBoundKiB = 400 * 1024;
#endif

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A /proc/<pid>/status field in KiB; -1 when it cannot be read.
long StatusKiB(long pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

std::string U16(int value) {
  return {static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
}

// A picture record of monitor 0: a real JPEG of w × h in one colour, the
// record and the JPEG's frame header claiming claim_w × claim_h.
std::string Picture(codec::JpegCodec& jpeg, int w, int h, std::uint32_t rgb, int claim_w,
                    int claim_h) {
  std::vector<std::uint8_t> rgba;
  rgba.reserve(static_cast<std::size_t>(w) * h * 4);
  for (int i = 0; i < w * h; ++i) {
    rgba.insert(rgba.end(),
                {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                 static_cast<std::uint8_t>(rgb), 255});
  }
  std::string record;
  proto::StartPictureRecord(
      record, {0, static_cast<std::uint16_t>(claim_w), static_cast<std::uint16_t>(claim_h), 0, 0});
  const std::size_t header = record.size();
  EXPECT_FALSE(jpeg.EncodeAppend(codec::PieceOf(rgba.data(), static_cast<std::size_t>(w) * 4,
                                                codec::PixelOrder::kRGBA, 0, 0, w, h),
                                 80, record));
  const std::size_t sof = record.find("\xFF\xC0", header);
  record[sof + 5] = U16(claim_h)[0];
  record[sof + 6] = U16(claim_h)[1];
  record[sof + 7] = U16(claim_w)[0];
  record[sof + 8] = U16(claim_w)[1];
  return record;
}

TEST(HostileDevice, BombsCutHeadersNoticeFloodAndHugeClipLeaveTheViewerBoundedAndResponsive) {
  if (!quendo::testing::Xvfb::Installed()) GTEST_SKIP() << "Xvfb is not installed";
  const int port = BuiltInLoopbackPort();
  if (port == 0) GTEST_SKIP() << "the program's relay is not on this machine";
  if (Error err = PrivateNetwork()) GTEST_SKIP() << "no private network (needs root): " << err;

  testutil::TempFolder folder;
  const std::filesystem::path home = folder / "home";
  const std::filesystem::path config = home / ".config";
  std::filesystem::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / ".local" / "share").c_str(), 1);
  auto admin_display = quendo::testing::Xvfb::Start(1280, 900);
  ASSERT_TRUE(admin_display.ok()) << "Xvfb did not start";
  const std::string display = (*admin_display)->display();
  ::setenv("DISPLAY", display.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);

  const std::string relay_data = (folder / "relay").string();
  ASSERT_TRUE(PrepareRelay(relay_data, kToken, kAdmin, kPassword));
  RelayProcess relay(relay_data, port);
  ASSERT_TRUE(relay.started() && WaitListening(port)) << "the relay did not start";

  ScriptedDevice device("ws://127.0.0.1:" + std::to_string(port) + "/ws", kToken, "feind-pc");
  Result<std::string> id = device.signIn();
  ASSERT_TRUE(id.ok()) << id.error().message();

  auto jpeg = std::move(codec::NewJpegCodec()).value();
  const std::string bomb = Picture(*jpeg, 64, 64, 0x808080, 16384, 16384);
  const std::string cut =
      Picture(*jpeg, kMonitorW, kMonitorH, 0x808080, kMonitorW, kMonitorH).substr(0, 10 + 186);
  const std::string green = Picture(*jpeg, kMonitorW, kMonitorH, 0x00FF00, kMonitorW, kMonitorH);
  // As much text as a record can carry through the relay (16 MiB a
  // message, less the record's and the message's own bytes).
  const std::string clip((16 << 20) - 1024, 'x');

  std::atomic<bool> attacked = false;
  auto served = std::async(std::launch::async, [&] {
    return device.serve(
        [&](secure::Channel& channel, ws::MessageConn& conn) {
          const auto control = [&](const proto::Message& m) {
            (void)channel.Send(conn, secure::kRecordClassControl, proto::BuildControl(m));
          };
          control(ScriptedDevice::Control("consent", "granted"));
          proto::Message monitors;
          monitors.Type = "monitors";
          monitors.Monitors = {{0, 0, kMonitorW, kMonitorH}};
          control(monitors);
          (void)channel.Send(conn, secure::kRecordClassStream, bomb);
          for (int i = 0; i < 20; ++i) (void)channel.Send(conn, secure::kRecordClassStream, cut);
          for (int i = 0; i < 300; ++i) {
            control(ScriptedDevice::Control("notice", "Hinweis " + std::to_string(i)));
          }
          control(ScriptedDevice::Control("clip", clip));
          (void)channel.Send(conn, secure::kRecordClassStream, green);
          attacked = true;
        },
        [](const std::vector<std::string>&) { return false; });
  });

  auto viewer = platform::StartWithInput(QUENDO_BINARY,
                                         {"-viewer", "-connect", *id, "-label", "Feindlicher PC"},
                                         std::string(kAdmin) + "\n" + kPassword + "\n");
  ASSERT_TRUE(viewer.ok()) << viewer.error().message();
  const long pid = (*viewer)->id();
  const auto viewerLog = [&] { return readFile(config / "Quendo" / "viewer.log"); };

  // Responsive: the sound picture after the attacks reaches the screen.
  auto screen = platform::x11::OpenScreen(display);
  ASSERT_TRUE(screen.ok()) << screen.error().message();
  const bool shown = Eventually(
      [&] {
        if (!attacked) return false;
        auto shot = (*screen)->CaptureRect((*screen)->VirtualScreen());
        if (!shot.ok()) return false;
        const auto box = FindBox(*shot, Green);
        return box && box->width() > 400;
      },
      120s, 200ms);
  EXPECT_TRUE(shown) << viewerLog();

  // One box for all the notices, showing the newest.
  std::vector<ShownWindow> boxes;
  EXPECT_TRUE(Eventually(
      [&] {
        boxes.clear();
        for (const ShownWindow& w : ShownWindows(display)) {
          if (w.title == "Quendo") boxes.push_back(w);
        }
        return boxes.size() == 1;
      },
      20s))
      << boxes.size() << " notice boxes";

  // The clipboard holds no more than the agent would read from its own.
  auto clipboard = platform::x11::OpenClipboard(display);
  ASSERT_TRUE(clipboard.ok());
  std::size_t clip_size = 0;
  EXPECT_TRUE(Eventually(
      [&] {
        auto text = (*clipboard)->ReadText();
        clip_size = text.ok() ? text->size() : 0;
        return clip_size > 0;
      },
      30s));
  EXPECT_EQ(clip_size, platform::kClipboardUnitLimit);

  const long peak = StatusKiB(pid, "VmHWM");
  const long now = StatusKiB(pid, "VmRSS");
  std::printf("viewer memory: peak %ld KiB, now %ld KiB (bound %ld KiB)\n", peak, now,
              kPeakBoundKiB);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kPeakBoundKiB) << viewerLog();
  EXPECT_NE(viewerLog().find("frame rejected"), std::string::npos) << viewerLog();

  ::kill(static_cast<pid_t>(pid), SIGTERM);
  if (!(*viewer)->WaitFor(20s)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  device.hangUp();
  served.wait();
}

}  // namespace
}  // namespace quendo::e2e
