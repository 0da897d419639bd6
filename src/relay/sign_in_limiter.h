// Limits password guessing per account name and source address together:
// after max_failures failed sign-ins in a row the pair is locked for the
// lock time; each further failure after a lock locks it again. A success
// clears the record. Names that are no account are counted the same way,
// so the lock tells nothing about which names exist; and since a lock holds
// only for the address that earned it, a guesser elsewhere cannot lock an
// administrator out.
//
// The table is bounded: when it is full, records whose lock has run out
// are forgotten first, then the oldest.
#pragma once

#include <chrono>
#include <cstddef>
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
    std::size_t max_records = 100000;
  };

  SignInLimiter() : SignInLimiter(Limits{}) {}
  explicit SignInLimiter(Limits limits) : limits_(limits) {}

  // True while `name` may not try a password from `address`.
  bool Locked(std::string_view name, std::string_view address, Clock::time_point now);
  void Failed(std::string_view name, std::string_view address, Clock::time_point now);
  void Succeeded(std::string_view name, std::string_view address);

  std::size_t size();

 private:
  struct Record {
    int failures = 0;
    Clock::time_point last_failure{};
  };
  static std::string Key(std::string_view name, std::string_view address);
  void MakeRoom(Clock::time_point now);

  const Limits limits_;
  std::mutex mu_;  // guards records_ (sign-ins run on several threads)
  std::unordered_map<std::string, Record> records_;
};

}  // namespace quendo::relay
