// The agent window end to end: the real `quendo` program on two private X
// displays — the PC's and the administrator's — with a real quendo-relay.
// The test acts only as the two people would: it reads the windows'
// titles and what they show, clicks and types with the displays' own
// (synthetic) mouse and keyboard, and answers the question at the PC.
//
// The test process first moves into a network namespace of its own: the
// relay listens on the loopback port built into the program, which is then
// free whatever else runs on this machine (root only; skipped elsewhere).
#include <gtest/gtest.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <cstdlib>
#include <optional>

#include "agent/access.h"
#include "eventually.h"
#include "picture_look.h"
#include "platform/x11/x11_parts.h"
#include "platform/x11/xvfb.h"
#include "private_network.h"
#include "program_in_home.h"
#include "proto/device_id.h"
#include "relay_process.h"
#include "support/temp_folder.h"
#include "window/qt/controls.h"
#include "x_probe.h"
#include "x_windows.h"

namespace quendo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using window::FontSpec;
using window::Rect;
using window::Rgb;

constexpr const char* kAdmin = "wartung";
constexpr const char* kAdminPassword = "e2e-passwort-1";
constexpr int kScreenWidth = 1600, kScreenHeight = 1000;
// The PC's desktop around the agent window: two blocks the administrator
// must see in the viewer.
constexpr Fill kGreen{1000, 100, 400, 250, 0x00ff00};
constexpr Fill kRed{1000, 650, 400, 250, 0xff0000};

// The real `quendo` as a person at one of the displays starts it.
class Quendo : public ProgramInHome {
 public:
  Quendo(const fs::path& home, const std::string& display, std::vector<std::string> args)
      : ProgramInHome(QUENDO_BINARY, home, display, std::move(args)) {}

  fs::path viewerLog() const { return home() / "config" / "Quendo" / "viewer.log"; }
  // Standard error and the agent's log, for a failure's message.
  std::string diagnostics() const {
    std::string text = output();
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(home(), ec)) {
      if (entry.path().filename() == "agent.log") text += "\n" + ReadAll(entry.path());
    }
    return text;
  }
};

std::string HostName() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

// The IDs of the devices the relay knows, in its order.
std::vector<std::string> RelayDevices(const std::string& data) {
  const std::string command = std::string(QUENDO_RELAY_BINARY) + " --data " + data + " device list";
  std::vector<std::string> ids;
  FILE* out = ::popen(command.c_str(), "r");
  if (out == nullptr) return ids;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    const std::string id = std::string(line).substr(0, 9);
    if (id.size() == 9 && id.find_first_not_of("0123456789") == std::string::npos) {
      ids.push_back(id);
    }
  }
  ::pclose(out);
  return ids;
}

// The ink of a picture: pixels clearly darker or more coloured than white.
std::vector<bool> Ink(const QImage& image) {
  std::vector<bool> ink(static_cast<std::size_t>(image.width()) * image.height());
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = image.pixel(x, y);
      ink[static_cast<std::size_t>(y) * image.width() + x] =
          765 - (qRed(p) + qGreen(p) + qBlue(p)) > 150;
    }
  }
  return ink;
}

// How well the ink of `seen` covers that of `want` (intersection over
// union, at the best shift of up to two pixels).
double InkMatch(const QImage& seen, const QImage& want) {
  const std::vector<bool> a = Ink(seen), b = Ink(want);
  const int w = seen.width(), h = seen.height();
  double best = 0;
  for (int dy = -2; dy <= 2; ++dy) {
    for (int dx = -2; dx <= 2; ++dx) {
      int both = 0, either = 0;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          const int sx = x + dx, sy = y + dy;
          const bool s = sx >= 0 && sy >= 0 && sx < w && sy < h && a[sy * w + sx];
          const bool t = b[y * w + x];
          both += s && t;
          either += s || t;
        }
      }
      if (either > 0) best = std::max(best, static_cast<double>(both) / either);
    }
  }
  return best;
}

// A display's screen as the person in front of it sees it.
class Eyes {
 public:
  explicit Eyes(const std::string& display) : display_(display) {
    auto screen = platform::x11::OpenScreen(display);
    if (screen.ok()) screen_ = std::move(*screen);
  }
  bool ok() const { return screen_ != nullptr; }

  QImage Look(int x, int y, int w, int h) {
    auto shot = screen_->CaptureRect({x, y, x + w, y + h});
    if (!shot.ok()) return {};
    QImage image(reinterpret_cast<const uchar*>(shot->pixels.data()), shot->width, shot->height,
                 QImage::Format_RGBA8888);
    return image.copy();
  }

