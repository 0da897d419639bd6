// The agent core without a relay: a fake desktop and dialogs, a clock the
// test moves, protected files in a temporary folder, and a test master
// holding the other end of the session's channel.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/access.h"
#include "agent/app.h"
#include "agent/clock.h"
#include "agent/connection.h"
#include "agent/env.h"
#include "agent/session.h"
#include "platform/fake/fake_desktop.h"
#include "platform/fake/fake_dialogs.h"
#include "platform/fake/fake_file_system.h"
#include "proto/payload.h"
#include "secure/channel.h"
#include "secure/identity.h"
#include "secure/protect.h"
#include "support/protected_machine.h"
#include "support/temp_folder.h"
#include "ws/message_conn.h"

namespace quendo::agent::testing {

// Time that moves only when the test says so. Sleep returns at once and
// moves the clock by the time slept, noting every wait.
class FakeClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Steady() override {
    std::lock_guard lock(mu_);
    return steady_;
  }
  std::chrono::system_clock::time_point Wall() override {
    std::lock_guard lock(mu_);
    return wall_;
  }
  bool Sleep(std::chrono::milliseconds d, std::stop_token stop) override {
    if (stop.stop_requested()) return false;
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    steady_ += d;
    wall_ += d;
    return true;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mu_);
    steady_ += d;
    wall_ += d;
  }
  std::vector<std::chrono::milliseconds> sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::mutex mu_;  // guards the members below
  std::chrono::steady_clock::time_point steady_{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall_{std::chrono::seconds(1800000000)};
  std::vector<std::chrono::milliseconds> sleeps_;
};

// The agent's side of a relay connection that only records what is
// written. Reads block until Close.
class RecordingConn final : public ws::MessageConn {
 public:
  Result<ws::Message> ReadMessage() override {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return closed_; });
    return Error::New("closed");
  }
  Error WriteFrame(ws::Opcode opcode, std::string_view payload) override {
    std::lock_guard lock(mu_);
    if (closed_) return Error::New("closed");
    frames_.push_back({opcode, std::string(payload)});
    changed_.notify_all();
    return {};
  }
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
    return {};
  }
  std::vector<ws::Message> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Waits up to `timeout` until `enough` holds for the frames written.
  bool WaitFor(const std::function<bool(const std::vector<ws::Message>&)>& enough,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return enough(frames_); });
  }

 private:
  std::mutex mu_;  // guards the members below
  std::condition_variable changed_;
  std::vector<ws::Message> frames_;
  bool closed_ = false;
};

// The master's end of one channel: opens what the agent sent, seals what
// the master sends.
class TestMaster {
 public:
  TestMaster(std::shared_ptr<RecordingConn> conn, std::unique_ptr<secure::Channel> channel)
      : conn_(std::move(conn)), ch_(std::move(channel)) {}

  // Every plaintext the agent sent on this channel so far, in order.
  // Records of other channels (another master) are skipped.
  std::vector<std::string> Received() {
    const auto frames = conn_->Frames();
    for (; opened_ < frames.size(); ++opened_) {
      auto plain = ch_->Open(frames[opened_].payload);
      if (plain.ok()) received_.push_back(std::move(*plain));
    }
    return received_;
  }
  // The control messages among them.
  std::vector<proto::Message> Controls() {
    std::vector<proto::Message> out;
    for (const auto& p : Received()) {
      auto m = proto::ParseControl(p);
      if (m.ok()) out.push_back(std::move(*m));
    }
    return out;
  }
  // Waits until a control message of `type` has arrived (the `nth`, from 1).
  std::optional<proto::Message> WaitControl(const std::string& type, int nth = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int seen = 0;
      for (auto& m : Controls()) {
        if (m.Type == type && ++seen == nth) return m;
      }
      const std::size_t count = conn_->Frames().size();
      conn_->WaitFor([&](const std::vector<ws::Message>& f) { return f.size() > count; },
                     std::chrono::milliseconds(200));
    }
    return std::nullopt;
  }
  std::vector<std::string> ControlTypes() {
    std::vector<std::string> out;
    for (auto& m : Controls()) out.push_back(m.Type + (m.Text.empty() ? "" : ":" + m.Text));
    return out;
  }
  // A record from the master, ready for the dispatcher.
  std::string Seal(std::string_view plaintext) {
    RecordingConn sink;
    EXPECT_TRUE(ch_->Send(sink, secure::kRecordClassControl, plaintext).ok());
    return sink.Frames().at(0).payload;
  }
  std::string SealControl(const proto::Message& m) { return Seal(proto::BuildControl(m)); }

 private:
  std::shared_ptr<RecordingConn> conn_;
  std::unique_ptr<secure::Channel> ch_;
  std::size_t opened_ = 0;
  std::vector<std::string> received_;
};

