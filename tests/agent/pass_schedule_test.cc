// The picture pass's rate limit, simulated on a millisecond clock with the
// frame task's own loop: wait for the earliest start, poll the change
// counter every 4 ms until something changed, start the pass (sometimes
// late, as on a busy machine), and record which changes it picked up.
#include "agent/pass_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace quendo::agent {
namespace {

using std::chrono::milliseconds;
using clock = passSchedule::clock;

constexpr milliseconds kInterval{50}, kTolerance{25}, kPoll{4};

struct Pass {
  milliseconds at;
  int changes;  // changes of the screen this pass was the first to see
};

// Runs the frame loop until `end` against a screen that changes at the
// (sorted) times in `changes`; `late` says how much after its chosen
// moment each pass really starts.
template <typename Late>
std::vector<Pass> Simulate(const std::vector<milliseconds>& changes, milliseconds end, Late late) {
  const clock::time_point zero{};
  passSchedule schedule(kInterval, kTolerance, zero);
  std::vector<Pass> passes;
  std::size_t seen = 0;  // changes before the last pass's counter reading
  milliseconds now{0};
  while (now < end) {
    now = std::max(now, std::chrono::duration_cast<milliseconds>(schedule.earliest() - zero));
    const auto moved = [&] { return seen < changes.size() && changes[seen] <= now; };
    while (!moved() && now < end) now += kPoll;
    if (now >= end) break;
    now += late();
    schedule.started(zero + now);
    std::size_t upTo = seen;
    while (upTo < changes.size() && changes[upTo] <= now) ++upTo;
    passes.push_back({now, static_cast<int>(upTo - seen)});
    seen = upTo;
  }
  return passes;
}

std::vector<milliseconds> Every(milliseconds step, milliseconds from, milliseconds end) {
  std::vector<milliseconds> times;
  for (milliseconds t = from; t < end; t += step) times.push_back(t);
  return times;
}

TEST(PassSchedule, AScreenChangingAtThePassRateGetsOnePicturePerChangeDespiteLateStarts) {
  struct Case {
    const char* what;
    int maxLateMs;
  };
  for (const Case& c : {Case{"punctual", 0}, Case{"up to 5 ms late", 5},
                        Case{"up to 15 ms late", 15}, Case{"up to 24 ms late", 24}}) {
    SCOPED_TRACE(c.what);
    std::mt19937 random(11);
    const auto changes = Every(kInterval, milliseconds{7}, milliseconds{20'000});
    const auto passes = Simulate(changes, milliseconds{20'100}, [&] {
      return milliseconds(c.maxLateMs == 0 ? 0 : random() % (c.maxLateMs + 1));
    });
    ASSERT_EQ(passes.size(), changes.size());
    for (const Pass& p : passes) ASSERT_EQ(p.changes, 1) << "at " << p.at.count() << " ms";
  }
}

TEST(PassSchedule, AScreenThatNeverStopsChangingGetsTwentyPassesASecond) {
  std::mt19937 random(5);
  const auto changes = Every(milliseconds{1}, milliseconds{0}, milliseconds{10'000});
  const auto passes =
      Simulate(changes, milliseconds{10'000}, [&] { return milliseconds(random() % 10); });
  EXPECT_GE(passes.size(), 195u);
  // At most (stretch + tolerance) / interval + 1 passes in any stretch.
  for (std::size_t i = 0; i < passes.size(); ++i) {
    std::size_t inSecond = 0;
    for (std::size_t j = i; j < passes.size() && passes[j].at - passes[i].at <= milliseconds{1000};
         ++j) {
      ++inSecond;
    }
    ASSERT_LE(inSecond, 21u) << "from " << passes[i].at.count() << " ms";
  }
}

TEST(PassSchedule, TheFirstChangeAfterAStillScreenIsPassedAtOnce) {
  // Two changes close together after a second of stillness, then one more.
  const std::vector<milliseconds> changes{milliseconds{1000}, milliseconds{1010},
                                          milliseconds{1300}};
  const auto passes = Simulate(changes, milliseconds{2000}, [] { return milliseconds{0}; });
  ASSERT_EQ(passes.size(), 3u);
  EXPECT_LT(passes[0].at, milliseconds{1000} + kPoll);
  // The second waits for the rate, though less than a whole interval.
  EXPECT_GE(passes[1].at, passes[0].at + kInterval - kTolerance);
  EXPECT_LT(passes[2].at, milliseconds{1300} + kPoll);
}

}  // namespace
}  // namespace quendo::agent
