// The relay server end to end on loopback: real sockets, the real client
// connection, the store in a temporary folder.
#include "relay/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/format.h"
#include "crypto/crypto.h"
#include "relay/enrollment.h"
#include "relay/password.h"
#include "relay_client.h"
#include "secure/auth.h"
#include "secure/channel.h"
#include "secure/handshake.h"
#include "secure/identity.h"
#include "support/temp_folder.h"

namespace quendo::relay {
namespace {

using testing::Identity;
using testing::SignInAgent;
using testing::SignInMaster;

// The token agents enroll with. The store receives its digest, and anna's grant is tied to it, so
// devices signed in through Agent() are within her reach.
constexpr const char* kToken = "00112233445566778899aabbccddeeff";

// Gives each test its own running relay with one enrollment token and two accounts. Agent() and
// PairedMaster() bring connections to the state a test starts from; the tests then drive both ends
// themselves. Reads block, so each test reads only what it has already caused the relay to send,
// or waits for a timeout or a close.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { StartServer(); }
  // Called after the defaults are set and before the server starts, so an override has the last
  // word. It runs from SetUp, when the derived object is complete, and not from a constructor,
  // where the override would not be reached.
  virtual void Configure(ServerConfig&) {}

  void StartServer() {
    ServerConfig config;
    // Port 0 lets the system pick a free port, which URL() then asks the server for. Test
    // processes running side by side do not collide.
    config.listen = "127.0.0.1:0";
    config.data_dir = dir_.path();
    config.threads = 2;
    config.sign_in.kdf_iterations = 1000;
    // Short, because UnansweredHelloGetsAnError waits for it to run out.
    config.hello_timeout = std::chrono::seconds(2);
    // Soft limit 1 MiB, hard limit 64 MiB. Above the soft limit pictures are dropped; the hard
    // limit is set high enough that SlowReaderLosesPicturesButEveryControlRecord stays below it.
    config.queue = {1 << 20, 64 << 20};
    // Many sign-ins from one address in a short time: the rates are not
    // what these tests are about.
    config.checks.address = config.checks.overall = {1e6, 1e6};
    config.sign_in.enroll_per_address = config.sign_in.enroll_per_token = {1e6, 1e6};
    Configure(config);
    auto server = Server::Start(config);
    ASSERT_TRUE(server.ok()) << server.error().message();
    server_ = std::move(server).value();
    Store& store = server_->store();
    auto token = store.AddToken(DigestToken(kToken), "test", 1);
    // On a folder that already holds this token, AddToken reports an existing record and the
    // accounts and the grant are left as they are.
    if (token.ok()) {
      // An Error converts to true when it holds a failure, so ASSERT_FALSE here and below means
      // that the call succeeded.
      ASSERT_FALSE(store.AddAccount("anna", HashPassword("richtig", 1000).value()));
      ASSERT_FALSE(store.AddAccount("bert", HashPassword("richtig", 1000).value()));
      // Only anna gets the right to this token's devices. Bert has the same password but no grant,
      // which lets a test tell a missing right from a wrong password.
      ASSERT_FALSE(store.GrantToken("anna", *token));
    }
  }

  std::string URL() const { return fmt::format("ws://127.0.0.1:{}/ws", server_->port()); }
  std::unique_ptr<ws::Conn> Dial() { return testing::Dial(URL()); }

  // A signed-in agent and its device ID.
  std::pair<std::unique_ptr<ws::Conn>, std::string> Agent(const Identity& id) {
    auto conn = Dial();
    secure::Msg ok = SignInAgent(*conn, id, kToken);
    EXPECT_EQ(ok.type, "ok") << ok.error;
    // The relay returns the device ID in the name field. The caller has to keep the connection,
    // because a device can be reached only while it is open.
    return {std::move(conn), ok.name};
  }

