// The installed agent's service: which session the worker belongs in, the
// logged-on line of the window, and the supervision loop's decisions, on a
// fake machine and a clock the test moves.
#include "agent/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "harness.h"
#include "log_lines.h"
#include "platform/fake/fake_machine.h"

namespace quendo::agent {
namespace {

using platform::ServiceState;
using platform::SessionInfo;
using platform::fake::FakeMachine;
using ::testing::ElementsAre;
using testing::FakeClock;
using ::testing::HasSubstr;

// Leaves greeter, remote and uncapturable at their defaults; the helpers below set the one flag
// they stand for after the call, and each case shows only what sets it apart.
SessionInfo session(std::string id, std::string name, bool active, bool graphical,
                    std::string station) {
  SessionInfo s;
  s.id = std::move(id);
  s.user = std::move(name);
  s.active = active;
  s.graphical = graphical;
  s.station = std::move(station);
  return s;
}
SessionInfo user(std::string id, std::string name, bool active = true) {
  return session(std::move(id), std::move(name), active, true, "x11 seat0");
}
// Active and graphical with a user name like a person's session, so the greeter flag alone tells
// the log-on screen from somebody logged on.
SessionInfo greeter(std::string id) {
  SessionInfo s = session(std::move(id), "lightdm", true, true, "x11 seat0");
  s.greeter = true;
  return s;
}
SessionInfo tty(std::string id, std::string name) {
  return session(std::move(id), std::move(name), true, false, "tty");
}
SessionInfo remote(std::string id, std::string name) {
  SessionInfo s = user(std::move(id), std::move(name));
  s.remote = true;
  return s;
}

// List order and console are set against each other on purpose. In the second case the remote
// session comes first, so a pick by position would give "3", yet the console's "5" is wanted. In
// the third, a remote user beats the greeter even though the greeter owns the console.
TEST(TargetSession, PicksTheSessionAPersonUses) {
  struct Case {
    const char* name;
    std::vector<SessionInfo> list;
    std::string console;
    std::string want;  // empty: none
  } cases[] = {
      {"nobody logged on: the log-on screen", {greeter("c1")}, "c1", "c1"},
      {"local user and remote user: the console wins",
       {remote("3", "bernd"), user("5", "anna")},
       "5",
       "5"},
      {"only a remote session, console shows the log-on screen",
       {greeter("c1"), remote("3", "bernd")},
       "c1",
       "3"},
      {"no console: the first active user session",
       {user("c2", "anna"), user("c3", "bernd")},
       "",
       "c2"},
      {"a switched-away session is never a target",
       {user("2", "anna", false), greeter("c1")},
       "c1",
       "c1"},
      {"a text session is no target, the greeter is", {tty("4", "root"), greeter("c1")}, "4", "c1"},
      {"the console's greeter before another one", {greeter("c1"), greeter("c7")}, "c7", "c7"},
      {"no session at all", {}, "", ""},
      {"only a text login", {tty("4", "root")}, "4", ""},
  };
  for (const auto& c : cases) {
    // The result may hold no session; that is mapped to the empty id so that it compares with an
    // empty `want`.
    const auto got = pickTarget(c.list, c.console);
    EXPECT_EQ(got ? got->id : "", c.want) << c.name;
  }
}

// With the list failing, the console's id alone has to make the target. Once that is empty as well
// nothing is left to go by, and the result is no session rather than one with an empty id.
TEST(TargetSession, ConsoleWhenTheSessionsCannotBeListed) {
  FakeMachine m;
  m.Fail("sessions.List", Error::New("logind is gone"));
  m.SetConsole("c1");
  EXPECT_EQ(targetSession(m.sessions())->id, "c1");
  m.SetConsole("");
  EXPECT_FALSE(targetSession(m.sessions()));
}

// An error and a list without users give different texts: a greeter counts as nobody, while a
// failed listing must not claim that nobody is there. Users appear in list order, and a session
// that is both remote and inactive gets both suffixes, the remote one first.
TEST(LoggedOn, NamesEveryUserWithRemoteAndDisconnected) {
  using List = Result<std::vector<SessionInfo>>;
  struct Case {
    const char* name;
    List list;
    const char* want;
  } cases[] = {
      {"unknown", List(Error::New("no logind")), "Anmeldestatus unbekannt"},
      {"nobody", List(std::vector{greeter("c1")}), "Niemand angemeldet (Anmeldebildschirm)"},
      {"two", List(std::vector{user("2", "anna"), remote("3", "bernd"), user("4", "carla", false)}),
       "Angemeldet: anna, bernd (Remote-Sitzung), carla (getrennt)"},
      {"remote and switched away", List(std::vector{[] {
         // remote() has no parameter for an inactive session, so one is built in place and its
         // flag cleared.
         SessionInfo s = remote("7", "dora");
         s.active = false;
         return s;
       }()}),
       "Angemeldet: dora (Remote-Sitzung) (getrennt)"},
  };
  for (const auto& c : cases) EXPECT_EQ(loggedOnText(c.list), c.want) << c.name;
}

TEST(ServiceState, NotInstalledAlsoWhenTheManagerIsUnreachable) {
  FakeMachine m;
  EXPECT_EQ(serviceState(m.services()), ServiceState::kNotInstalled);
  m.SetServiceState(kServiceName, ServiceState::kRunning);
  EXPECT_EQ(serviceState(m.services()), ServiceState::kRunning);
  // The fake still holds kRunning here, so the answer below comes from the failed query: the error
  // is folded into the state and callers have no separate failure to handle.
  m.Fail("services.Query", Error::New("no bus"));
  EXPECT_EQ(serviceState(m.services()), ServiceState::kNotInstalled);
}

class Supervision : public ::testing::Test {
 protected:
  std::vector<std::string> logged() { return lines.get(); }
  // The list keeps ended processes too, in the order of their start, so it tells the history of
  // launches and not just the worker now running.
  std::vector<std::string> sessionsLaunched() {
    std::vector<std::string> out;
    for (const auto& p : m.launched()) out.push_back(p->session);
    return out;
  }

