/*
 * Tests the fake desktop that other tests build on, so that its screen, input and clipboard behave
 * predictably. A test changes the desktop through FakeDesktop's own methods and looks at the
 * result through the Screen, input and Clipboard interfaces it hands out. Input events and
 * clipboard writes also land in the DesktopRecord, which the test owns and which is declared first
 * so that it outlives the desktop holding its address.
 */
#include "platform/fake/fake_desktop.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <tuple>

namespace quendo::platform::fake {
namespace {

// Pixels lie row by row, four bytes each, with no bounds check here. The casts are needed because
// char may be signed, and 200 would then read as negative.
std::array<std::uint8_t, 4> PixelAt(const RgbaPicture& picture, int x, int y) {
  const char* p = picture.pixels.data() + (static_cast<std::size_t>(y) * picture.width + x) * 4;
  return {static_cast<std::uint8_t>(p[0]), static_cast<std::uint8_t>(p[1]),
          static_cast<std::uint8_t>(p[2]), static_cast<std::uint8_t>(p[3])};
}

TEST(FakeDesktopTest, CaptureCopiesTheCanvasAndIsBlackOutsideIt) {
  DesktopRecord record;
  FakeDesktop desktop(&record);
  // Rectangles are left, top, right, bottom, with the right and bottom edges excluded. The second
  // monitor lies left of the origin, so the virtual screen is 100 - (-80) = 180 wide, while
  // ScreenSize stays at 100 x 50.
  desktop.SetMonitors({{0, 0, 100, 50}, {-80, 0, 0, 50}});
  desktop.SetCanvas({-80, 0, 100, 50}, RgbaPicture{180, 50, std::string(180 * 50 * 4, '\0')});
  desktop.FillRect({-80, 0, 100, 50}, 0, 0, 0);
  desktop.FillRect({-10, 10, 10, 20}, 200, 100, 50);

  Screen& screen = desktop.screen();
  EXPECT_EQ(screen.VirtualScreen(), (Rect{-80, 0, 100, 50}));
  EXPECT_EQ(screen.ScreenSize(), (Size{100, 50}));

  Result<RgbaPicture> picture = screen.CaptureRect({-20, 5, 110, 25});
  ASSERT_TRUE(picture.ok());
  EXPECT_EQ(picture->width, 130);
  EXPECT_EQ(picture->height, 20);
  // Picture coordinates are offset by the captured corner (-20, 5): pixel (10, 5) is screen (-10,
  // 10), the first one of the fill. Pixel (29, 14) is its last, and (30, 14) falls on the excluded
  // right edge at x = 10.
  EXPECT_EQ(PixelAt(*picture, 10, 5),
            (std::array<std::uint8_t, 4>{200, 100, 50, 255}));  // (-10, 10)
  EXPECT_EQ(PixelAt(*picture, 29, 14),
            (std::array<std::uint8_t, 4>{200, 100, 50, 255}));  // (9, 19)
  EXPECT_EQ(PixelAt(*picture, 30, 14), (std::array<std::uint8_t, 4>{0, 0, 0, 255}));
  EXPECT_EQ(PixelAt(*picture, 125, 0),
            (std::array<std::uint8_t, 4>{0, 0, 0, 255}));  // beyond the canvas
}

TEST(FakeDesktopTest, CaptureIntoAnEarlierPictureEqualsAFreshCapture) {
  DesktopRecord record;
  FakeDesktop desktop(&record);
  desktop.SetCanvas({0, 0, 100, 50}, RgbaPicture{100, 50, std::string(100 * 50 * 4, '\x11')});
  Screen& screen = desktop.screen();
  for (const Rect area : {Rect{0, 0, 100, 50}, Rect{90, 40, 110, 60}}) {
    Result<RgbaPicture> fresh = screen.CaptureRect(area);
    ASSERT_TRUE(fresh.ok());
    // Larger than either area and full of 'x', so stale size or bytes would show. The second area
    // lies only partly on the canvas, so the black outside it must be written too.
    RgbaPicture reused{200, 200, std::string(200 * 200 * 4, 'x')};
    ASSERT_FALSE(screen.CaptureInto(area, reused));
    EXPECT_EQ(std::tie(reused.width, reused.height), std::tie(fresh->width, fresh->height));
    EXPECT_TRUE(reused.pixels == fresh->pixels);
  }
}

TEST(FakeDesktopTest, ChangeCounterMovesWithEveryChangeOfThePicture) {
  DesktopRecord record;
  FakeDesktop desktop(&record);
  Screen& screen = desktop.screen();
  // A failing capture counts as a change as well. It stands last because it stays in force for the
  // captures that follow.
  const std::function<void()> changes[] = {
      [&] {
        desktop.FillRect({0, 0, 1, 1}, 1, 2, 3);
      },
      [&] { desktop.PaintCanvas([](RgbaPicture& p) { p.pixels[0] = 'x'; }); },
      [&] {
        desktop.SetCanvas({0, 0, 1, 1}, RgbaPicture{1, 1, std::string(4, '\0')});
      },
      [&] {
        desktop.SetMonitors({{0, 0, 1, 1}});
      },
      [&] { desktop.FailCapture(Error::New("gone")); },
  };
  std::uint64_t last = screen.ChangeCounter();
  for (const auto& change : changes) {
    change();
    const std::uint64_t now = screen.ChangeCounter();
    EXPECT_NE(now, last);
    last = now;
  }
  // Looking does not change anything.
  (void)screen.CaptureRect({0, 0, 1, 1});
  (void)screen.Monitors();
  EXPECT_EQ(screen.ChangeCounter(), last);
}

TEST(FakeDesktopTest, RecordsInputIntoTheTestsVectors) {
  DesktopRecord record;
  FakeDesktop desktop(&record);
  std::thread agent([&] {
    EXPECT_TRUE(desktop.input().Mouse(kMouseMove | kMouseAbsolute, 0, 0.5, 1.2).ok());
    EXPECT_TRUE(desktop.input().Key(0x41, true, false).ok());
  });
  // The key is sent after the mouse event, so once it is recorded the mouse event is there too.
  ASSERT_TRUE(desktop.WaitUntil([&] { return record.keys.size() == 1; }));
  agent.join();
  ASSERT_EQ(record.mouse.size(), 1u);
  // 0.5 * 65535 is 32767.5 and rounds up to 32768; 1.2 is clamped to the far edge, 65535.
  EXPECT_EQ(record.mouse[0].dx, 32768);
  EXPECT_EQ(record.mouse[0].dy, 65535);
  EXPECT_EQ(record.keys[0], (KeyEvent{0x41, true, false}));

  desktop.FailInput(Error::New("SendInput: refused"));
  EXPECT_EQ(desktop.input().Key(0x41, false, false).message(), "SendInput: refused");
  // The refused key is still recorded, so the vector counts attempts and not successes.
  EXPECT_EQ(record.keys.size(), 2u);
}

TEST(FakeDesktopTest, ClipboardCountsEveryChange) {
  DesktopRecord record;
  FakeDesktop desktop(&record);
  Clipboard& clipboard = desktop.clipboard();
  const auto before = clipboard.SequenceNumber();
  ASSERT_TRUE(clipboard.SetText("eins").ok());
  desktop.CopyFromOtherProgram(std::string("zwei\0drei", 9));
  // One step for SetText and one for the foreign copy; only SetText shows up in clipboard_writes.
  EXPECT_EQ(clipboard.SequenceNumber(), before + 2);
  EXPECT_EQ(*clipboard.ReadText(), "zwei");
  EXPECT_EQ(record.clipboard_writes, std::vector<std::string>{"eins"});
}

}  // namespace
}  // namespace quendo::platform::fake
