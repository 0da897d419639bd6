#include "platform/fake/fake_dialogs.h"

#include <gtest/gtest.h>

#include <future>

namespace quendo::platform::fake {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FakeDialogsTest, AnswersFollowTheScriptAndAreRecorded) {
  std::vector<DialogCall> calls;
  FakeDialogs dialogs(&calls);
  dialogs.Script({Reply::kYes});
  dialogs.Script({Reply::kTimeout});
  dialogs.Script({Reply::kNo, /*remember=*/true});

  EXPECT_TRUE(dialogs.Consent("Quendo", "Zugriff erlauben?", seconds(60)));
  EXPECT_FALSE(dialogs.Consent("Quendo", "Noch einmal?", seconds(60)));
  // The two parts of the answer are independent: No can still come with the remember box ticked.
  EXPECT_EQ(dialogs.ConsentRemember("Dateien", "Anweisung", "Inhalt", "Merken", seconds(60)),
            (RememberAnswer{false, true}));
  EXPECT_FALSE(dialogs.Consent("Quendo", "Ohne Skript", seconds(60)));  // default: No
  dialogs.Notify("Quendo", "Sitzung beendet");

  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[1].text, "Noch einmal?");
  EXPECT_EQ(calls[1].timeout, milliseconds(60000));
  EXPECT_EQ(calls[2].primitive, Primitive::kConsentRemember);
  EXPECT_EQ(calls[2].verification, "Merken");
  EXPECT_EQ(calls[4].primitive, Primitive::kNotify);
}

TEST(FakeDialogsTest, CloseDialogAnswersNoToTheOpenQuestionWithThatTitle) {
  std::vector<DialogCall> calls;
  FakeDialogs dialogs(&calls);
  dialogs.Script({Reply::kUntilClosed});
  dialogs.Script({Reply::kYes, false, seconds(60)});  // would say Yes after a minute

  // Either thread may ask first, so it is open which question gets which scripted reply. The
  // checks hold both ways, since both are closed and must answer No.
  auto first =
      std::async(std::launch::async, [&] { return dialogs.Consent("A", "?", seconds(60)); });
  auto second =
      std::async(std::launch::async, [&] { return dialogs.Consent("B", "?", seconds(60)); });
  ASSERT_TRUE(dialogs.WaitUntil([&] { return calls.size() == 2; }));

  EXPECT_FALSE(dialogs.CloseDialog("C"));
  EXPECT_TRUE(dialogs.CloseDialog(calls[0].title));
  EXPECT_TRUE(dialogs.CloseDialog(calls[1].title));
  // Ten seconds is well below both the scripted delay and the timeout of sixty, so an answer in
  // time can only come from CloseDialog.
  ASSERT_EQ(first.wait_for(seconds(10)), std::future_status::ready);
  ASSERT_EQ(second.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_EQ(dialogs.open_questions(), 0);
  EXPECT_FALSE(dialogs.CloseDialog("A"));
}

TEST(FakeDialogsTest, AQuestionLeftOpenEndsAtItsTimeout) {
  std::vector<DialogCall> calls;
  FakeDialogs dialogs(&calls);
  dialogs.Script({Reply::kUntilClosed});
  EXPECT_FALSE(dialogs.Consent("A", "?", milliseconds(1)));
}

}  // namespace
}  // namespace quendo::platform::fake
