// Token buckets: a burst at once after a quiet time, then a steady rate.
// RateLimiter keeps one bucket per key (an address, a token) in a bounded
// table; a bucket that has filled up again is the same as a fresh one and
// may be forgotten.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quendo::relay {

using RateClock = std::chrono::steady_clock;

struct Rate {
  double per_second = 1;  // the steady rate
  double burst = 1;       // allowed at once after a quiet time
};

struct TokenBucket {
  double tokens = 0;
  RateClock::time_point at{};

  static TokenBucket Full(const Rate& rate, RateClock::time_point now) { return {rate.burst, now}; }
  void Refill(const Rate& rate, RateClock::time_point now);
  // When the next whole token is there (`now` when it is).
  RateClock::time_point Ready(const Rate& rate, RateClock::time_point now) const;
};

class RateLimiter {
 public:
  RateLimiter(Rate rate, std::size_t max_keys) : rate_(rate), max_keys_(max_keys) {}

  // True (and one token used) when `key` is within its rate.
  bool Take(std::string_view key, RateClock::time_point now);
  // True when `key` would be within its rate; uses nothing.
  bool Allows(std::string_view key, RateClock::time_point now);

 private:
  void MakeRoom(RateClock::time_point now);

  const Rate rate_;
  const std::size_t max_keys_;
  std::mutex mu_;  // guards buckets_ (sign-ins run on several threads)
  std::unordered_map<std::string, TokenBucket> buckets_;
};

}  // namespace quendo::relay
