#include "viewer/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/log.h"
#include "platform/clipboard.h"
#include "proto/device_id.h"
#include "proto/payload.h"
#include "secure/auth.h"
#include "secure/cert.h"
#include "secure/handshake.h"
#include "secure/identity.h"
#include "secure/msg.h"
#include "support/memory_conn.h"
#include "viewer/device_prompt.h"
#include "viewer/errors.h"
#include "viewer/monitors.h"

namespace quendo::viewer {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr const char* kDeviceID = "123456789";

// Records what the session asked of its window.
class FakeWindow : public SessionWindow {
 public:
  void setTitle(const std::string& caption) override { add(&captions, caption); }
  void setStatus(const std::string& text) override { add(&statuses, text); }
  void invalidatePicture() override { ++invalidations; }
  void closeWindow() override {
    std::lock_guard lock(mu);
    closed = true;
    changed.notify_all();
  }
  void messageBox(const std::string& text, MessageIcon icon) override {
    add(&boxes, text);
    EXPECT_EQ(icon, MessageIcon::kWarning);
  }
  void notice(const std::string& text) override { add(&notices, text); }

  void add(std::vector<std::string>* list, const std::string& text) {
    std::lock_guard lock(mu);
    list->push_back(text);
    changed.notify_all();
  }
  // Waits until `done` holds (under the lock); a safety net of 10 s.
  bool waitFor(const std::function<bool()>& done) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, done);
  }

  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> captions, statuses, boxes, notices;
  std::atomic<int> invalidations{0};
  bool closed = false;
};

class MemoryClipboard : public platform::Clipboard {
 public:
  Result<std::string> ReadText() override {
    std::lock_guard lock(mu_);
    return text_;
  }
  std::uint64_t SequenceNumber() override {
    std::lock_guard lock(mu_);
    return sequence_;
  }
  void Copy(const std::string& text) { (void)WriteText(text); }

 protected:
  Error WriteText(std::string_view text) override {
    std::lock_guard lock(mu_);
    text_ = std::string(text);
    ++sequence_;
    return {};
  }

 private:
  std::mutex mu_;
  std::string text_;
  std::uint64_t sequence_ = 1;
};

// The relay and the device of one connection attempt, on the far end of a
// memory connection: it signs the master in (or refuses), answers the
// handshake with the device key, then runs the test's device script.
struct DeviceEnd {
  std::unique_ptr<testutil::MemoryConn> conn;
  std::unique_ptr<secure::Channel> channel;

  Error send(const proto::Message& message) {
    return channel->Send(*conn, secure::kRecordClassControl, proto::BuildControl(message));
  }
  Error sendRaw(std::uint8_t record_class, const std::string& plaintext) {
    return channel->Send(*conn, record_class, plaintext);
  }
  // The next session message from the viewer.
  Result<proto::Message> receive() {
    for (;;) {
      Result<ws::Message> message = conn->ReadMessage();
      if (!message.ok()) return message.error();
      Result<std::string> plain = channel->Open(message->payload);
      if (!plain.ok()) return plain.error();
      Result<proto::Message> control = proto::ParseControl(*plain);
      if (control.ok()) return control;
    }
  }
  // The next session message as JSON, or the error that ended the wait.
  std::string receiveText() {
    Result<proto::Message> message = receive();
    return message.ok() ? proto::EncodeMessage(*message)
                        : "(" + std::string(message.error().message()) + ")";
  }
  std::string receiveType() {
    Result<proto::Message> message = receive();
    return message.ok() ? message->Type : "(" + std::string(message.error().message()) + ")";
  }
};

