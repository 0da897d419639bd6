/*
 * Checks the picture arithmetic behind change detection, downscaling and the search for moved
 * content, on RGBA pictures made in memory. A picture is altered in known places or drawn shifted,
 * and the result is compared with rectangles, sizes or distances worked out by hand. Rectangles
 * are half-open, so {64, 0, 128, 64} ends before column 128, and tiles are 64 pixels on a side,
 * cut off at the right and bottom edges. Scaled pixels are also compared with referenceScale,
 * which sets the expected bits and so must stay plain.
 */
#include "agent/picture_ops.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include "agent/stream.h"

namespace quendo::agent {
namespace {

using platform::Rect;
using platform::RgbaPicture;

// The value fills all four bytes of each pixel, alpha included. The width is widened first so that
// the product is not computed in int.
RgbaPicture blank(int width, int height, char value = 0) {
  return RgbaPicture{width, height,
                     std::string(static_cast<std::size_t>(width) * height * 4, value)};
}

// Flips the lowest bit of the green byte, the smallest change a pixel can have. Touching the same
// pixel twice undoes it.
void touch(RgbaPicture& p, int x, int y) {
  p.pixels[(static_cast<std::size_t>(y) * p.width + x) * 4 + 1] ^= 1;
}

TEST(ChangedRect, CoversTheChangedTilesOnTheGrid) {
  struct Case {
    const char* name;
    int width, height;
    std::vector<std::pair<int, int>> changes;
    Rect want;
  };
  // Pixel (130, 70) lies in tile column 2 and row 1, hence {128, 64, 192, 128}. At 200 × 130 the
  // last column of tiles is 8 pixels wide and the last row 2 pixels high.
  const Case cases[] = {
      {"nothing changed", 200, 130, {}, {0, 0, 0, 0}},
      {"one pixel", 200, 130, {{130, 70}}, {128, 64, 192, 128}},
      {"last row of a tile", 200, 130, {{0, 63}}, {0, 0, 64, 64}},
      {"first row of the next tile", 200, 130, {{0, 64}}, {0, 64, 64, 128}},
      {"short tile at the right edge", 200, 130, {{199, 0}}, {192, 0, 200, 64}},
      {"short tile at the bottom edge", 200, 130, {{10, 129}}, {0, 128, 64, 130}},
      {"two far corners", 200, 130, {{0, 0}, {199, 129}}, {0, 0, 200, 130}},
      {"two tiles in one band", 200, 130, {{70, 5}, {140, 60}}, {64, 0, 192, 64}},
  };
  for (const auto& c : cases) {
    RgbaPicture prev = blank(c.width, c.height);
    RgbaPicture cur = prev;
    for (auto [x, y] : c.changes) touch(cur, x, y);
    EXPECT_EQ(changedRect(prev, cur), c.want) << c.name;
  }
}

TEST(WholeInstead, MoreThanSixtyPercentOnly) {
  EXPECT_FALSE(wholeInstead(60, 100));
  EXPECT_TRUE(wholeInstead(61, 100));
  // 6 of 10 tiles of a 640 × 64 picture is exactly 60 %.
  EXPECT_FALSE(wholeInstead(384 * 64, 640 * 64));
  // 7 of 10 tiles, 70 %, is over the limit.
  EXPECT_TRUE(wholeInstead(448 * 64, 640 * 64));
}

TEST(ScaleToFit, SizesFollowTheAspectRatioTruncated) {
  struct Case {
    int w, h, maxW, maxH, wantW, wantH;
  };
  // The width limit is tried first: 1920 · 1600 / 2560 = 1200 rows. If the height is still too
  // large, it decides instead: 1500 · 1000 / 3000 = 500 columns. For 3000 × 10 into 2 columns, 2 ·
  // 10 / 3000 gives 0 rows, which is raised to 1.
  const Case cases[] = {
      {2560, 1440, 1920, 16384, 1920, 1080},
      {2560, 1600, 1920, 16384, 1920, 1200},
      {2560, 1080, 1920, 16384, 1920, 810},
      {1280, 1024, 1920, 16384, 1280, 1024},  // never enlarged
      {1920, 1080, 1920, 16384, 1920, 1080},
      {1000, 3000, 1920, 1500, 500, 1500},  // the height limit decides
      {1000, 333, 999, 16384, 999, 332},    // 999 × 333 / 1000 = 332.667
      {3000, 10, 2, 16384, 2, 1},           // never below one row
  };
  for (const auto& c : cases) {
    const RgbaPicture out = scaleToFit(blank(c.w, c.h), c.maxW, c.maxH);
    EXPECT_EQ(out.width, c.wantW) << c.w << "x" << c.h << " into " << c.maxW;
    EXPECT_EQ(out.height, c.wantH) << c.w << "x" << c.h << " into " << c.maxW;
    EXPECT_EQ(out.pixels.size(), static_cast<std::size_t>(c.wantW) * c.wantH * 4);
  }
}

TEST(ScaleToFit, InterpolatesInEightEightFixedPointAndTruncates) {
  // 4 × 4 into 3 × 3: dx = dy = 3·256/2 = 384, so output (1, 1) sits at
  // source (1.5, 1.5) with fx = fy = 128.
  RgbaPicture src = blank(4, 4);
  auto at = [&](int x, int y, int k) -> char& {
    return src.pixels[(static_cast<std::size_t>(y) * 4 + x) * 4 + k];
  };
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      // The largest value is 16 · 3 + 64 · 3 = 240, so it fits a byte without wrapping. On a
      // plane, interpolation gives the exact value, which keeps the expected numbers simple.
      at(x, y, 0) = static_cast<char>(16 * x + 64 * y);  // red: a plane, exact
      at(x, y, 3) = static_cast<char>(255);
    }
  }
  // Green around (1.5, 1.5): A=1, B=2, C=2, D=2 averages to 1.75, which
  // must truncate to 1 (rounding would give 2).
  at(1, 1, 1) = 1;
  at(2, 1, 1) = 2;
  at(1, 2, 1) = 2;
  at(2, 2, 1) = 2;
  const RgbaPicture out = scaleToFit(src, 3, 3);
  ASSERT_EQ(out.width, 3);
  ASSERT_EQ(out.height, 3);
  // Goes through unsigned char because plain char may be signed, and 255 would then read as -1.
  auto px = [&](int x, int y, int k) {
    return static_cast<unsigned char>(out.pixels[(static_cast<std::size_t>(y) * 3 + x) * 4 + k]);
  };
  EXPECT_EQ(px(0, 0, 0), 0);
  EXPECT_EQ(px(1, 1, 0), 120);  // (80 + 96 + 144 + 160) / 4
  EXPECT_EQ(px(1, 1, 1), 1);
  // sx = 2 · 384 = 768: x0 = 3, x1 = min(4, 3) = 3; the last source column.
  EXPECT_EQ(px(2, 2, 0), 16 * 3 + 64 * 3);
  // Alpha 255 everywhere stays 255: 255·256·256 / 65536.
  EXPECT_EQ(px(1, 1, 3), 255);
  EXPECT_EQ(px(2, 0, 3), 255);
}