  // A master signed in for `target` whose hello the device has welcomed.
  std::unique_ptr<ws::Conn> PairedMaster(ws::Conn& device, const std::string& target) {
    auto master = Dial();
    Identity session;
    // The ASSERT macros return without a value and so cannot be used in a function that returns a
    // connection. These checks are therefore EXPECT, and a failure does not stop the helper.
    EXPECT_EQ(SignInMaster(*master, session, "anna", "richtig", target).type, "ok");
    secure::Msg hello;
    hello.type = "hello";
    hello.master = "anna";
    hello.target = target;
    // Any 32 bytes will do here: no key is derived from them, and the check below only asks
    // whether they reach the device unchanged.
    hello.eph = crypto::Base64Encode(std::string(32, 'e'));
    EXPECT_FALSE(secure::WriteMsg(*master, hello));
    // Waiting for the hello on the device side before answering makes sure the relay has forwarded
    // it, so the welcome belongs to this master.
    auto got = secure::ReadMsg(device);
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(got->type, "hello");
    EXPECT_EQ(got->eph, hello.eph);
    secure::Msg welcome;
    welcome.type = "welcome";
    welcome.eph = crypto::Base64Encode(std::string(32, 'w'));
    EXPECT_FALSE(secure::WriteMsg(device, welcome));
    // Reading the welcome also empties the master's side of handshake messages. The next message
    // on either connection is then the one the test itself causes.
    auto answer = secure::ReadMsg(*master);
    EXPECT_TRUE(answer.ok());
    EXPECT_EQ(answer->type, "welcome");
    EXPECT_EQ(answer->eph, welcome.eph);
    return master;
  }

