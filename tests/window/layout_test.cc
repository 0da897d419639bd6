// The window's geometry rules: scaling, the tabs and the click that picks
// one, the header's version text.
#include "window/layout.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace quendo::window {
namespace {

// Values are for 96 dpi, so 15 at 144 is 22.5 and gives 22, and 15 at 120 is 18.75 and gives 18.
// Rounding to the nearest would fail here.
TEST(Layout, ScalingRoundsEachValueDown) {
  struct Case {
    int value, dpi, want;
  } cases[] = {
      {620, 144, 930}, {640, 144, 960}, {15, 144, 22}, {251, 144, 376}, {56, 144, 84},
      {620, 96, 620},  {15, 120, 18},   {1, 144, 1},   {211, 192, 422},
  };
  for (const Case& c : cases) EXPECT_EQ(scaled(c.value, c.dpi), c.want) << c.value << "@" << c.dpi;
  EXPECT_EQ(scaled(Rect{251, 410, 166, 40}, 144), (Rect{376, 615, 249, 60}));
  // A dpi of 0 falls back to 96.
  EXPECT_EQ(effectiveDpi(0), 96);
  EXPECT_EQ(effectiveDpi(144), 144);
}

// A Box holds edges, not sizes: tab 1 starts at 24 + 158 = 182 and ends at 182 + 190 = 372.
TEST(Layout, TabRectangles) {
  EXPECT_EQ(tabRect(0, 96), (Box{24, 58, 174, 100}));
  EXPECT_EQ(tabRect(1, 96), (Box{182, 58, 372, 100}));
  // Each step scaled on its own: 24 → 36, 158 → 237, 190 → 285.
  EXPECT_EQ(tabRect(1, 144), (Box{273, 87, 558, 150}));
}

// The right and bottom edges lie outside: x 173 hits tab 0, 174 misses, and 174 to 181 is the gap.
// There is no upper limit at the tab's top: y 0 picks tab 1 although its box starts at 58.
TEST(Layout, ClickInTheHeaderPicksTheTabUnderIt) {
  struct Case {
    int x, y, dpi, want;
  } cases[] = {
      {24, 70, 96, 0},     {173, 70, 96, 0},  {174, 70, 96, -1},  {181, 99, 96, -1},
      {182, 0, 96, 1},     {371, 80, 96, 1},  {372, 80, 96, -1},  {200, 100, 96, -1},
      {23, 70, 96, -1},    {273, 90, 144, 1}, {272, 90, 144, -1}, {300, 149, 144, 1},
      {300, 150, 144, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tabAt(c.x, c.y, c.dpi), c.want) << c.x << "," << c.y << "@" << c.dpi;
  }
}

// Eleven digits are one short and count as no build identifier.
TEST(Layout, VersionTextFromTheBuildIdentifier) {
  EXPECT_EQ(versionText("202612101430"), "Version 2026.12.10-1430");
  EXPECT_EQ(versionText("dev"), "Version Entwicklung");
  EXPECT_EQ(versionText("20261210143"), "Version Entwicklung");
  EXPECT_EQ(versionText(""), "Version Entwicklung");
}

TEST(Layout, ControlIDsAreUniqueAndPagesDoNotOverlapTheHeader) {
  std::vector<int> ids;
  // The IDs of the three pages go into one list, so a number used on two pages fails too. ID 0 may
  // repeat.
  for (const auto* page : {&thisPCPage(), &signedOutPage(), &signedInPage()}) {
    for (const ControlSpec& c : *page) {
      EXPECT_GE(c.rect.y, kHeaderHeight) << c.text;
      EXPECT_LE(c.rect.x + c.rect.w, kClientWidth) << c.text;
      if (c.id != 0) ids.push_back(c.id);
      // Only controls that take the keyboard are tab stops.
      EXPECT_EQ((c.style & kTabStop) != 0, c.kind != ControlKind::kStatic) << c.text;
    }
  }
  // adjacent_find compares neighbours only, hence the sort.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end());
}

}  // namespace
}  // namespace quendo::window