// The written arithmetic, one byte at a time, as the reference the packed
// implementation must match bit for bit.
RgbaPicture referenceScale(const RgbaPicture& p, int newW, int newH) {
  const std::int64_t W = p.width, H = p.height;
  // The step is in 1/256 of a source pixel and is truncated: 2560 to 1920 columns gives 2559 · 256
  // / 1919 = 341, so the last output column reads at source column 2556, not 2559. The max avoids
  // a division by zero for a single output column, where only index 0 is used.
  const std::int64_t dx = ((W - 1) * 256) / std::max<std::int64_t>(newW - 1, 1);
  const std::int64_t dy = ((H - 1) * 256) / std::max<std::int64_t>(newH - 1, 1);
  RgbaPicture out = blank(newW, newH);
  auto src = [&](std::int64_t x, std::int64_t y, int k) {
    return static_cast<std::int64_t>(
        static_cast<unsigned char>(p.pixels[static_cast<std::size_t>((y * W + x) * 4 + k)]));
  };
  for (std::int64_t i = 0; i < newH; ++i) {
    // At the last source row y1 is held at H - 1, so both rows are the same one and nothing is
    // read past the end.
    const std::int64_t sy = i * dy, y0 = sy / 256, y1 = std::min(y0 + 1, H - 1), fy = sy % 256;
    for (std::int64_t j = 0; j < newW; ++j) {
      const std::int64_t sx = j * dx, x0 = sx / 256, x1 = std::min(x0 + 1, W - 1), fx = sx % 256;
      for (int k = 0; k < 4; ++k) {
        // The weights of each direction add up to 256, so the sum is at most 255 · 65536. Dividing
        // once at the end, instead of after each direction, keeps the truncation to a single step.
        const std::int64_t top = src(x0, y0, k) * (256 - fx) + src(x1, y0, k) * fx;
        const std::int64_t bottom = src(x0, y1, k) * (256 - fx) + src(x1, y1, k) * fx;
        out.pixels[static_cast<std::size_t>((i * newW + j) * 4 + k)] =
            static_cast<char>((top * (256 - fy) + bottom * fy) / 65536);
      }
    }
  }
  return out;
}