  // Declared before server_ and therefore destroyed after it, so the folder is still there while
  // the server shuts down.
  testutil::TempFolder dir_;
  std::unique_ptr<Server> server_;
};

// The ID follows the device's key and not the connection: the same identity gets its old ID back,
// another identity gets a new one. The last sign-in happens while conn2 is still open and is
// accepted as well.
TEST_F(ServerTest, AgentKeepsItsIDAcrossReconnectsAndGetsTheCAKey) {
  Identity a, b;
  auto [conn1, id1] = Agent(a);
  conn1->Close();
  auto [conn2, id2] = Agent(a);
  auto [conn3, id3] = Agent(b);
  EXPECT_EQ(id1.size(), 9u);
  EXPECT_EQ(id1, id2);
  EXPECT_NE(id1, id3);
  auto again = Dial();
  EXPECT_EQ(SignInAgent(*again, a, kToken).ca, crypto::Base64Encode(server_->ca_public_key()));
}

TEST_F(ServerTest, AgentWithUnknownTokenIsRefused) {
  Identity a;
  auto conn = Dial();
  secure::Msg reply = SignInAgent(*conn, a, "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(reply.type, "error");
  EXPECT_NE(reply.error.find("unauthorized"), std::string::npos);
  EXPECT_FALSE(conn->ReadMessage().ok());  // and the relay hangs up
}

// Each refusal carries the same word, whether the password, the user, the right or the device is
// at fault. The right is checked per target, so bert fails only once he names a device.
TEST_F(ServerTest, MasterSignIns) {
  Identity device;
  auto [agent, id] = Agent(device);
  struct Case {
    const char* name;
    std::string user, password, target;
    bool ok;
  } cases[] = {
      {"plain sign-in", "anna", "richtig", "", true},
      {"with target", "anna", "richtig", id, true},
      {"wrong password", "anna", "falsch", "", false},
      {"unknown user", "carl", "richtig", "", false},
      {"missing right", "bert", "richtig", id, false},
      {"unknown device", "anna", "richtig", "123123123", false},
  };
  for (const auto& c : cases) {
    auto conn = Dial();
    Identity session;
    secure::Msg reply = SignInMaster(*conn, session, c.user, c.password, c.target);
    if (c.ok) {
      EXPECT_EQ(reply.type, "ok") << c.name << ": " << reply.error;
      // Comparing the two empty() results checks both directions: without a target the field must
      // be empty, and with a target it must be filled.
      EXPECT_EQ(reply.cert.empty(), c.target.empty()) << c.name;
      EXPECT_EQ(reply.key.empty(), c.target.empty()) << c.name;
      EXPECT_EQ(reply.expires.empty(), c.target.empty()) << c.name;
    } else {
      EXPECT_EQ(reply.type, "error") << c.name;
      EXPECT_NE(reply.error.find("unauthorized"), std::string::npos) << c.name;
    }
  }
}

TEST_F(ServerTest, CertificateNamesTheSessionKeyAndVerifiesWithTheCA) {
  Identity device, session;
  auto [agent, id] = Agent(device);
  auto conn = Dial();
  secure::Msg ok = SignInMaster(*conn, session, "anna", "richtig", id);
  ASSERT_EQ(ok.type, "ok");
  EXPECT_EQ(ok.key, device.Text());
  EXPECT_EQ(ok.host, "pc");
  // The signed text is put together by hand: a fixed label, the user name and the expiry time,
  // each ended by a newline, then the raw session key. If the relay signed other bytes or another
  // order, the signature would not verify.
  std::string cert_data =
      "lindenpost-cert-v1\nanna\n" + ok.expires + "\n" + session.keys.public_key;
  EXPECT_TRUE(crypto::Ed25519Verify(server_->ca_public_key(), cert_data,
                                    crypto::Base64Decode(ok.cert).value()));
}

// All connections come from the loopback address, so the five failures add up under one name and
// address. The sixth attempt has the right password and is still refused, with the same word as a
// wrong one.
TEST_F(ServerTest, FailedSignInsLockTheAccount) {
  Identity session;
  for (int i = 0; i < 5; ++i) {
    auto conn = Dial();
    EXPECT_EQ(SignInMaster(*conn, session, "anna", "falsch").type, "error");
  }
  auto conn = Dial();
  secure::Msg reply = SignInMaster(*conn, session, "anna", "richtig");
  EXPECT_EQ(reply.type, "error");
  EXPECT_NE(reply.error.find("unauthorized"), std::string::npos);
}

TEST_F(ServerTest, HandshakeAndRecordsBothWaysThroughTheRelay) {
  Identity device;
  auto [agent, id] = Agent(device);
  auto master = PairedMaster(*agent, id);
  std::string k1(32, '1'), k2(32, '2');
  auto master_channel = secure::newChannel(k1, k2).value();
  // The keys are swapped against the master's channel, so that what one side seals with is what
  // the other opens with.
  auto device_channel = secure::newChannel(k2, k1).value();
  for (int i = 0; i < 20; ++i) {
    std::string text = "m" + std::to_string(i);
    // Alternates between class 1 and class 0. Twenty short records stay far below the soft limit,
    // so those of class 1 must arrive too, and in the order they were sent.
    ASSERT_FALSE(master_channel->Send(*master, i % 2, text));
    ASSERT_FALSE(device_channel->Send(*agent, 0, "d" + std::to_string(i)));
  }
  for (int i = 0; i < 20; ++i) {
    auto at_device = agent->ReadMessage();
    ASSERT_TRUE(at_device.ok());
    EXPECT_EQ(device_channel->Open(at_device->payload).value(), "m" + std::to_string(i));
    auto at_master = master->ReadMessage();
    ASSERT_TRUE(at_master.ok());
    EXPECT_EQ(master_channel->Open(at_master->payload).value(), "d" + std::to_string(i));
  }
}

TEST_F(ServerTest, DeviceHearsWhenItsMasterLeaves) {
  Identity device;
  auto [agent, id] = Agent(device);
  auto master = PairedMaster(*agent, id);
  master->Close();
  // This notice comes from the relay as a plain message and not as a channel record, so ReadMsg
  // can read it without any keys.
  auto left = secure::ReadMsg(*agent);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left->type, "peer");
  EXPECT_EQ(left->state, "left");
}

// The two sides are treated differently: a device keeps its connection and is told that the master
// left, while a master loses its connection along with the device.
TEST_F(ServerTest, MasterIsClosedWhenItsDeviceLeaves) {
  Identity device;
  auto [agent, id] = Agent(device);
  auto master = PairedMaster(*agent, id);
  agent->Close();
  EXPECT_FALSE(master->ReadMessage().ok());
}

// The device stays connected but does not answer, so the relay has to end the wait itself.
TEST_F(ServerTest, UnansweredHelloGetsAnError) {
  Identity device, session;
  auto [agent, id] = Agent(device);
  auto master = Dial();
  ASSERT_EQ(SignInMaster(*master, session, "anna", "richtig", id).type, "ok");
  secure::Msg hello;
  hello.type = "hello";
  hello.target = id;
  ASSERT_FALSE(secure::WriteMsg(*master, hello));
  auto reply = secure::ReadMsg(*master);  // after the (shortened) hello timeout
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->type, "error");
  EXPECT_FALSE(reply->error.empty());
}

TEST_F(ServerTest, HelloToAnOfflineDeviceGetsAnError) {
  Identity device, session;
  std::string id;
  {
    // The device signs in once so that the store knows it, then goes offline. The ID is copied out
    // because the structured binding ends with this block.
    auto [agent, assigned] = Agent(device);
    id = assigned;
    agent->Close();
  }
  auto master = Dial();
  // Signing in for an offline device succeeds, since the right and the device key come from the
  // store. Only the hello needs the device to be connected.
  ASSERT_EQ(SignInMaster(*master, session, "anna", "richtig", id).type, "ok");
  secure::Msg hello;
  hello.type = "hello";
  hello.target = id;
  ASSERT_FALSE(secure::WriteMsg(*master, hello));
  auto reply = secure::ReadMsg(*master);
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->type, "error");
}