struct Attempt {
  std::string refuse{};      // relay's refusal text; empty: sign in
  bool answer_hello = true;  // false: never send the welcome
  std::function<void(DeviceEnd&)> device{};
};

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() {
    device_ = *secure::GenerateIdentity();
    ca_ = *secure::GenerateIdentity();
    pictures_.addView(0, 1);  // the main window's view exists all along
    // The last known clipboard text is process-wide: left over from an
    // earlier test (or repeat) it would swallow this test's first copy of
    // the same text, and the device script would wait for it for ever.
    platform::ResetLastKnownClipboardTextForTest();
    log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line.substr(log::Prefix(0).size(), line.size() - 21));
    });
  }
  ~SessionTest() override {
    // After a failed assertion the loop may still wait for a device script
    // that gave up: stopping closes its connection, which also ends the
    // script's reads, so the failure is reported instead of hanging.
    stop_.request_stop();
    loop_ = {};
    for (auto& thread : relay_threads_) thread.join();
    log::SetSinkForTest({});
  }

  SessionDeps deps() {
    SessionDeps d;
    d.dial = [this](const std::string& url) -> Result<std::shared_ptr<ws::MessageConn>> {
      EXPECT_EQ(url, "ws://relay.test/ws");
      ++dials_;
      now_ms_ += dial_cost_.count();
      std::optional<Attempt> attempt;
      {
        std::lock_guard lock(attempts_mu_);
        if (!attempts_.empty()) {
          attempt = std::move(attempts_.front());
          attempts_.pop_front();
        }
      }
      if (!attempt) return Error::New("dial tcp: connection refused");
      auto [viewer_end, relay_end] = testutil::MemoryConn::Pair();
      relay_threads_.emplace_back(
          [this, attempt = std::move(*attempt), conn = std::move(relay_end)]() mutable {
            serve(std::move(attempt), std::move(conn));
          });
      return std::shared_ptr<ws::MessageConn>(std::move(viewer_end));
    };
    d.store = {[this](const std::filesystem::path& path) -> Result<std::string> {
                 std::lock_guard lock(store_mu_);
                 const auto found = files_.find(path.string());
                 if (found == files_.end()) return Error::System("open", ENOENT);
                 return found->second;
               },
               [this](const std::filesystem::path& path, std::string_view bytes) {
                 std::lock_guard lock(store_mu_);
                 files_[path.string()] = std::string(bytes);
                 return Error{};
               }};
    d.clipboard = &clipboard_;
    d.clipboard_tick = 5ms;
    d.tile_records = tile_records_;
    d.now = [this] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(now_ms_.load()));
    };
    d.sleep = [this](std::stop_token stop, std::chrono::milliseconds wait) {
      sleeps_.push_back(wait);
      now_ms_ += wait.count();
      return !stop.stop_requested();
    };
    return d;
  }

  // Signs the master in as the relay would and answers its hello as the
  // device would, then hands over to the script.
  void serve(Attempt attempt, std::unique_ptr<testutil::MemoryConn> conn) {
    secure::Msg challenge{.type = "challenge", .nonce = std::string(24, 'A')};
    if (secure::WriteMsg(*conn, challenge)) return;
    Result<secure::Msg> auth = secure::ReadMsg(*conn);
    if (!auth.ok()) return;
    EXPECT_EQ(auth->name, "admin");
    EXPECT_EQ(auth->password, "pw");
    EXPECT_EQ(auth->target, kDeviceID);
    if (!attempt.refuse.empty()) {
      (void)secure::WriteMsg(*conn, {.type = "error", .error = attempt.refuse});
      return;
    }
    const std::string expires = std::to_string(std::time(nullptr) + 300);
    const std::string master_key = *secure::ParsePublic(auth->key);
    const std::string cert = *secure::IssueCert(ca_, "admin", expires, master_key);
    (void)secure::WriteMsg(*conn, {.type = "ok",
                                   .key = device_key_text(),
                                   .host = "buero-pc",
                                   .cert = cert,
                                   .expires = expires});
    Result<secure::Msg> hello = secure::ReadMsg(*conn);
    if (!hello.ok() || !attempt.answer_hello) {
      (void)conn->ReadMessage();  // until the viewer gives up
      return;
    }
    Result<secure::WelcomeReply> reply = secure::Respond(device_, kDeviceID, ca_.Public(), *hello);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    if (secure::WriteMsg(*conn, reply->welcome)) return;
    DeviceEnd end{std::move(conn), std::move(reply->channel)};
    if (attempt.device) attempt.device(end);
  }

  std::string device_key_text() { return device_.PublicString(); }

  void script(Attempt attempt) {
    std::lock_guard lock(attempts_mu_);
    attempts_.push_back(std::move(attempt));
  }

  // Starts the connection loop; the returned future is ready when it ends.
  void start() {
    session_ = std::make_unique<Session>(
        SessionTarget{"ws://relay.test", "admin", "pw", kDeviceID, "/v/known.dat", "Büro"}, deps(),
        pictures_, window_);
    session_->attach(&monitors_, &prompt_);
    loop_ = std::async(std::launch::async,
                       [this, stop = stop_.get_token()] { session_->connectLoop(stop); });
  }
  void finish() {
    ASSERT_EQ(loop_.wait_for(10s), std::future_status::ready);
    loop_.get();
  }
  std::vector<std::string> log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  secure::Identity device_{secure::Identity::FromSeed(std::string(32, 'd')).value()};
  secure::Identity ca_{secure::Identity::FromSeed(std::string(32, 'c')).value()};
  FakeWindow window_;
  MemoryClipboard clipboard_;
  PictureStore pictures_{[](std::string_view, codec::DecodedPicture& out) {
    out.width = 1;
    out.height = 1;
    out.pixels = {1, 2, 3, 255};
    return Error{};
  }};
  MonitorViews monitors_{pictures_,
                         [this](const proto::Message& m) { return session_->sendJSON(m); }};
  class NoPrompt : public PromptWindow {
   public:
    bool Open(const PromptTexts&, std::function<void(std::string)> done) override {
      std::lock_guard lock(mu);
      ++opened;
      pending = std::move(done);
      changed.notify_all();
      return true;
    }
    // Waits for the n-th prompt and answers it.
    void answer(int n, const std::string& text) {
      std::function<void(std::string)> done;
      {
        std::unique_lock lock(mu);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return opened >= n; }));
        done = std::exchange(pending, nullptr);
      }
      done(text);
    }
    std::mutex mu;
    std::condition_variable changed;
    void Close() override {
      ++closed;
      if (auto done = std::exchange(pending, nullptr)) done("");
    }
    std::atomic<int> opened{0}, closed{0};
    std::function<void(std::string)> pending;
  } prompt_window_;
  DevicePrompt prompt_{prompt_window_,
                       [this](const proto::Message& m) { return session_->sendJSON(m); }};
  std::unique_ptr<Session> session_;
  std::stop_source stop_;  // requested only when the test ends
  std::future<void> loop_;

  std::mutex attempts_mu_;
  std::deque<Attempt> attempts_;
  std::vector<std::thread> relay_threads_;
  std::atomic<int> dials_{0};
  std::atomic<std::int64_t> now_ms_{0};  // the fake clock
  std::chrono::milliseconds dial_cost_{0};
  bool tile_records_ = true;
  std::vector<std::chrono::milliseconds> sleeps_;
  std::mutex store_mu_;
  std::map<std::string, std::string> files_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

