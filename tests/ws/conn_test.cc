/*
 * Tests the WebSocket client against a peer on the local machine whose handshake answer and later
 * bytes are set by the test. Most tests start a peer, dial it, and then read messages or write
 * frames through the connection. What the peer received comes back through a promise, and the test
 * waits for it with a time limit before comparing bytes. The cases cover the handshake, size
 * limits, fragments, control frames, masking, concurrent writers and closing.
 */
#include "ws/conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "ws/test_peer.h"

namespace quendo::ws {
namespace {

using testing::ClientFrame;
using testing::PeerIo;
using testing::ReadClientFrame;
using testing::ServerFrame;
using testing::ServerFrameHeader;
using testing::WsPeer;
using namespace std::chrono_literals;

// The top bit of a frame's first byte marks the last frame of a message; the low four bits are the
// opcode. So kFin | 1 = 0x81 is a whole text message, while a plain 1 opens a fragmented one.
constexpr std::uint8_t kFin = 0x80;

// Returns null after a failed dial, since gtest's ASSERT macros need a void function. Callers
// therefore check for null before using the connection.
std::unique_ptr<Conn> MustDial(WsPeer& peer) {
  auto conn = Conn::Dial(peer.Url());
  EXPECT_TRUE(conn.ok()) << conn.error().message();
  return conn.ok() ? std::move(conn.value()) : nullptr;
}

// The accept value is the Base64 form of a SHA-1 over the key and a fixed GUID, so one known pair
// is enough to catch a wrong GUID or a wrong encoding.
TEST(AcceptValue, MatchesThePublishedExample) {
  EXPECT_EQ(acceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Dial, SendsTheHandshakeRequestInOnePieceWithAFreshKey) {
  WsPeer peer(nullptr);
  ASSERT_TRUE(peer.ok());
  const std::string url = fmt::format("ws://127.0.0.1:{}/ws?device=1", peer.port());
  auto conn = Conn::Dial(url, {{"X-Probe", "yes"}});
  ASSERT_TRUE(conn.ok()) << conn.error().message();

  const std::string request = peer.Request();
  // regex_match must cover the whole request, so the order of the headers is fixed, the caller's
  // own header comes last and nothing may follow the blank line. The pattern goes through
  // fmt::format, where a literal brace would have to be doubled.
  const std::regex expected(fmt::format(
      "GET /ws\\?device=1 HTTP/1\\.1\r\nHost: 127\\.0\\.0\\.1:{}\r\nUpgrade: websocket\r\n"
      "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ([A-Za-z0-9+/=]+)\r\n"
      "X-Probe: yes\r\n\r\n",
      peer.port()));
  // The match points into the request string, which must therefore live as long as the match is
  // used.
  std::smatch match;
  ASSERT_TRUE(std::regex_match(request, match, expected)) << request;
  auto key = crypto::Base64Decode(match[1].str());
  ASSERT_TRUE(key.ok());
  // The key is 16 random bytes, which is 24 characters in Base64.
  EXPECT_EQ(key->size(), 16u);

  // A second dial must send another key; a constant one would pass the checks above.
  WsPeer second(nullptr);
  auto other = Conn::Dial(second.Url());
  ASSERT_TRUE(other.ok()) << other.error().message();
  EXPECT_NE(testing::RequestKey(second.Request()), match[1].str());
}

TEST(Dial, UsesSlashForAnEmptyPath) {
  WsPeer peer(nullptr);
  // The URL ends after the port, but a request line needs a path.
  auto conn = Conn::Dial(fmt::format("ws://127.0.0.1:{}", peer.port()));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_THAT(peer.Request(), ::testing::StartsWith("GET / HTTP/1.1\r\n"));
}

// Turns a correct accept value into one that differs in letter case alone: "s3pP" becomes "S3Pp",
// and digits and signs stay. The casts are needed because the ctype functions are undefined for
// negative char values.
std::string SwapCase(std::string text) {
  for (char& c : text) {
    if (std::islower(static_cast<unsigned char>(c))) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    } else {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return text;
}

TEST(Dial, RefusesAWrongAnswer) {
  struct Case {
    const char* name;
    WsPeer::Responder respond;
    const char* error;
  };
  const Case cases[] = {
      {"accept differing in letter case",
       [](const std::string& request) {
         // Base64 tells upper from lower case, so a comparison that ignores case would wrongly
         // take this answer.
         return testing::SwitchingProtocols(SwapCase(acceptValue(testing::RequestKey(request))));
       },
       "bad Sec-WebSocket-Accept"},
      {"accept missing",
       [](const std::string&) {
         return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n");
       },
       "bad Sec-WebSocket-Accept"},
      {"accept of another key",
       [](const std::string&) {
         // A well-formed value, but computed for a key this client did not send.
         return testing::SwitchingProtocols(acceptValue("dGhlIHNhbXBsZSBub25jZQ=="));
       },
       "bad Sec-WebSocket-Accept"},
      {"refused",
       [](const std::string&) {
         // The error carries the status line and not the body.
         return std::string("HTTP/1.1 403 Forbidden\r\nContent-Length: 5\r\n\r\nnope!");
       },
       "handshake failed: 403 Forbidden"},
      {"endless head",
       [](const std::string&) {
         // No blank line ever ends this head, so the client has to stop at a size limit instead of
         // collecting on.
         return "HTTP/1.1 101 Switching Protocols\r\nX-Filler: " + std::string(100000, 'f');
       },
       "HTTP response head too large"},
      {"plain page",
       [](const std::string& request) {
         // The accept value is right here; the status alone must be enough to refuse.
         return "HTTP/1.1 200 OK\r\nSec-WebSocket-Accept: " +
                acceptValue(testing::RequestKey(request)) + "\r\n\r\n";
       },
       "handshake failed: 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WsPeer peer(nullptr, c.respond);
    auto conn = Conn::Dial(peer.Url());
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), c.error);
  }
}

TEST(Dial, KeepsFrameBytesThatArriveWithTheAnswer) {
  WsPeer peer(nullptr, [](const std::string& request) {
    // The handshake answer and two frames leave as one string, so a read for the head may already
    // take in frame bytes. The connection has to keep them and serve them first, or the first
    // message would be lost or cut.
    return testing::AcceptRequest(request) + ServerFrame(kFin | 1, "first") +
           ServerFrame(kFin | 2, "second");
  });
  auto conn = MustDial(peer);
  ASSERT_NE(conn, nullptr);
  auto first = conn->ReadMessage();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->opcode, Opcode::kText);
  EXPECT_EQ(first->payload, "first");
  auto second = conn->ReadMessage();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->opcode, Opcode::kBinary);
  EXPECT_EQ(second->payload, "second");
}

TEST(ReadMessage, ReadsAFrameOfExactlyTheLimit) {
  // Declared before the peer, which refers to it, and so destroyed after it.
  const std::string payload(kMaxFrameSize, 'x');
  WsPeer peer([&](PeerIo& io) { io.SendAll(ServerFrame(kFin | 2, payload)); });
  auto conn = MustDial(peer);
  ASSERT_NE(conn, nullptr);
  auto message = conn->ReadMessage();
  ASSERT_TRUE(message.ok()) << message.error().message();
  EXPECT_EQ(message->payload.size(), kMaxFrameSize);
  // Compared inside EXPECT_TRUE so that a failure does not print megabytes of payload.
  EXPECT_TRUE(message->payload == payload);
}

TEST(ReadMessage, RefusesAFrameOneByteOverTheLimitBeforeItsPayload) {
  // Only the header is sent: a reader that waited for the payload would
  // fail with a time-out instead.
  WsPeer peer([](PeerIo& io) { io.SendAll(ServerFrameHeader(kFin | 2, kMaxFrameSize + 1)); });
  auto conn = MustDial(peer);
  ASSERT_NE(conn, nullptr);
  auto message = conn->ReadMessage();
  ASSERT_FALSE(message.ok());
  EXPECT_EQ(message.error().message(), "frame too large");
}

TEST(ReadMessage, RefusesAMessageOverTheLimitAfterItsSecondFrame) {
  // Two parts of 10 MiB: one alone passes the limit for a frame, as the expected error shows, but
  // the 20 MiB together exceed the limit for a message. The sum has to be kept across frames.
  const std::string part(10 * 1024 * 1024, 'm');
  WsPeer peer([&](PeerIo& io) {
    io.SendAll(ServerFrame(2, part));
    io.SendAll(ServerFrame(kFin | 0, part));
  });
  auto conn = MustDial(peer);
  ASSERT_NE(conn, nullptr);
  auto message = conn->ReadMessage();
  ASSERT_FALSE(message.ok());
  EXPECT_EQ(message.error().message(), "message too large");
}

TEST(ReadMessage, AnswersPingsInsideAFragmentedMessage) {
  std::promise<std::vector<ClientFrame>> answers;
  WsPeer peer([&](PeerIo& io) {
    // Control frames may stand between the fragments of a message. The text must still join to
    // "Hel" + "lo " + "world", both pings need an answer, and the unasked pong must not disturb
    // the message.
    io.SendAll(ServerFrame(1, "Hel") + ServerFrame(kFin | 9, "p1") + ServerFrame(0, "lo ") +
               ServerFrame(kFin | 9, "") + ServerFrame(kFin | 10, "unasked") +
               ServerFrame(kFin | 0, "world"));
    // A braced list is evaluated from left to right, so the pongs are stored in the order they
    // arrive.
    answers.set_value({ReadClientFrame(io), ReadClientFrame(io)});
  });
  auto conn = MustDial(peer);
  ASSERT_NE(conn, nullptr);
  auto message = conn->ReadMessage();
  ASSERT_TRUE(message.ok()) << message.error().message();
  EXPECT_EQ(message->opcode, Opcode::kText);
  EXPECT_EQ(message->payload, "Hello world");

  auto future = answers.get_future();
  // Waiting with a limit turns a missing pong into a failure; get() alone would block for as long
  // as the peer does.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const std::vector<ClientFrame> pongs = future.get();
  ASSERT_TRUE(pongs[0].complete && pongs[1].complete);
  // A pong is opcode 10 and returns the payload of its ping, here "p1".
  EXPECT_EQ(pongs[0].byte0, kFin | 10);
  EXPECT_EQ(pongs[0].payload, "p1");
  EXPECT_EQ(pongs[1].byte0, kFin | 10);
  EXPECT_EQ(pongs[1].byte1, 0x80) << "masked, zero length";
  EXPECT_EQ(pongs[1].payload, "");
}

TEST(ReadMessage, RefusesProtocolViolations) {
  struct Case {
    std::string bytes;
    const char* error;
  };
  // Each row breaks one rule. The masked frame is written by hand: 0x81, then 0x81 for mask bit
  // and length 1, four key bytes and one payload byte, 7 in all. Its literal is split because "a"
  // would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {ServerFrame(kFin | 0x40 | 1, "x"), "protocol: reserved bits set"},
      {ServerFrame(kFin | 0x20 | 1, "x"), "protocol: reserved bits set"},
      {ServerFrame(kFin | 0x10 | 1, "x"), "protocol: reserved bits set"},
      {std::string("\x81\x81"
                   "abcdx",
                   7),
       "protocol: wrong masking bit"},
      {ServerFrame(kFin | 3, "x"), "protocol: unknown opcode 0x3"},
      {ServerFrame(kFin | 0xb, "x"), "protocol: unknown opcode 0xb"},
      {ServerFrame(kFin | 0, "x"), "protocol: unexpected continuation frame"},
      {ServerFrame(1, "a") + ServerFrame(kFin | 2, "b"),
       "protocol: new message before previous one finished"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    WsPeer peer([&](PeerIo& io) { io.SendAll(c.bytes); });
    auto conn = MustDial(peer);
    ASSERT_NE(conn, nullptr);
    auto message = conn->ReadMessage();
    ASSERT_FALSE(message.ok());
    EXPECT_EQ(message.error().message(), c.error);
  }
}

TEST(ReadMessage, ReadsEveryLengthForm) {
  // Both sides of each border: up to 125 the length fits the second byte, from 126 to 65535 it
  // takes two more bytes, and from 65536 on eight.
  const std::size_t sizes[] = {0, 125, 126, 65535, 65536, 70000};
  for (std::size_t size : sizes) {
    SCOPED_TRACE(size);
    std::string payload(size, '\0');
    // Steps of 7 run through all 256 byte values before repeating, so lost or shifted bytes show
    // up.
    for (std::size_t i = 0; i < size; ++i) payload[i] = static_cast<char>(i * 7);
    WsPeer peer([&](PeerIo& io) { io.SendAll(ServerFrame(kFin | 2, payload)); });
    auto conn = MustDial(peer);
    ASSERT_NE(conn, nullptr);
    auto message = conn->ReadMessage();
    ASSERT_TRUE(message.ok()) << message.error().message();
    EXPECT_TRUE(message->payload == payload);
  }
}

TEST(ReadMessage, CloseFrameEndsWithTheClosedError) {
  std::promise<ClientFrame> answer;
  WsPeer peer([&](PeerIo& io) {
    // The payload is the close code 1000, in network byte order: 0x03e8.
    io.SendAll(ServerFrame(kFin | 8, std::string("\x03\xe8", 2)));
    answer.set_value(ReadClientFrame(io));
  });
  auto conn = MustDial(peer);
  ASSERT_NE(conn, nullptr);
  auto message = conn->ReadMessage();
  ASSERT_FALSE(message.ok());
  EXPECT_TRUE(message.error() == kErrWebsocketClosed);
  // The closed error must stay recognisable after a caller has put its own text around it.
  EXPECT_TRUE(Is(Annotate("read", message.error()), kErrWebsocketClosed));

  auto future = answer.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const ClientFrame close = future.get();
  // The client answers with a close frame of its own: masked and with no payload, so the code is
  // not sent back.
  EXPECT_EQ(close.byte0, kFin | 8);
  EXPECT_EQ(close.byte1, 0x80);
}

TEST(WriteFrame, UsesTheShortestLengthFormAndAFreshMask) {
  struct Case {
    std::size_t size;
    std::uint8_t length_byte;
    std::string length_bytes;
  };
  // The second byte holds lengths up to 125 itself; 126 announces two length bytes and 127 eight.
  // So 126 is sent as 00 7e, and 65536 is the first size in the long form. The strings name their
  // length because they contain zero bytes.
  const Case cases[] = {
      {0, 0, ""},
      {125, 125, ""},
      {126, 126, std::string("\x00\x7e", 2)},
      {65535, 126, std::string("\xff\xff", 2)},
      {65536, 127, std::string("\x00\x00\x00\x00\x00\x01\x00\x00", 8)},
  };
  std::promise<std::vector<ClientFrame>> received;
  WsPeer peer([&](PeerIo& io) {
    std::vector<ClientFrame> frames;
    for (std::size_t i = 0; i < std::size(cases); ++i) frames.push_back(ReadClientFrame(io));
    received.set_value(frames);
  });
  auto conn = MustDial(peer);
  ASSERT_NE(conn, nullptr);
  std::vector<std::string> payloads;
  for (const Case& c : cases) {
    std::string payload(c.size, 'p');
    for (std::size_t i = 0; i < c.size; ++i) payload[i] = static_cast<char>('a' + i % 26);
    // Masking changes the bytes that are sent. Doing it in the caller's buffer would spoil the
    // data for a second use, which this copy reveals.
    const std::string copy = payload;
    ASSERT_TRUE(conn->WriteBinary(payload).ok());
    EXPECT_EQ(payload, copy) << "the caller's bytes stay unmasked";
    payloads.push_back(payload);
  }
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const std::vector<ClientFrame> frames = future.get();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(cases[i].size);
    ASSERT_TRUE(frames[i].complete);
    EXPECT_EQ(frames[i].byte0, kFin | 2);
    EXPECT_EQ(frames[i].byte1, 0x80 | cases[i].length_byte);
    EXPECT_EQ(frames[i].length_bytes, cases[i].length_bytes);
    EXPECT_TRUE(frames[i].payload == payloads[i]);
  }
  // Two frames of one connection must not share a mask key. Equal random keys of 32 bits are
  // possible but far too rare to matter.
  EXPECT_NE(frames[3].mask_key, frames[4].mask_key);
}

