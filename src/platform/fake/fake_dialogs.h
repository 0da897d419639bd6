// Scripted dialogs for tests: each question takes the next scripted answer
// (yes, no, time-out, or "stay open until CloseDialog"), optionally after a
// delay, and every call is recorded into a vector the test owns.
//
// Thread-safe: questions may be open on several threads while another
// thread calls CloseDialog. The record is written under the fake's lock;
// read it after the calls you waited for, or inside a WaitUntil predicate.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "platform/dialogs.h"

namespace quendo::platform::fake {

enum class Reply {
  kYes,
  kNo,
  kTimeout,      // the question ran out of time (answers No)
  kUntilClosed,  // stays open until CloseDialog or its timeout (answers No)
};

struct ScriptedAnswer {
  Reply reply = Reply::kNo;
  bool remember = false;  // the check box of ConsentRemember
  // Time the person takes; CloseDialog ends the wait early with No.
  std::chrono::milliseconds delay{0};
};

enum class Primitive { kConsent, kConsentRemember, kNotify, kNotifyTimeout };

struct DialogCall {
  Primitive primitive = Primitive::kConsent;
  std::string title;
  std::string text;  // for ConsentRemember: the main instruction
  std::string content;
  std::string verification;
  std::chrono::milliseconds timeout{0};  // 0 for Notify
};

class FakeDialogs final : public Dialogs {
 public:
  // `calls` must outlive the fake.
  explicit FakeDialogs(std::vector<DialogCall>* calls);

  // Queues the answer of the next question not yet answered.
  void Script(ScriptedAnswer answer);
  // The answer when the script is used up (at first: No at once).
  void SetDefault(ScriptedAnswer answer);

  // Number of questions open right now.
  int open_questions();
  // Waits until `done()` (called under the lock after every change) holds
  // or the timeout passes; returns done()'s last value.
  bool WaitUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));

  bool Consent(std::string_view title, std::string_view text,
               std::chrono::milliseconds timeout) override;
  RememberAnswer ConsentRemember(std::string_view title, std::string_view instruction,
                                 std::string_view content, std::string_view verification,
                                 std::chrono::milliseconds timeout) override;
  void Notify(std::string_view title, std::string_view text) override;
  void NotifyTimeout(std::string_view title, std::string_view text,
                     std::chrono::milliseconds timeout) override;
  bool CloseDialog(std::string_view title) override;

 private:
  struct OpenQuestion {
    std::string title;
    bool closed = false;
  };

  RememberAnswer Ask(DialogCall call);

  std::mutex mutex_;  // guards everything below and the test's record
  std::condition_variable changed_;
  std::vector<DialogCall>* calls_;
  std::deque<ScriptedAnswer> script_;
  ScriptedAnswer default_answer_;
  std::list<OpenQuestion> open_;  // in the order they were opened
};

}  // namespace quendo::platform::fake