  // The window's text control at `place` shows `text` as the window draws
  // it (word-wrapped from the top left in the window's font and colour).
  bool Shows(const ShownWindow& window, Rect place, const std::string& text, FontSpec font,
             Rgb colour) {
    const QImage seen = Look(window.x + place.x, window.y + place.y, place.w, place.h);
    if (seen.isNull()) return false;
    QImage want(place.w, place.h, QImage::Format_RGBA8888);
    want.fill(Qt::white);
    QPainter p(&want);
    p.setFont(window::uiFont(font, window::kBaseDpi));
    p.setPen(window::qcolour(colour));
    p.drawText(QRect(0, 0, place.w, place.h), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
               window::qs(text));
    p.end();
    return InkMatch(seen, want) > 0.8;
  }

  bool SeesText(const ShownWindow& window, Rect place, const std::string& text, FontSpec font,
                Rgb colour, std::chrono::seconds limit = 30s) {
    return Eventually([&] { return Shows(window, place, text, font, colour); }, limit, 100ms);
  }

  // Both blocks of the PC's desktop, anywhere on this screen.
  bool SeesThePCsBlocks() {
    auto shot = screen_->CaptureRect(screen_->VirtualScreen());
    if (!shot.ok()) return false;
    const auto green = FindBox(*shot, Green);
    const auto red = FindBox(*shot, Red);
    return green && red && green->width() > 32 && red->width() > 32 && red->top > green->bottom;
  }

 private:
  std::string display_;
  std::unique_ptr<platform::Screen> screen_;
};

std::optional<ShownWindow> WaitForWindow(const std::string& display, const std::string& title,
                                         int width = 0, int height = 0,
                                         std::chrono::seconds limit = 30s) {
  std::optional<ShownWindow> found;
  Eventually(
      [&] {
        found = FindWindow(display, title, width, height);
        return found.has_value();
      },
      limit, 100ms);
  return found;
}

// What a person sees of the windows: titles and places, for failure messages.
std::string Windows(const std::string& display) {
  std::string out = display + ":";
  for (const ShownWindow& w : ShownWindows(display)) {
    out += " \"" + w.title + "\"@" + std::to_string(w.x) + "," + std::to_string(w.y) + "," +
           std::to_string(w.width) + "x" + std::to_string(w.height);
  }
  return out;
}

// A click at a control of a window, given in the window's own units.
void ClickAt(XProbe& hands, const ShownWindow& w, int x, int y) { hands.Click(w.x + x, w.y + y); }

