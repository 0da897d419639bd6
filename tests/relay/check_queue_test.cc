// The password-check queue without a network: jobs are plain functions, a
// gate holds the (single) worker so that the order of what follows is
// decided by the queue alone.
#include "relay/check_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quendo::relay {
namespace {

constexpr Rate kUnlimited{1e9, 1e9};

// Records the order in which jobs ran; a job can wait for a gate.
class Recorder {
 public:
  std::function<void()> Job(std::string name) {
    return [this, name] {
      std::lock_guard lock(mu_);
      order_.push_back(name);
      if (auto it = done_.find(name); it != done_.end()) it->second.set_value();
    };
  }
  std::function<void()> Gate(std::string name, std::shared_future<void> open) {
    return [this, name, open] {
      started_.set_value();
      open.wait();
      Job(name)();
    };
  }
  std::future<void> Done(const std::string& name) {
    std::lock_guard lock(mu_);
    return done_[name].get_future();
  }
  std::future<void> Started() { return started_.get_future(); }
  std::vector<std::string> Order() {
    std::lock_guard lock(mu_);
    return order_;
  }

 private:
  std::mutex mu_;  // guards order_ and done_ (jobs run on the queue's thread)
  std::vector<std::string> order_;
  std::map<std::string, std::promise<void>> done_;
  std::promise<void> started_;
};

CheckQueue::Limits OneThread(Rate address = kUnlimited, Rate overall = kUnlimited) {
  return {.threads = 1,
          .max_waiting = 100,
          .max_waiting_per_address = 100,
          .address = address,
          .overall = overall};
}

TEST(CheckQueueTest, AddressesTakeTurnsWhateverTheOrderOfArrival) {
  Recorder r;  // outlives the queue, whose thread runs its jobs
  CheckQueue queue(OneThread());
  std::promise<void> open;
  auto started = r.Started();
  queue.Submit("a", nullptr, r.Gate("a0", open.get_future().share()));
  started.wait();
  for (const char* name : {"a1", "a2", "a3"}) queue.Submit("a", nullptr, r.Job(name));
  queue.Submit("b", nullptr, r.Job("b1"));
  queue.Submit("c", nullptr, r.Job("c1"));
  auto last = r.Done("a3");
  open.set_value();
  last.wait();
  EXPECT_EQ(r.Order(), (std::vector<std::string>{"a0", "b1", "c1", "a1", "a2", "a3"}));
}

TEST(CheckQueueTest, ChecksOfEndedConnectionsNeverRun) {
  Recorder r;  // outlives the queue, whose thread runs its jobs
  CheckQueue queue(OneThread());
  std::promise<void> open;
  auto started = r.Started();
  queue.Submit("a", nullptr, r.Gate("gate", open.get_future().share()));
  started.wait();
  auto gone = std::make_shared<std::atomic<bool>>(false);
  queue.Submit("a", gone, r.Job("gone"));
  queue.Submit("b", gone, r.Job("gone too"));
  auto last = r.Done("alive");
  queue.Submit("a", nullptr, r.Job("alive"));
  gone->store(true);
  open.set_value();
  last.wait();
  EXPECT_EQ(r.Order(), (std::vector<std::string>{"gate", "alive"}));
}

TEST(CheckQueueTest, WaitingChecksAreBounded) {
  struct Case {
    const char* name;
    std::size_t overall, per_address;
    std::vector<std::string> submits;  // addresses, after the gate's
    std::vector<CheckQueue::Verdict> expected;
  };
  using V = CheckQueue::Verdict;
  Case cases[] = {
      {"per address", 100, 2, {"a", "a", "a", "b"}, {V::kQueued, V::kQueued, V::kBusy, V::kQueued}},
      {"overall", 3, 100, {"a", "b", "c", "d"}, {V::kQueued, V::kQueued, V::kQueued, V::kBusy}},
  };
  for (const auto& c : cases) {
    Recorder r;  // outlives the queue, whose thread runs its jobs
    CheckQueue queue({.threads = 1,
                      .max_waiting = c.overall,
                      .max_waiting_per_address = c.per_address,
                      .address = kUnlimited,
                      .overall = kUnlimited});
    std::promise<void> open;
    auto started = r.Started();
    queue.Submit("gate", nullptr, r.Gate("gate", open.get_future().share()));
    started.wait();
    for (std::size_t i = 0; i < c.submits.size(); ++i) {
      EXPECT_EQ(queue.Submit(c.submits[i], nullptr, r.Job("x")), c.expected[i])
          << c.name << " #" << i;
    }
    open.set_value();
  }
}

TEST(CheckQueueTest, AnAddressOverItsRateWaitsWhileOthersGoOn) {
  // Two checks at once per address, then (in test time) never another.
  Recorder r;  // outlives the queue, whose thread runs its jobs
  CheckQueue queue(OneThread({1e-9, 2}));
  auto a2 = r.Done("a2");
  auto b = r.Done("b1");
  for (const char* name : {"a1", "a2", "a3"}) queue.Submit("a", nullptr, r.Job(name));
  queue.Submit("b", nullptr, r.Job("b1"));
  b.wait();
  a2.wait();
  queue.Stop();
  auto order = r.Order();
  EXPECT_EQ(std::count(order.begin(), order.end(), "a3"), 0);
  EXPECT_EQ(order.size(), 3u);
}

TEST(CheckQueueTest, TheOverallRateHoldsAcrossAddresses) {
  Recorder r;  // outlives the queue, whose thread runs its jobs
  CheckQueue queue(OneThread(kUnlimited, {1e-9, 3}));
  auto third = r.Done("c");
  for (const char* name : {"a", "b", "c", "d", "e"}) queue.Submit(name, nullptr, r.Job(name));
  third.wait();
  queue.Stop();
  EXPECT_EQ(r.Order(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(CheckQueueTest, RefusesAfterStop) {
  CheckQueue queue(OneThread());
  queue.Stop();
  EXPECT_EQ(queue.Submit("a", nullptr, [] {}), CheckQueue::Verdict::kBusy);
}

}  // namespace
}  // namespace quendo::relay