proto::Message Msg(std::string type, std::string text = "") {
  proto::Message m;
  m.Type = std::move(type);
  m.Text = std::move(text);
  return m;
}

TEST_F(SessionTest, AGrantedSessionRunsUntilTheDeviceSaysBye) {
  script({.device = [this](DeviceEnd& dev) {
    ASSERT_FALSE(dev.send(Msg("consent", "granted")));
    // The offer of tile records, then resendWatches: the main window's width.
    Result<proto::Message> caps = dev.receive();
    ASSERT_TRUE(caps.ok());
    EXPECT_EQ(proto::EncodeMessage(*caps),
              R"({"type":"caps","text":"solid palette flat jpeg copy"})");
    Result<proto::Message> res = dev.receive();
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(proto::EncodeMessage(*res), R"({"type":"res","width":1920})");

    proto::Message monitors = Msg("monitors");
    monitors.Monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    ASSERT_FALSE(dev.send(monitors));
    std::string picture = {2, 0, 0, 1, 0, 1, 0, 0, 0, 0};
    // Only the frame header of a 1 × 1 JPEG: the fake decoder does the rest.
    const std::string jpeg("\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x01\x00\x01\x01\x01\x11\x00", 15);
    ASSERT_FALSE(dev.sendRaw(secure::kRecordClassStream, picture + jpeg));
    ASSERT_FALSE(dev.sendRaw(secure::kRecordClassStream, proto::BuildPointer({-5, 300, 1, true})));
    ASSERT_FALSE(dev.send(Msg("clip", "vom PC")));
    ASSERT_FALSE(dev.sendRaw(0, "\x01{broken"));  // dropped without a reply
    ASSERT_FALSE(dev.send(Msg("notice", "Strg+Alt+Entf ging nicht")));
    // Records are handled in order: after the notice the clipboard is set.
    ASSERT_TRUE(window_.waitFor([this] { return !window_.notices.empty(); }));
    EXPECT_EQ(*clipboard_.ReadText(), "vom PC");

    clipboard_.Copy("vom Admin");
    Result<proto::Message> clip = dev.receive();
    ASSERT_TRUE(clip.ok());
    EXPECT_EQ(clip->Type, "clip");
    EXPECT_EQ(clip->Text, "vom Admin");
    ASSERT_FALSE(dev.send(Msg("bye", "Update wird eingespielt.")));
    (void)dev.conn->ReadMessage();
  }});
  start();
  finish();

  EXPECT_TRUE(window_.closed);
  EXPECT_THAT(window_.boxes, IsEmpty());
  EXPECT_THAT(window_.captions,
              ElementsAre("Quendo - buero-pc (123 456 789) - warte auf Bestätigung am PC ...",
                          "Quendo - buero-pc (123 456 789)"));
  EXPECT_THAT(window_.statuses, ElementsAre(kStatusWaitingConsent, kStatusWaitingPicture));
  EXPECT_THAT(window_.notices, ElementsAre("Strg+Alt+Entf ging nicht"));
  EXPECT_EQ(pictures_.monitors().size(), 2u);
  EXPECT_GE(window_.invalidations, 2);
  EXPECT_THAT(log(), Contains("Update wird eingespielt."));
  EXPECT_TRUE(session_->granted());
  EXPECT_TRUE(session_->endedByPC());
  EXPECT_EQ(files_["/v/known.dat"], "{\"123456789\":\"" + device_key_text() + "\"}");
  EXPECT_EQ(dials_, 1);
  EXPECT_TRUE(Is(session_->sendJSON(Msg("sas")), kErrNotConnected));
}

