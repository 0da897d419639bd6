// The real agent core in the test process, on a given X display, with the
// question at the PC answered through scripted dialogs. It signs in at the
// relay like the installed agent does. Its user's files live in a home
// folder of its own, with a "Desktop" folder in it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/access.h"
#include "agent/app.h"
#include "agent/connection.h"
#include "agent/env.h"
#include "agent/status.h"
#include "platform/desktop_environment.h"
#include "platform/fake/fake_dialogs.h"
#include "platform/linux/file_system_linux.h"
#include "support/temp_folder.h"
#include "ws/conn.h"

namespace quendo::e2e {

// The status texts the agent sets, in order.
class StatusLog {
 public:
  StatusLog() {
    agent::resetStatusForTest();
    agent::setStatusObserver([this](const std::string& text) {
      std::lock_guard lock(mu_);
      seen_.push_back(text);
      changed_.notify_all();
    });
  }
  ~StatusLog() {
    agent::setStatusObserver(nullptr);
    agent::resetStatusForTest();
  }
  // Waits until `text` has been set `times` times.
  bool WaitFor(const std::string& text, int times = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit,
                             [&] { return std::count(seen_.begin(), seen_.end(), text) >= times; });
  }

 private:
  std::mutex mu_;  // guards seen_
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

class AgentOnDisplay {
 public:
  // `answer`: how (and how fast) the person at the PC answers every
  // question.
  AgentOnDisplay(const std::string& server, const std::string& token, const std::string& display,
                 platform::fake::ScriptedAnswer answer)
      : dialogs_(&calls_), book_(agent::SystemClock()) {
    dialogs_.SetDefault(answer);
    auto desktop = platform::DesktopEnvironment::Create(display);
    if (!desktop.ok()) {
      error_ = "desktop on " + display + ": " + desktop.error().message();
      return;
    }
    desktop_ = std::move(*desktop);
    auto identity = secure::GenerateIdentity();
    if (!identity.ok()) {
      error_ = identity.error().message();
      return;
    }
    app_.emplace(
        agent::agentApp{.cfg = {.Server = server, .EnrollToken = token, .UnattendedMasters = {}},
                        .ident = std::move(*identity),
                        .unattended = {},
                        .idPath = folder_ / "public" / "id.txt",
                        .caPath = folder_ / "relay.dat",
                        .pwPath = folder_ / "access.dat"});
    env_.app = &*app_;
    env_.desktop = desktop_.get();
    std::filesystem::create_directories(home() / "Desktop");
    files_ = platform::NewLinuxFileSystem({.home = home(), .config = home() / ".config"});
    env_.dialogs = &dialogs_;
    env_.files = files_.get();
    env_.access = &book_;
    env_.hostName = "e2e-pc";
    env_.dial = ws::DialShared;
    loop_ = std::jthread([this](std::stop_token stop) { agent::run(env_, stop); });
  }

  ~AgentOnDisplay() {
    while (dialogs_.CloseDialog(agent::kConsentTitle)) {
    }
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
    env_.tasks.stopAndJoin();
  }

  // The device ID once the agent is online; empty if it never gets there.
  std::string WaitOnline() {
    if (!error_.empty() || !status_.WaitFor("Online - bereit")) return {};
    return agent::getState().deviceID;
  }

  // The home folder of the PC's user.
  std::filesystem::path home() const { return folder_ / "home"; }
  // Why the agent could not start; empty when it runs.
  const std::string& error() const { return error_; }
  StatusLog& status() { return status_; }
  platform::fake::FakeDialogs& dialogs() { return dialogs_; }
  // The questions asked so far; read inside dialogs().WaitUntil.
  const std::vector<platform::fake::DialogCall>& calls() const { return calls_; }

 private:
  testutil::TempFolder folder_;
  StatusLog status_;
  std::vector<platform::fake::DialogCall> calls_;
  platform::fake::FakeDialogs dialogs_;
  agent::accessBook book_;
  std::unique_ptr<platform::DesktopEnvironment> desktop_;
  std::unique_ptr<platform::FileSystem> files_;
  std::optional<agent::agentApp> app_;
  agent::agentEnv env_;
  std::string error_;
  std::jthread loop_;
};

}  // namespace quendo::e2e
