// The test's own hands and eyes on an X display, beside the programs under
// test: a window with a known pattern that reports the clicks and keys it
// gets, synthetic input through XTest, and a clipboard owner. Kept free of
// X11 headers so that Qt code can include it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace quendo::e2e {

struct Fill {
  int x = 0, y = 0, width = 0, height = 0;
  std::uint32_t rgb = 0;  // 0xRRGGBB
};

struct Press {
  int x = 0, y = 0;  // in the pattern window, which starts at (0, 0)
  unsigned button = 0;
};

// One connection, used by one thread at a time.
class XProbe {
 public:
  static Result<std::unique_ptr<XProbe>> Open(const std::string& display);
  ~XProbe();
  XProbe(const XProbe&) = delete;
  XProbe& operator=(const XProbe&) = delete;

  // A window over the whole screen: black with `fills` drawn on it; it
  // reports button and key presses. Returns once it is mapped and drawn.
  Error ShowPattern(const std::vector<Fill>& fills);
  // Redraws one fill on the pattern window (a change on the screen).
  void Draw(const Fill& fill);
  // Puts a picture (red, green, blue, alpha bytes; `width` x `height`)
  // onto the pattern window with its top-left corner at (x, y).
  void Put(const std::vector<std::uint8_t>& rgba, int width, int height, int x = 0, int y = 0);
  // Moves the window's content up by `rows` and repeats the rows that fall
  // off at the bottom: a page scrolling without end.
  void Scroll(int rows);

  // The next button press on the pattern window.
  std::optional<Press> NextPress(std::chrono::milliseconds limit);
  // The text of key presses on the pattern window (as the display's keymap
  // gives it), until `want` characters came or `limit` passed.
  std::string TypedText(std::size_t want, std::chrono::milliseconds limit);
  // The keysym names of key presses on the pattern window ("Control_L"),
  // until `want` came or `limit` passed.
  std::vector<std::string> PressedKeys(std::size_t want, std::chrono::milliseconds limit);

  // Synthetic input, as if from this display's own mouse and keyboard.
  void MoveTo(int x, int y);
  void Click(int x, int y, unsigned button = 1);
  // Types printable ASCII with the US layout (Shift where the character
  // needs it).
  void Type(const std::string& text);
  // Presses and releases the key of an X keysym name ("Return").
  void PressKey(const std::string& keysym_name);
  // Gives the keyboard focus to a window of another client.
  void Focus(unsigned long window);
  // Gives the keyboard focus back to the pattern window.
  void FocusPattern();
  // A mapped top-level window of any client whose title is `title` (its
  // window and the screen position of its top-left corner); window 0 when
  // there is none.
  struct Found {
    unsigned long window = 0;
    int x = 0, y = 0, width = 0, height = 0;
  };
  Found FindWindow(const std::string& title);

  // The pointer position on the screen.
  std::pair<int, int> Pointer();

 private:
  struct Impl;
  explicit XProbe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Owns the CLIPBOARD selection with a UTF-8 text, answering requests on its
// own thread and connection until destroyed.
class ClipboardOwner {
 public:
  static Result<std::unique_ptr<ClipboardOwner>> Own(const std::string& display,
                                                     const std::string& text);
  ~ClipboardOwner();
  ClipboardOwner(const ClipboardOwner&) = delete;
  ClipboardOwner& operator=(const ClipboardOwner&) = delete;

 private:
  struct Impl;
  explicit ClipboardOwner(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::jthread server_;
};

}  // namespace quendo::e2e
