/*
 * Plays services, sessions, signals, elevation and installation steps in memory, so tests can set
 * the machine's state and see what was asked of it. Operations that go through record() are
 * logged, wake waiting threads and return the error set with Fail before they change anything
 * else. One mutex guards the state; the process and listener handles lock it too, so they must not
 * outlive the machine. Code passed in by the caller (the body of Serve, the RunElevated callback,
 * the WaitUntil predicate) runs without that mutex.
 */
#include "platform/fake/fake_machine.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quendo::platform::fake {

// Shared by the entry in signals_ and the listener, so Raise can still look at it after the
// listener is gone.
struct FakeMachine::signalState {
  bool raised = false;
  bool listening = true;
};

// Shares its FakeProcess with launched(), so a test sees what was done through this handle.
// Dropping the handle does not end the process.
class FakeMachine::process final : public ChildProcess {
 public:
  process(FakeMachine& machine, std::shared_ptr<FakeProcess> p)
      : machine_(machine), p_(std::move(p)) {}
  bool Exited() override {
    std::lock_guard lock(machine_.mu_);
    return p_->exited;
  }
  void Terminate() override {
    std::lock_guard lock(machine_.mu_);
    // A process that already ended through EndProcess keeps terminated as false, though the call
    // is still logged.
    if (!p_->exited) p_->terminated = true;
    p_->exited = true;
    // Logged directly and not through record(), so an error set with Fail has no effect here.
    machine_.calls_.push_back("process.Terminate " + p_->session);
    machine_.changed_.notify_all();
  }

 private:
  FakeMachine& machine_;
  std::shared_ptr<FakeProcess> p_;
};

class FakeMachine::listener final : public SignalListener {
 public:
  listener(FakeMachine& machine, std::shared_ptr<signalState> s)
      : machine_(machine), s_(std::move(s)) {}
  ~listener() override {
    std::lock_guard lock(machine_.mu_);
    // From here on Raise answers kErrNoSuchSignal, although the entry stays in signals_.
    s_->listening = false;
  }
  // A raise is kept until a Wait takes it: Wait returns at once if the signal was raised earlier,
  // and two raises before one Wait count as one.
  bool Wait(std::chrono::milliseconds limit) override {
    std::unique_lock lock(machine_.mu_);
    machine_.changed_.wait_for(lock, limit, [&] { return s_->raised; });
    const bool raised = s_->raised;
    s_->raised = false;
    return raised;
  }

 private:
  FakeMachine& machine_;
  std::shared_ptr<signalState> s_;
};

FakeMachine::FakeMachine() = default;
FakeMachine::~FakeMachine() = default;

// Logs before looking for a failure, so failed calls show up in calls() too. Failures are found by
// the operation alone: Fail("services.Start", err) hits Start for any service, while the log entry
// reads "services.Start agent".
Error FakeMachine::record(const std::string& operation, const std::string& detail) {
  // Called with mu_ held.
  calls_.push_back(detail.empty() ? operation : operation + " " + detail);
  changed_.notify_all();
  const auto it = failures_.find(operation);
  return it == failures_.end() ? Error() : it->second;
}

std::vector<std::string> FakeMachine::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

// Empties only the log; failures, created services and launched processes stay.
void FakeMachine::clearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

// The error applies to each later call of the operation until an empty one removes it.
void FakeMachine::Fail(const std::string& operation, Error err) {
  std::lock_guard lock(mu_);
  if (err) {
    failures_[operation] = std::move(err);
  } else {
    failures_.erase(operation);
  }
}

void FakeMachine::SetServiceState(const std::string& name, ServiceState state) {
  std::lock_guard lock(mu_);
  states_[name] = state;
}

void FakeMachine::SetStopDelay(int queries) {
  std::lock_guard lock(mu_);
  stopDelay_ = queries;
}

void FakeMachine::StopService() {
  std::lock_guard lock(mu_);
  // Callbacks registered on the token run on this thread while mu_ is held. A stop request cannot
  // be withdrawn, so a later Serve on the same source gets a token that is already stopped.
  serviceStop_.request_stop();
}

std::vector<ServiceSpec> FakeMachine::created() {
  std::lock_guard lock(mu_);
  return created_;
}

void FakeMachine::SetSessions(std::vector<SessionInfo> list) {
  std::lock_guard lock(mu_);
  sessions_ = std::move(list);
}

void FakeMachine::SetConsole(std::string id) {
  std::lock_guard lock(mu_);
  console_ = std::move(id);
}

void FakeMachine::SetOwn(std::string id) {
  std::lock_guard lock(mu_);
  own_ = std::move(id);
}

std::vector<std::shared_ptr<FakeProcess>> FakeMachine::launched() {
  std::lock_guard lock(mu_);
  return launched_;
}