TEST_F(ServerTest, SlowReaderLosesPicturesButEveryControlRecord) {
  Identity device;
  auto [agent, id] = Agent(device);
  auto master = PairedMaster(*agent, id);
  std::string k1(32, '1'), k2(32, '2');
  auto master_channel = secure::newChannel(k1, k2).value();
  auto device_channel = secure::newChannel(k2, k1).value();
  // 64 MiB of pictures against a 1 MiB soft limit while the master reads
  // nothing; every tenth record is a control record.
  const std::string picture(64 * 1024, 'p');
  constexpr int kRecords = 1000;
  int controls = 0;
  // Of the 1000 records, 100 are controls of class 0 and 900 are pictures of class 1, 56.25 MiB in
  // all. Everything is sent before the master reads its first record, which is what fills the
  // queue.
  for (int i = 0; i < kRecords; ++i) {
    if (i % 10 == 0) {
      ASSERT_FALSE(device_channel->Send(*agent, 0, "control " + std::to_string(controls++)));
    } else {
      ASSERT_FALSE(device_channel->Send(*agent, 1, picture));
    }
  }
  // Sent as class 0 so that it cannot be dropped. The loop below has no other regular way to end.
  ASSERT_FALSE(device_channel->Send(*agent, 0, "end"));
  int pictures = 0, seen_controls = 0;
  for (;;) {
    auto m = master->ReadMessage();
    ASSERT_TRUE(m.ok()) << m.error().message();
    auto plain = master_channel->Open(m->payload);
    ASSERT_TRUE(plain.ok()) << plain.error().message();  // gaps are fine for the channel
    if (*plain == "end") break;
    // The first byte of a record is its class and can be read without opening the record.
    if (m->payload[0] == 1) {
      ++pictures;
    } else {
      // Counting up while comparing finds a lost, repeated or reordered control record at the
      // first place where it occurs.
      EXPECT_EQ(*plain, "control " + std::to_string(seen_controls++));
    }
  }
  EXPECT_EQ(seen_controls, controls);
  // Fewer than 900 shows that pictures were really dropped; more than none shows that the relay
  // does not simply drop them all.
  EXPECT_LT(pictures, kRecords - controls);
  EXPECT_GT(pictures, 0);
}

// A hard limit far below what the sender sends: only pausing the sender
// keeps the receiver's connection.
class SlowReceiverTest : public ServerTest {
  void Configure(ServerConfig& config) override { config.queue = {1 << 20, 4 << 20}; }
};

