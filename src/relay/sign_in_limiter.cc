/*
 * Holds one failure record per pair of address and name under a single mutex: a caller asks
 * Locked, then reports the outcome, which either counts up or erases the record.
 */
#include "relay/sign_in_limiter.h"

#include <algorithm>

namespace quendo::relay {

std::string SignInLimiter::Key(std::string_view name, std::string_view address) {
  // A line feed cannot be part of an address text.
  std::string key(address);
  key.push_back('\n');
  key.append(name);
  return key;
}

bool SignInLimiter::Locked(std::string_view name, std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = records_.find(Key(name, address));
  if (it == records_.end()) return false;
  const Record& r = it->second;
  // With 5 failures and 60 s, a fifth failure at second 100 locks the pair until second 160. The
  // count stays at 5 afterwards, so a single further failure locks it again.
  return r.failures >= limits_.max_failures && now < r.last_failure + limits_.lock_time;
}

void SignInLimiter::Failed(std::string_view name, std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mu_);
  std::string key = Key(name, address);
  // Only a new key makes the table grow, so a failure of a recorded pair pushes nobody out.
  if (!records_.contains(key) && records_.size() >= limits_.max_records) MakeRoom(now);
  Record& r = records_[key];
  ++r.failures;
  r.last_failure = now;
}

void SignInLimiter::Succeeded(std::string_view name, std::string_view address) {
  std::lock_guard lock(mu_);
  records_.erase(Key(name, address));
}

std::size_t SignInLimiter::size() {
  std::lock_guard lock(mu_);
  return records_.size();
}

void SignInLimiter::MakeRoom(Clock::time_point now) {
  // Records below max_failures go too, once their last failure is this old.
  std::erase_if(records_, [&](const auto& entry) {
    return now >= entry.second.last_failure + limits_.lock_time;
  });
  if (records_.size() < limits_.max_records || records_.empty()) return;
  auto oldest = std::min_element(
      records_.begin(), records_.end(),
      [](const auto& a, const auto& b) { return a.second.last_failure < b.second.last_failure; });
  records_.erase(oldest);
}

}  // namespace quendo::relay
