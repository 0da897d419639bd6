// An in-memory desktop for tests: monitors, a canvas the captures copy from
// (its changes move the screen's change counter), a clipboard with a
// sequence counter, a settable pointer, and every injected event recorded
// into vectors the test owns.
//
// Thread-safe: the agent may call from several threads while the test
// changes the desktop. The recorded vectors are written under the fake's
// lock; read them after the calls you wait for have happened, or inside a
// WaitUntil predicate (which runs under that lock).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop_environment.h"

namespace quendo::platform::fake {

struct MouseEvent {
  std::uint32_t flags = 0;
  std::int32_t data = 0;
  double x = 0;  // as passed in
  double y = 0;
  std::int32_t dx = 0;  // normalised 0..65535, as a platform would receive it
  std::int32_t dy = 0;
  friend bool operator==(const MouseEvent&, const MouseEvent&) = default;
};

struct KeyEvent {
  std::uint16_t vk = 0;
  bool pressed = false;
  bool extended = false;
  friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

// What the desktop was asked to do, in call order. Owned by the test.
struct DesktopRecord {
  std::vector<MouseEvent> mouse;
  std::vector<KeyEvent> keys;
  std::vector<std::string> clipboard_writes;  // texts given to SetText
  int restarts = 0;
};

class FakeDesktop final : public DesktopEnvironment,
                          private Screen,
                          private Input,
                          private Clipboard,
                          private CursorReader,
                          private SystemControl {
 public:
  // Starts as one 1920 x 1080 monitor at (0, 0) with a black canvas.
  // `record` must outlive the fake.
  explicit FakeDesktop(DesktopRecord* record);

  Screen& screen() override { return *this; }
  Input& input() override { return *this; }
  Clipboard& clipboard() override { return *this; }
  CursorReader& cursor() override { return *this; }
  SystemControl& system() override { return *this; }

  // Monitors as the platform would list them (already primary first); the
  // virtual screen becomes their bounding box and the screen size the
  // first monitor's size, unless set separately afterwards.
  void SetMonitors(std::vector<Rect> monitors);
  void SetVirtualScreen(Rect r);
  void SetScreenSize(Size size);

  // The canvas covers `area` of the virtual desktop; captures copy from it
  // and see black (alpha 255) outside it. The picture's size must match.
  void SetCanvas(Rect area, RgbaPicture picture);
  // Changes the canvas in place under the fake's lock.
  void PaintCanvas(const std::function<void(RgbaPicture&)>& paint);
  // Fills a rectangle of the virtual desktop (clipped to the canvas).
  void FillRect(Rect r, std::uint8_t red, std::uint8_t green, std::uint8_t blue);
  // The next captures fail with `err` until cleared with an empty error.
  void FailCapture(Error err);
  int capture_count();
  // Runs `change` once, right after the next capture has copied the
  // canvas (outside the fake's lock, so it may paint): a screen that
  // changes just after it was captured.
  void AfterNextCapture(std::function<void()> change);

  // Mouse and Key fail with `err` (after recording) until cleared.
  void FailInput(Error err);

  // Another program puts `text` on the clipboard (the sequence number moves).
  void CopyFromOtherProgram(std::string text);
  // ReadText fails with `err` until cleared.
  void FailClipboardRead(Error err);
  std::string clipboard_text();

  void SetCursor(CursorState state);

  // Restart fails with `err` (after recording) until cleared.
  void FailRestart(Error err);

  // Waits until `done()` (called under the fake's lock after every recorded
  // event) holds, or the timeout passes; returns done()'s last value.
  bool WaitUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  // Screen
  Size ScreenSize() override;
  std::vector<Rect> Monitors() override;
  Rect VirtualScreen() override;
  Result<RgbaPicture> CaptureRect(const Rect& r) override;
  Error CaptureInto(const Rect& r, RgbaPicture& picture) override;
  // Moves with every change of the canvas, the layout or the capture error.
  std::uint64_t ChangeCounter() override;
  // Input
  Error Mouse(std::uint32_t flags, std::int32_t data, double x, double y) override;
  Error Key(std::uint16_t vk, bool pressed, bool extended) override;
  // Clipboard
  Result<std::string> ReadText() override;
  std::uint64_t SequenceNumber() override;
  Error WriteText(std::string_view text) override;
  // CursorReader
  CursorState Cursor() override;
  // SystemControl
  Error Restart() override;

  void Recorded();  // call with mutex_ held
  Error CopyCanvas(const Rect& r, RgbaPicture& out);

  std::mutex mutex_;  // guards everything below and the test's record
  std::condition_variable changed_;
  DesktopRecord* record_;
  std::vector<Rect> monitors_;
  Rect virtual_screen_;
  Size screen_size_;
  Rect canvas_area_;
  RgbaPicture canvas_;
  Error capture_error_;
  int capture_count_ = 0;
  std::uint64_t change_counter_ = 0;
  std::function<void()> after_capture_;
  Error input_error_;
  std::string clipboard_;
  std::uint64_t clipboard_sequence_ = 0;
  Error clipboard_read_error_;
  CursorState cursor_;
  Error restart_error_;
};

}  // namespace quendo::platform::fake
