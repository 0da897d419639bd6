/*
 * Tests the queue between those who produce messages and the one writer that sends them. Push()
 * says whether a message was taken, whether a writer must be started and whether the producer
 * should pause; the writer then alternates Front() and WriteDone() until nothing is left. The
 * limits used throughout are 100 bytes (soft) and 1000 bytes (hard). The first byte of a binary
 * record is its class, which decides what happens over the soft limit.
 */
#include "relay/out_queue.h"

#include <gtest/gtest.h>

namespace quendo::relay {
namespace {

// `size` must be at least 1, as the class overwrites the first byte. The tag can be read from
// data[1] on, so only in records of two bytes or more.
Outgoing Record(char cls, std::size_t size, char tag) {
  std::string data(size, tag);
  data[0] = cls;
  return {true, std::move(data)};
}

// Plays the writer. The queue must not be empty, because Front() is read before WriteDone() first
// tells whether more follows.
std::vector<Outgoing> Drain(OutQueue& q) {
  std::vector<Outgoing> out;
  do {
    out.push_back(q.Front());
  } while (q.WriteDone());
  return out;
}

TEST(OutQueueTest, OnlyTheFirstPushStartsAWriter) {
  OutQueue q({100, 1000});
  EXPECT_TRUE(q.Push(Record(0, 10, 'a')).start_writer);
  EXPECT_FALSE(q.Push(Record(0, 10, 'b')).start_writer);
  EXPECT_EQ(Drain(q).size(), 2u);
  EXPECT_EQ(q.queued_bytes(), 0u);
  // The drained queue has no writer any more, so the next push must start one again.
  EXPECT_TRUE(q.Push(Record(0, 10, 'c')).start_writer);
}

TEST(OutQueueTest, OverTheSoftLimitOnlyClassOneIsDropped) {
  OutQueue q({100, 1000});
  std::vector<char> sent;
  // Even numbers are class 0, odd ones class 1. The 20 class 0 records alone make 200 bytes: over
  // the soft limit, far below the hard one, so all of them are taken.
  for (int i = 0; i < 40; ++i) {
    char tag = static_cast<char>('A' + i);
    auto r = q.Push(Record(i % 2 ? 1 : 0, 10, tag));
    if (r.verdict == OutQueue::Verdict::kQueued) sent.push_back(tag);
    if (i % 2 == 0) {
      EXPECT_EQ(r.verdict, OutQueue::Verdict::kQueued);
    }
  }
  EXPECT_TRUE(q.Push({false, std::string(50, '{')}).verdict == OutQueue::Verdict::kQueued);
  EXPECT_GT(q.dropped(), 0u);
  auto out = Drain(q);
  // The one extra message is the text, which is taken over the soft limit as well and comes out
  // last.
  ASSERT_EQ(out.size(), sent.size() + 1);
  for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(out[i].data[1], sent[i]);  // in order
  EXPECT_FALSE(out.back().binary);
}

TEST(OutQueueTest, ClassZeroBacklogOverTheHardLimitOverflows) {
  OutQueue q({100, 1000});
  EXPECT_EQ(q.Push(Record(0, 600, 'a')).verdict, OutQueue::Verdict::kQueued);
  // 600 + 400 is exactly the hard limit and still fits; one byte more overflows, be it a record or
  // a text.
  EXPECT_EQ(q.Push(Record(0, 400, 'b')).verdict, OutQueue::Verdict::kQueued);
  EXPECT_EQ(q.Push(Record(0, 1, 'c')).verdict, OutQueue::Verdict::kOverflow);
  EXPECT_EQ(q.Push({false, "x"}).verdict, OutQueue::Verdict::kOverflow);
  EXPECT_TRUE(q.WriteDone());  // the writer finished one: room again
  // With the 600 bytes of 'a' gone, 400 are left, and 600 more reach the limit again without
  // passing it.
  EXPECT_EQ(q.Push(Record(0, 600, 'd')).verdict, OutQueue::Verdict::kQueued);
}

TEST(OutQueueTest, ClosedQueueTakesNothingAndStopsTheWriter) {
  OutQueue q({100, 1000});
  q.Push(Record(0, 10, 'a'));
  q.Push(Record(0, 10, 'b'));
  q.Close();
  EXPECT_EQ(q.Push(Record(0, 10, 'c')).verdict, OutQueue::Verdict::kDropped);
  // 'b' is still queued, but after Close() the writer is told to stop.
  EXPECT_FALSE(q.WriteDone());
}

}  // namespace
}  // namespace quendo::relay

namespace quendo::relay {
namespace {

TEST(OutQueueTest, ClassZeroOverTheSoftLimitPausesItsProducerUntilHalfOfItIsLeft) {
  OutQueue q({100, 1000});
  EXPECT_FALSE(q.Push(Record(0, 60, 'a')).pause);
  EXPECT_FALSE(q.Push(Record(0, 40, 'b')).pause);  // exactly at the soft limit
  EXPECT_TRUE(q.Push(Record(0, 30, 'c')).pause);
  // Pictures neither pause anybody nor count towards the pause.
  EXPECT_EQ(q.Push(Record(1, 10, 'p')).verdict, OutQueue::Verdict::kDropped);
  int resumed = 0;
  // 130 bytes are waiting, so the callback is kept until at most 50 are left.
  q.WhenDrained([&] { ++resumed; });
  EXPECT_TRUE(q.WriteDone());  // 'a' sent: 70 left, above 50
  EXPECT_EQ(resumed, 0);
  EXPECT_TRUE(q.WriteDone());  // 'b' sent: 30 left
  EXPECT_EQ(resumed, 1);
  q.WhenDrained([&] { ++resumed; });  // drained already: at once
  EXPECT_EQ(resumed, 2);
}

TEST(OutQueueTest, ClosingResumesEveryPausedProducer) {
  OutQueue q({100, 1000});
  q.Push(Record(0, 200, 'a'));
  int resumed = 0;
  q.WhenDrained([&] { ++resumed; });
  q.WhenDrained([&] { ++resumed; });
  // A closed queue will not drain, so both callbacks run now; otherwise their producers would wait
  // for ever.
  q.Close();
  EXPECT_EQ(resumed, 2);
}

}  // namespace
}  // namespace quendo::relay
