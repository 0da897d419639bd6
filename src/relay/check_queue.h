// Runs the deliberately slow password checks (master sign-ins, the update
// upload's basic authentication) on threads of their own, so that agent
// sign-ins and everything else never wait behind them.
//
// A flood from a few addresses must neither eat the processor nor keep an
// administrator from another address out, so the queue is:
// - bounded: a few waiting checks per address and a cap overall; a check
//   beyond either is refused at once (Submit says kBusy);
// - fair: the next check is taken from the addresses in turn, not in order
//   of arrival, so one address's backlog does not delay another's check;
// - rate-limited per address (a token bucket: a burst, then a steady rate),
//   and overall (the global slow-down: however many addresses guess, no
//   more than this many checks per second run); a check over its rate
//   waits in the queue until its turn comes;
// - forgetful of the dead: a check whose connection has ended is dropped
//   without running and without using up its address's rate.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/rate_limit.h"

namespace quendo::relay {

class CheckQueue {
 public:
  using Clock = RateClock;

  struct Limits {
    unsigned threads = 2;
    std::size_t max_waiting = 256;
    std::size_t max_waiting_per_address = 4;
    Rate address{0.25, 5};
    Rate overall{3, 6};
  };

  enum class Verdict { kQueued, kBusy };

  explicit CheckQueue(Limits limits);
  // Stops: waiting checks are dropped, a running one finishes first.
  ~CheckQueue();
  CheckQueue(const CheckQueue&) = delete;
  CheckQueue& operator=(const CheckQueue&) = delete;

  // Queues `run` for `address`. `ended` (may be null) is set by the owner
  // when the check's connection is gone; `run` is then never called.
  Verdict Submit(const std::string& address, std::shared_ptr<const std::atomic<bool>> ended,
                 std::function<void()> run);

  // Ends the threads (the destructor does it too).
  void Stop();

 private:
  struct Job {
    std::shared_ptr<const std::atomic<bool>> ended;
    std::function<void()> run;
    bool dead() const { return ended && ended->load(); }
  };
  using Bucket = TokenBucket;
  struct Address {
    std::deque<Job> jobs;
    Bucket bucket;
  };

  void Work();
  // Under mu_: the next runnable job, or none and the time to look again.
  bool Next(Job& job, Clock::time_point& wake);
  void DropDead(Address& a);

  const Limits limits_;
  std::mutex mu_;  // guards everything below (the queue is shared by all threads)
  std::condition_variable cv_;
  std::map<std::string, Address> addresses_;
  std::string last_served_;  // the address served last, for taking turns
  Bucket overall_;
  std::size_t waiting_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace quendo::relay