TEST(WriteFrame, KeepsFramesOfConcurrentWritersWhole) {
  constexpr int kWriters = 4;
  constexpr int kFramesEach = 25;
  std::promise<std::vector<ClientFrame>> received;
  WsPeer peer([&](PeerIo& io) {
    std::vector<ClientFrame> frames;
    // Reads exactly 4 * 25 = 100 frames; the promise is not set before the last one has arrived.
    for (int i = 0; i < kWriters * kFramesEach; ++i) frames.push_back(ReadClientFrame(io));
    received.set_value(frames);
  });
  auto conn = MustDial(peer);
  ASSERT_NE(conn, nullptr);
  {
    // jthread joins when it is destroyed, so the end of this block waits for all writers before
    // the frames are examined.
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      // The number is copied into the thread, because the loop goes on changing its own w.
      writers.emplace_back([&, w] {
        // Large enough to need several socket writes each.
        const std::string payload(200000 + w, static_cast<char>('A' + w));
        for (int i = 0; i < kFramesEach; ++i) EXPECT_TRUE(conn->WriteBinary(payload).ok());
      });
    }
  }
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  for (const ClientFrame& frame : future.get()) {
    ASSERT_TRUE(frame.complete);
    // The length tells who wrote the frame: 200002 bytes came from writer 2 and must be "C"
    // throughout. A frame shorter than 200000 wraps round to a huge unsigned number and fails the
    // next check.
    const std::size_t writer = frame.payload.size() - 200000;
    ASSERT_LT(writer, static_cast<std::size_t>(kWriters));
    EXPECT_EQ(frame.payload, std::string(frame.payload.size(), static_cast<char>('A' + writer)));
  }
}

TEST(Close, UnblocksAReaderAndSendsACloseFrame) {
  std::promise<ClientFrame> close_frame;
  WsPeer peer([&](PeerIo& io) {
    io.SendAll(ServerFrame(kFin | 1, "ready"));
    close_frame.set_value(ReadClientFrame(io));
  });
  auto conn = MustDial(peer);
  ASSERT_NE(conn, nullptr);
  std::promise<void> first_read;
  // std::launch::async forces a thread of its own; a deferred call would not run until get() and
  // the test would wait for ever on first_read.
  auto reader = std::async(std::launch::async, [&] {
    auto ready = conn->ReadMessage();
    EXPECT_TRUE(ready.ok());
    first_read.set_value();
    return conn->ReadMessage();
  });
  // Once the first message is read, the reader is in its second ReadMessage or about to enter it.
  // Nothing more is sent to it, so only Close can end that call, and it must end with an error.
  first_read.get_future().wait();
  EXPECT_TRUE(conn->Close().ok());
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(reader.get().ok());

  auto future = close_frame.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  // Closing must also tell the peer, with a close frame, and not just drop the connection.
  EXPECT_EQ(future.get().byte0, kFin | 8);
}

}  // namespace
}  // namespace quendo::ws
