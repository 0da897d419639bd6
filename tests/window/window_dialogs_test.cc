// The two password windows on the offscreen platform: their controls, the
// checks in their order, the busy state and what a result does, also when
// the window was closed meanwhile.
#include <gmock/gmock.h>

#include "agent/access_password.h"
#include "window/password_checks.h"
#include "window/qt/small_dialog.h"
#include "window/this_pc.h"
#include "window_fixture.h"

namespace quendo::window {
namespace {

using ::testing::ElementsAre;

// Each control's text and place, top to bottom. A text may be taller than
// its table says when its lines need it; what follows then moves down by
// as much, so nothing covers the control below it.
std::vector<std::string> Texts(QWidget* dialog, bool withTop = true) {
  std::vector<std::string> out;
  // Direct children only, in the order they were added to the dialog; the expected lists follow
  // that order.
  const QList<QWidget*> children = dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
  for (qsizetype i = 0; i < children.size(); ++i) {
    QWidget* w = children[i];
    const QRect r = w->geometry();
    // A next child that does not start further right begins a new row, so this one must end above
    // it. Buttons side by side, such as x 150 and 260, are not compared.
    if (i + 1 < children.size() && children[i + 1]->x() <= r.x()) {
      EXPECT_LE(r.y() + r.height(), children[i + 1]->y()) << i;
    }
    QString text;
    if (auto* label = qobject_cast<QLabel*>(w)) text = label->text();
    if (auto* button = qobject_cast<QPushButton*>(w)) text = "[" + button->text() + "]";
    if (qobject_cast<QLineEdit*>(w) != nullptr) text = "____";
    std::string place = "@" + std::to_string(r.x());
    // Left out where wrapped text moves the controls below it, because their tops then depend on
    // the font.
    if (withTop) place += "," + std::to_string(r.y());
    place += "," + std::to_string(r.width());
    // A label's height depends on the font as well, so only the other controls report theirs.
    if (qobject_cast<QLabel*>(w) == nullptr) place += "," + std::to_string(r.height());
    out.push_back(text.toStdString() + place);
  }
  return out;
}

class DialogTest : public WindowTest {
 protected:
  // Returns null when the click opened no window, as happens without a sign-in.
  smallDialog* openChange() {
    QTest::mouseClick(ctl(Control::kChangePassword), Qt::LeftButton);
    return window_->passwordDialog();
  }
  // Relies on consecutive field numbers: with first 4001, the three texts go to 4001, 4002 and
  // 4003.
  static void fill(smallDialog* d, int first, const std::vector<QString>& texts) {
    for (std::size_t i = 0; i < texts.size(); ++i) {
      retype(d->field(first + static_cast<int>(i)), texts[i]);
    }
  }
  static std::string message(smallDialog* d) { return d->messageLine()->text().toStdString(); }
};

// The local checks come first and the relay is asked only when they pass. A refusal by the relay
// keeps the window open with its message; success closes it and leaves a notice in the main
// window.
TEST_F(DialogTest, PasswordChangeWindowChecksInOrderAndChangesAtTheRelay) {
  signIn();
  smallDialog* d = openChange();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->windowTitle(), "Passwort ändern");
  EXPECT_EQ(d->size(), QSize(380, 300));
  EXPECT_TRUE(d->isModal());
  EXPECT_THAT(Texts(d),
              ElementsAre("Altes Passwort@20,14,340", "____@20,36,340,28",
                          "Neues Passwort (mind. 10 Zeichen)@20,76,340", "____@20,98,340,28",
                          "Neues Passwort wiederholen@20,138,340", "____@20,160,340,28",
                          "@20,198,340", "[Ändern]@150,246,100,34", "[Abbrechen]@260,246,100,34"));
  EXPECT_EQ(d->focusWidget(), d->field(4001));
  // A second click brings the same window to the front.
  EXPECT_EQ(openChange(), d);