// Ends the process as if by itself: nothing is logged and terminated stays as it was.
void FakeMachine::EndProcess(const std::shared_ptr<FakeProcess>& p) {
  std::lock_guard lock(mu_);
  p->exited = true;
  changed_.notify_all();
}

void FakeMachine::SetAdmin(bool admin) {
  std::lock_guard lock(mu_);
  admin_ = admin;
}

void FakeMachine::OnRunElevated(std::function<Error(const std::vector<std::string>&)> run) {
  std::lock_guard lock(mu_);
  onRunElevated_ = std::move(run);
}

void FakeMachine::SetCanSendAsUser(bool can) {
  std::lock_guard lock(mu_);
  canSendAsUser_ = can;
}

void FakeMachine::SetPolicyNotNeeded(std::string reason) {
  std::lock_guard lock(mu_);
  policyNotNeeded_ = std::move(reason);
}

bool FakeMachine::WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // `done` usually calls back into the fake, so it runs without the lock.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    lock.unlock();
    if (done()) return true;
    lock.lock();
    // The deadline was fixed before the loop, so frequent changes do not extend the wait. Once it
    // has passed, done() is asked a last time and decides the result.
    if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) {
      lock.unlock();
      return done();
    }
  }
}

Result<ServiceState> FakeMachine::Query(std::string_view name) {
  std::lock_guard lock(mu_);
  if (Error err = record("services.Query", std::string(name))) return err;
  const auto it = states_.find(name);
  if (it == states_.end()) return ServiceState::kNotInstalled;
  // After a Stop with a delay of 2, two queries answer running and the third answers stopped.
  // There is one countdown for the whole machine: queries for any installed service use it up,
  // while failed queries and those for a missing service do not.
  if (stopQueriesLeft_ > 0) {
    --stopQueriesLeft_;
    return ServiceState::kRunning;
  }
  return it->second;
}

Error FakeMachine::Create(const ServiceSpec& spec) {
  std::lock_guard lock(mu_);
  if (Error err = record("services.Create", spec.name)) return err;
  created_.push_back(spec);
  // A service that already exists is reset to stopped, without an error.
  states_[spec.name] = ServiceState::kStopped;
  return {};
}

Error FakeMachine::Start(std::string_view name) {
  std::lock_guard lock(mu_);
  if (Error err = record("services.Start", std::string(name))) return err;
  // Adds the service as running if the name was not known.
  states_[std::string(name)] = ServiceState::kRunning;
  return {};
}

Error FakeMachine::Stop(std::string_view name) {
  std::lock_guard lock(mu_);
  if (Error err = record("services.Stop", std::string(name))) return err;
  const auto it = states_.find(name);
  if (it != states_.end()) it->second = ServiceState::kStopped;
  // Copied at each Stop, so SetStopDelay must be called before it. Stopping an unknown service
  // succeeds and starts the countdown as well.
  stopQueriesLeft_ = stopDelay_;
  return {};
}

Error FakeMachine::Delete(std::string_view name) {
  std::lock_guard lock(mu_);
  if (Error err = record("services.Delete", std::string(name))) return err;
  const auto it = states_.find(name);
  if (it != states_.end()) states_.erase(it);
  return {};
}

Error FakeMachine::Leave() {
  std::lock_guard lock(mu_);
  return record("services.Leave", "");
}

Error FakeMachine::Serve(std::string_view name, const std::function<void(std::stop_token)>& body) {
  std::stop_token token;
  {
    std::lock_guard lock(mu_);
    if (Error err = record("services.Serve", std::string(name))) return err;
    token = serviceStop_.get_token();
  }
  // Runs unlocked, because the body may call into the fake and StopService needs mu_ to request
  // the stop.
  body(token);
  return {};
}

// Looks up its failure itself instead of calling record(), so it can fail but leaves no entry in
// calls().
Result<std::vector<SessionInfo>> FakeMachine::List() {
  std::lock_guard lock(mu_);
  const auto it = failures_.find("sessions.List");
  if (it != failures_.end()) return it->second;
  return sessions_;
}

std::string FakeMachine::Console() {
  std::lock_guard lock(mu_);
  return console_;
}

std::string FakeMachine::Own() {
  std::lock_guard lock(mu_);
  return own_;
}

// The program path is neither kept nor logged, and the log entry names only the session; the
// arguments are found in the FakeProcess. With a failure set, nothing is added to launched().
Result<std::unique_ptr<ChildProcess>> FakeMachine::Launch(const std::filesystem::path&,
                                                          const std::vector<std::string>& args,
                                                          const std::string& session) {
  std::lock_guard lock(mu_);
  if (Error err = record("sessions.Launch", session)) return err;
  auto p = std::make_shared<FakeProcess>(FakeProcess{session, args});
  launched_.push_back(p);
  return std::unique_ptr<ChildProcess>(std::make_unique<process>(*this, p));
}

