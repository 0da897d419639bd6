// The agent's connection loop against the real relay on loopback, with a
// test master built from the secure library: sign-in, handshake, the
// question at the PC, pictures, pointer and input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "agent/connection.h"
#include "agent/status.h"
#include "codec/jpeg.h"
#include "core/log.h"
#include "harness.h"
#include "relay/enrollment.h"
#include "relay/password.h"
#include "relay/server.h"
#include "secure/auth.h"
#include "secure/handshake.h"
#include "ws/conn.h"

namespace quendo::agent::testing {
namespace {

using platform::fake::Reply;

// The agent gets this text itself through cfg.EnrollToken, while the relay's store gets only its
// digest. Both must come from the same constant, or the enrollment finds no match.
constexpr const char* kToken = "00112233445566778899aabbccddeeff";

// Waits for status texts the agent sets.
class StatusWatch {
 public:
  // The status is cleared before the observer is set, so a text left over from an earlier test is
  // not taken for one of this test. The observer holds `this`, which is why the destructor removes
  // it before the members go away.
  StatusWatch() {
    resetStatusForTest();
    setStatusObserver([this](const std::string& text) {
      std::lock_guard lock(mu_);
      seen_.push_back(text);
      changed_.notify_all();
    });
  }
  ~StatusWatch() {
    setStatusObserver(nullptr);
    resetStatusForTest();
  }
  // Searches the whole list of texts seen, not just the newest, so one that came and went before
  // the call still counts. After 20 seconds without the text the result is false.
  bool WaitFor(const std::string& text) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(seen_.begin(), seen_.end(), text) != seen_.end();
    });
  }

 private:
  std::mutex mu_;  // guards seen_
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

// Start brings up relay and agent, Hello or Connect set `master`, and ReadUntil needs both that
// connection and the channel Connect returned.
class OverRelay : public ::testing::Test {
 protected:
  void SetUp() override { Start("Online - bereit"); }

  // Starts the relay and the agent and waits for the agent's `ready` status.
  // `announced` waits for the ID where the status comes before it.
  void Start(const std::string& ready, const std::function<void()>& announced = {}) {
    relay::ServerConfig config;
    // Port 0 lets the system pick a free port; the real number is known from relay->port() only
    // after the server has started.
    config.listen = "127.0.0.1:0";
    config.data_dir = h.Path("relay");
    config.threads = 1;
    config.sign_in.kdf_iterations = 1000;
    auto server = relay::Server::Start(config);
    ASSERT_TRUE(server.ok()) << server.error().message();
    relay = std::move(server).value();
    relay::Store& store = relay->store();
    // The store is filled before the agent's thread starts, because the agent enrolls with this
    // token and the master later signs in as "anna". The store calls under ASSERT_FALSE return an
    // error value, which is empty on success.
    auto token = store.AddToken(relay::DigestToken(kToken), "test", 1);
    ASSERT_TRUE(token.ok());
    ASSERT_FALSE(store.AddAccount("anna", relay::HashPassword("richtig", 1000).value()));
    ASSERT_FALSE(store.GrantToken("anna", *token));

    h.app->cfg.Server = fmt::format("ws://127.0.0.1:{}", relay->port());
    h.app->cfg.EnrollToken = kToken;
    h.env.clock = &SystemClock();
    h.env.hostName = "testpc";
    h.env.dial = ws::DialShared;
    // The server address, the token and h.env are filled in above because the agent works from
    // them as soon as this thread runs.
    agent = std::jthread([this](std::stop_token stop) { run(h.env, stop); });
    ASSERT_TRUE(status.WaitFor(ready));
    if (announced) announced();
    // Read only after the waits: with a changed relay key the status appears before the ID, and an
    // early read could find it still empty.
    deviceID = getState().deviceID;
    ASSERT_EQ(deviceID.size(), 9u);
  }