TEST_F(SlowReceiverTest, BulkRecordsPauseTheSenderInsteadOfClosingTheReceiver) {
  Identity device;
  auto [agent, id] = Agent(device);
  auto master = PairedMaster(*agent, id);
  std::string k1(32, '1'), k2(32, '2');
  auto master_channel = secure::newChannel(k1, k2).value();
  auto device_channel = secure::newChannel(k2, k1).value();
  // 32 MiB of class-0 records (file data, say) against the 4 MiB limit.
  constexpr int kRecords = 128;
  // Sending needs its own thread: once the relay stops reading from the device, Send blocks until
  // the master has read more, so a single thread would wait for itself. The jthread joins when it
  // goes out of scope, before the connections and channels it refers to are destroyed.
  std::jthread sender([&] {
    const std::string filler(256 * 1024, 'f');
    for (int i = 0; i < kRecords; ++i) {
      Error err = device_channel->Send(*agent, 0, std::to_string(i) + ":" + filler);
      if (err) {
        ADD_FAILURE() << "send " << i << ": " << err.message();
        return;
      }
    }
  });
  for (int i = 0; i < kRecords; ++i) {
    auto m = master->ReadMessage();
    ASSERT_TRUE(m.ok()) << "record " << i << ": " << m.error().message();
    auto plain = master_channel->Open(m->payload);
    ASSERT_TRUE(plain.ok()) << plain.error().message();  // no gap: nothing dropped
    // The number shows that nothing is missing or out of order. The colon ends it, so record 12
    // cannot pass for record 1.
    ASSERT_TRUE(plain->starts_with(std::to_string(i) + ":")) << i;
    // A reader far slower than the sender (~50 MB/s against loopback).
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

TEST_F(ServerTest, ConnectionWithoutSignInIsClosed) {
  // A separate server with a short sign-in time.
  ServerConfig config;
  config.listen = "127.0.0.1:0";
  // The fixture's own server is still running on this folder; the second one opens the same store.
  config.data_dir = dir_.path();
  config.threads = 1;
  config.auth_timeout = std::chrono::seconds(1);
  config.sign_in.kdf_iterations = 1000;
  auto server = Server::Start(config);
  ASSERT_TRUE(server.ok());
  auto conn = testing::Dial(fmt::format("ws://127.0.0.1:{}/ws", (*server)->port()));
  // The relay sends its challenge first. With that read and nothing sent in return, the next read
  // can end only through the close.
  auto challenge = secure::ReadMsg(*conn);
  ASSERT_TRUE(challenge.ok());
  EXPECT_FALSE(conn->ReadMessage().ok());  // closed after the second, not after 60
}

// Runs the functions the programs themselves use instead of the test helpers, from enrollment to
// the first sealed records. Each step feeds the next: enrollment yields the device ID and the CA
// key, the grant yields the device's key, and the handshake turns these into a channel on each
// side.
TEST_F(ServerTest, ProgramClientsSignInAndHandshakeThroughTheRelay) {
  auto device = secure::GenerateIdentity().value();
  auto agent = Dial();
  auto enrolled = secure::AuthAgent(*agent, device, kToken, "Empfang");
  ASSERT_TRUE(enrolled.ok()) << enrolled.error().message();
  EXPECT_EQ(enrolled->ca_key, server_->ca_public_key());

  auto session = secure::GenerateIdentity().value();
  auto master = Dial();
  auto grant = secure::AuthMaster(*master, session, "anna", "richtig", enrolled->device_id);
  ASSERT_TRUE(grant.ok()) << grant.error().message();
  EXPECT_EQ(grant->device_pub, device.Public());
  EXPECT_EQ(grant->host, "Empfang");

  auto start = secure::NewInitiator(session, *grant, "anna", enrolled->device_id);
  ASSERT_TRUE(start.ok());
  ASSERT_FALSE(secure::WriteMsg(*master, start->hello));
  auto hello = secure::ReadMsg(*agent);
  ASSERT_TRUE(hello.ok());
  // The device judges the hello by the CA key it received at enrollment. Its channel exists as
  // soon as Respond returns, while the master has one only after Finish.
  auto reply = secure::Respond(device, enrolled->device_id, enrolled->ca_key, *hello);
  ASSERT_TRUE(reply.ok()) << reply.error().message();
  ASSERT_FALSE(secure::WriteMsg(*agent, reply->welcome));
  auto welcome = secure::ReadMsg(*master);
  ASSERT_TRUE(welcome.ok());
  // The key from the grant ties the welcome to the device the master asked for.
  auto channel = start->initiator.Finish(grant->device_pub, *welcome);
  ASSERT_TRUE(channel.ok()) << channel.error().message();

  ASSERT_FALSE((*channel)->Send(*master, 0, "watch"));
  auto at_device = agent->ReadMessage();
  ASSERT_TRUE(at_device.ok());
  EXPECT_EQ(reply->channel->Open(at_device->payload).value(), "watch");
  ASSERT_FALSE(reply->channel->Send(*agent, 1, "picture"));
  auto at_master = master->ReadMessage();
  ASSERT_TRUE(at_master.ok());
  EXPECT_EQ((*channel)->Open(at_master->payload).value(), "picture");
}

TEST_F(ServerTest, ProgramClientsSeeUnauthorizedAndChangePasswords) {
  auto session = secure::GenerateIdentity().value();
  auto conn = Dial();
  auto refused = secure::AuthMaster(*conn, session, "bert", "falsch", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("unauthorized"), std::string::npos);

  auto change = Dial();
  // Bert has one failed sign-in behind him, too few for a lock, so the old password still lets him
  // set a new one.
  ASSERT_FALSE(secure::ChangePassword(*change, session, "bert", "richtig", "neu"));
  auto with_new = Dial();
  EXPECT_TRUE(secure::AuthMaster(*with_new, session, "bert", "neu", "").ok());
}

TEST(ServerStartTest, PlainWebSocketOnlyOnLoopback) {
  testutil::TempFolder dir;
  ServerConfig config;
  config.listen = "0.0.0.0:0";
  config.sign_in.kdf_iterations = 1000;
  config.data_dir = dir.path();
  auto server = Server::Start(config);
  // The wildcard address would accept plain connections from other machines, so Start has to fail.
  // The text is checked too, since a start that failed for another reason would otherwise pass.
  ASSERT_FALSE(server.ok());
  EXPECT_NE(server.error().message().find("loopback"), std::string::npos);
}

}  // namespace
}  // namespace quendo::relay