// Only logs, without creating a FakeProcess: session "2", program "/opt/app" and arguments "-a"
// and "-b" give "sessions.StartAsUser 2 /opt/app [-a -b]".
Error FakeMachine::StartAsUser(const std::filesystem::path& program,
                               const std::vector<std::string>& args, const std::string& session) {
  std::lock_guard lock(mu_);
  return record("sessions.StartAsUser",
                fmt::format("{} {} [{}]", session, program.string(), fmt::join(args, " ")));
}

Result<std::unique_ptr<SignalListener>> FakeMachine::Create(std::string_view name,
                                                            SignalAccess access) {
  std::lock_guard lock(mu_);
  if (Error err = record(
          "signals.Create",
          fmt::format("{} {}", name, access == SignalAccess::kEveryone ? "everyone" : "system"))) {
    return err;
  }
  auto s = std::make_shared<signalState>();
  // A second Create with the same name replaces the entry: later raises reach the new listener,
  // and destroying the old one marks only its own state.
  signals_[std::string(name)] = s;
  return std::unique_ptr<SignalListener>(std::make_unique<listener>(*this, s));
}

Error FakeMachine::Raise(std::string_view name) {
  std::lock_guard lock(mu_);
  if (Error err = record("signals.Raise", std::string(name))) return err;
  const auto it = signals_.find(name);
  // Covers both a name never created and one whose current listener was destroyed. The attempt is
  // in the log either way.
  if (it == signals_.end() || !it->second->listening) {
    return Wrapf(kErrNoSuchSignal, "signal {}: {}", name, kErrNoSuchSignal);
  }
  it->second->raised = true;
  changed_.notify_all();
  return {};
}

Error FakeMachine::Send(const std::string& session) {
  std::lock_guard lock(mu_);
  return record("attention.Send", session);
}

bool FakeMachine::CanSendAsUser() {
  std::lock_guard lock(mu_);
  return canSendAsUser_;
}

// Does not look at canSendAsUser_; a caller that depends on it has to ask CanSendAsUser first.
Error FakeMachine::SendAsUser() {
  std::lock_guard lock(mu_);
  return record("attention.SendAsUser", "");
}

std::string FakeMachine::PolicyNotNeeded() {
  std::lock_guard lock(mu_);
  return policyNotNeeded_;
}

// The value goes into the log only. DescribePolicy returns the same fixed text whatever was set
// here.
Error FakeMachine::SetPolicy(bool enabled) {
  std::lock_guard lock(mu_);
  return record("attention.SetPolicy", enabled ? "true" : "false");
}

Result<std::string> FakeMachine::DescribePolicy() {
  std::lock_guard lock(mu_);
  if (Error err = record("attention.DescribePolicy", "")) return err;
  return std::string("SoftwareSASGeneration    REG_DWORD    0x1");
}

bool FakeMachine::IsAdmin() {
  std::lock_guard lock(mu_);
  return admin_;
}

Error FakeMachine::RunElevated(const std::filesystem::path&, const std::vector<std::string>& args) {
  std::function<Error(const std::vector<std::string>&)> run;
  {
    std::lock_guard lock(mu_);
    std::string joined;
    // Joined for the log only, so "service" and "install" give "elevation.RunElevated service
    // install"; the callback gets the separate arguments.
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    if (Error err = record("elevation.RunElevated", joined)) return err;
    // Copied so that it can run after the lock is released and call back into the fake. With a
    // failure set it is not run, and with no callback the call succeeds.
    run = onRunElevated_;
  }
  return run ? run(args) : Error();
}

Error FakeMachine::Register(const std::filesystem::path& program) {
  std::lock_guard lock(mu_);
  return record("elevation.Register", program.string());
}

Error FakeMachine::Unregister() {
  std::lock_guard lock(mu_);
  return record("elevation.Unregister", "");
}

// Logs only the last part of the path, so "/tmp/x1/data" gives "data" and the entry does not
// depend on where the folder lies.
Error FakeMachine::RestrictDataFolder(const std::filesystem::path& data,
                                      const std::filesystem::path&) {
  std::lock_guard lock(mu_);
  return record("installation.RestrictDataFolder", data.filename().string());
}

// Does not affect ShortcutPaths, which returns what SetShortcutPaths stored.
Error FakeMachine::CreateShortcuts(const std::filesystem::path& program) {
  std::lock_guard lock(mu_);
  return record("installation.CreateShortcuts", program.filename().string());
}

std::vector<std::filesystem::path> FakeMachine::ShortcutPaths() {
  std::lock_guard lock(mu_);
  return shortcutPaths_;
}

void FakeMachine::SetShortcutPaths(std::vector<std::filesystem::path> paths) {
  std::lock_guard lock(mu_);
  shortcutPaths_ = std::move(paths);
}

}  // namespace quendo::platform::fake