  // GoogleTest calls this even when SetUp failed halfway, so the agent may not have started and
  // relay may be null. The agent is joined first, while the relay it talks to is still up.
  void TearDown() override {
    if (agent.joinable()) {
      agent.request_stop();
      agent.join();
    }
    if (relay) relay->Stop();
  }

  // Signs in as "anna" and sends the hello; the handshake's first half.
  std::optional<secure::HelloStart> Hello(secure::Grant& grant) {
    // The checks are EXPECT with an explicit return, because ASSERT needs a function that returns
    // void. A second call replaces `master` and so drops the earlier connection.
    auto dialed = ws::Conn::Dial(fmt::format("ws://127.0.0.1:{}/ws", relay->port()));
    EXPECT_TRUE(dialed.ok());
    if (!dialed.ok()) return std::nullopt;
    master = std::move(*dialed);
    auto session = secure::GenerateIdentity();
    // The identity that signs in is also the one that starts the handshake below. The grant goes
    // back to the caller because Connect needs its device_pub to finish.
    auto signedIn = secure::AuthMaster(*master, *session, "anna", "richtig", deviceID);
    EXPECT_TRUE(signedIn.ok()) << signedIn.error().message();
    if (!signedIn.ok()) return std::nullopt;
    grant = *signedIn;
    auto start = secure::NewInitiator(*session, grant, "anna", deviceID);
    EXPECT_TRUE(start.ok());
    if (!start.ok()) return std::nullopt;
    EXPECT_FALSE(secure::WriteMsg(*master, start->hello));
    return std::move(*start);
  }

  // Signs in as "anna", runs the handshake, and returns the channel.
  std::unique_ptr<secure::Channel> Connect() {
    secure::Grant grant;
    auto start = Hello(grant);
    if (!start) return nullptr;
    // Messages of other types that arrive before the "welcome" are passed over; a read error ends
    // the wait with null.
    for (;;) {
      auto reply = secure::ReadMsg(*master);
      EXPECT_TRUE(reply.ok());
      if (!reply.ok()) return nullptr;
      if (reply->type != "welcome") continue;
      auto ch = start->initiator.Finish(grant.device_pub, *reply);
      EXPECT_TRUE(ch.ok()) << ch.error().message();
      return ch.ok() ? std::move(*ch) : nullptr;
    }
  }

  // Reads records until `done` holds for one plaintext; false on a read
  // error.
  bool ReadUntil(secure::Channel& ch, const std::function<bool(const std::string&)>& done) {
    // Frames that are not binary and records the channel cannot open are skipped without asking
    // `done`. What is read is used up, so successive calls must look for things in the order they
    // are sent, such as the monitors before the picture.
    for (;;) {
      auto message = master->ReadMessage();
      if (!message.ok()) return false;
      if (message->opcode != ws::Opcode::kBinary) continue;
      auto plain = ch.Open(message->payload);
      if (plain.ok() && done(*plain)) return true;
    }
  }

  static bool isControl(const std::string& p, const std::string& type, const std::string& text) {
    auto m = proto::ParseControl(p);
    return m.ok() && m->Type == type && m->Text == text;
  }

  // Members are destroyed in reverse order. As the agent's thread is declared after h, status and
  // relay, its destructor joins it before those three go.
  Harness h;
  StatusWatch status;
  std::unique_ptr<relay::Server> relay;
  std::jthread agent;
  std::string deviceID;
  std::unique_ptr<ws::Conn> master;
};

