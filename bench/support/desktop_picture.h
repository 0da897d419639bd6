// A picture that looks like a desktop to a JPEG encoder and a tile compare:
// a gradient wallpaper, a few flat windows with title bars, and rows of
// small dark "glyphs" on light backgrounds, like text. Deterministic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quendo::benchutil {

inline std::vector<std::uint8_t> DesktopPicture(int width, int height) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * height * 4);
  auto put = [&](int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    std::uint8_t* p = &px[(static_cast<std::size_t>(y) * width + x) * 4];
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = 255;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      put(x, y, static_cast<std::uint8_t>(20 + x * 60 / width),
          static_cast<std::uint8_t>(60 + y * 80 / height), static_cast<std::uint8_t>(140));
    }
  }
  std::uint32_t seed = 12345;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  const int windows[][4] = {{60, 40, 900, 700}, {700, 200, 1100, 760}, {100, 600, 800, 420}};
  for (const auto& w : windows) {
    const int left = w[0] * width / 1920, top = w[1] * height / 1080;
    const int right = std::min(width, left + w[2] * width / 1920);
    const int bottom = std::min(height, top + w[3] * height / 1080);
    for (int y = top; y < bottom; ++y) {
      for (int x = left; x < right; ++x) {
        if (y < top + 30) {
          put(x, y, 40, 70, 130);
        } else {
          put(x, y, 245, 245, 245);
        }
      }
    }
    // Text lines: glyph-sized dark blocks with gaps, 18 px line pitch.
    for (int y = top + 40; y + 12 < bottom; y += 18) {
      int x = left + 10;
      while (x + 10 < right - 10) {
        const int glyph = 4 + static_cast<int>(next() % 6);
        if (next() % 7 != 0) {
          for (int gy = 0; gy < 12; ++gy) {
            for (int gx = 0; gx < glyph; ++gx) {
              if ((next() & 3) != 0) put(x + gx, y + gy, 30, 30, 30);
            }
          }
        }
        x += glyph + 2;
      }
    }
  }
  return px;
}

}  // namespace quendo::benchutil