TEST_F(SessionTest, FixedOutcomesEndWithTheirMessage) {
  struct Case {
    Attempt attempt;
    std::string box;
  };
  const auto consent = [](std::string text) {
    return [text](DeviceEnd& dev) {
      ASSERT_FALSE(dev.send(Msg("consent", text)));
      (void)dev.conn->ReadMessage();
    };
  };
  std::vector<Case> cases;
  cases.push_back({{.refuse = "unauthorized"},
                   "Anmeldung abgelehnt: Benutzer oder Passwort falsch, der Benutzer darf dieses "
                   "Gerät nicht erreichen, oder er ist wegen zu vieler Fehlversuche kurz "
                   "gesperrt."});
  cases.push_back({{.device = consent("denied")},
                   "Der Zugriff wurde nicht bestätigt: abgelehnt oder nicht innerhalb von 1 "
                   "Minute am PC angenommen."});
  cases.push_back({{.device = consent("locked")},
                   "Das Zugangspasswort wurde zu oft falsch eingegeben. Der PC sperrt "
                   "Passwort-Eingaben für 10 Minuten."});
  for (Case& c : cases) {
    SCOPED_TRACE(c.box);
    window_.boxes.clear();
    window_.captions.clear();
    window_.closed = false;
    dials_ = 0;
    script(std::move(c.attempt));
    start();
    finish();
    EXPECT_THAT(window_.boxes, ElementsAre(c.box));
    EXPECT_THAT(window_.captions.back(), HasSubstr(" - beendet"));
    EXPECT_TRUE(window_.closed);
    EXPECT_EQ(dials_, 1);  // no retry
    EXPECT_THAT(log(), Contains(c.box));
  }
}

