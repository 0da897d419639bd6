// Deadlines and Close of the plain and TLS streams, against a peer that
// accepts and then does nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "ws/tcp_stream.h"
#include "ws/test_peer.h"
#include "ws/tls_stream.h"

namespace quendo::net {
namespace {

using namespace std::chrono_literals;

// Connects and accepts on one thread: the kernel completes the TCP connection from the listen
// backlog, so DialTcp returns before Accept is called. Keeping `accepted` open matters, because
// closing it would give the stream an end or a reset instead of silence.
struct SilentPeer {
  ws::testing::Listener listener;
  std::unique_ptr<ws::testing::FdIo> accepted;

  Result<std::unique_ptr<Stream>> DialTcpHere() {
    auto stream = DialTcp("127.0.0.1", std::to_string(listener.port()), DeadlineIn(10s));
    accepted = std::make_unique<ws::testing::FdIo>(listener.Accept());
    return stream;
  }
};

TEST(TcpStream, ReadGivesUpAtTheDeadline) {
  SilentPeer peer;
  auto stream = peer.DialTcpHere();
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  char byte = 0;
  // The deadline and the elapsed time are counted from the same instant, so the check below
  // catches a Read that gives up before its 100 ms are over.
  const auto start = Clock::now();
  auto got = (*stream)->Read(std::span<char>(&byte, 1), start + 100ms);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(Is(got.error(), kErrTimeout)) << got.error().message();
  EXPECT_GE(Clock::now() - start, 100ms);
}

TEST(TcpStream, WriteGivesUpAtTheDeadline) {
  SilentPeer peer;
  auto stream = peer.DialTcpHere();
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  // Far more than the socket buffers of both ends hold.
  const std::string data(64 * 1024 * 1024, 'w');
  const auto start = Clock::now();
  Error err = (*stream)->Write(data, start + 200ms);
  EXPECT_TRUE(Is(err, kErrTimeout)) << err.message();
  EXPECT_GE(Clock::now() - start, 200ms);
}

// Neither call has a deadline and the peer neither reads nor sends, so Close has to end both.
// Close may also run before a thread has entered its call; the expected error is the same.
TEST(TcpStream, CloseWakesABlockedWriterAndReader) {
  SilentPeer peer;
  auto stream = peer.DialTcpHere();
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  Stream& s = **stream;
  const std::string data(64 * 1024 * 1024, 'w');
  auto writer = std::async(std::launch::async, [&] { return s.Write(data, kNoDeadline); });
  auto reader = std::async(std::launch::async, [&] {
    char byte = 0;
    return s.Read(std::span<char>(&byte, 1), kNoDeadline).error();
  });
  EXPECT_TRUE(s.Close().ok());
  ASSERT_EQ(writer.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(Is(writer.get(), kErrClosed));
  EXPECT_TRUE(Is(reader.get(), kErrClosed));
  EXPECT_TRUE(Is(s.Close(), kErrClosed)) << "a second Close reports it";
}

TEST(TcpStream, ReportsTheEndOfTheStream) {
  SilentPeer peer;
  auto stream = peer.DialTcpHere();
  ASSERT_TRUE(stream.ok()) << stream.error().message();
  ASSERT_TRUE(peer.accepted->SendAll("ab"));
  // Closes the peer's socket after "ab" was sent. The bytes come before the end in the stream, so
  // the first Read must return 2 and only the next one the end.
  peer.accepted.reset();
  char buffer[8];
  auto got = (*stream)->Read(buffer, DeadlineIn(10s));
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(std::string(buffer, *got), "ab");
  EXPECT_TRUE(Is((*stream)->Read(buffer, DeadlineIn(10s)).error(), kErrEndOfStream));
}

TEST(TcpStream, ReportsARefusedConnection) {
  std::string port;
  {
    // Borrows a free port from the kernel and gives it back at the end of the block, so that
    // nothing is listening there when DialTcp runs.
    ws::testing::Listener closed_again;
    port = std::to_string(closed_again.port());
  }
  auto stream = DialTcp("127.0.0.1", port, DeadlineIn(10s));
  ASSERT_FALSE(stream.ok());
  EXPECT_NE(stream.error().system_code(), 0) << stream.error().message();
}

TEST(TlsStream, HandshakeGivesUpAtTheDeadline) {
  ws::testing::Listener listener;
  const auto start = Clock::now();
  // The peer accepts (the kernel does that for it) but never answers.
  auto stream = DialTls("127.0.0.1", std::to_string(listener.port()), "localhost", start + 200ms);
  ASSERT_FALSE(stream.ok());
  EXPECT_TRUE(Is(stream.error(), kErrTimeout)) << stream.error().message();
  EXPECT_GE(Clock::now() - start, 200ms);
}

TEST(TlsStream, StopEndsAHandshakeTheServerNeverAnswers) {
  ws::testing::Listener listener;
  std::stop_source stop;
  // A placeholder that the dialling thread overwrites. It is read only after the join below, which
  // makes the assignment visible here without a lock.
  Result<std::unique_ptr<Stream>> stream = Error::New("not dialled");
  std::jthread dial([&] {
    stream = DialTls("127.0.0.1", std::to_string(listener.port()), "localhost", kNoDeadline,
                     stop.get_token());
  });
  // The client hello arrives: the handshake waits for the answer now.
  ws::testing::FdIo accepted(listener.Accept());
  EXPECT_FALSE(accepted.RecvSome(1).empty());
  // kNoDeadline leaves the stop token as the way out of this handshake, and the result must read
  // as closed, not as timed out.
  stop.request_stop();
  dial.join();
  ASSERT_FALSE(stream.ok());
  EXPECT_TRUE(Is(stream.error(), kErrClosed)) << stream.error().message();
}

}  // namespace
}  // namespace quendo::net