// Draws int and narrows afterwards, because the standard does not allow char as the type of
// uniform_int_distribution.
void fillRandom(RgbaPicture& p, std::mt19937& random) {
  std::uniform_int_distribution<int> byte(0, 255);
  for (char& b : p.pixels) b = static_cast<char>(byte(random));
}

TEST(ScaleToFit, MatchesTheWrittenArithmeticBitForBit) {
  struct Case {
    int w, h, maxW, maxH;
  };
  const Case cases[] = {
      {2560, 1440, 1920, 16384},  // the common monitor
      {301, 199, 123, 16384},
      {1000, 7, 999, 16384},
      {64, 64, 2, 16384},
      {1, 500, 1, 37},     // one column; the height limit decides
      {500, 1, 7, 16384},  // one row
      {3, 2, 2, 16384},
      {2, 3, 1, 16384},
      {777, 555, 2000, 100},  // only the height is too large
      {5, 5, 4, 4},
  };
  std::mt19937 random(7);
  for (const auto& c : cases) {
    RgbaPicture src = blank(c.w, c.h);
    fillRandom(src, random);
    const RgbaPicture out = scaleToFit(src, c.maxW, c.maxH);
    // The reference takes its size from the result, so this test judges only the pixels; the sizes
    // are checked in the tests around it.
    const RgbaPicture want = referenceScale(src, out.width, out.height);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both pictures' bytes.
    EXPECT_TRUE(out.pixels == want.pixels)
        << c.w << "x" << c.h << " into " << c.maxW << "x" << c.maxH;
  }
}

TEST(ScaleToFit, MatchesTheWrittenArithmeticForRandomSizes) {
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> side(1, 300);
  for (int round = 0; round < 200; ++round) {
    const int w = side(random), h = side(random);
    // The limit may exceed the side by up to 5, so some rounds need no scaling at all.
    const int maxW = std::uniform_int_distribution<int>(1, w + 5)(random);
    const int maxH = std::uniform_int_distribution<int>(1, h + 5)(random);
    RgbaPicture src = blank(w, h);
    fillRandom(src, random);
    const RgbaPicture out = scaleToFit(src, maxW, maxH);
    int wantW = w, wantH = h;
    // If only the height is too large, maxW may exceed w, but then wantH comes out at h or more,
    // above maxH, and the inner branch sets both sides anew. 100 × 300 into 105 × 120 first gives
    // 105 × 315, then 40 × 120.
    if (maxW < w || maxH < h) {
      wantW = maxW;
      wantH = maxW * h / w;
      if (wantH > maxH) {
        wantW = maxH * w / h;
        wantH = maxH;
      }
    }
    ASSERT_EQ(out.width, std::max(wantW, 1)) << w << "x" << h << " into " << maxW << "x" << maxH;
    ASSERT_EQ(out.height, std::max(wantH, 1)) << w << "x" << h << " into " << maxW << "x" << maxH;
    // This also holds for unscaled pictures: with equal sizes the step is 256, the fractions are 0
    // and each pixel is copied.
    const RgbaPicture want = referenceScale(src, out.width, out.height);
    ASSERT_TRUE(out.pixels == want.pixels) << w << "x" << h << " into " << maxW << "x" << maxH;
  }
}

TEST(ScaleToFit, KeepsAFittingPictureAsItIs) {
  RgbaPicture src = blank(8, 8, 7);
  const RgbaPicture out = scaleToFit(src, 8, 8);
  EXPECT_EQ(out.width, 8);
  EXPECT_EQ(out.pixels, src.pixels);
}

// Lines of "text": each row distinct, as rendered text and pictures are.
RgbaPicture lines(int width, int height, int first) {
  // Row y with first = 17 has the bytes of row y + 17 with first = 0, which is what scrolling
  // does. As 31 and 251 share no factor, those rows repeat only after 251, more than the tests
  // use.
  RgbaPicture p = blank(width, height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto v = static_cast<char>(((y + first) * 31 + x / 16 * 7) % 251);
      p.pixels[(static_cast<std::size_t>(y) * width + x) * 4] = v;
    }
  }
  return p;
}