// Both ends of a fresh channel: the agent's and the test master's.
inline std::pair<std::shared_ptr<secure::Channel>, std::unique_ptr<secure::Channel>> channelPair() {
  // Keys of their own for every pair, so a later master cannot open (and
  // use up the counters of) an earlier master's records.
  static std::atomic<std::uint8_t> pairs{0};
  const auto n = static_cast<char>(pairs.fetch_add(2));
  const std::string a(32, n), b(32, static_cast<char>(n + 1));
  auto agent = secure::newChannel(b, a);
  auto master = secure::newChannel(a, b);
  EXPECT_TRUE(agent.ok() && master.ok());
  return {std::shared_ptr<secure::Channel>(std::move(*agent)), std::move(*master)};
}

inline proto::Message msg(std::string type, std::string text = {}) {
  return textMessage(std::move(type), std::move(text));
}

// One agent with everything faked, and a session on a recording relay
// connection.
class Harness {
 public:
  Harness() : machine_(folder_ / "machine"), desktop(&record), dialogs(&dialogCalls), book(clock) {
    app.emplace(makeApp());
    env.app = &*app;
    env.desktop = &desktop;
    env.dialogs = &dialogs;
    env.files = &files;
    env.clock = &clock;
    env.access = &book;
    env.times.question = std::chrono::seconds(10);
    env.times.password = std::chrono::seconds(10);
    env.times.fileQuestion = std::chrono::seconds(10);
    conn = std::make_shared<RecordingConn>();
    s = std::make_shared<session>(env, conn);
  }
  ~Harness() {
    // Questions still open must not keep the test waiting.
    while (dialogs.CloseDialog(kConsentTitle)) {
    }
    env.tasks.stopAndJoin();
  }

  // A master that passed the handshake: the session is deciding about it.
  std::unique_ptr<TestMaster> Begin(const std::string& name,
                                    std::shared_ptr<secure::Channel>* agentSide = nullptr) {
    auto [agentCh, masterCh] = channelPair();
    s->begin(agentCh, name);
    if (agentSide) *agentSide = agentCh;
    return std::make_unique<TestMaster>(conn, std::move(masterCh));
  }

  std::filesystem::path Path(const std::string& name) const { return folder_ / name; }

  // Hands a relay text message to `d`; true when it did not end the
  // connection.
  bool dispatchText(dispatcher& d, const std::string& json) { return d.onText(json).ok(); }

  void SetDevicePassword(const std::string& hash) {
    ASSERT_TRUE(secure::SaveProtected(app->pwPath, hash, true).ok());
  }

 private:
  agentApp makeApp() {
    auto ident = secure::GenerateIdentity();
    EXPECT_TRUE(ident.ok());
    agentApp a{.cfg = {},
               .ident = std::move(*ident),
               .unattended = {"wartung"},
               .idPath = folder_ / "public" / "id.txt",
               .caPath = folder_ / "relay.dat",
               .pwPath = folder_ / "access.dat"};
    a.cfg.Server = "wss://relay.invalid";
    return a;
  }

  testutil::TempFolder folder_;
  testutil::ProtectedMachine machine_;

 public:
  platform::fake::DesktopRecord record;
  platform::fake::FakeDesktop desktop;
  std::vector<platform::fake::DialogCall> dialogCalls;
  platform::fake::FakeDialogs dialogs;
  platform::fake::FakeFileSystem files;
  FakeClock clock;
  accessBook book;
  std::optional<agentApp> app;
  agentEnv env;
  std::shared_ptr<RecordingConn> conn;
  std::shared_ptr<session> s;
};

}  // namespace quendo::agent::testing
