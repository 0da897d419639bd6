// The outgoing queue of one relay connection.
//
// Producers on any thread push whole messages; one writer at a time sends
// them in order. The queue keeps one slow reader from growing the relay's
// memory, with one rule per kind of traffic:
// - Binary records of class 1 (pictures and pointer; the record's first
//   byte) are dropped when they would take the queue over the soft limit.
//   The record channel tolerates the gaps, and a dropped picture piece is
//   healed by the next whole picture, so a slow viewer never stalls the
//   agent's other traffic for the sake of a picture.
// - Everything else ("class 0": other records, file data among them, and
//   every text message) is never dropped. When its backlog passes the soft
//   limit the push asks its producer to pause (the relay stops reading
//   from the sending connection, which becomes TCP backpressure on the
//   sender) until the backlog is back at the low mark. Only when it would
//   pass the hard limit anyway (several senders, or one that ignores the
//   pause) does the connection have to be closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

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
    // Producers paused by the soft limit resume at half of it, so that one
    // pause lets a good part of the backlog through before the next.
    std::size_t low_bytes() const { return soft_bytes / 2; }
  };
  enum class Verdict { kQueued, kDropped, kOverflow };
  struct PushResult {
    Verdict verdict = Verdict::kQueued;
    // True for the push that found no writer running: its caller starts one.
    bool start_writer = false;
    // The class-0 backlog is over the soft limit: the producer should stop
    // producing until WhenDrained calls it back.
    bool pause = false;
  };

  explicit OutQueue(Limits limits) : limits_(limits) {}

  static bool Droppable(const Outgoing& m) { return m.binary && !m.data.empty() && m.data[0] == 1; }

  PushResult Push(Outgoing message);

  // Calls `resume` once the class-0 backlog is at or below the low mark, or
  // the queue is closed: at once on the calling thread when that is so
  // already, else on the thread of the WriteDone or Close that gets it
  // there. Never under the queue's lock.
  void WhenDrained(std::function<void()> resume);

  // The writer's side. Front() is the message to send now; it stays valid
  // (and counted) until WriteDone(), which returns whether another message
  // is waiting. When it returns false the writer stops; the next Push
  // starts a new one.
  const Outgoing& Front();
  bool WriteDone();

  // After Close every push is refused and the writer stops at its next
  // WriteDone; waiting producers are resumed.
  void Close();

  std::size_t queued_bytes();
  std::uint64_t dropped();

 private:
  bool DrainedLocked() const { return closed_ || essential_bytes_ <= limits_.low_bytes(); }
  static void Run(std::vector<std::function<void()>>& resumes);

  const Limits limits_;
  std::mutex mu_;  // guards everything below: producers and the writer meet here
  std::deque<Outgoing> queue_;
  std::size_t bytes_ = 0;            // all queued, the message in flight included
  std::size_t essential_bytes_ = 0;  // the class-0 part of bytes_
  std::uint64_t dropped_ = 0;
  std::vector<std::function<void()>> waiting_;  // paused producers' resumes
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace quendo::relay