TEST(ChangedTiles, NarrowsFewTilesToTheirChangedPixels) {
  RgbaPicture prev = blank(200, 130);
  RgbaPicture cur = prev;
  touch(cur, 70, 5);
  touch(cur, 72, 9);
  touch(cur, 199, 129);
  // The first two pixels share a tile, so they give one rectangle around both; its ends are one
  // past the last changed pixel.
  EXPECT_EQ(changedTiles(prev, cur, 64),
            (std::vector<Rect>{{70, 5, 73, 10}, {199, 129, 200, 130}}));
  // Two changed tiles are more than the limit of 1, so they are returned whole, the second cut off
  // at the picture's edge.
  EXPECT_EQ(changedTiles(prev, cur, 1),
            (std::vector<Rect>{{64, 0, 128, 64}, {192, 128, 200, 130}}));
}

TEST(VerticalShift, FindsHowFarTheContentScrolled) {
  const RgbaPicture prev = lines(256, 200, 0);
  const Rect all{0, 0, 256, 200};
  // Content moved up by 17 rows: row y now shows what row y + 17 showed.
  const RgbaPicture up = lines(256, 200, 17);
  // A positive result means that row y of the new picture equals row y + 17 of the old one;
  // content that moved down gives a negative result.
  EXPECT_EQ(verticalShift(prev, up, all), 17);
  EXPECT_TRUE(shiftedFrom(prev, up, Rect{64, 64, 128, 128}, 17));
  EXPECT_FALSE(shiftedFrom(prev, up, Rect{64, 128, 128, 192}, 17));  // would read below the end
  EXPECT_FALSE(shiftedFrom(prev, up, Rect{64, 64, 128, 128}, 16));
  EXPECT_EQ(verticalShift(prev, lines(256, 200, -4), all), -4);
  // Not scrolled: a new picture, or the same one.
  EXPECT_EQ(verticalShift(prev, blank(256, 200, 9), all), std::nullopt);
  // A shift of 0 is reported as no shift.
  EXPECT_EQ(verticalShift(prev, prev, all), std::nullopt);
}

// A 200 × 120 "window" of lines over a noisy wallpaper, its left edge at
// `x` (the wallpaper is the same wherever the window is).
RgbaPicture windowAt(int x) {
  RgbaPicture p = blank(640, 300);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < p.pixels.size(); ++i) {
    // Unsigned arithmetic wraps by definition. The fixed start value gives the same wallpaper on
    // each call, and bits 16 to 23 are used because the low bits of such a generator repeat
    // quickly.
    noise = noise * 1103515245 + 12345;
    p.pixels[i] = static_cast<char>(noise >> 16);
  }
  for (int y = 100; y < 220; ++y) {
    for (int col = 0; col < 200; ++col) {
      auto* px = &p.pixels[(static_cast<std::size_t>(y) * p.width + x + col) * 4];
      // The colours depend on col, counted from the window's left edge, so the pattern moves with
      // the window. It changes every 3 columns, with a dark line every 17.
      px[0] = static_cast<char>((y * 31 + col / 3 * 7) % 251);
      px[1] = px[2] = static_cast<char>(col % 17 == 0 ? 40 : 230);
      px[3] = static_cast<char>(255);
    }
  }
  return p;
}

TEST(HorizontalShift, FindsHowFarAWindowWasDraggedSideways) {
  const RgbaPicture prev = windowAt(200);
  struct Case {
    const char* what;
    RgbaPicture cur;
    std::optional<int> want;
  };
  // The result is the offset from a new column to its old place: after a drag to the right by 8,
  // column x shows what x - 8 showed, hence -8.
  const Case cases[] = {
      {"dragged right by 8", windowAt(208), -8},
      {"dragged left by 40", windowAt(160), 40},
      {"not moved", prev, std::nullopt},
      {"a new flat picture", blank(640, 300, 7), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(horizontalShift(prev, c.cur, Rect{128, 64, 512, 256}), c.want);
  }
  // Rows of a tile on the window's top edge: only the window's rows are a
  // copy; the wallpaper above it is not.
  const RgbaPicture right = windowAt(208);
  // Columns 256 to 319 read from 248 to 311, inside the old window at 200 to 399. The window
  // begins at row 100, so the rows from 64 to 99 are left out.
  EXPECT_EQ(rowsShiftedSideways(prev, right, Rect{256, 64, 320, 128}, -8),
            (Rect{256, 100, 320, 128}));
  EXPECT_EQ(rowsShiftedSideways(prev, right, Rect{256, 128, 320, 192}, -8),
            (Rect{256, 128, 320, 192}));
  EXPECT_TRUE(rowsShiftedSideways(prev, right, Rect{0, 128, 64, 192}, -8).empty());  // outside
  // Columns up to 640 would have to read up to 648, beyond the picture's width.
  EXPECT_TRUE(rowsShiftedSideways(prev, right, Rect{600, 128, 640, 192}, 8).empty());
}

}  // namespace
}  // namespace quendo::agent
