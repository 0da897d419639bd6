// Limits password guessing per account name: after kMaxFailures failed
// sign-ins in a row the name is locked for the lock time; each further
// failure after a lock locks it again. A success clears the record. Only
// existing accounts are recorded (the caller knows), so the table stays as
// small as the account list whatever names strangers try.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quendo::relay {

class SignInLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    int max_failures = 5;
    Clock::duration lock_time = std::chrono::seconds(60);
  };

  SignInLimiter() : SignInLimiter(Limits{}) {}
  explicit SignInLimiter(Limits limits) : limits_(limits) {}

  // True while `name` may not try a password.
  bool Locked(std::string_view name, Clock::time_point now);
  void Failed(std::string_view name, Clock::time_point now);
  void Succeeded(std::string_view name);

 private:
  struct Record {
    int failures = 0;
    Clock::time_point last_failure{};
  };
  const Limits limits_;
  std::mutex mu_;  // guards records_ (sign-ins run on several threads)
  std::unordered_map<std::string, Record> records_;
};

}  // namespace quendo::relay