TEST_F(SessionTest, AChangedDeviceKeyStopsWithoutAMessageBox) {
  files_["/v/known.dat"] = R"({"123456789":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="})";
  script({});
  start();
  finish();
  EXPECT_THAT(window_.captions, ElementsAre("Quendo - Büro - Geräteschlüssel hat sich geändert"));
  EXPECT_THAT(window_.boxes, IsEmpty());
  EXPECT_FALSE(window_.closed);
  EXPECT_THAT(log(), Contains("the device key changed: ID 123456789 now reports a different key; "
                              "if the PC was reinstalled delete /v/known.dat"));
}

TEST_F(SessionTest, AnUnreachableDeviceIsGivenUpSixMinutesAfterTheFirstAttempt) {
  start();
  finish();
  // Reference = end of the first attempt; each retry waits 3 s; the loop
  // gives up once more than 360 s have passed: after attempt 122.
  EXPECT_EQ(dials_, 122);
  EXPECT_EQ(sleeps_.size(), 121u);
  EXPECT_EQ(sleeps_.front(), 3000ms);
  EXPECT_THAT(window_.boxes,
              ElementsAre("Der PC ist nicht mehr erreichbar. Die Sitzung wird geschlossen."));
  EXPECT_EQ(window_.captions.front(), "Quendo - Büro - Verbinde ...");
  EXPECT_EQ(window_.statuses.front(), kStatusReconnecting);
  EXPECT_EQ(log().front(), "session: dial tcp: connection refused");
  EXPECT_TRUE(window_.closed);
}

TEST_F(SessionTest, AGrantedAttemptRenewsTheReferenceTime) {
  // Ten failed attempts, then a granted session that drops, then nothing.
  for (int i = 0; i < 10; ++i) script({.refuse = "relay busy"});
  script({.device = [](DeviceEnd& dev) {
    ASSERT_FALSE(dev.send(Msg("consent", "granted")));
    (void)dev.receive();  // the "res" of the main window
    dev.conn->Close();    // the relay restarts
  }});
  start();
  finish();
  // 11 attempts up to the granted one, then 121 more until the limit.
  EXPECT_EQ(dials_, 11 + 121);
  EXPECT_THAT(window_.boxes,
              ElementsAre("Der PC ist nicht mehr erreichbar. Die Sitzung wird geschlossen."));
  EXPECT_THAT(log(), Contains("session: relay refused: relay busy"));
}

TEST_F(SessionTest, TheWaitForTheWelcomeIsBounded) {
  script({.answer_hello = false});
  SessionDeps d = deps();
  session_ = std::make_unique<Session>(
      SessionTarget{"ws://relay.test", "admin", "pw", kDeviceID, "/v/known.dat", "Büro"},
      [&] {
        d.welcome_timeout = 50ms;
        return d;
      }(),
      pictures_, window_);
  std::stop_source stop;
  const Error err = session_->runSession(stop.get_token());
  EXPECT_THAT(err.message(), HasSubstr("no answer from the device"));
}

TEST_F(SessionTest, PasswordQuestionsGoToThePromptAndAnswersReachTheDevice) {
  script({.device = [this](DeviceEnd& dev) {
    ASSERT_FALSE(dev.send(Msg("need_pw")));
    // The administrator types the password.
    prompt_window_.answer(1, "geheim");
    Result<proto::Message> pw = dev.receive();
    ASSERT_TRUE(pw.ok());
    EXPECT_EQ(proto::EncodeMessage(*pw), R"({"type":"pw","text":"geheim"})");
    ASSERT_FALSE(dev.send(Msg("need_pw", "wrong")));
    ASSERT_FALSE(dev.send(Msg("pw_done")));
    ASSERT_FALSE(dev.send(Msg("consent", "granted")));
    (void)dev.receive();  // "caps"
    (void)dev.receive();  // "res"
    ASSERT_FALSE(dev.send(Msg("bye")));
    (void)dev.conn->ReadMessage();
  }});
  start();
  finish();
  EXPECT_EQ(prompt_window_.opened, 2);
  EXPECT_EQ(prompt_window_.closed, 1);  // by "pw_done"
  EXPECT_THAT(log(), Contains("session ended at the PC"));
}

