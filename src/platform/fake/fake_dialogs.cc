/*
 * Answers dialog questions from a script instead of a person. Consent and ConsentRemember both go
 * through Ask, which picks an answer, lists the question as open, records the call and may block;
 * the two notifications only record. Asking threads, CloseDialog and WaitUntil share one mutex and
 * one condition variable, and a waiting thread releases the mutex so that the others can get in.
 */
#include "platform/fake/fake_dialogs.h"

namespace quendo::platform::fake {

FakeDialogs::FakeDialogs(std::vector<DialogCall>* calls) : calls_(calls) {}

void FakeDialogs::Script(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  script_.push_back(answer);
}

void FakeDialogs::SetDefault(ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  default_answer_ = answer;
}

int FakeDialogs::open_questions() {
  std::lock_guard lock(mutex_);
  return static_cast<int>(open_.size());
}

bool FakeDialogs::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, done);
}

RememberAnswer FakeDialogs::Ask(DialogCall call) {
  std::unique_lock lock(mutex_);
  ScriptedAnswer answer = default_answer_;
  if (!script_.empty()) {
    answer = script_.front();
    script_.pop_front();
  }
  // Read before the call is moved into the record below.
  const auto timeout = call.timeout;
  // A list keeps this iterator valid while other threads add and remove their own questions during
  // the waits.
  auto question = open_.insert(open_.end(), OpenQuestion{call.title});
  calls_->push_back(std::move(call));
  changed_.notify_all();

  const auto closed = [&] { return question->closed; };
  bool closed_early = false;
  // CloseDialog within the delay turns even a kYes into No.
  if (answer.delay.count() > 0) closed_early = changed_.wait_for(lock, answer.delay, closed);
  // The full timeout starts after the delay: with a delay of 2 s and a timeout of 5 s the question
  // can stay open for 7 s.
  if (!closed_early && answer.reply == Reply::kUntilClosed)
    changed_.wait_for(lock, timeout, closed);

  open_.erase(question);
  changed_.notify_all();
  if (closed_early) return {false, answer.remember};
  return {answer.reply == Reply::kYes, answer.remember};
}

bool FakeDialogs::Consent(std::string_view title, std::string_view text,
                          std::chrono::milliseconds timeout) {
  return Ask({Primitive::kConsent, std::string(title), std::string(text), {}, {}, timeout}).allowed;
}

RememberAnswer FakeDialogs::ConsentRemember(std::string_view title, std::string_view instruction,
                                            std::string_view content, std::string_view verification,
                                            std::chrono::milliseconds timeout) {
  return Ask({Primitive::kConsentRemember, std::string(title), std::string(instruction),
              std::string(content), std::string(verification), timeout});
}

void FakeDialogs::Notify(std::string_view title, std::string_view text) {
  std::lock_guard lock(mutex_);
  calls_->push_back({Primitive::kNotify, std::string(title), std::string(text), {}, {}, {}});
  changed_.notify_all();
}

void FakeDialogs::NotifyTimeout(std::string_view title, std::string_view text,
                                std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  calls_->push_back(
      {Primitive::kNotifyTimeout, std::string(title), std::string(text), {}, {}, timeout});
  changed_.notify_all();
}

// Closes the oldest open question with this title. A closed one stays listed until its thread
// wakes, so skipping it lets a second call reach the next question of the same title.
bool FakeDialogs::CloseDialog(std::string_view title) {
  std::lock_guard lock(mutex_);
  for (OpenQuestion& question : open_) {
    if (!question.closed && question.title == title) {
      question.closed = true;
      changed_.notify_all();
      return true;
    }
  }
  return false;
}

}  // namespace quendo::platform::fake
