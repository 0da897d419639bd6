// The X11 desktop against a private Xvfb, observed by a plain Xlib client.
#include <gtest/gtest.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/desktop_environment.h"
#include "platform/keymap.h"
#include "platform/x11/restart_commands.h"
#include "platform/x11/x11_parts.h"
#include "platform/x11/xvfb.h"

// X11 last: its macros (None, Bool, Status) clash with other headers.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
// clang-format on

namespace quendo::platform {
namespace {

using Pixel = std::array<std::uint8_t, 4>;
using std::chrono::milliseconds;

Pixel PixelAt(const RgbaPicture& picture, int x, int y) {
  const char* p = picture.pixels.data() + (static_cast<std::size_t>(y) * picture.width + x) * 4;
  return {static_cast<std::uint8_t>(p[0]), static_cast<std::uint8_t>(p[1]),
          static_cast<std::uint8_t>(p[2]), static_cast<std::uint8_t>(p[3])};
}

// A second program on the display: draws, owns windows, sees events.
class Client {
 public:
  explicit Client(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~Client() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  Display* get() const { return display_; }
  Window root() const { return DefaultRootWindow(display_); }

  void FillRoot(int x, int y, int width, int height, unsigned long rgb) {
    GC gc = XCreateGC(display_, root(), 0, nullptr);
    XSetForeground(display_, gc, rgb);  // TrueColor 24 bit: the pixel is 0xRRGGBB
    XFillRectangle(display_, root(), gc, x, y, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
    XFreeGC(display_, gc);
    XSync(display_, False);
  }

  // A mapped window at (x, y) that reports input; returns once it is mapped.
  Window OpenWindow(int x, int y, int width, int height, long events) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = events | StructureNotifyMask;
    const Window window = XCreateWindow(
        display_, root(), x, y, static_cast<unsigned>(width), static_cast<unsigned>(height), 0,
        CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &attributes);
    XMapRaised(display_, window);
    XEvent event;
    EXPECT_TRUE(NextEvent(MapNotify, &event));
    return window;
  }

  // The next event of `type`, skipping others; false after the safety
  // limit.
  bool NextEvent(int type, XEvent* event, milliseconds limit = milliseconds(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      while (XPending(display_) > 0) {
        XNextEvent(display_, event);
        if (event->type == MappingNotify) XRefreshKeyboardMapping(&event->xmapping);
        if (event->type == type) return true;
      }
      const auto left =
          std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, static_cast<int>(left.count()));
    }
  }

 private:
  Display* display_;
};

class X11DesktopTest : public ::testing::Test {
 protected:
  void Start(int width, int height) {
    if (!quendo::testing::Xvfb::Installed()) {
      GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb); the X11 desktop tests need it";
    }
    auto server = quendo::testing::Xvfb::Start(width, height);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(*server);
    auto desktop = DesktopEnvironment::Create(server_->display());
    ASSERT_TRUE(desktop.ok()) << desktop.error().message();
    desktop_ = std::move(*desktop);
    client_ = std::make_unique<Client>(server_->display());
    ASSERT_NE(client_->get(), nullptr);
  }

