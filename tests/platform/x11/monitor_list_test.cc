/*
 * Runs SelectMonitors over a table of reported rectangles with primary flags and compares the
 * resulting list, order included, so both the filtering and the place of the primary monitor are
 * pinned down.
 */
#include "platform/x11/monitor_list.h"

#include <gtest/gtest.h>

namespace quendo::platform::x11 {
namespace {

TEST(SelectMonitorsTest, OrdersAndFilters) {
  const Rect whole{0, 0, 3840, 1080};
  const Rect left{0, 0, 1920, 1080};
  const Rect right{1920, 0, 3840, 1080};
  // As primary in third place it changes places with the first: left, right, third becomes third,
  // right, left, not third, left, right.
  const Rect third{3840, 0, 5120, 1024};
  struct Case {
    const char* name;
    std::vector<ReportedMonitor> reported;
    std::vector<Rect> expected;
  };
  const Case cases[] = {
      {"one screen", {{whole, true}}, {whole}},
      {"built-in whole screen left out",
       {{whole, false}, {left, false}, {right, false}},
       {left, right}},
      {"primary whole screen left out too",
       {{whole, true}, {left, false}, {right, false}},
       {left, right}},
      {"primary enumerated third moves first",
       {{left, false}, {right, false}, {third, true}},
       {third, right, left}},
      {"no primary keeps the order", {{right, false}, {left, false}}, {right, left}},
      {"mirrored monitors both stay", {{left, true}, {left, false}}, {left, left}},
      {"nothing reported", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SelectMonitors(c.reported), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quendo::platform::x11
