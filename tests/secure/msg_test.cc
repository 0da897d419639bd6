/*
 * Checks the JSON form of protocol messages and how they travel as WebSocket text messages.
 * Encoding and decoding are each compared with literal JSON, then joined in a round trip over a
 * message with its fields filled in. The connection tests play both ends on one thread, which
 * works because writes to a MemoryConn only queue. A message must therefore be queued, or the peer
 * closed, before a read, or that read would wait forever.
 */
#include "secure/msg.h"

#include <gtest/gtest.h>

#include "support/memory_conn.h"

namespace quendo::secure {
namespace {

using testutil::MemoryConn;

// The values all differ, so two fields swapped in encoding or decoding would show. A field added
// to Msg needs a value here and in the expected JSON below.
Msg EveryField() {
  return Msg{.type = "t",
             .nonce = "n",
             .role = "r",
             .name = "na",
             .target = "ta",
             .master = "m",
             .key = "k",
             .token = "to",
             .host = "h",
             .eph = "e",
             .sig = "s",
             .state = "st",
             .error = "er",
             .password = "p",
             .new_password = "np",
             .cert = "c",
             .expires = "ex",
             .ca = "ca"};
}

TEST(MsgTest, EncodesEveryKeyInWireOrder) {
  EXPECT_EQ(EncodeMsg(EveryField()),
            R"({"type":"t","nonce":"n","role":"r","name":"na","target":"ta","master":"m",)"
            R"("key":"k","token":"to","host":"h","eph":"e","sig":"s","state":"st",)"
            R"("error":"er","password":"p","new_password":"np","cert":"c","expires":"ex",)"
            R"("ca":"ca"})");
}

TEST(MsgTest, EncodeLeavesOutEmptyKeysButNeverType) {
  EXPECT_EQ(EncodeMsg(Msg{}), R"({"type":""})");
  // A field set to the empty string is left out just like an unset one, so a receiver cannot tell
  // the two apart.
  EXPECT_EQ(EncodeMsg(Msg{.type = "error", .error = ""}), R"({"type":"error"})");
  EXPECT_EQ(EncodeMsg(Msg{.type = "auth", .name = "anna", .ca = "x"}),
            R"({"type":"auth","name":"anna","ca":"x"})");
}

TEST(MsgTest, EncodeEscapesAndReplacesInvalidUtf8) {
  EXPECT_EQ(EncodeMsg(Msg{.type = "a\"b\n"}), R"({"type":"a\"b\n"})");
  // The byte ff cannot occur in UTF-8. It becomes U+FFFD, whose UTF-8 bytes are ef bf bd.
  EXPECT_EQ(EncodeMsg(Msg{.type = "x\xff"}), "{\"type\":\"x\xef\xbf\xbd\"}");
}

TEST(MsgTest, DecodeRoundTripsEveryField) {
  Result<Msg> decoded = DecodeMsg(EncodeMsg(EveryField()));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(*decoded, EveryField());
}

TEST(MsgTest, DecodeMatchesKeysIgnoringCaseAndPrefersExactSpelling) {
  struct Case {
    const char* json;
    Msg want;
  };
  // The "folded" and "exact" pair appears in both orders, so the exact spelling must win by rule
  // and not by coming last. Unknown keys are skipped whatever their value's type, and a null
  // leaves its field empty.
  const Case cases[] = {
      {R"({"TYPE":"ok","New_Password":"x","CA":"c"})",
       {.type = "ok", .new_password = "x", .ca = "c"}},
      {R"({"Type":"folded","type":"exact"})", {.type = "exact"}},
      {R"({"type":"exact","TYPE":"folded"})", {.type = "exact"}},
      {R"({"type":"ok","unknown":5,"nested":{"a":[1]},"name":null})", {.type = "ok"}},
      {R"({})", {}},
      {R"({"name":"anna"})", {.name = "anna"}},
  };
  for (const Case& c : cases) {
    Result<Msg> got = DecodeMsg(c.json);
    ASSERT_TRUE(got.ok()) << c.json << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

TEST(MsgTest, DecodeRefusesWhatIsNotAnObjectOfTexts) {
  // A bare null is refused as a message although null is accepted as a field's value. Numbers are
  // not converted, so "expires" must be sent as text.
  for (const char* json : {"", "[]", "\"ok\"", "null", "{\"type\":", R"({"type":1})",
                           R"({"expires":1700000000})", R"({"sig":["a"]})"}) {
    EXPECT_FALSE(DecodeMsg(json).ok()) << json;
  }
}

TEST(MsgTest, WriteMsgSendsOneTextMessageThatReadMsgDecodes) {
  auto [client, relay] = MemoryConn::Pair();
  ASSERT_TRUE(WriteMsg(*client, Msg{.type = "hello", .target = "123456789"}).ok());
  // Reads below ReadMsg to see the opcode and the exact bytes sent.
  Result<ws::Message> raw = relay->ReadMessage();
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw->opcode, ws::Opcode::kText);
  EXPECT_EQ(raw->payload, R"({"type":"hello","target":"123456789"})");

  ASSERT_TRUE(relay->WriteText(raw->payload).ok());
  Result<Msg> read = ReadMsg(*client);
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(read->target, "123456789");
}

TEST(MsgTest, ReadMsgRefusesBinaryAndPassesOnOtherErrors) {
  auto [client, relay] = MemoryConn::Pair();
  // The payload is valid JSON, so only the binary opcode can cause the refusal.
  ASSERT_TRUE(relay->WriteBinary(R"({"type":"ok"})").ok());
  ASSERT_TRUE(relay->WriteText("not json").ok());
  Result<Msg> binary = ReadMsg(*client);
  ASSERT_FALSE(binary.ok());
  EXPECT_EQ(binary.error().message(), "expected a text message");
  // The refused binary message has been consumed, so this read meets "not json".
  EXPECT_FALSE(ReadMsg(*client).ok());

  // The queue is empty by now, so the next read reports the closed connection instead of a
  // message.
  relay->Close();
  Result<Msg> closed = ReadMsg(*client);
  ASSERT_FALSE(closed.ok());
  EXPECT_TRUE(Is(closed.error(), testutil::kErrMemoryConnClosed));
}

}  // namespace
}  // namespace quendo::secure