  // Destroyed in reverse order: clients go before their server.
  std::unique_ptr<quendo::testing::Xvfb> server_;
  std::unique_ptr<DesktopEnvironment> desktop_;
  std::unique_ptr<Client> client_;
};

TEST_F(X11DesktopTest, CaptureShowsTheDrawnPatternWithOpaqueAlpha) {
  Start(640, 480);
  client_->FillRoot(0, 0, 640, 480, 0x000000);
  client_->FillRoot(10, 20, 100, 50, 0xff0000);
  client_->FillRoot(110, 20, 100, 50, 0x00ff00);
  client_->FillRoot(10, 70, 100, 50, 0x0000ff);
  client_->FillRoot(110, 70, 100, 50, 0x123456);

  for (auto method : {x11::CaptureMethod::kSharedMemory, x11::CaptureMethod::kPlain}) {
    auto screen = x11::OpenScreen(server_->display(), method);
    ASSERT_TRUE(screen.ok()) << screen.error().message();
    Result<RgbaPicture> picture = (*screen)->CaptureRect({0, 10, 220, 130});
    ASSERT_TRUE(picture.ok()) << picture.error().message();
    ASSERT_EQ(picture->width, 220);
    ASSERT_EQ(picture->height, 120);
    EXPECT_EQ(PixelAt(*picture, 10, 10), (Pixel{0xff, 0, 0, 0xff}));
    EXPECT_EQ(PixelAt(*picture, 109, 59), (Pixel{0xff, 0, 0, 0xff}));
    EXPECT_EQ(PixelAt(*picture, 110, 10), (Pixel{0, 0xff, 0, 0xff}));
    EXPECT_EQ(PixelAt(*picture, 10, 60), (Pixel{0, 0, 0xff, 0xff}));
    EXPECT_EQ(PixelAt(*picture, 150, 100), (Pixel{0x12, 0x34, 0x56, 0xff}));
    EXPECT_EQ(PixelAt(*picture, 9, 10), (Pixel{0, 0, 0, 0xff}));
    for (std::size_t i = 3; i < picture->pixels.size(); i += 4) {
      ASSERT_EQ(static_cast<std::uint8_t>(picture->pixels[i]), 0xff) << "alpha at byte " << i;
    }
  }
}

TEST_F(X11DesktopTest, CaptureBeyondTheScreenIsBlack) {
  Start(640, 480);
  client_->FillRoot(0, 0, 640, 480, 0xffffff);
  Result<RgbaPicture> picture = desktop_->screen().CaptureRect({600, 460, 680, 500});
  ASSERT_TRUE(picture.ok()) << picture.error().message();
  EXPECT_EQ(PixelAt(*picture, 39, 19), (Pixel{0xff, 0xff, 0xff, 0xff}));
  EXPECT_EQ(PixelAt(*picture, 40, 19), (Pixel{0, 0, 0, 0xff}));
  EXPECT_EQ(PixelAt(*picture, 39, 20), (Pixel{0, 0, 0, 0xff}));
}

TEST_F(X11DesktopTest, CaptureIntoAnyEarlierPictureEqualsAFreshCapture) {
  Start(320, 240);
  client_->FillRoot(0, 0, 320, 240, 0x204060);
  client_->FillRoot(300, 5, 20, 30, 0xff8000);
  Screen& screen = desktop_->screen();
  const Rect areas[] = {{0, 0, 320, 240}, {290, 0, 330, 40}, {10, 10, 20, 15}};
  for (const Rect& area : areas) {
    Result<RgbaPicture> fresh = screen.CaptureRect(area);
    ASSERT_TRUE(fresh.ok()) << fresh.error().message();
    // Earlier pictures larger and smaller than the capture, full of junk.
    RgbaPicture larger{400, 300, std::string(400 * 300 * 4, 'x')};
    RgbaPicture smaller{3, 2, std::string(3 * 2 * 4, 'x')};
    for (RgbaPicture* reused : {&larger, &smaller}) {
      ASSERT_FALSE(screen.CaptureInto(area, *reused));
      EXPECT_EQ(std::tie(reused->width, reused->height), std::tie(fresh->width, fresh->height));
      EXPECT_TRUE(reused->pixels == fresh->pixels) << area.left << "," << area.top;
    }
  }
}

TEST_F(X11DesktopTest, ChangeCounterMovesWhenSomethingIsDrawnAndOnlyThen) {
  Start(320, 240);
  Screen& screen = desktop_->screen();
  // The server's notice of a drawing arrives on its own, shortly after;
  // readings every 4 ms, as the frame task's, for up to `tries` of them.
  const auto movesFrom = [&screen](std::uint64_t before,
                                   int tries = 500) -> std::optional<std::uint64_t> {
    for (int i = 0; i < tries; ++i) {
      if (const std::uint64_t now = screen.ChangeCounter(); now != before) return now;
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    return std::nullopt;
  };
  const std::uint64_t still = screen.ChangeCounter();
  EXPECT_EQ(screen.ChangeCounter(), still);
  (void)screen.CaptureRect({0, 0, 320, 240});  // looking is no change
  EXPECT_EQ(movesFrom(still, 50), std::nullopt);

  client_->FillRoot(10, 10, 5, 5, 0xff0000);
  const std::optional<std::uint64_t> drawn = movesFrom(still);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(screen.ChangeCounter(), *drawn);

  // Drawing inside another program's window counts too.
  Display* display = client_->get();
  const Window window = client_->OpenWindow(50, 50, 40, 40, ExposureMask);
  const std::uint64_t mapped = movesFrom(*drawn, 50).value_or(*drawn);
  GC gc = XCreateGC(display, window, 0, nullptr);
  XSetForeground(display, gc, 0x00ff00);
  XFillRectangle(display, window, gc, 0, 0, 10, 10);
  XFreeGC(display, gc);
  XSync(display, False);
  const std::optional<std::uint64_t> inWindow = movesFrom(mapped);
  ASSERT_TRUE(inWindow);
  EXPECT_NE(*inWindow, *drawn);
  EXPECT_EQ(screen.ChangeCounter(), *inWindow);
}

// The frame task sleeps in AwaitChange while the screen is still: it must
// sleep (not return at once) then, and wake for a notice whether it is
// still on the socket or was already read into Xlib's queue by a capture.
TEST_F(X11DesktopTest, AwaitChangeSleepsOnAStillScreenAndWakesForADrawing) {
  using Clock = std::chrono::steady_clock;
  Start(320, 240);
  Screen& screen = desktop_->screen();
  const auto awaited = [&screen](std::chrono::milliseconds limit) {
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(screen.AwaitChange(limit));
    return Clock::now() - start;
  };
  const std::uint64_t still = screen.ChangeCounter();
  EXPECT_GE(awaited(std::chrono::milliseconds(200)), std::chrono::milliseconds(190));
  EXPECT_EQ(screen.ChangeCounter(), still);

  client_->FillRoot(10, 10, 5, 5, 0xff0000);  // the notice is on its way or on the socket
  EXPECT_LT(awaited(std::chrono::seconds(20)), std::chrono::seconds(10));
  const std::uint64_t drawn = screen.ChangeCounter();
  EXPECT_NE(drawn, still);

  client_->FillRoot(20, 20, 5, 5, 0x00ff00);
  // The capture's round trip reads the notice, sent before its reply, into
  // the queue, where no wait on the socket would see it.
  (void)screen.CaptureRect({0, 0, 320, 240});
  EXPECT_LT(awaited(std::chrono::seconds(20)), std::chrono::seconds(10));
  EXPECT_NE(screen.ChangeCounter(), drawn);
}

TEST_F(X11DesktopTest, DefinedMonitorsReplaceTheWholeScreen) {
  Start(3840, 1080);
  EXPECT_EQ(desktop_->screen().Monitors(), (std::vector<Rect>{{0, 0, 3840, 1080}}));
  ASSERT_TRUE(
      server_->Run({"xrandr", "--setmonitor", "LEFT", "1920/508x1080/286+0+0", "none"}).ok());
  ASSERT_TRUE(
      server_->Run({"xrandr", "--setmonitor", "RIGHT", "1920/508x1080/286+1920+0", "none"}).ok());

  Screen& screen = desktop_->screen();
  EXPECT_EQ(screen.Monitors(), (std::vector<Rect>{{0, 0, 1920, 1080}, {1920, 0, 3840, 1080}}));
  EXPECT_EQ(screen.VirtualScreen(), (Rect{0, 0, 3840, 1080}));
  EXPECT_EQ(screen.ScreenSize(), (Size{1920, 1080}));
}

// The pointer reader keeps the layout between samples: a monitor defined
// later must still move the origin its positions are given from.
TEST_F(X11DesktopTest, PointerPositionsFollowALayoutChangedBetweenSamples) {
  Start(3840, 1080);
  CursorReader& cursor = desktop_->cursor();
  XWarpPointer(client_->get(), None, client_->root(), 0, 0, 0, 0, 2000, 500);
  XSync(client_->get(), False);
  EXPECT_EQ(cursor.Cursor().x, 2000);
  ASSERT_TRUE(
      server_->Run({"xrandr", "--setmonitor", "LEFT", "1920/508x1080/286+0+0", "none"}).ok());
  ASSERT_TRUE(
      server_->Run({"xrandr", "--setmonitor", "*RIGHT", "1920/508x1080/286+1920+0", "none"}).ok());
  ASSERT_EQ(desktop_->screen().Monitors().front(), (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(cursor.Cursor().x, 80);  // from the primary monitor's left edge
  ASSERT_TRUE(server_->Run({"xrandr", "--delmonitor", "RIGHT"}).ok());
  EXPECT_EQ(cursor.Cursor().x, 2000);
}

TEST_F(X11DesktopTest, MouseMovesClicksAndScrolls) {
  Start(640, 480);
  Client& observer = *client_;
  observer.OpenWindow(0, 0, 640, 480, ButtonPressMask | ButtonReleaseMask);
  Input& input = desktop_->input();

  ASSERT_TRUE(
      input.Mouse(kMouseMove | kMouseVirtualDesk | kMouseAbsolute | kMouseLeftDown, 0, 0.5, 0.25)
          .ok());
  XEvent event;
  ASSERT_TRUE(observer.NextEvent(ButtonPress, &event));
  EXPECT_EQ(event.xbutton.button, 1u);
  EXPECT_EQ(event.xbutton.x, 320);  // 32768 of 65535 across 640 pixels
  EXPECT_EQ(event.xbutton.y, 120);
  ASSERT_TRUE(input.Mouse(kMouseMove | kMouseAbsolute | kMouseLeftUp, 0, 1.0, 1.0).ok());
  ASSERT_TRUE(observer.NextEvent(ButtonRelease, &event));
  EXPECT_EQ(event.xbutton.button, 1u);
  EXPECT_EQ(event.xbutton.x, 639);
  EXPECT_EQ(event.xbutton.y, 479);

  ASSERT_TRUE(input.Mouse(kMouseRightDown, 0, 0, 0).ok());
  ASSERT_TRUE(observer.NextEvent(ButtonPress, &event));
  EXPECT_EQ(event.xbutton.button, 3u);
  ASSERT_TRUE(input.Mouse(kMouseRightUp, 0, 0, 0).ok());

  // Half a notch does nothing yet; the second half and one more make two
  // clicks up; one notch back is one click down.
  ASSERT_TRUE(input.Mouse(kMouseWheel, 60, 0, 0).ok());
  ASSERT_TRUE(input.Mouse(kMouseWheel, 180, 0, 0).ok());
  ASSERT_TRUE(input.Mouse(kMouseWheel, -120, 0, 0).ok());
  std::vector<unsigned> wheel;
  while (wheel.size() < 3 && observer.NextEvent(ButtonPress, &event))
    wheel.push_back(event.xbutton.button);
  EXPECT_EQ(wheel, (std::vector<unsigned>{4, 4, 5}));

  // A forged delta of 2^31 - 1 turns the wheel by the bound only, and
  // leaves nothing behind for the next event.
  ASSERT_TRUE(input.Mouse(kMouseWheel, 2147483647, 0, 0).ok());
  ASSERT_TRUE(input.Mouse(kMouseWheel, -120, 0, 0).ok());
  int up = 0;
  while (observer.NextEvent(ButtonPress, &event) && event.xbutton.button == 4) ++up;
  EXPECT_EQ(up, kMaxWheelNotches);
  EXPECT_EQ(event.xbutton.button, 5u);
}

class KeyObserver {
 public:
  explicit KeyObserver(Client& client) : client_(client) {
    window_ = client_.OpenWindow(0, 0, 200, 200, KeyPressMask | KeyReleaseMask);
    XSetInputFocus(client_.get(), window_, RevertToParent, CurrentTime);
    XSync(client_.get(), False);
  }
  // The unshifted keysym of the next key press. A key the injector has just
  // put on a spare keycode can arrive before Xlib's cached map has caught
  // up with the change; the server's current map is asked then.
  std::optional<KeySym> NextPress() {
    XEvent event;
    if (!client_.NextEvent(KeyPress, &event)) return std::nullopt;
    const KeySym cached = XLookupKeysym(&event.xkey, 0);
    if (cached != NoSymbol) return cached;
    int per_code = 0;
    KeySym* fresh =
        XGetKeyboardMapping(client_.get(), static_cast<KeyCode>(event.xkey.keycode), 1, &per_code);
    const KeySym keysym = fresh != nullptr && per_code > 0 ? fresh[0] : NoSymbol;
    if (fresh != nullptr) XFree(fresh);
    return keysym;
  }

 private:
  Client& client_;
  Window window_ = 0;
};

void Tap(Input& input, std::uint16_t vk, bool extended) {
  ASSERT_TRUE(input.Key(vk, true, extended).ok()) << vk;
  ASSERT_TRUE(input.Key(vk, false, extended).ok()) << vk;
}

TEST_F(X11DesktopTest, KeysArriveAsTheKeysymOfTheLayout) {
  Start(640, 480);
  KeyObserver observer(*client_);
  Input& input = desktop_->input();

  struct Case {
    std::uint16_t vk;
    bool extended;
    KeySym us;
    KeySym german;
  };
  const Case cases[] = {
      {'A', false, XK_a, XK_a},
      {'Y', false, XK_y, XK_y},
      {'1', false, XK_1, XK_1},
      {keymap::kVkOem7, false, XK_apostrophe, XK_adiaeresis},
      {keymap::kVkOem3, false, XK_grave, XK_odiaeresis},
      {keymap::kVkOem4, false, XK_bracketleft, XK_ssharp},
      {keymap::kVkOem2, false, XK_slash, XK_numbersign},
      {keymap::kVkOemPlus, false, XK_equal, XK_plus},
      {keymap::kVkOem102, false, XK_less, XK_less},
      {keymap::kVkReturn, false, XK_Return, XK_Return},
      {keymap::kVkReturn, true, XK_KP_Enter, XK_KP_Enter},
      {keymap::kVkMenu, true, XK_Alt_R, XK_ISO_Level3_Shift},
      {keymap::kVkControl, true, XK_Control_R, XK_Control_R},
      {0x24, true, XK_Home, XK_Home},         // VK_HOME + ext
      {0x24, false, XK_KP_Home, XK_KP_Home},  // VK_HOME: numpad 7
      {0x70, false, XK_F1, XK_F1},
      {0x7C, false, XK_F13, XK_F13},              // on no key of these maps
      {0x60, false, XK_KP_Insert, XK_KP_Insert},  // VK_NUMPAD0: the keypad 0 key
  };
  const bool can_switch = server_->Run({"setxkbmap", "-version"}).ok();
  for (const char* layout : {"us", "de"}) {
    if (!can_switch && std::string_view(layout) != "us") continue;
    SCOPED_TRACE(layout);
    if (can_switch) {
      ASSERT_TRUE(server_->Run({"setxkbmap", layout}).ok());
    }
    const bool german = std::string_view(layout) == "de";
    for (const Case& c : cases) {
      Tap(input, c.vk, c.extended);
      EXPECT_EQ(observer.NextPress(), german ? c.german : c.us)
          << "vk " << c.vk << " ext " << c.extended;
    }
  }
  if (!can_switch)
    GTEST_SKIP() << "setxkbmap is missing (x11-xkb-utils); only the server's default map was tried";
}

TEST_F(X11DesktopTest, ClipboardTextTravelsBetweenClients) {
  Start(320, 200);
  auto other = x11::OpenClipboard(server_->display());
  ASSERT_TRUE(other.ok()) << other.error().message();
  Clipboard& ours = desktop_->clipboard();
  Clipboard& theirs = **other;

  const auto wait_for_change = [](Clipboard& clipboard, std::uint64_t before) {
    // Ownership changes reach each client as events; the wait is bounded.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (clipboard.SequenceNumber() == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    return clipboard.SequenceNumber() != before;
  };

  EXPECT_EQ(*theirs.ReadText(), "");
  const std::string greeting = "Grüße aus Köln – \xf0\x9f\x98\x80";
  auto before = theirs.SequenceNumber();
  ASSERT_TRUE(ours.SetText(greeting).ok());
  EXPECT_TRUE(wait_for_change(theirs, before));
  Result<std::string> read = theirs.ReadText();
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(*read, greeting);
  EXPECT_EQ(*ours.ReadText(), greeting);

  before = ours.SequenceNumber();
  ASSERT_TRUE(theirs.SetText("zurück").ok());
  EXPECT_TRUE(wait_for_change(ours, before));
  EXPECT_EQ(*ours.ReadText(), "zurück");

  // A text beyond the unit limit is cut, not refused.
  ASSERT_TRUE(ours.SetText(std::string(5000000, 'x')).ok());
  read = theirs.ReadText();
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->size(), kClipboardUnitLimit);
}

TEST_F(X11DesktopTest, PointerReportsPositionAndTextShape) {
  Start(640, 480);
  Window window = client_->OpenWindow(100, 100, 200, 100, 0);
  const Cursor text_cursor = XCreateFontCursor(client_->get(), XC_xterm);
  // Cursor themes name their cursors; toolkits ask for them by name.
  XFixesSetCursorName(client_->get(), text_cursor, "xterm");
  XDefineCursor(client_->get(), window, text_cursor);
  XSync(client_->get(), False);

  ASSERT_TRUE(
      desktop_->input().Mouse(kMouseMove | kMouseAbsolute, 0, 150.0 / 639, 120.0 / 479).ok());
  CursorState state = desktop_->cursor().Cursor();
  EXPECT_TRUE(state.known);
  EXPECT_EQ(state.x, 150);
  EXPECT_EQ(state.y, 120);
  EXPECT_EQ(state.shape, kCursorText);

  // The window changes its cursor under a pointer that stays where it is.
  XUndefineCursor(client_->get(), window);
  XSync(client_->get(), False);
  EXPECT_EQ(desktop_->cursor().Cursor().shape, kCursorArrow);
  XDefineCursor(client_->get(), window, text_cursor);
  XSync(client_->get(), False);
  EXPECT_EQ(desktop_->cursor().Cursor().shape, kCursorText);

  ASSERT_TRUE(desktop_->input().Mouse(kMouseMove | kMouseAbsolute, 0, 0, 0).ok());
  state = desktop_->cursor().Cursor();
  EXPECT_EQ(state.x, 0);
  EXPECT_EQ(state.shape, kCursorArrow);
}

TEST(RestartCommandsTest, RebootInTenSecondsWithTheMessageAndNoShell) {
  const auto commands = x11::RestartCommands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0], (std::vector<std::string>{"wall", "Neustart durch Quendo"}));
  EXPECT_EQ(commands[1].front(), "systemd-run");
  EXPECT_NE(std::find(commands[1].begin(), commands[1].end(), "--on-active=10"), commands[1].end());
  EXPECT_EQ(std::vector<std::string>(commands[1].end() - 2, commands[1].end()),
            (std::vector<std::string>{"systemctl", "reboot"}));
  EXPECT_TRUE(x11::RunCommand({"true"}).ok());
  EXPECT_FALSE(x11::RunCommand({"false"}).ok());
  EXPECT_FALSE(x11::RunCommand({"quendo-no-such-program"}).ok());
}

}  // namespace
}  // namespace quendo::platform