TEST_F(SessionTest, FarewellSaysByeOnlyForAGrantedSession) {
  // Shared with the device script, which may outlive a test that failed.
  auto last = std::make_shared<std::promise<std::string>>();
  auto settled = std::make_shared<std::promise<void>>();
  script({.device = [last, settled](DeviceEnd& dev) {
    ASSERT_FALSE(dev.send(Msg("consent", "granted")));
    (void)dev.receive();  // "caps"
    (void)dev.receive();  // "res"
    settled->set_value();
    Result<proto::Message> bye = dev.receive();
    last->set_value(bye.ok() ? proto::EncodeMessage(*bye) : std::string(bye.error().message()));
  }});
  start();
  ASSERT_EQ(settled->get_future().wait_for(10s), std::future_status::ready);
  session_->farewell(0ms);
  std::future<std::string> said = last->get_future();
  ASSERT_EQ(said.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(said.get(), R"({"type":"bye"})");
}

// A relay that loses every record written to it.
class LosingConn final : public ws::MessageConn {
 public:
  Result<ws::Message> ReadMessage() override { return Error::New("closed"); }
  Error WriteFrame(ws::Opcode, std::string_view) override { return {}; }
  Error Close() override { return {}; }
};

// A tiles record for monitor 0: a 4 × 2 picture, left half red, right half
// white.
std::string TwoColourTiles() {
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 4; ++x) {
      rgba.insert(rgba.end(), x < 2 ? std::initializer_list<std::uint8_t>{255, 0, 0, 255}
                                    : std::initializer_list<std::uint8_t>{255, 255, 255, 255});
    }
  }
  codec::TileWriter writer(nullptr);
  writer.Begin(codec::PieceOf(rgba.data(), 16, codec::PixelOrder::kRGBA, 0, 0, 4, 2), true);
  writer.Add({0, 0, 4, 2}, codec::Fidelity::kChoose);
  std::string record;
  proto::StartTilesRecord(record, 0);
  EXPECT_FALSE(writer.Finish(record));
  return record;
}

