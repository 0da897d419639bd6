// The picture of the maintained PC: screen size, monitors, the virtual
// desktop and captures of any rectangle of it.
//
// Coordinates are physical pixels of the virtual desktop. The primary
// monitor's top-left corner is (0, 0); monitors to its left or above it have
// negative coordinates.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace quendo::platform {

// left, top, right, bottom; right and bottom are exclusive.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;

  std::int32_t width() const { return right - left; }
  std::int32_t height() const { return bottom - top; }
  bool empty() const { return width() <= 0 || height() <= 0; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The same rectangle with left <= right and top <= bottom.
inline Rect Canonical(Rect r) {
  if (r.left > r.right) std::swap(r.left, r.right);
  if (r.top > r.bottom) std::swap(r.top, r.bottom);
  return r;
}

// width x height pixels of 4 bytes each (red, green, blue, alpha), rows top
// to bottom, stride 4 * width. Pictures made by a Screen have alpha 255.
struct RgbaPicture {
  int width = 0;
  int height = 0;
  std::string pixels;
};

struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// Puts the monitor at `primary_index` first; the monitor that was first
// takes its place and all others keep their enumeration order. A negative
// index (no monitor carries the primary flag) keeps the list as it is.
inline std::vector<Rect> PrimaryFirst(std::vector<Rect> monitors, int primary_index) {
  if (primary_index > 0 && primary_index < static_cast<int>(monitors.size())) {
    std::swap(monitors[0], monitors[static_cast<std::size_t>(primary_index)]);
  }
  return monitors;
}

// Contract: every operation may be called from any thread at any time; the
// implementation serialises what it must. Nothing is kept between calls that
// a caller has to release.
class Screen {
 public:
  virtual ~Screen() = default;

  // Width and height of the primary monitor.
  virtual Size ScreenSize() = 0;
  // One rectangle per monitor, the primary first (see PrimaryFirst); may be
  // empty when the platform enumerates nothing.
  virtual std::vector<Rect> Monitors() = 0;
  // The rectangle of the whole virtual desktop.
  virtual Rect VirtualScreen() = 0;
  // A picture of r.width() x r.height() pixels with alpha 255. Parts of r
  // outside the virtual desktop come out black. Errors read
  // "<operation>: <cause>".
  virtual Result<RgbaPicture> CaptureRect(const Rect& r) = 0;
  // CaptureRect into `picture`, reusing its pixel buffer where the
  // platform can, so that a caller capturing again and again with the same
  // picture allocates nothing. On error the content of `picture` is
  // unspecified.
  virtual Error CaptureInto(const Rect& r, RgbaPicture& picture) {
    Result<RgbaPicture> captured = CaptureRect(r);
    if (!captured.ok()) return captured.error();
    picture = std::move(*captured);
    return {};
  }
  // A value that differs from an earlier reading whenever the picture may
  // have changed since then; it never returns to an earlier value. Read
  // before a capture, it covers that capture: a change after the reading
  // shows at a later reading (at the next one, or as soon as the display
  // server's notice of it has arrived). Cheap enough to be polled every few
  // milliseconds, so a caller can skip capture and comparison while it
  // stands still.
  // Implementations that cannot tell return a new value on every call.
  virtual std::uint64_t ChangeCounter() { return readings_.fetch_add(1) + 1; }
  // Waits until a reading of ChangeCounter may give a new value (the display
  // server has sent word of a change), `limit` at most, so that a still
  // screen costs no polling. False at once when this screen cannot wait for
  // a change; its caller polls the counter instead.
  virtual bool AwaitChange(std::chrono::milliseconds /*limit*/) { return false; }

 private:
  std::atomic<std::uint64_t> readings_{0};
};

}  // namespace quendo::platform
