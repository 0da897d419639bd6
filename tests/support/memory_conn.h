// An in-memory pair of message connections for protocol tests.
//
// What one end writes, the other end reads, in order. Writes never block
// (the queue is unbounded), so a test can script a whole exchange on one
// thread: queue the peer's messages first, run the code under test, then
// read what it sent. Close on either end makes both ends' later writes fail;
// the closing end's reads fail at once, the other end reads what was already
// queued and then fails.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "ws/message_conn.h"

namespace quendo::testutil {

inline const Error kErrMemoryConnClosed = Error::Fixed("memory connection closed");

class MemoryConn final : public ws::MessageConn {
 public:
  // Two connected ends.
  static std::pair<std::unique_ptr<MemoryConn>, std::unique_ptr<MemoryConn>> Pair() {
    auto a_inbox = std::make_shared<Inbox>();
    auto b_inbox = std::make_shared<Inbox>();
    return {std::unique_ptr<MemoryConn>(new MemoryConn(a_inbox, b_inbox)),
            std::unique_ptr<MemoryConn>(new MemoryConn(b_inbox, a_inbox))};
  }

  ~MemoryConn() override { Close(); }

  Result<ws::Message> ReadMessage() override {
    std::unique_lock lock(inbox_->mu);
    inbox_->changed.wait(lock, [&] {
      return inbox_->closed_here || !inbox_->messages.empty() || inbox_->closed_by_peer;
    });
    if (inbox_->closed_here || inbox_->messages.empty()) return kErrMemoryConnClosed;
    ws::Message message = std::move(inbox_->messages.front());
    inbox_->messages.pop_front();
    return message;
  }

  Error WriteFrame(ws::Opcode opcode, std::string_view payload) override {
    if (opcode == ws::Opcode::kClose) return Close();
    {
      std::lock_guard own(inbox_->mu);
      if (inbox_->closed_here || inbox_->closed_by_peer) return kErrMemoryConnClosed;
    }
    std::lock_guard lock(outbox_->mu);
    if (outbox_->closed_here || outbox_->closed_by_peer) return kErrMemoryConnClosed;
    // Control frames never surface from ReadMessage.
    if (opcode != ws::Opcode::kText && opcode != ws::Opcode::kBinary) return {};
    outbox_->messages.push_back({opcode, std::string(payload)});
    outbox_->changed.notify_all();
    return {};
  }

  Error Close() override {
    {
      std::lock_guard lock(inbox_->mu);
      inbox_->closed_here = true;
      inbox_->changed.notify_all();
    }
    std::lock_guard lock(outbox_->mu);
    outbox_->closed_by_peer = true;
    outbox_->changed.notify_all();
    return {};
  }

 private:
  // Messages travelling towards one end.
  struct Inbox {
    std::mutex mu;  // guards every member below
    std::condition_variable changed;
    std::deque<ws::Message> messages;
    bool closed_here = false;     // the reading end closed itself
    bool closed_by_peer = false;  // the writing end closed
  };

  MemoryConn(std::shared_ptr<Inbox> inbox, std::shared_ptr<Inbox> outbox)
      : inbox_(std::move(inbox)), outbox_(std::move(outbox)) {}

  std::shared_ptr<Inbox> inbox_;
  std::shared_ptr<Inbox> outbox_;
};

}  // namespace quendo::testutil
