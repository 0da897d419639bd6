// The access decision in the situations a master meets: who gets in
// without a question, what the device password changes, and what the
// master is told.
#include "agent/access.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "agent/devpw.h"
#include "core/log.h"
#include "crypto/crypto.h"
#include "harness.h"
#include "support/file_mode.h"

namespace quendo::agent::testing {
namespace {

using platform::fake::Primitive;
using platform::fake::Reply;
using platform::fake::ScriptedAnswer;
using ::testing::ElementsAreArray;

// A device password hash that checks quickly (the lowest accepted count).
std::string quickHash(std::string_view password) {
  // A fixed salt makes the hash the same on each run.
  const std::string salt = "fedcba9876543210";
  auto key = crypto::Pbkdf2Sha256(password, salt, devpw::kMinIterations, 32);
  // The count written in the text has to match the one the key was derived with; if kMinIterations
  // changes, the 1000 here must follow.
  return "pbkdf2-sha256$1000$" + crypto::Base64Encode(salt) + "$" + crypto::Base64Encode(*key);
}

// The password that withPassword stores; any other text in a plan counts as wrong.
constexpr const char* kRight = "richtig";

// Questions shown so far; for WaitUntil predicates, which run under the
// fake's lock (a question shown with Reply::kUntilClosed stays open until
// the test closes it).
int questionsAsked(Harness& h) {
  int n = 0;
  // Notices land in the same call list, so the primitive has to be compared.
  for (const auto& call : h.dialogCalls) n += call.primitive == Primitive::kConsent ? 1 : 0;
  return n;
}

// What the master does while the decision runs: answers "need_pw" prompts
// with these passwords in turn ("" declines); after the last one, closes
// the question at the PC when `thenCloseQuestion` is set (the person does
// not answer; that ends it as No, like its time-out).
struct MasterPlan {
  // An empty list leaves a prompt unanswered, which differs from a list holding "", which declines
  // it.
  std::vector<std::string> passwords;
  bool thenCloseQuestion = false;
};

// The rows below are filled by position, so a new field belongs at the end or into each row. setup
// may be null and runs before the master connects.
struct Situation {
  std::string name;
  std::function<void(Harness&)> setup;
  std::string master;
  MasterPlan plan;
  bool granted;
  int questions;                      // Consent calls
  std::vector<std::string> controls;  // what the master received, "type:text"
  std::string notice;                 // post-connect notice, empty for none
};

class AccessDecision : public ::testing::TestWithParam<Situation> {};

// The decision blocks while a question or prompt is open, so it runs on a thread of its own while
// this one plays the master. The results are read after both the decision and its background tasks
// have ended.
TEST_P(AccessDecision, Decides) {
  const Situation& sit = GetParam();
  Harness h;
  // Has to come before setup: a reboot grant saved without a path is not stored.
  h.book.setRebootGrantPath(h.Path("reboot.dat"));
  if (sit.setup) sit.setup(h);
  std::shared_ptr<secure::Channel> ch;
  auto master = h.Begin(sit.master, &ch);
  // Works on the same environment and session as the decision, which is how a password sealed by
  // the master reaches the waiting prompt.
  dispatcher dispatch(h.env, h.s, "123456789", "");

  std::thread decision([&] { askConsent(h.env, h.s, ch, sit.master); });
  for (std::size_t i = 0; i < sit.plan.passwords.size(); ++i) {
    // Waits for prompt number i + 1, so that each password answers its own prompt and not an
    // earlier one.
    ASSERT_TRUE(master->WaitControl("need_pw", static_cast<int>(i + 1))) << "prompt " << i + 1;
    proto::Message pw = msg("pw", sit.plan.passwords[i]);
    dispatch.onBinary(master->SealControl(pw));
  }
  if (sit.plan.thenCloseQuestion) {
    // The question opens on the other thread; closing it before it is shown would find nothing to
    // close.
    ASSERT_TRUE(h.dialogs.WaitUntil([&] { return questionsAsked(h) > 0; }));
    // Lets a wrong password's bookkeeping finish before the question goes.
    if (!sit.plan.passwords.empty()) {
      ASSERT_TRUE(master->WaitControl("need_pw", static_cast<int>(sit.plan.passwords.size())));
    }
    h.dialogs.CloseDialog(kConsentTitle);
  }
  decision.join();
  // Tasks may still be showing the notice when the decision returns. Stopping them here makes
  // dialogCalls complete for the checks below.
  h.env.tasks.stopAndJoin();

  // Access and streaming go together with the channel: a refused master leaves no channel behind
  // in the session.
  EXPECT_EQ(h.s->get().active, sit.granted);
  EXPECT_EQ(h.s->get().streaming, sit.granted);
  EXPECT_EQ(h.s->get().ch != nullptr, sit.granted);
  // Compares order and number too, so a surplus or repeated message fails the case.
  EXPECT_THAT(master->ControlTypes(), ElementsAreArray(sit.controls));
  int questions = 0;
  std::vector<std::string> notices;
  for (const auto& call : h.dialogCalls) {
    if (call.primitive == Primitive::kConsent) {
      ++questions;
      EXPECT_EQ(call.title, "Quendo - Zugriff zulassen?");
      EXPECT_EQ(call.text, "Der Administrator \"" + sit.master +
                               "\" möchte auf diesen PC zugreifen (Bildschirm ansehen und "
                               "steuern).\n\nZugriff zulassen?");
      EXPECT_EQ(call.timeout, h.env.times.question);
    }
    if (call.primitive == Primitive::kNotifyTimeout) {
      EXPECT_EQ(call.title, "Quendo");
      EXPECT_EQ(call.timeout, std::chrono::seconds(10));
      notices.push_back(call.text);
    }
  }
  EXPECT_EQ(questions, sit.questions);
  EXPECT_THAT(notices, ElementsAreArray(sit.notice.empty() ? std::vector<std::string>{}
                                                           : std::vector{sit.notice}));
  // When the password decides, the question at the PC must be closed as well, not left for the
  // person to answer.
  EXPECT_EQ(h.dialogs.open_questions(), 0);
}

auto withPassword = [](Harness& h) { h.SetDevicePassword(quickHash(kRight)); };

// In these rows the notice appears when access was granted without a Yes at the PC; a person who
// clicked Yes has none to expect. Names must be unique and free of spaces, since they become test
// names.
const Situation kSituations[] = {
    {"Unattended",
     nullptr,
     "wartung",
     {},
     true,
     0,
     {"consent:granted"},
     "Der Administrator \"wartung\" hat sich mit diesem PC verbunden."},
    {"RebootGrantSameMaster",
     [](Harness& h) { h.book.saveRebootGrant("anna"); },
     "anna",
     {},
     true,
     0,
     {"consent:granted"},
     "Der Administrator \"anna\" hat sich mit diesem PC verbunden."},
    {"RebootGrantOtherMaster",
     [](Harness& h) {
       h.book.saveRebootGrant("anna");
       // The scripted No makes the outcome differ from what anna's grant would give, so a match on
       // the wrong name would show.
       h.dialogs.Script({Reply::kNo});
     },
     "bert",
     {},
     false,
     1,
     {"consent:denied"},
     ""},
    {"RecentGrantWithoutPassword",
     [](Harness& h) { h.book.noteGrant("anna"); },
     "anna",
     {},
     true,
     0,
     {"consent:granted"},
     "Der Administrator \"anna\" hat sich mit diesem PC verbunden."},
    {"RecentGrantWithPasswordAsks",
     [](Harness& h) {
       withPassword(h);
       // The same grant lets anna in unasked in the row above; with a device password set it no
       // longer does.
       h.book.noteGrant("anna");
       h.dialogs.Script({Reply::kUntilClosed});
     },
     "anna",
     {{kRight}},
     true,
     1,
     {"need_pw", "consent:granted"},
     "Der Administrator \"anna\" hat sich mit diesem PC verbunden (mit dem Zugangspasswort)."},
    {"PasswordRight",
     [](Harness& h) {
       withPassword(h);
       // The question stays open until something closes it, so the grant can come from the
       // password alone.
       h.dialogs.Script({Reply::kUntilClosed});
     },
     "anna",
     {{kRight}},
     true,
     1,
     {"need_pw", "consent:granted"},
     "Der Administrator \"anna\" hat sich mit diesem PC verbunden (mit dem Zugangspasswort)."},
    {"PasswordWrongThrice",
     [](Harness& h) {
       withPassword(h);
       // Three wrong passwords bring two "need_pw:wrong" prompts; after the third none follows,
       // and the question remains as the way in until it is closed as No.
       h.dialogs.Script({Reply::kUntilClosed});
     },
     "anna",
     {{"a", "b", "c"}, true},
     false,
     1,
     {"need_pw", "need_pw:wrong", "need_pw:wrong", "consent:denied"},
     ""},
    {"PasswordWrongThenRight",
     [](Harness& h) {
       withPassword(h);
       // One mistake does not use up the round: the second prompt still takes the right password.
       h.dialogs.Script({Reply::kUntilClosed});
     },
     "anna",
     {{"a", kRight}},
     true,
     1,
     {"need_pw", "need_pw:wrong", "consent:granted"},
     "Der Administrator \"anna\" hat sich mit diesem PC verbunden (mit dem Zugangspasswort)."},
    {"PasswordEmptyLeavesTheQuestion",
     [](Harness& h) {
       withPassword(h);
       // Declining brings no second prompt and no denial by itself; the denial comes from closing
       // the question.
       h.dialogs.Script({Reply::kUntilClosed});
     },
     "anna",
     {{""}, true},
     false,
     1,
     {"need_pw", "consent:denied"},
     ""},
    {"QuestionYesWhileMasterTypes",
     [](Harness& h) {
       withPassword(h);
       // The delay lets the prompt go out first. The Yes then has to withdraw it with "pw_done"
       // before the grant is announced.
       h.dialogs.Script({.reply = Reply::kYes, .delay = std::chrono::milliseconds(200)});
     },
     "anna",
     {},
     true,
     1,
     {"need_pw", "pw_done", "consent:granted"},
     ""},
    {"QuestionNoWhileMasterTypes",
     [](Harness& h) {
       withPassword(h);
       // With a No the master gets the denial directly, without a "pw_done" before it.
       h.dialogs.Script({.reply = Reply::kNo, .delay = std::chrono::milliseconds(200)});
     },
     "anna",
     {},
     false,
     1,
     {"need_pw", "consent:denied"},
     ""},
    {"QuestionTimeoutWhileMasterTypes",
     [](Harness& h) {
       withPassword(h);
       // The prompt goes out at once, the timeout comes later: long enough
       // for the prompt's task also on a loaded machine under Wine.
       h.dialogs.Script({.reply = Reply::kTimeout, .delay = std::chrono::milliseconds(2000)});
     },
     "anna",
     {},
     false,
     1,
     {"need_pw", "consent:denied"},
     ""},
    {"QuestionYesWithoutPassword",
     [](Harness& h) { h.dialogs.Script({Reply::kYes}); },
     "anna",
     {},
     true,
     1,
     {"consent:granted"},
     ""},
    {"SixthWrongPasswordBlocks",
     [](Harness& h) {
       withPassword(h);
       // Five earlier failures are still below the limit, so the prompt appears. "falsch" is the
       // sixth and blocks the route, which is why no "need_pw:wrong" follows.
       for (int i = 0; i < 5; ++i) h.book.pwFail();
       h.dialogs.Script({Reply::kUntilClosed});
     },
     "anna",
     {{"falsch"}, true},
     false,
     1,
     {"need_pw", "consent:denied"},
     ""},
    {"BlockedRouteSendsNoPrompt",
     [](Harness& h) {
       withPassword(h);
       // Blocked from the start: the master gets "pw_done" in place of a prompt, while the person
       // at the PC can still say Yes.
       for (int i = 0; i < 6; ++i) h.book.pwFail();
       h.dialogs.Script({Reply::kYes});
     },
     "anna",
     {},
     true,
     1,
     {"pw_done", "consent:granted"},
     ""},
    {"BlockLiftsAfterTenMinutes",
     [](Harness& h) {
       withPassword(h);
       for (int i = 0; i < 6; ++i) h.book.pwFail();
       // At exactly 600 seconds the six failures no longer count, so the prompt is back.
       h.clock.Advance(std::chrono::seconds(600));
       h.dialogs.Script({Reply::kUntilClosed});
     },
     "anna",
     {{kRight}},
     true,
     1,
     {"need_pw", "consent:granted"},
     "Der Administrator \"anna\" hat sich mit diesem PC verbunden (mit dem Zugangspasswort)."},
    {"BrokenPasswordFileMeansNoPassword",
     [](Harness& h) {
       h.SetDevicePassword("pbkdf2-sha256$only$two");
       // With a working password this grant would not be enough; getting in without a question
       // shows that the malformed file counts as none.
       h.book.noteGrant("anna");
     },
     "anna",
     {},
     true,
     0,
     {"consent:granted"},
     "Der Administrator \"anna\" hat sich mit diesem PC verbunden."},
};

// The row's name becomes the test's suffix, for which GoogleTest accepts letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Situations, AccessDecision, ::testing::ValuesIn(kSituations),
                         [](const auto& info) { return info.param.name; });

TEST(AccessRecords, RebootGrantIsUsedUpByTheFirstDecision) {
  Harness h;
  const auto path = h.Path("reboot.dat");
  h.book.setRebootGrantPath(path);
  h.book.saveRebootGrant("anna");
  ASSERT_TRUE(std::filesystem::exists(path));
  testutil::ExpectMode(path, 0600u);
  // Asking under the wrong name is refused and still uses up the grant, so anna finds nothing
  // afterwards.
  EXPECT_FALSE(h.book.takeRebootGrant("bert"));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(h.book.takeRebootGrant("anna"));
}

TEST(AccessRecords, RebootGrantExpiresAtItsSecond) {
  Harness h;
  h.book.setRebootGrantPath(h.Path("reboot.dat"));
  h.book.saveRebootGrant("anna");
  h.clock.Advance(std::chrono::seconds(899));
  EXPECT_TRUE(h.book.takeRebootGrant("anna"));
  // Saved again because the successful take above removed the first grant; the 900 seconds count
  // from this second saving.
  h.book.saveRebootGrant("anna");
  h.clock.Advance(std::chrono::seconds(900));
  EXPECT_FALSE(h.book.takeRebootGrant("anna"));
}

TEST(AccessRecords, NoGrantWithoutPathOrName) {
  Harness h;
  h.book.saveRebootGrant("anna");  // no path set: nothing stored anywhere
  EXPECT_FALSE(h.book.takeRebootGrant("anna"));
  h.book.setRebootGrantPath(h.Path("reboot.dat"));
  // An empty name is refused when saving, so not even a file appears.
  h.book.saveRebootGrant("");
  EXPECT_FALSE(std::filesystem::exists(h.Path("reboot.dat")));
}

TEST(AccessRecords, UnreadableGrantIsRemoved) {
  Harness h;
  const auto path = h.Path("reboot.dat");
  h.book.setRebootGrantPath(path);
  { std::ofstream(path) << "anna|99999999999"; }  // not protected
  // The name matches, so the refusal comes from the file itself. It is deleted as well, and the
  // next decision does not meet it again.
  EXPECT_FALSE(h.book.takeRebootGrant("anna"));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(AccessRecords, RecentGrantLastsTwoMinutes) {
  Harness h;
  h.book.noteGrant("anna");
  h.clock.Advance(std::chrono::seconds(119));
  EXPECT_TRUE(h.book.recentlyGranted("anna"));
  // Names are compared with regard to case.
  EXPECT_FALSE(h.book.recentlyGranted("Anna"));
  h.clock.Advance(std::chrono::seconds(1));
  // 119 + 1 = 120 seconds. The successful look at 119 neither used up the grant nor prolonged it.
  EXPECT_FALSE(h.book.recentlyGranted("anna"));
}

// Six failures within 600 seconds block. Each ages by its own time, so the block can lift while
// newer failures still count.
TEST(AccessRecords, WrongPasswordsAgeOutAndARightOneClears) {
  Harness h;
  for (int i = 0; i < 5; ++i) h.book.pwFail();
  EXPECT_FALSE(h.book.pwBlocked());
  h.clock.Advance(std::chrono::seconds(300));
  h.book.pwFail();
  // Five at 0 s and one at 300 s are all younger than 600 s, which makes six.
  EXPECT_TRUE(h.book.pwBlocked());
  h.clock.Advance(std::chrono::seconds(300));  // the first five are 600 s old
  EXPECT_FALSE(h.book.pwBlocked());
  // The failure from 300 s still counts, so five more reach six again.
  for (int i = 0; i < 5; ++i) h.book.pwFail();
  EXPECT_TRUE(h.book.pwBlocked());
  h.book.pwReset();
  EXPECT_FALSE(h.book.pwBlocked());
}

// Anna's decision ends after bert has taken over the session. It must then leave the session
// alone, send her nothing and log no access.
TEST(AccessDecisionRace, LateResolveAfterNewerHelloChangesNothing) {
  Harness h;
  h.dialogs.Script({Reply::kUntilClosed});  // anna's question waits
  h.dialogs.Script({Reply::kNo});
  std::shared_ptr<secure::Channel> annaCh;
  auto anna = h.Begin("anna", &annaCh);
  std::vector<std::string> lines;
  std::mutex linesMu;
  // The sink is called from whichever thread logs, so the list needs its own lock.
  log::SetSinkForTest([&](std::string_view line) {
    std::lock_guard lock(linesMu);
    lines.emplace_back(line);
  });
  std::thread annaDecision([&] { askConsent(h.env, h.s, annaCh, "anna"); });
  // Anna's question has to be open before bert connects, or her decision would not be the late
  // one.
  ASSERT_TRUE(h.dialogs.WaitUntil([&] { return questionsAsked(h) == 1; }));

  std::shared_ptr<secure::Channel> bertCh;
  auto bert = h.Begin("bert", &bertCh);
  // Ends anna's question as No while the session already belongs to bert.
  h.dialogs.CloseDialog(kConsentTitle);
  // Once her thread has ended and the sink is removed, lines can be read without the lock.
  annaDecision.join();
  log::SetSinkForTest(nullptr);

  // Not even "consent:denied" goes out, since the outcome no longer concerns the current session.
  EXPECT_TRUE(anna->ControlTypes().empty());
  EXPECT_EQ(h.s->get().ch, bertCh);
  // Bert's own decision has not run, so an active session here could only have come from anna's.
  EXPECT_FALSE(h.s->get().active);
  for (const auto& line : lines) EXPECT_EQ(line.find("access by anna"), std::string::npos) << line;
}

}  // namespace
}  // namespace quendo::agent::testing
