// The outgoing queue of one relay connection.
//
// Producers on any thread push whole messages; one writer at a time sends
// them in order. The queue keeps one slow reader from growing the relay's
// memory: above the soft limit (all queued bytes) binary records of class 1
// (pictures and pointer; the record's first byte) are dropped, which the
// record channel tolerates as gaps. Everything else ("class 0": other
// records and every text message) is never dropped; when its backlog would
// pass the hard limit the connection has to be closed instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace quendo::relay {

struct Outgoing {
  bool binary = false;
  std::string data;
};

class OutQueue {
 public:
  struct Limits {
    std::size_t soft_bytes = 4 << 20;
    std::size_t hard_bytes = 64 << 20;  // more than one message of 16 MiB
  };
  enum class Verdict { kQueued, kDropped, kOverflow };
  struct PushResult {
    Verdict verdict = Verdict::kQueued;
    // True for the push that found no writer running: its caller starts one.
    bool start_writer = false;
  };

  explicit OutQueue(Limits limits) : limits_(limits) {}

  static bool Droppable(const Outgoing& m) { return m.binary && !m.data.empty() && m.data[0] == 1; }

  PushResult Push(Outgoing message);

  // The writer's side. Front() is the message to send now; it stays valid
  // (and counted) until WriteDone(), which returns whether another message
  // is waiting. When it returns false the writer stops; the next Push
  // starts a new one.
  const Outgoing& Front();
  bool WriteDone();

  // After Close every push is refused and the writer stops at its next
  // WriteDone.
  void Close();

  std::size_t queued_bytes();
  std::uint64_t dropped();

 private:
  const Limits limits_;
  std::mutex mu_;  // guards everything below: producers and the writer meet here
  std::deque<Outgoing> queue_;
  std::size_t bytes_ = 0;            // all queued, the message in flight included
  std::size_t essential_bytes_ = 0;  // the class-0 part of bytes_
  std::uint64_t dropped_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace quendo::relay
