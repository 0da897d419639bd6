/*
 * Pins the table from cursor names to shape numbers 0 to 11, with several names from different
 * naming schemes sharing a number. Names outside the table fall back to 0, the same number as the
 * plain arrow.
 */
#include "platform/cursor.h"

#include <gtest/gtest.h>

namespace quendo::platform {
namespace {

// The match is exact. "left_ptr_watch" gives 11 although it begins with "left_ptr" (0), and
// "crossed_circle" gives 9 although it begins with "cross" (3). The last four rows show the
// fallback: an empty name, upper case, an unknown name and a trailing space.
TEST(CursorShapeTest, NamesMapOntoTheTwelveShapes) {
  const std::pair<const char*, std::uint8_t> cases[] = {
      {"arrow", 0},
      {"left_ptr", 0},
      {"default", 0},
      {"xterm", 1},
      {"text", 1},
      {"ibeam", 1},
      {"watch", 2},
      {"wait", 2},
      {"crosshair", 3},
      {"cross", 3},
      {"bottom_right_corner", 4},
      {"top_left_corner", 4},
      {"nwse-resize", 4},
      {"size_fdiag", 4},
      {"bottom_left_corner", 5},
      {"top_right_corner", 5},
      {"nesw-resize", 5},
      {"size_bdiag", 5},
      {"sb_h_double_arrow", 6},
      {"ew-resize", 6},
      {"col-resize", 6},
      {"size_hor", 6},
      {"left_side", 6},
      {"right_side", 6},
      {"sb_v_double_arrow", 7},
      {"ns-resize", 7},
      {"row-resize", 7},
      {"size_ver", 7},
      {"top_side", 7},
      {"bottom_side", 7},
      {"fleur", 8},
      {"move", 8},
      {"all-scroll", 8},
      {"size_all", 8},
      {"not-allowed", 9},
      {"forbidden", 9},
      {"crossed_circle", 9},
      {"no-drop", 9},
      {"hand", 10},
      {"hand1", 10},
      {"hand2", 10},
      {"pointer", 10},
      {"pointing_hand", 10},
      {"left_ptr_watch", 11},
      {"progress", 11},
      {"half-busy", 11},
      {"", 0},
      {"XTERM", 0},
      {"my-own-cursor", 0},
      {"xterm ", 0},
  };
  for (const auto& [name, shape] : cases) {
    EXPECT_EQ(CursorShapeFromName(name), shape) << name;
  }
}

}  // namespace
}  // namespace quendo::platform