  // The second case breaks two rules, since "kurz" is also too short, and so fixes their order.
  // The third has nine characters, one below the minimum.
  struct Case {
    std::vector<QString> fields;
    std::string message;
  } cases[] = {
      {{"", "kurz", "anders"}, kTextOldPasswordMissing},
      {{"correct-horse", "kurz", "anders"}, kTextNewPasswordsDiffer},
      {{"correct-horse", "neunzeich", "neunzeich"}, viewer::kTextPasswordTooShort},
  };
  for (const Case& c : cases) {
    fill(d, 4001, c.fields);
    QTest::mouseClick(d->button(4004), Qt::LeftButton);
    EXPECT_EQ(message(d), c.message);
  }
  EXPECT_EQ(relay_.dials, 1);  // the sign-in only

  // Ten characters and a matching repetition pass the local checks, so the wrong old password is
  // found by the relay.
  fill(d, 4001, {"falsch-falsch", "zehnzeichn", "zehnzeichn"});
  QTest::keyClick(d->field(4003), Qt::Key_Return);  // Enter presses "Ändern"
  EXPECT_EQ(message(d), kTextChanging);
  EXPECT_FALSE(d->button(4004)->isEnabled());
  // The button being enabled again is the sign that the answer has arrived; until then the message
  // is still kTextChanging.
  ASSERT_TRUE(waitFor([&] { return d->button(4004)->isEnabled(); }));
  EXPECT_EQ(message(d), viewer::kTextOldPasswordWrong);

  // Ten characters but twenty bytes: the length counts characters, and the relay must receive the
  // letters unchanged.
  fill(d, 4001, {"correct-horse", "äöüßäöüßäö", "äöüßäöüßäö"});
  QTest::mouseClick(d->button(4004), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return window_->passwordDialog() == nullptr; }));
  EXPECT_THAT(notices(), ElementsAre(kTextPasswordChanged));
  EXPECT_EQ(relay_.password("admin"), "äöüßäöüßäö");
}

// Closing the window does not stop a change under way. The next window takes over its busy state
// and its result.
TEST_F(DialogTest, AChangeStillRunningBelongsToTheNextWindow) {
  signIn();
  smallDialog* d = openChange();
  fill(d, 4001, {"correct-horse", "ganz-neues-passwort", "ganz-neues-passwort"});
  // Set only after signIn() has finished, because the sign-in uses the same account at the relay.
  relay_.hold("admin");
  QTest::mouseClick(d->button(4004), Qt::LeftButton);
  // Makes sure that the change has reached the relay; otherwise "Abbrechen" could come before
  // there was anything to take over.
  ASSERT_TRUE(relay_.waitHeld());
  QTest::mouseClick(d->button(4005), Qt::LeftButton);  // "Abbrechen" while it runs
  ASSERT_TRUE(waitFor([&] { return window_->passwordDialog() == nullptr; }));

  d = openChange();
  EXPECT_EQ(message(d), kTextChanging);
  EXPECT_FALSE(d->button(4004)->isEnabled());
  QTest::mouseClick(d->button(4004), Qt::LeftButton);  // ignored while busy
  relay_.release();
  // The released result closes the second window, though the change was started in the first, and
  // a single notice appears.
  ASSERT_TRUE(waitFor([&] { return window_->passwordDialog() == nullptr; }));
  EXPECT_THAT(notices(), ElementsAre(kTextPasswordChanged));
  EXPECT_EQ(relay_.password("admin"), "ganz-neues-passwort");
}

TEST_F(DialogTest, PasswordChangeNeedsTheSignIn) {
  QTest::mouseClick(ctl(Control::kChangePassword), Qt::LeftButton);
  EXPECT_EQ(window_->passwordDialog(), nullptr);
}

