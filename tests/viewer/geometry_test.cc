#include "viewer/geometry.h"

#include <gtest/gtest.h>

namespace quendo::viewer {
namespace {

TEST(PictureRect, FitsThePictureWithItsAspectRatio) {
  struct Case {
    int cw, ch, top;
    std::optional<PictureSize> picture;
    Rect want;
  };
  const Case cases[] = {
      // wide window area: bands above and below (19 pixels each here)
      {1000, 640, 40, PictureSize{1920, 1080}, {0, 59, 1000, 562}},
      {800, 840, 40, PictureSize{1920, 1080}, {0, 215, 800, 450}},
      // low window area: bands left and right
      {1000, 440, 40, PictureSize{1920, 1080}, {144, 40, 711, 400}},
      // exact fit
      {1920, 1120, 40, PictureSize{1920, 1080}, {0, 40, 1920, 1080}},
      // no picture, or nothing to fit it into: the whole area
      {1000, 640, 40, std::nullopt, {0, 40, 1000, 600}},
      {0, 640, 40, PictureSize{1920, 1080}, {0, 40, 0, 600}},
      {1000, 30, 40, PictureSize{1920, 1080}, {0, 40, 1000, 0}},
      {1000, 640, 0, std::nullopt, {0, 0, 1000, 640}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pictureRect(c.cw, c.ch, c.top, c.picture), c.want)
        << c.cw << "x" << c.ch << " top " << c.top;
  }
}

TEST(ShownRect, CoversTheChangedPixelsWithAMarginInsideTheArea) {
  struct Case {
    Rect area;
    PictureSize picture;
    Rect changed, want;
  };
  const Case cases[] = {
      // unscaled: the pixels and two of margin on every side
      {{0, 40, 1920, 1080}, {1920, 1080}, {100, 200, 8, 14}, {98, 238, 12, 18}},
      // scaled to half: left and top rounded down, right and bottom up
      {{0, 40, 960, 540}, {1920, 1080}, {101, 201, 9, 15}, {48, 138, 9, 12}},
      // the margin stops at the picture area (here with bands around it)
      {{144, 40, 711, 400}, {1920, 1080}, {0, 0, 64, 64}, {144, 40, 26, 26}},
      {{144, 40, 711, 400}, {1920, 1080}, {1856, 1016, 64, 64}, {829, 414, 26, 26}},
      // the whole picture is the whole area
      {{0, 59, 1000, 562}, {1920, 1080}, {0, 0, 1920, 1080}, {0, 59, 1000, 562}},
      // nothing changed, or nothing to show it in
      {{0, 40, 1920, 1080}, {1920, 1080}, {10, 10, 0, 5}, {}},
      {{0, 40, 0, 0}, {1920, 1080}, {10, 10, 5, 5}, {}},
      {{0, 40, 1920, 1080}, {0, 0}, {10, 10, 5, 5}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shownRect(c.area, c.picture, c.changed), c.want)
        << c.changed.left << "," << c.changed.top << " " << c.changed.width << "x"
        << c.changed.height << " in " << c.area.width << "x" << c.area.height;
  }
}

TEST(MouseFraction, MapsOntoThePictureAndClampsTheBands) {
  const Rect area{0, 59, 1000, 562};
  struct Case {
    Point client;
    std::optional<std::pair<double, double>> want;
  };
  const Case cases[] = {
      {{500, 59 + 281}, std::pair{0.5, 0.5}},
      {{0, 59}, std::pair{0.0, 0.0}},
      {{250, 45}, std::pair{0.25, 0.0}},    // black band above the picture
      {{999, 639}, std::pair{0.999, 1.0}},  // band below
      {{250, 39}, std::nullopt},            // toolbar strip
      {{250, -5}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = mouseFraction(c.client, 40, area);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.client.x << "," << c.client.y;
    if (got) {
      EXPECT_DOUBLE_EQ(got->x, c.want->first);
      EXPECT_DOUBLE_EQ(got->y, c.want->second);
    }
  }
  EXPECT_FALSE(mouseFraction({10, 50}, 40, Rect{0, 40, 0, 600}));
}

TEST(SmoothScaling, BelowNinetyPercentOfThePictureWidth) {
  EXPECT_TRUE(smoothScaling(1280, 1920));
  EXPECT_TRUE(smoothScaling(1727, 1920));
  EXPECT_FALSE(smoothScaling(1728, 1920));
  EXPECT_FALSE(smoothScaling(2500, 1920));
}

TEST(PointerSpot, DrawnOnlyOnTheMonitorItIsOn) {
  const std::vector<proto::Monitor> monitors{{0, 0, 1920, 1080}, {1920, -200, 1280, 1024}};
  const Rect area{0, 59, 1000, 562};
  RemotePointer pointer{960, 540, 3, true};
  EXPECT_EQ(pointerSpot(pointer, monitors, 0, area), (Point{500, 59 + 281}));
  EXPECT_FALSE(pointerSpot(pointer, monitors, 1, area));

  pointer.x = 1920;  // the right edge of monitor 0 is the left edge of monitor 1
  EXPECT_FALSE(pointerSpot(pointer, monitors, 0, area));
  pointer.y = -200;
  EXPECT_EQ(pointerSpot(pointer, monitors, 1, Rect{10, 40, 640, 512}), (Point{10, 40}));

  pointer.visible = false;
  EXPECT_FALSE(pointerSpot(pointer, monitors, 1, area));
  EXPECT_FALSE(pointerSpot({5, 5, 0, true}, {{0, 0, 0, 1080}}, 0, area));
  EXPECT_FALSE(pointerSpot({5, 5, 0, true}, monitors, 2, area));
}

}  // namespace
}  // namespace quendo::viewer
