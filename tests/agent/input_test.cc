// Input and control messages arriving at the fake desktop.
#include "agent/input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "harness.h"

namespace quendo::agent::testing {
namespace {

using platform::Rect;
using platform::fake::KeyEvent;

// Feeds control messages straight to handle() and checks what reaches the fake desktop's record,
// the log and the notice hook. A test builds a message, using mouse() for pointer messages, passes
// it in with the harness's env and then reads h.record, so delivery does not go through the
// session or its channel. Tests that loop over a case table build a new Harness per case, which
// keeps the recorded counts at one. LogLines is created after the harness and therefore ends
// before it, so harness teardown is not collected.
proto::Message mouse(std::int64_t mon, double x, double y, std::string button = {},
                     bool down = false) {
  proto::Message m;
  m.Type = "mouse";
  m.Mon = mon;
  m.X = x;
  m.Y = y;
  m.Button = std::move(button);
  m.Down = down;
  return m;
}

// Collects the log lines that contain `part` while it lives.
class LogLines {
 public:
  explicit LogLines(std::string part) : part_(std::move(part)) {
    log::SetSinkForTest([this](std::string_view line) {
      // Log calls may come from other threads, so the sink takes the same lock as lines(), which
      // hands out a copy.
      std::lock_guard lock(mu_);
      if (line.find(part_) != std::string_view::npos) lines_.emplace_back(line);
    });
  }
  // The sink holds a pointer to this object, so it must be cleared before the members go; a later
  // log line would otherwise touch a destroyed lines_.
  ~LogLines() { log::SetSinkForTest(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::string part_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Mouse, MapsThroughMonitorAndVirtualDesktop) {
  struct Case {
    const char* name;
    std::vector<Rect> monitors;
    proto::Message message;
    std::int32_t dx, dy;
  };
  const std::vector<Rect> sideBySide{{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}};
  const std::vector<Rect> leftOfPrimary{{0, 0, 1920, 1080}, {-1280, 0, 0, 1024}};
  // Expected values scale the pixel to 0..65535 over the virtual desktop's last pixel, then round.
  // Side by side the desktop is 3840 wide: column 1919 gives 1919 * 65535 / 3839 = 32759 and
  // column 1920 gives 32776. In the third case the desktop starts at -1280 and is 3200 wide; 0.5
  // lands on 639.5, and 639.5 * 65535 / 3199 = 13101, so the half pixel must not be rounded away
  // first.
  const Case cases[] = {
      {"last column of monitor 0", sideBySide, mouse(0, 1, 0), 32759, 0},
      {"first column of monitor 1", sideBySide, mouse(1, 0, 0), 32776, 0},
      {"middle of a monitor left of the primary", leftOfPrimary, mouse(1, 0.5, 0), 13101, 0},
      {"monitor 7 of two means the primary", sideBySide, mouse(7, 1, 1), 32759, 65535},
      {"nothing but the type", sideBySide, mouse(0, 0, 0), 0, 0},
  };
  for (const auto& c : cases) {
    Harness h;
    h.desktop.SetMonitors(c.monitors);
    handle(h.env, c.message);
    ASSERT_EQ(h.record.mouse.size(), 1u) << c.name;
    EXPECT_EQ(h.record.mouse[0].flags, 0xC001u) << c.name;
    EXPECT_EQ(h.record.mouse[0].dx, c.dx) << c.name;
    EXPECT_EQ(h.record.mouse[0].dy, c.dy) << c.name;
  }
}

TEST(Mouse, ButtonsByExactName) {
  struct Case {
    std::string button;
    bool down;
    std::uint32_t flags;
  };
  // Each row shares the base 0xC001, and a recognized button adds one bit for its direction: left
  // down is 0xC001 + 0x2, left up 0xC001 + 0x4. The last three rows are pressed but unrecognized,
  // so they still move the pointer without adding a button bit.
  const Case cases[] = {
      {"left", true, 0xC003},   {"left", false, 0xC005},  {"right", true, 0xC009},
      {"right", false, 0xC011}, {"middle", true, 0xC021}, {"middle", false, 0xC041},
      {"Left", true, 0xC001},   {"", true, 0xC001},       {"x1", true, 0xC001},
  };
  for (const auto& c : cases) {
    Harness h;
    handle(h.env, mouse(0, 0.25, 0.75, c.button, c.down));
    ASSERT_EQ(h.record.mouse.size(), 1u);
    EXPECT_EQ(h.record.mouse[0].flags, c.flags) << c.button << " " << c.down;
  }
}

TEST(Input, WheelKeysAndClipboard) {
  Harness h;
  proto::Message wheel;
  wheel.Type = "wheel";
  // The negative delta must arrive with its sign and unscaled, and the flags carry no movement
  // bits.
  wheel.Delta = -240;
  handle(h.env, wheel);
  ASSERT_EQ(h.record.mouse.size(), 1u);
  EXPECT_EQ(h.record.mouse[0].flags, 0x0800u);
  EXPECT_EQ(h.record.mouse[0].data, -240);

  proto::Message key;
  key.Type = "key";
  key.VK = 0x2E;  // Delete
  key.Down = true;
  key.Ext = true;
  handle(h.env, key);
  EXPECT_THAT(h.record.keys, ::testing::ElementsAre(KeyEvent{0x2E, true, true}));

  handle(h.env, textMessage("clip", "Grüße\nzwei Zeilen"));
  EXPECT_THAT(h.record.clipboard_writes, ::testing::ElementsAre("Grüße\nzwei Zeilen"));

  // An unknown type is dropped without an error: the counts stay at the one wheel and one key
  // event from above.
  handle(h.env, textMessage("unknown"));
  EXPECT_EQ(h.record.mouse.size(), 1u);
  EXPECT_EQ(h.record.keys.size(), 1u);
}

TEST(Input, CtrlAltDelWithoutServiceTellsTheMasterEveryTime) {
  Harness h;
  std::vector<std::string> notices;
  h.env.setNoticeHook([&](const std::string& text) { notices.push_back(text); });
  LogLines log("Strg+Alt+Entf");
  handle(h.env, textMessage("sas"));
  handle(h.env, textMessage("sas"));
  EXPECT_THAT(notices,
              ::testing::ElementsAre("Strg+Alt+Entf ist nicht möglich: nur möglich, wenn Quendo "
                                     "als Dienst installiert ist",
                                     "Strg+Alt+Entf ist nicht möglich: nur möglich, wenn Quendo "
                                     "als Dienst installiert ist"));
  const auto lines = log.lines();
  // Two lines per request, the request itself and the reason it failed. Neither is throttled, so
  // two requests give four.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" Strg+Alt+Entf angefordert\n"));
  EXPECT_THAT(
      lines[1],
      ::testing::EndsWith(" Strg+Alt+Entf: nur möglich, wenn Quendo als Dienst installiert ist\n"));
}

TEST(Input, RebootStoresTheGrantAndRestarts) {
  Harness h;
  h.book.setRebootGrantPath(h.Path("reboot.dat"));
  auto master = h.Begin("anna");
  // The restart still counts as attempted, which is why record.restarts is 1 below even though it
  // fails.
  h.desktop.FailRestart(Error::New("shutdown: not allowed"));  // the outcome is ignored
  LogLines log("restart requested");
  handle(h.env, textMessage("reboot"));
  EXPECT_EQ(h.record.restarts, 1);
  EXPECT_EQ(log.lines().size(), 1u);
  // The grant is looked up under the name given to Begin, so the master has to be there before the
  // reboot message is handled.
  EXPECT_TRUE(h.book.takeRebootGrant("anna"));
}

TEST(Input, FailedInjectionIsLoggedOncePerTenSeconds) {
  Harness h;
  h.desktop.FailInput(Error::New("XTestFakeKeyEvent: refused"));
  LogLines log("fehlgeschlagen");
  proto::Message key;
  key.Type = "key";
  key.VK = 0x41;
  // The failures fall at 0, 3 and 6 s. Only the first is logged, and the loop leaves the clock at
  // 9 s.
  for (int i = 0; i < 3; ++i) {
    handle(h.env, key);
    h.clock.Advance(std::chrono::seconds(3));
  }
  EXPECT_EQ(log.lines().size(), 1u);
  h.clock.Advance(std::chrono::seconds(2));  // 11 s after the logged one
  handle(h.env, mouse(0, 0, 0));
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              ::testing::EndsWith(" Eingabe (Taste) fehlgeschlagen: XTestFakeKeyEvent: refused\n"));
  EXPECT_THAT(lines[1],
              ::testing::EndsWith(" Eingabe (Maus) fehlgeschlagen: XTestFakeKeyEvent: refused\n"));
}

TEST(Input, OnlyTheFirstFiveInputMessagesAreLogged) {
  Harness h;
  LogLines log("Eingabe empfangen");
  // Seven input messages arrive, three mouse and four key, so the fifth logged line is the second
  // key. A clip that silently used up a slot would leave only four lines.
  for (int i = 0; i < 3; ++i) handle(h.env, mouse(0, 0, 0));
  handle(h.env, textMessage("clip", "x"));  // not counted
  for (int i = 0; i < 4; ++i) {
    proto::Message key;
    key.Type = "key";
    handle(h.env, key);
  }
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" Eingabe empfangen: mouse\n"));
  EXPECT_THAT(lines[4], ::testing::EndsWith(" Eingabe empfangen: key\n"));
}

}  // namespace
}  // namespace quendo::agent::testing
