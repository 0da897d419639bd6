#include "relay/rate_limit.h"

#include <algorithm>
#include <iterator>

namespace quendo::relay {

void TokenBucket::Refill(const Rate& rate, RateClock::time_point now) {
  if (now > at) {
    double seconds = std::chrono::duration<double>(now - at).count();
    tokens = std::min(rate.burst, tokens + seconds * rate.per_second);
  }
  at = now;
}

RateClock::time_point TokenBucket::Ready(const Rate& rate, RateClock::time_point now) const {
  if (tokens >= 1) return now;
  if (rate.per_second <= 0) return RateClock::time_point::max();
  // Capped so that a tiny rate cannot overflow the clock; the caller looks
  // again then.
  auto wait = std::min(std::chrono::duration<double>((1 - tokens) / rate.per_second),
                       std::chrono::duration<double>(std::chrono::hours(1)));
  return now + std::chrono::ceil<RateClock::duration>(wait);
}

bool RateLimiter::Allows(std::string_view key, RateClock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = buckets_.find(std::string(key));
  if (it == buckets_.end()) return rate_.burst >= 1;
  TokenBucket b = it->second;
  b.Refill(rate_, now);
  return b.tokens >= 1;
}

bool RateLimiter::Take(std::string_view key, RateClock::time_point now) {
  std::lock_guard lock(mu_);
  std::string k(key);
  auto it = buckets_.find(k);
  if (it == buckets_.end()) {
    if (buckets_.size() >= max_keys_) MakeRoom(now);
    it = buckets_.emplace(std::move(k), TokenBucket::Full(rate_, now)).first;
  }
  TokenBucket& b = it->second;
  b.Refill(rate_, now);
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

void RateLimiter::MakeRoom(RateClock::time_point now) {
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    it->second.Refill(rate_, now);
    it = it->second.tokens >= rate_.burst ? buckets_.erase(it) : std::next(it);
  }
  if (buckets_.size() < max_keys_ || buckets_.empty()) return;
  // Still full: forget the bucket nearest to a fresh one; the emptied ones
  // are those a flood would most like to see reset.
  auto fullest = std::max_element(
      buckets_.begin(), buckets_.end(),
      [](const auto& a, const auto& b) { return a.second.tokens < b.second.tokens; });
  buckets_.erase(fullest);
}

}  // namespace quendo::relay
