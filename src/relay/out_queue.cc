#include "relay/out_queue.h"

namespace quendo::relay {

OutQueue::PushResult OutQueue::Push(Outgoing message) {
  std::lock_guard lock(mu_);
  if (closed_) return {Verdict::kDropped, false};
  std::size_t size = message.data.size();
  if (Droppable(message)) {
    if (bytes_ + size > limits_.soft_bytes) {
      ++dropped_;
      return {Verdict::kDropped, false};
    }
  } else {
    if (essential_bytes_ + size > limits_.hard_bytes) return {Verdict::kOverflow, false};
    essential_bytes_ += size;
  }
  bytes_ += size;
  queue_.push_back(std::move(message));
  bool start = !writing_;
  writing_ = true;
  return {Verdict::kQueued, start};
}

const Outgoing& OutQueue::Front() {
  std::lock_guard lock(mu_);
  // Elements of a deque keep their address while others are appended, so
  // the writer may use this reference without the lock.
  return queue_.front();
}

bool OutQueue::WriteDone() {
  std::lock_guard lock(mu_);
  const Outgoing& sent = queue_.front();
  bytes_ -= sent.data.size();
  if (!Droppable(sent)) essential_bytes_ -= sent.data.size();
  queue_.pop_front();
  writing_ = !queue_.empty() && !closed_;
  return writing_;
}

void OutQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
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
