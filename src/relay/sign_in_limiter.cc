#include "relay/sign_in_limiter.h"

namespace quendo::relay {

bool SignInLimiter::Locked(std::string_view name, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = records_.find(std::string(name));
  if (it == records_.end()) return false;
  const Record& r = it->second;
  return r.failures >= limits_.max_failures && now < r.last_failure + limits_.lock_time;
}

void SignInLimiter::Failed(std::string_view name, Clock::time_point now) {
  std::lock_guard lock(mu_);
  Record& r = records_[std::string(name)];
  ++r.failures;
  r.last_failure = now;
}

void SignInLimiter::Succeeded(std::string_view name) {
  std::lock_guard lock(mu_);
  records_.erase(std::string(name));
}

}  // namespace quendo::relay
