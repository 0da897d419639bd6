/*
 * Checks the menu entries built from the monitor list and the view width, and the lookups that
 * turn a chosen command number back into a monitor or a width. Flags are compared as plain
 * numbers, so 520 is 512 + 8 and includes the 8 that marks an open monitor.
 */
#include "viewer/menus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quendo::viewer {
namespace {

using ::testing::ElementsAre;

TEST(MonitorMenu, OneMonitorShowsOnlyTheGrayedNote) {
  EXPECT_THAT(monitorMenu({{0, 0, 1920, 1080}}, {0}),
              ElementsAre(MenuItem{"Dieser PC hat nur einen Monitor", 3, 0}));
  EXPECT_THAT(monitorMenu({}, {0}), ElementsAre(MenuItem{"Dieser PC hat nur einen Monitor", 3, 0}));
}

TEST(MonitorMenu, FurtherMonitorsAreNumberedFromTwoAndCheckedWhenOpen) {
  const std::vector<proto::Monitor> monitors{
      {0, 0, 1920, 1080}, {1920, 0, 1280, 1024}, {-1600, 0, 1600, 900}};
  // Monitor 0 gets no entry. Index 1 becomes "Monitor 2" with command 3001, so the label is index
  // + 1 and the command 3000 + index.
  EXPECT_THAT(monitorMenu(monitors, {0, 1}),
              ElementsAre(MenuItem{"Monitor 2 (1280 x 1024)", 8, 3001},
                          MenuItem{"Monitor 3 (1600 x 900)", 0, 3002}));
  EXPECT_EQ(monitorForCommand(3002), 2);
  // The grayed note carries command 0, which must not select a monitor.
  EXPECT_EQ(monitorForCommand(0), std::nullopt);
}

TEST(ViewMenu, FourWidthsWithTheCurrentOneRadioChecked) {
  EXPECT_THAT(viewMenu(1920), ElementsAre(MenuItem{"Originalauflösung des PCs", 0, 4000},
                                          MenuItem{"Full HD (1920 Pixel breit)", 520, 4001},
                                          MenuItem{"HD (1280 Pixel breit)", 0, 4002},
                                          MenuItem{"Klein (960 Pixel breit)", 0, 4003}));
  EXPECT_EQ(viewMenu(0)[0].flags, 520u);
  // A width of 1000 matches no entry, and the nearest one is not checked in its place.
  for (const MenuItem& item : viewMenu(1000)) EXPECT_EQ(item.flags, 0u) << item.text;
}

TEST(ViewMenu, CommandsStandForTheirWidths) {
  EXPECT_EQ(widthForCommand(4000), 0);
  EXPECT_EQ(widthForCommand(4001), 1920);
  EXPECT_EQ(widthForCommand(4002), 1280);
  EXPECT_EQ(widthForCommand(4003), 960);
  // The numbers just outside 4000 to 4003 give nullopt, distinct from the 0 that means original
  // resolution.
  EXPECT_EQ(widthForCommand(4004), std::nullopt);
  EXPECT_EQ(widthForCommand(3999), std::nullopt);
}

}  // namespace
}  // namespace quendo::viewer
