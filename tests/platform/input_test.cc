/*
 * Covers the arithmetic of pointer and wheel input. A fraction of the screen becomes a value from
 * 0 to 65535, and that becomes a pixel again; out-of-range values are clamped at both stages.
 * Wheel deltas are gathered into whole notches of 120.
 */
#include "platform/input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quendo::platform {
namespace {

TEST(InputTest, FractionsBecomeNormalisedCoordinates) {
  const std::pair<double, std::int32_t> cases[] = {
      {0.0, 0},
      {1.0, 65535},
      {0.5, 32768},  // 32767.5 rounds away from zero
      {1.2, 65535},
      {-0.1, 0},
      {1919.0 / 3839.0, 32759},
      {1920.0 / 3839.0, 32776},
      {639.5 / 3199.0, 13101},
      {std::numeric_limits<double>::quiet_NaN(), 0},
      {std::numeric_limits<double>::infinity(), 65535},
  };
  for (const auto& [fraction, expected] : cases) {
    EXPECT_EQ(NormalizedCoordinate(fraction), expected) << fraction;
  }
}

TEST(InputTest, NormalisedCoordinatesReachTheRightPixel) {
  struct Case {
    std::int32_t normalized;
    std::int32_t extent;
    std::int32_t pixel;
  };
  // The scale runs to the last pixel and rounds: 13101 * 3199 / 65535 is about 639.51, giving 640.
  // Scaling by 3200 / 65536 and cutting off would give 639.
  const Case cases[] = {
      {0, 3840, 0},        {65535, 3840, 3839}, {32759, 3840, 1919},
      {32776, 3840, 1920}, {32768, 1920, 960},  {13101, 3200, 640},
      {65535, 1, 0},       {70000, 100, 99},    {-5, 100, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizedToPixel(c.normalized, c.extent), c.pixel)
        << c.normalized << " of " << c.extent;
  }
}

TEST(InputTest, EveryPixelOfAnAxisIsReachedFromItsOwnFraction) {
  const std::int32_t extent = 3840;
  for (std::int32_t pixel = 0; pixel < extent; ++pixel) {
    // One pixel spans about 17 normalised units here, so rounding to a whole unit cannot shift the
    // result to a neighbour.
    const double fraction = static_cast<double>(pixel) / (extent - 1);
    ASSERT_EQ(NormalizedToPixel(NormalizedCoordinate(fraction), extent), pixel);
  }
}

TEST(InputTest, WheelDataBecomesWholeNotchesWithRemaindersKept) {
  struct Step {
    std::int32_t delta;
    int notches;
  };
  // Order matters, as one accumulator takes all steps. 32767 gives 273 notches and leaves 7;
  // -32768 + 7 = -32761 then gives -273.
  const Step steps[] = {{120, 1},
                        {-240, -2},
                        {30, 0},
                        {30, 0},
                        {30, 0},
                        {30, 1},
                        {-60, 0},
                        {-60, -1},
                        {360, 3},
                        {-119, 0},
                        {-1, -1},
                        {32767, 273},
                        {-32768, -273},
                        // A forged delta turns the bound and leaves no rest behind.
                        {2147483647, 273},
                        {60, 0},
                        {-2147483647 - 1, -273},
                        {-60, 0}};
  WheelAccumulator wheel;
  for (const Step& step : steps) {
    EXPECT_EQ(wheel.Add(step.delta), step.notches) << step.delta;
  }
}

}  // namespace
}  // namespace quendo::platform