// Without an installed agent the password is kept in the user's own folder. The test sets it,
// looks for the files and the hint, then removes it again.
TEST_F(DialogTest, AccessPasswordWindowSetsAndRemovesThePortablePassword) {
  QTest::mouseClick(ctl(Control::kAccessPassword), Qt::LeftButton);
  smallDialog* d = window_->accessDialog();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->windowTitle(), "Zugangspasswort");
  EXPECT_EQ(d->width(), 420);
  EXPECT_GE(d->height(), 330);
  // The introduction wraps to as many lines as the system's font needs.
  EXPECT_THAT(
      Texts(d, /*withTop=*/false),
      ElementsAre("Wer dieses Passwort kennt, kann sich ohne Rückfrage mit diesem PC "
                  "verbinden. Sie sehen dann eine Meldung am Bildschirm. Ohne Passwort "
                  "fragt Quendo bei jeder Verbindung.@20,380",
                  "Neues Passwort (mind. 8 Zeichen)@20,380", "____@20,380,28", "Wiederholen@20,380",
                  "____@20,380,28", "@20,380", "[Festlegen]@20,110,34",
                  "[Passwort entfernen]@140,150,34", "[Abbrechen]@300,100,34"));
  // How far the introduction pushed the rest down from the table's 104. The buttons and the window
  // height must follow by the same amount: with the field at 122, moved is 18, the button stands
  // at 264 and the height is 348.
  const int moved = d->field(4101)->y() - 104;
  EXPECT_EQ(d->button(4105)->y(), 246 + moved);
  EXPECT_EQ(d->height(), 330 + moved);
  QTest::mouseClick(ctl(Control::kAccessPassword), Qt::LeftButton);
  EXPECT_EQ(window_->accessDialog(), d);

  // Eight characters each, so only the difference can be the reason; the next pair is equal and
  // one character short.
  fill(d, 4101, {"12345678", "12345679"});
  QTest::mouseClick(d->button(4103), Qt::LeftButton);
  EXPECT_EQ(message(d), kTextAccessPasswordsDiffer);
  fill(d, 4101, {"1234567", "1234567"});
  QTest::mouseClick(d->button(4103), Qt::LeftButton);
  EXPECT_EQ(message(d), kTextAccessPasswordTooShort);

  const std::filesystem::path user = folder_ / "localappdata" / "Quendo";
  // Eight characters, sixteen bytes: accepted, since characters are counted.
  fill(d, 4101, {"üüüüüüüü", "üüüüüüüü"});
  QTest::mouseClick(d->button(4103), Qt::LeftButton);
  EXPECT_EQ(message(d), kTextSaving);
  ASSERT_TRUE(waitFor([&] { return window_->accessDialog() == nullptr; }));
  EXPECT_THAT(notices(), ElementsAre(kTextAccessPasswordSaved));
  EXPECT_TRUE(std::filesystem::exists(user / "pw.set"));
  EXPECT_TRUE(std::filesystem::exists(user / "access.dat"));
  // The hint is compared after a refresh, which brings the page up to date with the password just
  // saved.
  window_->refresh();
  EXPECT_EQ(shownText(Control::kHint), kHintWithPassword);

  QTest::mouseClick(ctl(Control::kAccessPassword), Qt::LeftButton);
  d = window_->accessDialog();
  // Removing needs no input: both fields are empty here and the length check does not apply.
  QTest::mouseClick(d->button(4104), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return window_->accessDialog() == nullptr; }));
  EXPECT_FALSE(std::filesystem::exists(user / "pw.set"));
  window_->refresh();
  EXPECT_EQ(shownText(Control::kHint), kHintWithoutPassword);
}

TEST_F(DialogTest, AccessPasswordOfAnInstalledAgentGoesThroughTheElevatedHelper) {
  // With the service running, the password takes the elevated path instead of the one through the
  // user's folder.
  machine_.SetServiceState(agent::kServiceName, platform::ServiceState::kRunning);
  // Stands for a person declining the elevation prompt.
  machine_.OnRunElevated(
      [](const std::vector<std::string>&) { return platform::kErrElevationRefused; });
  QTest::mouseClick(ctl(Control::kAccessPassword), Qt::LeftButton);
  smallDialog* d = window_->accessDialog();
  fill(d, 4101, {"ein langes passwort", "ein langes passwort"});
  QTest::mouseClick(d->button(4103), Qt::LeftButton);
  // The window must leave its busy state after the refusal, show the error's own text and stay
  // open for another attempt.
  ASSERT_TRUE(waitFor([&] { return d->button(4103)->isEnabled(); }));
  EXPECT_EQ(message(d), platform::kErrElevationRefused.message());
  EXPECT_NE(window_->accessDialog(), nullptr);
}

}  // namespace
}  // namespace quendo::window