TEST_F(OverRelay, AdmittedMasterSeesTheScreenAndSteersThePC) {
  EXPECT_EQ(platform::ReadWholeFile(h.app->idPath).value(), deviceID + "\n");
  // The answer is scripted before Connect, so it is ready when the agent puts its question.
  h.dialogs.Script({Reply::kYes});
  auto ch = Connect();
  ASSERT_TRUE(ch);
  // The grant comes first; nothing of the screen overtakes it.
  bool screenBeforeGrant = false;
  // The flag is set before the lambda returns, so each plaintext up to the grant is checked. A
  // pointer record is 7 bytes long and starts with 3.
  ASSERT_TRUE(ReadUntil(*ch, [&](const std::string& p) {
    if (proto::ParsePicture(p) || (p.size() == 7 && p[0] == 3)) screenBeforeGrant = true;
    if (auto m = proto::ParseControl(p); m.ok() && m->Type == "monitors") screenBeforeGrant = true;
    return isControl(p, "consent", "granted");
  }));
  EXPECT_FALSE(screenBeforeGrant);
  EXPECT_TRUE(status.WaitFor("Administrator \"anna\" ist verbunden"));

  // The first pass: monitors, then the whole picture of monitor 0.
  std::vector<proto::Monitor> monitors;
  ASSERT_TRUE(ReadUntil(*ch, [&](const std::string& p) {
    auto m = proto::ParseControl(p);
    if (m.ok() && m->Type == "monitors") monitors = m->Monitors;
    return m.ok() && m->Type == "monitors";
  }));
  std::optional<proto::FramePiece> first;
  std::string keep;
  // The piece is parsed from the copy in keep, not from p, so that whatever it refers to outlives
  // the callback.
  ASSERT_TRUE(ReadUntil(*ch, [&](const std::string& p) {
    auto pic = proto::ParsePicture(p);
    if (!pic) return false;
    keep = p;
    first = proto::ParseFramePiece(proto::ParsePicture(keep)->frame);
    return true;
  }));
  EXPECT_EQ(monitors, (std::vector<proto::Monitor>{{0, 0, 1920, 1080}}));
  ASSERT_TRUE(first);
  EXPECT_EQ(std::tie(first->width, first->height, first->x, first->y),
            std::make_tuple(1920, 1080, 0, 0));

  // The pointer at x = -1200 arrives as 0xFB50.
  h.desktop.SetCursor({.x = -1200, .y = 5, .shape = 1, .known = true});
  // Bytes 1 and 2 hold x as a 16-bit two's complement number, high byte first: 65536 - 1200 =
  // 64336 = 0xFB50. Pointer records with another x are passed over.
  ASSERT_TRUE(ReadUntil(*ch, [](const std::string& p) {
    return p.size() == 7 && p[0] == 3 && p.substr(1, 2) == "\xFB\x50";
  }));

  // Input from the master reaches the desktop.
  proto::Message mouse;
  mouse.Type = "mouse";
  mouse.X = 1;
  mouse.Button = "left";
  mouse.Down = true;
  ASSERT_FALSE(ch->Send(*master, secure::kRecordClassControl, proto::BuildControl(mouse)));
  proto::Message key;
  key.Type = "key";
  key.VK = 0x41;
  key.Down = true;
  ASSERT_FALSE(ch->Send(*master, secure::kRecordClassControl, proto::BuildControl(key)));
  ASSERT_FALSE(ch->Send(*master, secure::kRecordClassControl,
                        proto::BuildControl(textMessage("clip", "vom Admin"))));
  // The agent carries out the input while the test goes on, so h.record is compared only once all
  // three events have arrived.
  ASSERT_TRUE(h.desktop.WaitUntil([&] {
    return h.record.mouse.size() == 1 && h.record.keys.size() == 1 &&
           h.record.clipboard_writes.size() == 1;
  }));
  EXPECT_EQ(h.record.mouse[0].flags, 0xC003u);
  // X is a fraction of the width, so 1 means the right edge and becomes 65535, the end of the
  // absolute range.
  EXPECT_EQ(h.record.mouse[0].dx, 65535);
  EXPECT_EQ(h.record.keys[0], (platform::fake::KeyEvent{0x41, true, false}));
  EXPECT_EQ(h.record.clipboard_writes[0], "vom Admin");

  // A change of one tile comes as a 64 × 64 piece.
  h.desktop.FillRect(platform::Rect{650, 300, 655, 302}, 255, 0, 0);
  std::optional<proto::FramePiece> piece;
  ASSERT_TRUE(ReadUntil(*ch, [&](const std::string& p) {
    auto pic = proto::ParsePicture(p);
    if (!pic) return false;
    keep = p;
    piece = proto::ParseFramePiece(proto::ParsePicture(keep)->frame);
    // Pieces that start at x = 0, such as a whole picture, are passed over.
    return piece && piece->x != 0;
  }));
  // The changed pixels lie in one tile: 650 / 64 = 10 gives x = 640, and 300 / 64 = 4 gives y =
  // 256.
  EXPECT_EQ(std::tie(piece->x, piece->y), std::make_tuple(640, 256));
  auto jpeg = std::move(codec::NewJpegCodec()).value();
  codec::DecodedPicture decoded;
  ASSERT_TRUE(jpeg->Decode(piece->jpeg, codec::PixelOrder::kRGBA, decoded).ok());
  EXPECT_EQ(std::tie(decoded.width, decoded.height), std::make_tuple(64, 64));
}

