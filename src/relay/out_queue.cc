/*
 * Keeps two byte counts, one for the whole queue and one for the messages that may not be dropped,
 * and tests each kind of push against its own. The writer role passes from Push to WriteDone
 * through writing_. Resume callbacks are gathered under the mutex but run after its release, so
 * they may call back into the queue.
 */
#include "relay/out_queue.h"

namespace quendo::relay {

OutQueue::PushResult OutQueue::Push(Outgoing message) {
  std::lock_guard lock(mu_);
  if (closed_) return {Verdict::kDropped, false, false};
  std::size_t size = message.data.size();
  if (Droppable(message)) {
    if (bytes_ + size > limits_.soft_bytes) {
      ++dropped_;
      return {Verdict::kDropped, false, false};
    }
  } else {
    if (essential_bytes_ + size > limits_.hard_bytes) return {Verdict::kOverflow, false, false};
    essential_bytes_ += size;
  }
  bytes_ += size;
  queue_.push_back(std::move(message));
  // Tested and set under one lock, so two concurrent pushes cannot both start a writer.
  bool start = !writing_;
  writing_ = true;
  return {Verdict::kQueued, start, essential_bytes_ > limits_.soft_bytes};
}

void OutQueue::WhenDrained(std::function<void()> resume) {
  {
    std::lock_guard lock(mu_);
    if (!DrainedLocked()) {
      waiting_.push_back(std::move(resume));
      return;
    }
  }
  resume();
}

void OutQueue::Run(std::vector<std::function<void()>>& resumes) {
  for (auto& resume : resumes) resume();
}

const Outgoing& OutQueue::Front() {
  std::lock_guard lock(mu_);
  // Elements of a deque keep their address while others are appended, so
  // the writer may use this reference without the lock.
  return queue_.front();
}

bool OutQueue::WriteDone() {
  std::vector<std::function<void()>> resumes;
  bool more = false;
  {
    std::lock_guard lock(mu_);
    const Outgoing& sent = queue_.front();
    // Sizes are subtracted before pop_front, which destroys the message `sent` refers to.
    bytes_ -= sent.data.size();
    if (!Droppable(sent)) essential_bytes_ -= sent.data.size();
    queue_.pop_front();
    writing_ = more = !queue_.empty() && !closed_;
    if (!waiting_.empty() && DrainedLocked()) resumes.swap(waiting_);
  }
  Run(resumes);
  return more;
}

void OutQueue::Close() {
  std::vector<std::function<void()>> resumes;
  {
    std::lock_guard lock(mu_);
    // queue_ stays untouched, as the writer may still hold a reference from Front().
    closed_ = true;
    resumes.swap(waiting_);
  }
  Run(resumes);
}

std::size_t OutQueue::queued_bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

std::uint64_t OutQueue::dropped() {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace quendo::relay