  testing::LogLines lines;
  FakeMachine m;
  FakeClock clock;
  // Built from m and clock, so it must stay declared after them: members are initialised in the
  // order of their declaration.
  supervisor s{m.sessions(), clock, "/opt/Quendo/quendo"};
};

TEST_F(Supervision, StartsTheWorkerInTheTargetAndLogsIt) {
  m.SetSessions({greeter("c1"), user("c2", "anna")});
  // A default stop token can never signal a stop, so such a round always runs to its end.
  ASSERT_TRUE(s.tick({}));
  ASSERT_THAT(sessionsLaunched(), ElementsAre("c2"));
  EXPECT_THAT(m.launched()[0]->args, ElementsAre("-worker"));
  EXPECT_EQ(s.workerSession(), "c2");
  EXPECT_THAT(logged(), ElementsAre("worker started in session c2 (x11 seat0, Benutzer \"anna\")"));
  // A worker that keeps running is left alone.
  ASSERT_TRUE(s.tick({}));
  EXPECT_EQ(m.launched().size(), 1u);
}

TEST_F(Supervision, ReplacesTheWorkerWhenTheTargetChanges) {
  m.SetSessions({user("c2", "anna")});
  s.tick({});
  // c2 stays in the list but is no longer active, which moves the target to c3. One round both
  // ends the old worker and starts the new one.
  m.SetSessions({user("c2", "anna", false), user("c3", "bernd")});
  s.tick({});
  EXPECT_THAT(sessionsLaunched(), ElementsAre("c2", "c3"));
  EXPECT_TRUE(m.launched()[0]->terminated);
  EXPECT_FALSE(m.launched()[1]->exited);
  EXPECT_EQ(s.workerSession(), "c3");
}

TEST_F(Supervision, NoTargetEndsTheWorkerWithoutReplacement) {
  m.SetSessions({user("c2", "anna")});
  s.tick({});
  m.SetSessions({});
  s.tick({});
  EXPECT_EQ(m.launched().size(), 1u);
  EXPECT_TRUE(m.launched()[0]->terminated);
  EXPECT_EQ(s.workerSession(), "");
}

TEST_F(Supervision, ShortLivedWorkerIsReplacedAfterAPauseLongLivedAtOnce) {
  m.SetSessions({user("c2", "anna")});
  s.tick({});
  // A life of 9 s counts as short and costs a pause of 10 s before the replacement, which keeps a
  // worker that dies at once from being restarted without a break. The 11 s further down lie on
  // the other side of the limit.
  clock.Advance(std::chrono::seconds(9));
  m.EndProcess(m.launched()[0]);
  s.tick({});
  EXPECT_THAT(clock.sleeps(), ElementsAre(std::chrono::seconds(10)));
  EXPECT_EQ(m.launched().size(), 2u);

  clock.Advance(std::chrono::seconds(11));
  m.EndProcess(m.launched()[1]);
  s.tick({});
  EXPECT_EQ(clock.sleeps().size(), 1u) << "no pause after a worker that lived 11 s";
  EXPECT_EQ(m.launched().size(), 3u);
}

TEST_F(Supervision, StopDuringThePauseEndsTheRound) {
  m.SetSessions({user("c2", "anna")});
  s.tick({});
  // The clock has not moved, so the worker lived 0 s and a pause is due. The stop is already
  // requested when the round reaches it, so tick() returns false and starts no second worker.
  m.EndProcess(m.launched()[0]);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(s.tick(stop.get_token()));
  EXPECT_EQ(m.launched().size(), 1u);
}

TEST_F(Supervision, FailedStartIsLoggedAndTriedAgainNextRound) {
  m.SetSessions({user("c2", "anna")});
  m.Fail("sessions.Launch", Error::New("session c2 has no X display"));
  s.tick({});
  // An empty error takes the failure back, so the next round can launch.
  m.Fail("sessions.Launch", {});
  s.tick({});
  EXPECT_EQ(m.launched().size(), 1u);
  EXPECT_EQ(logged()[0], "starting worker in session c2: session c2 has no X display");
  // The pause belongs to workers that ran and ended early; a start that failed brings no sleep
  // inside tick().
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(Supervision, UncapturableSessionGetsNoWorkerAndOneLogLine) {
  SessionInfo wayland = user("c4", "anna");
  wayland.uncapturable = "Wayland sessions cannot be captured by the X11 desktop";
  m.SetSessions({wayland});
  s.tick({});
  // The second round meets the same session again and must stay silent, otherwise the log would
  // gain a line with every round.
  s.tick({});
  EXPECT_TRUE(m.launched().empty());
  EXPECT_THAT(logged(), ElementsAre("session c4: Wayland sessions cannot be captured by the X11 "
                                    "desktop; no worker started"));
}

TEST_F(Supervision, LoopEndsTheWorkerWhenStopped) {
  m.SetSessions({user("c2", "anna")});
  std::stop_source stop;
  // The fake clock's sleeps return at once; the third round stops.
  std::jthread loop([&] { supervise(s, clock, stop.get_token()); });
  // Stopping before the first launch would leave no worker to end, so the test waits for one.
  ASSERT_TRUE(m.WaitUntil([&] { return !m.launched().empty(); }));
  stop.request_stop();
  // The supervisor is used by the loop's thread until here; only after the join may this thread
  // read it.
  loop.join();
  EXPECT_TRUE(m.launched()[0]->terminated);
  EXPECT_EQ(s.workerSession(), "");
}

}  // namespace
}  // namespace quendo::agent