TEST_F(OverRelay, RefusedMasterGetsNothingButTheAnswer) {
  h.dialogs.Script({Reply::kNo});
  auto ch = Connect();
  ASSERT_TRUE(ch);
  std::vector<std::string> got;
  // The denial itself is recorded too, so a count of 1 means that no other plaintext came before
  // it.
  ASSERT_TRUE(ReadUntil(*ch, [&](const std::string& p) {
    got.push_back(p);
    return isControl(p, "consent", "denied");
  }));
  EXPECT_EQ(got.size(), 1u);
  EXPECT_TRUE(status.WaitFor("Online - bereit"));
}

// A relay whose key differs from the pinned one: the device stays online
// under its ID but refuses every master.
class ChangedRelayKey : public OverRelay {
 protected:
  // The pinned key must be on disk and the sink in place before Start, because the agent compares
  // the key and logs its ID while starting. The base SetUp is not called, as it would wait for the
  // normal ready status.
  void SetUp() override {
    ASSERT_FALSE(secure::SaveProtected(h.app->caPath, "the key of an earlier relay", true));
    log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu);
      if (line.substr(20).starts_with("refused: ")) ++refused;
      if (line.substr(20).starts_with("device ID: ")) announcedID = true;
      changed.notify_all();
    });
    // The status says so before the ID is announced.
    Start("Der Server-Schlüssel hat sich geändert - Fernwartung gesperrt", [this] {
      std::unique_lock lock(mu);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), [&] { return announcedID; }));
    });
  }
  // The base joins the agent first, so no log line of its thread can reach the sink's mutex and
  // counters once this class's members are gone.
  void TearDown() override {
    OverRelay::TearDown();
    log::SetSinkForTest(nullptr);
  }
  // `refused` counts from the start of the test and is not reset, so n is a total, not the number
  // of new refusals.
  bool WaitRefused(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return refused >= n; });
  }

  std::mutex mu;  // guards refused and announcedID
  std::condition_variable changed;
  int refused = 0;
  bool announcedID = false;
};

TEST_F(ChangedRelayKey, EveryHelloIsRefused) {
  EXPECT_EQ(getState().status, "Der Server-Schlüssel hat sich geändert - Fernwartung gesperrt");
  EXPECT_EQ(secure::LoadProtected(h.app->caPath).value(), "the key of an earlier relay");
  // Hello succeeds both times, since the relay still signs the master in; the refusal comes from
  // the agent. The second round shows that it holds for later connections too.
  for (int n = 1; n <= 2; ++n) {
    secure::Grant grant;
    ASSERT_TRUE(Hello(grant));
    EXPECT_TRUE(WaitRefused(n)) << "hello " << n << " was not refused";
  }
  EXPECT_TRUE(h.dialogCalls.empty()) << "nobody at the PC was asked";
}

}  // namespace
}  // namespace quendo::agent::testing