TEST(AgentWindow, IDSignInSaveConnectEndAtThePCAndQuit) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private network needs root";
  if (!quendo::testing::Xvfb::Installed()) GTEST_SKIP() << "Xvfb is not installed";
  const int port = BuiltInLoopbackPort();
  if (port == 0) GTEST_SKIP() << "the built-in relay address is not ws://127.0.0.1:PORT";
  ASSERT_FALSE(PrivateNetwork());

  testutil::TempFolder folder;
  const std::string relayData = (folder / "relay").string();
  ASSERT_TRUE(PrepareRelay(relayData, BuiltInToken(), kAdmin, kAdminPassword));
  RelayProcess relay(relayData, port);
  ASSERT_TRUE(relay.started() && WaitListening(port));

  auto pcServer = quendo::testing::Xvfb::Start(kScreenWidth, kScreenHeight);
  auto adminServer = quendo::testing::Xvfb::Start(kScreenWidth, kScreenHeight);
  ASSERT_TRUE(pcServer.ok() && adminServer.ok());
  const std::string pc = (*pcServer)->display(), admin = (*adminServer)->display();
  // The test draws the texts it expects as the window does, with the same
  // fonts; goes before its X server.
  ::setenv("DISPLAY", admin.c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  static int argc = 1;
  static char name[] = "agent-window-e2e";
  static char* argv[] = {name, nullptr};
  auto qt = std::make_unique<QGuiApplication>(argc, argv);

  auto pcHands = XProbe::Open(pc);
  auto adminHands = XProbe::Open(admin);
  ASSERT_TRUE(pcHands.ok() && adminHands.ok());
  ASSERT_FALSE((*pcHands)->ShowPattern({kGreen, kRed}));
  Eyes pcEyes(pc), adminEyes(admin);
  ASSERT_TRUE(pcEyes.ok() && adminEyes.ok());

  // The PC: once signed in, its window shows the ID in groups of three.
  Quendo pcAgent(folder / "pc", pc, {});
  ASSERT_TRUE(pcAgent.started());
  std::string id;
  ASSERT_TRUE(Eventually(
      [&] {
        const auto devices = RelayDevices(relayData);
        if (!devices.empty()) id = devices.front();
        return !id.empty();
      },
      30s, 100ms))
      << pcAgent.output();
  const std::optional<ShownWindow> pcWindow = WaitForWindow(pc, "Quendo", 620, 640);
  ASSERT_TRUE(pcWindow);
  EXPECT_TRUE(pcEyes.SeesText(*pcWindow, {32, 148, 556, 80}, proto::FormatID(id), window::kIDFont,
                              window::kAccentColour));
  // The eyes tell the grouping apart.
  EXPECT_FALSE(
      pcEyes.Shows(*pcWindow, {32, 148, 556, 80}, id, window::kIDFont, window::kAccentColour));
  EXPECT_TRUE(pcEyes.SeesText(*pcWindow, {32, 296, 556, 44}, "Online - bereit", window::kNormalFont,
                              window::kQuietColour));

  // The administrator opens the window on the administrator page, signs in
  // and saves the PC in the address book.
  Quendo adminAgent(folder / "admin", admin, {"-admin"});
  const std::optional<ShownWindow> adminWindow = WaitForWindow(admin, "Quendo", 620, 640);
  ASSERT_TRUE(adminWindow);
  XProbe& hands = **adminHands;
  ASSERT_TRUE(adminEyes.SeesText(*adminWindow, {32, 124, 556, 26},
                                 "Anmelden, um andere PCs fernzuwarten", window::kEmphasisFont,
                                 window::kTextColour));
  ClickAt(hands, *adminWindow, 300, 205);
  hands.Type(kAdmin);
  ClickAt(hands, *adminWindow, 300, 269);
  hands.Type(kAdminPassword);
  hands.PressKey("Return");
  ASSERT_TRUE(adminEyes.SeesText(*adminWindow, {32, 118, 258, 22}, "Gespeicherte PCs",
                                 window::kEmphasisFont, window::kTextColour))
      << adminAgent.output();
  EXPECT_TRUE(adminEyes.SeesText(*adminWindow, {32, 540, 306, 24},
                                 std::string("Angemeldet als ") + kAdmin, window::kNormalFont,
                                 window::kQuietColour));
  ClickAt(hands, *adminWindow, 130, 383);
  hands.Type("Huber");
  ClickAt(hands, *adminWindow, 330, 383);
  hands.Type("Kasse");
  ClickAt(hands, *adminWindow, 518, 383);
  hands.Type(id);
  ClickAt(hands, *adminWindow, 122, 427);  // "Speichern"
  ClickAt(hands, *adminWindow, 444, 127);  // the search field
  hands.Type(id.substr(3, 4));
  EXPECT_TRUE(adminEyes.SeesText(*adminWindow, {32, 512, 556, 22}, "Gefunden: Huber - Kasse",
                                 window::kNormalFont, window::kQuietColour));

  // "Verbinden": the viewer asks the PC; the person there says yes.
  ClickAt(hands, *adminWindow, 310, 478);
  const std::optional<ShownWindow> question = WaitForWindow(pc, agent::kConsentTitle);
  ASSERT_TRUE(question) << ReadAll(folder / "admin" / "config" / "Quendo" / "viewer.log");
  (*pcHands)->MoveTo(question->x + question->width / 2, question->y + question->height / 2);
  (*pcHands)->PressKey("y");
  // The session window names the PC by its host name and ID.
  const std::string session = "Quendo - " + HostName() + " (" + proto::FormatID(id) + ")";
  ASSERT_TRUE(WaitForWindow(admin, session)) << Windows(admin) << "\n"
                                             << Windows(pc) << "\n"
                                             << ReadAll(adminAgent.viewerLog());
  EXPECT_TRUE(Eventually([&] { return adminEyes.SeesThePCsBlocks(); }, 30s, 100ms));
  EXPECT_TRUE(pcEyes.SeesText(*pcWindow, {32, 296, 556, 44},
                              std::string("Administrator \"") + kAdmin + "\" ist verbunden",
                              window::kNormalFont, window::kQuietColour));

  // "Trennen" at the PC ends the session: the session window closes, and
  // the viewer's log keeps the PC's word.
  ClickAt(**pcHands, *pcWindow, 334, 430);
  EXPECT_TRUE(Eventually([&] { return !FindWindow(admin, session).has_value(); }, 30s, 100ms))
      << Windows(admin);
  EXPECT_NE(ReadAll(adminAgent.viewerLog()).find("Die Verbindung wurde am PC getrennt."),
            std::string::npos);
  EXPECT_TRUE(pcEyes.SeesText(*pcWindow, {32, 296, 556, 44}, "Online - bereit", window::kNormalFont,
                              window::kQuietColour));

  // "Beenden" ends the program at the PC.
  ClickAt(**pcHands, *pcWindow, 506, 430);
  EXPECT_EQ(pcAgent.ExitedWithin(10s), std::optional<int>(0)) << pcAgent.diagnostics();
}

}  // namespace
}  // namespace quendo::e2e