TEST_F(SessionTest, AgreedTileRecordsArePaintedAndLostRecordsAskForWholePictures) {
  auto painted = std::make_shared<std::promise<void>>();
  auto after_res = std::make_shared<std::promise<std::string>>();
  script({.device = [this, painted, after_res](DeviceEnd& dev) {
    ASSERT_FALSE(dev.send(Msg("consent", "granted")));
    ASSERT_EQ(dev.receiveType(), "caps");
    ASSERT_EQ(dev.receiveType(), "res");
    // Until the device agrees, a lost record asks for nothing.
    LosingConn relay;
    ASSERT_FALSE(dev.channel->Send(relay, secure::kRecordClassStream, "\x03lost pointer"));
    ASSERT_FALSE(dev.send(Msg("caps", "solid palette flat jpeg copy")));
    ASSERT_FALSE(dev.sendRaw(secure::kRecordClassStream, TwoColourTiles()));
    // Records are handled in order: after the notice the picture is there.
    ASSERT_FALSE(dev.send(Msg("notice", "danach")));
    ASSERT_TRUE(window_.waitFor([this] { return !window_.notices.empty(); }));
    painted->set_value();
    // Two records lost on the way: one request for every monitor.
    ASSERT_FALSE(dev.channel->Send(relay, secure::kRecordClassStream, TwoColourTiles()));
    ASSERT_FALSE(dev.channel->Send(relay, secure::kRecordClassStream, TwoColourTiles()));
    ASSERT_FALSE(dev.sendRaw(secure::kRecordClassStream, proto::BuildPointer({1, 2, 0, true})));
    EXPECT_EQ(dev.receiveText(), R"({"type":"whole","text":"all"})");
    // A new width for monitor 0 leaves its picture to the device: "res",
    // then a request for a whole picture of it.
    EXPECT_EQ(dev.receiveText(), R"({"type":"res","width":960})");
    after_res->set_value(dev.receiveText());
    ASSERT_FALSE(dev.send(Msg("bye")));
    (void)dev.conn->ReadMessage();
  }});
  start();
  ASSERT_EQ(painted->get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(session_->tilesAgreed());
  std::vector<std::uint8_t> blue_green_red;
  pictures_.paintWith(1, [&](const PaintScene& scene) {
    ASSERT_TRUE(scene.view != nullptr && scene.view->f);
    const Frame& f = *scene.view->f;
    EXPECT_EQ(std::tie(f.w, f.h), std::make_tuple(4, 2));
    for (int x = 0; x < 4; ++x) {
      for (int c = 0; c < 3; ++c)
        blue_green_red.push_back(static_cast<std::uint8_t>(f.bgra[x * 4 + c]));
    }
  });
  EXPECT_EQ(blue_green_red,
            (std::vector<std::uint8_t>{0, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255, 255}));
  monitors_.applyViewWidth(1, 960);
  std::future<std::string> next = after_res->get_future();
  ASSERT_EQ(next.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(next.get(), R"({"type":"whole"})");
  finish();
}

TEST_F(SessionTest, WithoutTileRecordsTheViewerOffersNothingAndIgnoresThem) {
  tile_records_ = false;
  auto done = std::make_shared<std::promise<void>>();
  script({.device = [this, done](DeviceEnd& dev) {
    ASSERT_FALSE(dev.send(Msg("consent", "granted")));
    ASSERT_EQ(dev.receiveType(), "res");  // no "caps" before it
    ASSERT_FALSE(dev.send(Msg("caps", "solid palette flat jpeg copy")));
    ASSERT_FALSE(dev.sendRaw(secure::kRecordClassStream, TwoColourTiles()));
    LosingConn relay;
    ASSERT_FALSE(dev.channel->Send(relay, secure::kRecordClassStream, "\x03lost pointer"));
    ASSERT_FALSE(dev.send(Msg("notice", "danach")));
    ASSERT_TRUE(window_.waitFor([this] { return !window_.notices.empty(); }));
    // The next message is the clipboard's, not a request for pictures.
    clipboard_.Copy("ohne Kacheln");
    EXPECT_EQ(dev.receiveType(), "clip");
    done->set_value();
    ASSERT_FALSE(dev.send(Msg("bye")));
    (void)dev.conn->ReadMessage();
  }});
  start();
  ASSERT_EQ(done->get_future().wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(session_->tilesAgreed());
  pictures_.paintWith(1, [&](const PaintScene& scene) { EXPECT_FALSE(scene.view->f); });
  finish();
}

TEST_F(SessionTest, AHostilePCsTextsReachTheDesktopBounded) {
  // More than the clipboard bound, and a notice in two-byte characters so
  // that a cut in the middle of one would show.
  const std::string huge(5 << 20, 'x');
  std::string umlauts;
  for (int i = 0; i < (1 << 20); ++i) umlauts += "ä";
  // Copies: the device script may outlive a test that failed.
  script({.device = [huge, umlauts](DeviceEnd& dev) {
    ASSERT_FALSE(dev.send(Msg("consent", "granted")));
    (void)dev.receive();  // "caps"
    (void)dev.receive();  // "res"
    ASSERT_FALSE(dev.send(Msg("clip", huge)));
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(dev.send(Msg("notice", umlauts)));
    ASSERT_FALSE(dev.send(Msg("bye", huge)));
    (void)dev.conn->ReadMessage();
  }});
  start();
  finish();
  EXPECT_EQ(clipboard_.ReadText().value().size(), platform::kClipboardUnitLimit);
  ASSERT_EQ(window_.notices.size(), 3u);
  const std::string& notice = window_.notices.back();
  EXPECT_LE(notice.size(), 2003u);
  EXPECT_TRUE(notice.ends_with("ää…")) << notice.substr(notice.size() - 8);
  for (const std::string& line : log()) EXPECT_LE(line.size(), 2100u);
}

}  // namespace
}  // namespace quendo::viewer
