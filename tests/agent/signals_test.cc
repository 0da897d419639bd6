// Ctrl+Alt+Del and the hang-up between the installed agent's processes,
// on a fake machine: who asks whom, what the master is told, and when
// nothing happens.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/hangup.h"
#include "agent/sas.h"
#include "agent/service.h"
#include "core/log.h"
#include "harness.h"
#include "log_lines.h"
#include "platform/fake/fake_machine.h"

namespace quendo::agent::testing {
namespace {

using platform::fake::FakeMachine;
using ::testing::Contains;
using ::testing::ElementsAre;

// Nothing is set up on the fake: no listener waits for the signal and sending as the user has not
// been allowed. The error is matched by identity with Is(), and its message is checked apart
// because it is the text shown to people.
TEST(Sas, PortableAgentWithoutServiceIsRefusedWithTheServiceText) {
  FakeMachine m;
  const Error err = requestSAS(m);
  EXPECT_TRUE(Is(err, kErrSASNeedsService));
  EXPECT_EQ(err.message(), "nur möglich, wenn Quendo als Dienst installiert ist");
}

TEST(Sas, WorkersRequestReachesTheServiceWhichSendsItToTheWorkersSession) {
  FakeMachine m;
  LogLines lines;
  std::stop_source stop;
  std::jthread listener([&] {
    sasListener(
        m, [] { return std::string("c2"); }, stop.get_token());
  });
  // Until the listener has created the signal there is nothing to raise, and requestSAS() would
  // refuse as it does without a service.
  ASSERT_TRUE(m.WaitUntil([&] {
    const auto calls = m.calls();
    return std::find(calls.begin(), calls.end(), "signals.Create sas system") != calls.end();
  }));
  m.SetOwn("c2");
  // An Error converts to true when it holds a failure, so false means the request went through.
  EXPECT_FALSE(requestSAS(m));
  ASSERT_TRUE(m.WaitUntil([&] {
    const auto calls = m.calls();
    return std::find(calls.begin(), calls.end(), "attention.Send c2") != calls.end();
  }));
  // The wait above ends as soon as the Send call is recorded, when the listener may still have a
  // line to log. Joining it first makes the list of lines complete.
  stop.request_stop();
  listener.join();
  // The worker's line and the service's three, from two threads.
  EXPECT_THAT(lines.get(), ::testing::UnorderedElementsAre(
                               "Strg+Alt+Entf: Signal an den Dienst gesendet",
                               "Strg+Alt+Entf: Anforderung empfangen, rufe SendSAS auf",
                               "Strg+Alt+Entf: Richtlinie: SoftwareSASGeneration REG_DWORD 0x1",
                               "Strg+Alt+Entf: SendSAS aufgerufen"));
}

TEST(Sas, RemoteSessionSendsItselfWhereThePlatformAllows) {
  FakeMachine m;
  m.SetOwn("3");
  m.SetConsole("1");
  m.SetCanSendAsUser(true);
  // The own session "3" is not the console "1", so the request is sent directly; the exact match
  // on the calls shows that no signal was raised as well.
  EXPECT_FALSE(requestSAS(m));
  EXPECT_THAT(m.calls(), ElementsAre("attention.SendAsUser"));
  // In the console session the service is asked even where it could.
  m.clearCalls();
  m.SetOwn("1");
  // Own session and console are now both "1", which rules out the direct way. The signal is tried,
  // but no listener created it, so the attempt ends in the same error as without a service.
  EXPECT_TRUE(Is(requestSAS(m), kErrSASNeedsService));
  EXPECT_THAT(m.calls(), ElementsAre("signals.Raise sas"));
}

// The outcomes are read from the log: success, failure, and not needed. With a reason for "not
// needed" set, the third call ends before SetPolicy, which is why three requests leave only two
// calls.
TEST(Sas, PolicyIsSetWhereThePlatformHasOneAndOnlyLoggedElsewhere) {
  FakeMachine m;
  LogLines lines;
  setSASPolicy(m.attention(), true);
  m.Fail("attention.SetPolicy", Error::New("reg: exit status 1"));
  setSASPolicy(m.attention(), false);
  m.SetPolicyNotNeeded("unter X11 gibt es dafür keine Richtlinie");
  setSASPolicy(m.attention(), true);
  EXPECT_THAT(lines.get(),
              ElementsAre("SAS-Richtlinie gesetzt: true", "SAS-Richtlinie: reg: exit status 1",
                          "SAS-Richtlinie: nicht nötig (unter X11 gibt es dafür "
                          "keine Richtlinie)"));
  EXPECT_THAT(m.calls(), ElementsAre("attention.SetPolicy true", "attention.SetPolicy false"));
}

class Hangup : public ::testing::Test {
 protected:
  // The registered session outlives a test because hangup() finds it without being handed one, so
  // it is taken back before the harness goes away.
  void TearDown() override { clearActive(h.s); }
  Harness h;
  FakeMachine m;
};

TEST_F(Hangup, ByeWithTheTextThenTheConnectionCloses) {
  auto master = h.Begin("anna");
  ASSERT_TRUE(h.s->resolve(h.s->get().ch, true));
  setActive(h.s);
  hangup(kHangupText);
  EXPECT_THAT(master->ControlTypes(), ElementsAre("bye:Die Verbindung wurde am PC getrennt."));
  // The bye must go out before the close; a write that fails afterwards shows that the connection
  // was shut and not merely told.
  EXPECT_FALSE(h.conn->WriteFrame(ws::Opcode::kText, "x").ok()) << "connection still open";
}

// hangup() needs both a registered session and an admitted master. The first two calls have the
// registration but no admission, the last has the admission but no registration, and none of them
// may send anything.
TEST_F(Hangup, NothingWithoutAnAdmittedMaster) {
  setActive(h.s);
  hangup(kHangupText);  // idle
  auto master = h.Begin("anna");
  hangup(kHangupText);  // still deciding
  EXPECT_TRUE(master->ControlTypes().empty());
  EXPECT_TRUE(h.conn->Frames().empty());
  clearActive(h.s);
  ASSERT_TRUE(h.s->resolve(h.s->get().ch, true));
  hangup(kHangupText);  // no relay connection registered
  EXPECT_TRUE(master->ControlTypes().empty());
}

TEST_F(Hangup, WindowSignalsTheWorkerWhenInstalledAndHangsUpItselfWhenPortable) {
  auto master = h.Begin("anna");
  ASSERT_TRUE(h.s->resolve(h.s->get().ch, true));
  setActive(h.s);

  // Installed: the worker's watch, not this process, ends the session.
  m.SetServiceState(kServiceName, platform::ServiceState::kRunning);
  std::stop_source stop;
  std::jthread watch([&] { watchHangup(m.signals(), stop.get_token()); });
  // The signal has to exist before signalHangup() raises it, so the test waits until the watch has
  // created it.
  ASSERT_TRUE(m.WaitUntil([&] {
    const auto calls = m.calls();
    return std::find(calls.begin(), calls.end(), "signals.Create hangup everyone") != calls.end();
  }));
  signalHangup(m);
  // The hang-up runs on the watch's thread, so its frame arrives some time after signalHangup()
  // returns.
  ASSERT_TRUE(h.conn->WaitFor([](const auto& frames) { return !frames.empty(); }));
  stop.request_stop();
  watch.join();
  EXPECT_THAT(master->ControlTypes(), ElementsAre("bye:Die Verbindung wurde am PC getrennt."));

  // Portable: no signal, the session ends here.
  Harness portable;
  auto second = portable.Begin("bernd");
  ASSERT_TRUE(portable.s->resolve(portable.s->get().ch, true));
  setActive(portable.s);
  FakeMachine none;
  signalHangup(none);
  EXPECT_THAT(second->ControlTypes(), ElementsAre("bye:Die Verbindung wurde am PC getrennt."));
  // The service query is the only call, so the bye came from this process and not by way of a
  // signal.
  EXPECT_THAT(none.calls(), ElementsAre("services.Query quendo-agent"));
  // TearDown() clears only h.s; this session is local and must be unregistered before it is
  // destroyed.
  clearActive(portable.s);
}

}  // namespace
}  // namespace quendo::agent::testing
