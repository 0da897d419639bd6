/*
 * Drives MonitorViews with a real PictureStore and a send callback that records each message as
 * JSON, so the tests can check both the views kept and the exact messages sent. Opening, closing
 * and resizing go through MonitorViews, while the main window's view is put straight into the
 * store and sends nothing.
 */
#include "viewer/monitors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quendo::viewer {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// PictureStore needs a decoder, but no test here applies a picture.
Error NoDecode(std::string_view, codec::DecodedPicture&) { return Error::New("unused"); }

class MonitorViewsTest : public ::testing::Test {
 protected:
  MonitorViewsTest() { pictures_.addView(0, kMain); }

  static constexpr WindowId kMain = 1;
  // Declared before monitors_, which is constructed with it.
  PictureStore pictures_{NoDecode};
  std::vector<std::string> sent_;  // JSON of every message sent
  MonitorViews monitors_{pictures_, [this](const proto::Message& m) {
                           sent_.push_back(proto::EncodeMessage(m));
                           return Error{};
                         }};
};

TEST_F(MonitorViewsTest, OpeningAndClosingAMonitorStartsAndStopsItsStream) {
  monitors_.openMonitor(2, 7);
  EXPECT_EQ(pictures_.openMonitors(), (std::set<int>{0, 2}));
  monitors_.closeMonitor(7);
  monitors_.closeMonitor(7);  // already forgotten: nothing more is sent
  EXPECT_EQ(pictures_.openMonitors(), (std::set<int>{0}));
  // The stop message has no "down" field, since false is left out of the JSON.
  EXPECT_THAT(
      sent_, ElementsAre(R"({"type":"watch","down":true,"mon":2})", R"({"type":"watch","mon":2})"));
}

TEST_F(MonitorViewsTest, OriginalResolutionOfMonitorZeroSendsABareRes) {
  monitors_.applyViewWidth(kMain, 0);
  // Monitor 0 and width 0 are both left out, so only the type remains.
  EXPECT_THAT(sent_, ElementsAre(R"({"type":"res"})"));
  EXPECT_EQ(pictures_.viewOf(kMain)->resW, 0);
}

TEST_F(MonitorViewsTest, ResendWatchesRestoresMonitorsThenWidths) {
  monitors_.openMonitor(2, 7);
  monitors_.applyViewWidth(7, 960);
  // Drops the messages from the setup, leaving only what resendWatches sends.
  sent_.clear();
  monitors_.resendWatches();
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[0], R"({"type":"watch","down":true,"mon":2})");
  // The watch must come first, but the order of the widths is left open. The main window's 1920
  // was not set here; it is what its view starts with.
  EXPECT_THAT(std::vector(sent_.begin() + 1, sent_.end()),
              UnorderedElementsAre(R"({"type":"res","mon":2,"width":960})",
                                   R"({"type":"res","width":1920})"));
}

TEST(MonitorWindowOrigin, FortyPixelsPerMonitorNumber) {
  // Both axes shift by 40 × 2 = 80: 100 becomes 180 and 50 becomes 130.
  EXPECT_EQ(monitorWindowOrigin({100, 50}, 2), (Point{180, 130}));
  EXPECT_EQ(monitorWindowOrigin({100, 50}, 1), (Point{140, 90}));
}

}  // namespace
}  // namespace quendo::viewer
