// Looking at a screen the way a person would: where a coloured block is.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "platform/screen.h"

namespace quendo::e2e {

struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;  // right, bottom exclusive
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  double cx() const { return (left + right) / 2.0; }
  double cy() const { return (top + bottom) / 2.0; }
};

// The bounding box of the pixels `match(r, g, b)` accepts, or nothing.
template <typename Match>
std::optional<Box> FindBox(const platform::RgbaPicture& p, Match match) {
  std::optional<Box> box;
  for (int y = 0; y < p.height; ++y) {
    for (int x = 0; x < p.width; ++x) {
      const auto* px = reinterpret_cast<const std::uint8_t*>(p.pixels.data()) +
                       (static_cast<std::size_t>(y) * p.width + x) * 4;
      if (!match(px[0], px[1], px[2])) continue;
      if (!box) box = Box{x, y, x + 1, y + 1};
      box->left = std::min(box->left, x);
      box->top = std::min(box->top, y);
      box->right = std::max(box->right, x + 1);
      box->bottom = std::max(box->bottom, y + 1);
    }
  }
  return box;
}

// Colours as they survive JPEG and scaling.
inline bool Green(int r, int g, int b) { return g > 180 && r < 90 && b < 90; }
inline bool Red(int r, int g, int b) { return r > 180 && g < 90 && b < 90; }
inline bool Blue(int r, int g, int b) { return b > 180 && r < 90 && g < 90; }

}  // namespace quendo::e2e
