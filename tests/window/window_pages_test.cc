// The agent window's pages on the offscreen platform: every control with
// its text where the tables put it, the painted header and its tabs, the
// first page for each state of the agent and its commands, and the
// keyboard.
#include <gmock/gmock.h>

#include <QMouseEvent>
#include <fstream>

#include "window/this_pc.h"
#include "window_fixture.h"

namespace quendo::window {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One row of an expected layout. The tables fill it by position, so the order of its fields is
// part of every row. The rectangle is relative to the control's parent, as QWidget::geometry()
// gives it.
struct Placed {
  Control control;
  const char* type;
  std::string text;
  QRect rect;
};

// What a person sees of each control: its kind, text and place.
void ExpectPlaced(MainWindow& window, const std::vector<Placed>& want) {
  for (const Placed& p : want) {
    QWidget* w = window.control(p.control);
    // Names the row in a failure by its expected text. Rows with an empty text, such as the input
    // fields, leave the trace blank and have to be told apart by class or rectangle.
    SCOPED_TRACE(p.text);
    EXPECT_STREQ(w->metaObject()->className(), p.type);
    // isVisible() is true only when the parents are shown too, so the window must be shown and the
    // right tab be current before this function is called.
    EXPECT_TRUE(w->isVisible());
    // A text may be taller than its table says when its lines need it.
    const bool text = qobject_cast<QLabel*>(w) != nullptr;
    // Position and width must match exactly for every kind of control; only a label's height may
    // differ, and only upwards. A hint with the row {32, 240, 556, 48} passes at a height of 60
    // and fails at 40.
    EXPECT_EQ(w->geometry().topLeft(), p.rect.topLeft());
    EXPECT_EQ(w->width(), p.rect.width());
    if (text) {
      EXPECT_GE(w->height(), p.rect.height());
    } else {
      EXPECT_EQ(w->height(), p.rect.height());
    }
    QString shown;
    // The text is read from labels, buttons (check boxes included) and line edits. A control of
    // another class leaves it empty, so lists and combo boxes are checked outside the tables.
    if (auto* label = qobject_cast<QLabel*>(w)) shown = label->text();
    if (auto* button = qobject_cast<QAbstractButton*>(w)) shown = button->text();
    if (auto* edit = qobject_cast<QLineEdit*>(w)) shown = edit->text();
    EXPECT_EQ(shown.toStdString(), p.text);
  }
}

// Gives the text colour as decimal "red,green,blue". The palette answers for the widget's current
// state, so a disabled control may report another colour than an enabled one.
std::string Colour(QWidget* w) {
  const QColor c = w->palette().color(QPalette::WindowText);
  return std::to_string(c.red()) + "," + std::to_string(c.green()) + "," + std::to_string(c.blue());
}

TEST_F(WindowTest, ThisPCPageShowsEveryControlWhereTheTableSays) {
  EXPECT_EQ(window_->windowTitle(), "Quendo");
  EXPECT_EQ(window_->size(), QSize(620, 640));
  // The three buttons share one row as wide as the texts above: 32 + 211 + 8 = 251, 251 + 166 + 8
  // = 425, and 425 + 163 = 588, which is 32 + 556. Changing one width means moving its neighbours.
  ExpectPlaced(*window_,
               {
                   {Control::kYourIDLabel, "QLabel", "Ihre ID", {32, 124, 556, 22}},
                   {Control::kIDDisplay, "QLabel", "123 456 789", {32, 148, 556, 80}},
                   {Control::kHint, "QLabel", kHintWithoutPassword, {32, 240, 556, 48}},
                   {Control::kStatusLine, "QLabel", "Online - bereit", {32, 296, 556, 44}},
                   {Control::kLoggedOnLine, "QLabel", "Angemeldet: anna", {32, 346, 556, 44}},
                   {Control::kInstall, "QPushButton", "Installieren", {32, 410, 211, 40}},
                   {Control::kEndSession, "QPushButton", "Trennen", {251, 410, 166, 40}},
                   {Control::kQuit, "QPushButton", "Beenden", {425, 410, 163, 40}},
                   {Control::kAccessPassword,
                    "QPushButton",
                    "Zugangspasswort für Fernwartung ohne Rückfrage ...",
                    {32, 460, 556, 36}},
                   {Control::kInstallNote, "QLabel", kInstallNoteText, {32, 512, 556, 48}},
               });
  // With no service installed the page offers installing and hides removing; the administrator
  // tab's controls stay hidden as well.
  EXPECT_FALSE(ctl(Control::kUninstall)->isVisible());
  EXPECT_FALSE(ctl(Control::kUserName)->isVisible());
  EXPECT_FALSE(ctl(Control::kBook)->isVisible());

  // pixelSize() is -1 for a font set in points, so these checks also hold the fonts to pixel
  // sizes.
  const QFont id = ctl(Control::kIDDisplay)->font();
  EXPECT_EQ(id.pixelSize(), 56);
  EXPECT_EQ(id.weight(), QFont::Bold);
  EXPECT_EQ(ctl(Control::kInstall)->font().pixelSize(), 16);
  EXPECT_EQ(ctl(Control::kInstall)->font().weight(), QFont::DemiBold);
  EXPECT_EQ(ctl(Control::kHint)->font().pixelSize(), 15);
  EXPECT_EQ(ctl(Control::kHint)->font().weight(), QFont::Normal);
  EXPECT_EQ(Colour(ctl(Control::kIDDisplay)), "25,118,210");
  EXPECT_EQ(Colour(ctl(Control::kStatusLine)), "95,107,122");
  EXPECT_EQ(Colour(ctl(Control::kHint)), "31,41,51");
  EXPECT_TRUE(ctl<QPushButton>(Control::kInstall)->isDefault());
}

// One tab has two pages: the signed-out form first, then the address book after signIn(). Both
// sets of controls are checked on the same window.
TEST_F(WindowTest, AdministratorPagesShowEveryControlWhereTheTableSays) {
  clickTab(kTabAdministrator);
  ExpectPlaced(*window_, {
                             {Control::kSignInHeading,
                              "QLabel",
                              "Anmelden, um andere PCs fernzuwarten",
                              {32, 124, 556, 26}},
                             {Control::kUserLabel, "QLabel", "Benutzer", {32, 168, 556, 20}},
                             {Control::kUserName, "QLineEdit", "", {32, 190, 556, 30}},
                             {Control::kPasswordLabel, "QLabel", "Passwort", {32, 232, 556, 20}},
                             {Control::kPassword, "QLineEdit", "", {32, 254, 556, 30}},
                             {Control::kStaySignedIn,
                              "QCheckBox",
                              "Angemeldet bleiben (verschlüsselt gespeichert)",
                              {32, 300, 556, 26}},
                             {Control::kSignIn, "QPushButton", "Anmelden", {32, 342, 556, 48}},
                             {Control::kSignInMessage, "QLabel", "", {32, 406, 556, 48}},
                         });
  // Password mode hides the characters on screen, but text() still returns the real ones, so other
  // tests can use it to see whether the field was emptied.
  EXPECT_EQ(field(Control::kPassword)->echoMode(), QLineEdit::Password);
  // The message is still empty here; its red is set before there is anything to show.
  EXPECT_EQ(Colour(ctl(Control::kSignInMessage)), "198,47,47");
  EXPECT_FALSE(ctl(Control::kIDDisplay)->isVisible());

  signIn();
  ExpectPlaced(
      *window_,
      {
          {Control::kBookHeading, "QLabel", "Gespeicherte PCs", {32, 118, 258, 22}},
          {Control::kSearch, "QLineEdit", "", {300, 114, 288, 26}},
          {Control::kCustomerLabel, "QLabel", "Kunde", {32, 346, 200, 20}},
          {Control::kDeviceLabel, "QLabel", "Rechnerbezeichnung", {240, 346, 200, 20}},
          {Control::kIDLabel, "QLabel", "ID (9 Ziffern)", {448, 346, 140, 20}},
          {Control::kID, "QLineEdit", "", {448, 368, 140, 30}},
          {Control::kSave, "QPushButton", "Speichern", {32, 412, 180, 30}},
          {Control::kNew, "QPushButton", "Neu", {220, 412, 180, 30}},
          {Control::kDelete, "QPushButton", "Löschen", {408, 412, 180, 30}},
          {Control::kConnect, "QPushButton", "Verbinden", {32, 454, 556, 48}},
          {Control::kBookMessage, "QLabel", "", {32, 512, 556, 22}},
          {Control::kAccountLine, "QLabel", "Angemeldet als admin", {32, 540, 306, 24}},
          {Control::kReport, "QPushButton", "Auswertung", {358, 534, 110, 30}},
          {Control::kSignOut, "QPushButton", "Abmelden", {478, 534, 110, 30}},
          {Control::kChangePassword, "QPushButton", "Passwort ändern", {358, 570, 230, 30}},
      });
  // The placeholder is not part of text(), which is why the table expects an empty search field.
  EXPECT_EQ(field(Control::kSearch)->placeholderText(), "Suche: ID, Kunde oder Rechner");
  // The list ends at 144 + 190 = 334, twelve pixels above the labels at 346.
  EXPECT_EQ(book()->geometry(), QRect(32, 144, 556, 190));
  EXPECT_EQ(book()->columnCount(), 3);
  EXPECT_EQ(book()->headerItem()->text(1), "Rechnerbezeichnung");
  EXPECT_EQ(book()->columnWidth(0), 200);
  EXPECT_EQ(book()->columnWidth(2), 132);
  // For the two combo boxes just the corner is fixed; their size is left open.
  EXPECT_EQ(box(Control::kCustomer)->geometry().topLeft(), QPoint(32, 368));
  EXPECT_EQ(box(Control::kDevice)->geometry().topLeft(), QPoint(240, 368));
  EXPECT_TRUE(box(Control::kCustomer)->isEditable());
  EXPECT_EQ(Colour(ctl(Control::kAccountLine)), "95,107,122");
  EXPECT_FALSE(ctl(Control::kUserName)->isVisible());

  // "Abmelden" brings the signed-out page back.
  QTest::mouseClick(ctl(Control::kSignOut), Qt::LeftButton);
  // There is no waiting after the click: the change of page and the end of the sign-in must both
  // be done when the click handler returns.
  EXPECT_TRUE(ctl(Control::kUserName)->isVisible());
  EXPECT_FALSE(ctl(Control::kBook)->isVisible());
  EXPECT_FALSE(admin_->LoggedIn());
}

TEST_F(WindowTest, HeaderBandVersionAndTheCurrentTabsBar) {
  // Takes a new picture on each call, so a check after clickTab() sees the repainted header and
  // not an older state.
  auto pixel = [&](int x, int y) {
    const QColor c = window_->grab().toImage().pixelColor(x, y);
    return std::to_string(c.red()) + "," + std::to_string(c.green()) + "," +
           std::to_string(c.blue());
  };
  EXPECT_EQ(pixel(2, 2), "20,33,61");
  // Rows 99 and 100 fix the height of the band: row 99 is its last dark row and row 100 the first
  // white one.
  EXPECT_EQ(pixel(610, 99), "20,33,61");
  EXPECT_EQ(pixel(2, 100), "255,255,255");
  // Row 98 lies in the bar under the current tab. The same two points are read again after the
  // switch and must have swapped colours.
  EXPECT_EQ(pixel(30, 98), "25,118,210");  // under "Dieser PC"
  EXPECT_EQ(pixel(200, 98), "20,33,61");   // under "Administrator"
  clickTab(kTabAdministrator);
  EXPECT_EQ(pixel(30, 98), "20,33,61");
  EXPECT_EQ(pixel(200, 98), "25,118,210");

  // The texts of the band, as painted: title in white, version in grey-blue.
  const QImage shot = window_->grab().toImage();
  // Counts pixels of exactly this colour. QRect::bottom() and right() are the last row and column
  // inside the area, hence <=: {32, 12, 200, 40} covers rows 12 to 51 and columns 32 to 231.
  auto count = [&](QRect area, QColor colour) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) n += shot.pixelColor(x, y) == colour;
    }
    return n;
  };
  // Smoothed letter edges have mixed colours and are not counted, so the check asks for a minimum
  // and not for an exact number.
  EXPECT_GT(count({32, 12, 200, 40}, Qt::white), 50);
  EXPECT_GT(count({300, 14, 288, 26}, QColor(159, 179, 200)), 20);
  // The two areas meet at column 300. No pixel of the version's colour to the left of it shows
  // that the text keeps to the right side.
  EXPECT_EQ(count({0, 14, 300, 26}, QColor(159, 179, 200)), 0);  // right-aligned
}

TEST_F(WindowTest, ClicksInTheHeaderSwitchTabs) {
  struct Case {
    QPoint at;
    int tab;
  } cases[] = {
      {{182, 60}, kTabAdministrator},   // left edge of "Administrator"
      {{182, 60}, kTabAdministrator},   // the current tab again: nothing
      {{100, 120}, kTabAdministrator},  // below the header: nothing
      {{178, 80}, kTabAdministrator},   // in the gap: nothing
      {{173, 99}, kTabThisPC},
  };
  // The cases run in order on one window, and each starts from the tab the last one left. The rows
  // marked "nothing" expect the administrator tab because the first click opened it; in another
  // order they would prove nothing or fail.
  for (const Case& c : cases) {
    QTest::mouseClick(window_.get(), Qt::LeftButton, {}, c.at);
    EXPECT_EQ(window_->currentTab(), c.tab) << c.at.x() << "," << c.at.y();
  }
}

// Walks one window through the service being stopped, running and removed. refresh() is called
// after each change, as that is where the window picks up the new state.
TEST_F(WindowTest, FirstPageFollowsTheServiceState) {
  const std::filesystem::path publicDir = folder_ / "programdata" / "Quendo" / "public";
  std::filesystem::create_directories(publicDir);
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // refresh() reads it. The ID must appear without the line break, in groups of three.
  std::ofstream(publicDir / "id.txt") << "987654321\n";
  EXPECT_TRUE(portable_.runs);

  machine_.SetServiceState(agent::kServiceName, platform::ServiceState::kStopped);
  window_->refresh();
  // An installed service takes over even while it is stopped: the portable agent ends, and the ID
  // comes from the public folder and no longer from portable_.
  EXPECT_FALSE(portable_.runs);
  EXPECT_EQ(shownText(Control::kIDDisplay), "987 654 321");
  EXPECT_EQ(shownText(Control::kStatusLine), kStatusServiceStopped);
  EXPECT_FALSE(ctl(Control::kInstall)->isVisible());
  EXPECT_TRUE(ctl(Control::kUninstall)->isVisible());

  machine_.SetServiceState(agent::kServiceName, platform::ServiceState::kRunning);
  // This text is replaced by the window's own wording for a running service, while the one about a
  // connected administrator below is shown as written. Opening the stream again empties the file
  // first.
  std::ofstream(publicDir / "status.txt") << "Online - bereit";
  window_->refresh();
  EXPECT_EQ(shownText(Control::kStatusLine), kStatusServiceRunning);
  std::ofstream(publicDir / "status.txt") << "Administrator \"wartung\" ist verbunden";
  window_->refresh();
  EXPECT_EQ(shownText(Control::kStatusLine), "Administrator \"wartung\" ist verbunden");

  // "Trennen" reaches the installed agent's worker through its signal.
  QTest::mouseClick(ctl(Control::kEndSession), Qt::LeftButton);
  // The tasks must be finished before the recorded calls are looked at, or the signal might not
  // have been raised yet.
  window_->finishTasks();
  EXPECT_THAT(machine_.calls(), Contains(HasSubstr("signals.Raise")));

  // Removed again: the portable agent comes back.
  machine_.SetServiceState(agent::kServiceName, platform::ServiceState::kNotInstalled);
  // Set before refresh(), so the restarted agent already reports it. An empty ID is shown as
  // "...".
  portable_.shown = {"", "Verbinde mit dem Server ..."};
  window_->refresh();
  EXPECT_TRUE(portable_.runs);
  // One start came with the window, the second with the removal of the service. A higher number
  // would mean that refresh() restarts an agent that is already running.
  EXPECT_EQ(portable_.starts, 2);
  EXPECT_EQ(shownText(Control::kIDDisplay), "...");
  EXPECT_EQ(shownText(Control::kStatusLine), "Verbinde mit dem Server ...");
  EXPECT_TRUE(ctl(Control::kInstall)->isVisible());
}

TEST_F(WindowTest, TheAdministratorPageLeavesTheFirstPageAlone) {
  clickTab(kTabAdministrator);
  portable_.shown = {"555000111", "Keine Verbindung zum Server"};
  // A refresh on the administrator tab must leave the hidden first page as it was. No refresh
  // follows the switch back, so switchTab itself has to bring ID and status up to date.
  window_->refresh();
  EXPECT_EQ(shownText(Control::kStatusLine), "Online - bereit");
  clickTab(kTabThisPC);
  EXPECT_EQ(shownText(Control::kStatusLine), "Keine Verbindung zum Server");
  EXPECT_EQ(shownText(Control::kIDDisplay), "555 000 111");
}

TEST_F(WindowTest, InstallAsksForRightsAndARefusalIsShown) {
  // The answer is set before the click, because the click starts the task that asks for the
  // rights.
  machine_.OnRunElevated(
      [](const std::vector<std::string>&) { return platform::kErrElevationRefused; });
  QTest::mouseClick(ctl(Control::kInstall), Qt::LeftButton);
  // Checked before the task is waited for: the text must appear with the click itself.
  EXPECT_EQ(shownText(Control::kStatusLine), kStatusInstalling);
  // First the task ends, then the event loop runs, so that what the task hands back to the window
  // is handled before the checks.
  window_->finishTasks();
  QApplication::processEvents();
  EXPECT_THAT(machine_.calls(), Contains("elevation.RunElevated -install -from " +
                                         (folder_ / "localappdata" / "Quendo").string()));
  EXPECT_THAT(notices(), ElementsAre(platform::kErrElevationRefused.message()));
  // A refusal ends the installing text at once, with no step of the clock, unlike the started
  // installation in the next test.
  EXPECT_EQ(shownText(Control::kStatusLine), "Online - bereit");
}

TEST_F(WindowTest, InstallingTextLastsFortySeconds) {
  QTest::mouseClick(ctl(Control::kInstall), Qt::LeftButton);
  window_->finishTasks();
  QApplication::processEvents();
  // now_ is the test's own clock, so no real time passes. After 39 seconds the text still stands;
  // at 39 + 1 = 40 it is gone, so the limit itself no longer counts.
  now_ += std::chrono::seconds(39);
  window_->refresh();
  EXPECT_EQ(shownText(Control::kStatusLine), kStatusInstalling);
  now_ += std::chrono::seconds(1);
  window_->refresh();
  EXPECT_EQ(shownText(Control::kStatusLine), "Online - bereit");

  // The uninstall button is hidden without a service, so the state has to change and be refreshed
  // before the click.
  machine_.SetServiceState(agent::kServiceName, platform::ServiceState::kRunning);
  window_->refresh();
  QTest::mouseClick(ctl(Control::kUninstall), Qt::LeftButton);
  window_->finishTasks();
  EXPECT_THAT(machine_.calls(), Contains("elevation.RunElevated -uninstall"));
}

TEST_F(WindowTest, ClosingEndsThePortableSessionAndTheProgram) {
  QTest::mouseClick(ctl(Control::kQuit), Qt::LeftButton);
  // ElementsAre asks for exactly one hang-up with this reason; a second one on the way out would
  // fail, as would closing twice below.
  EXPECT_THAT(portable_.hangups, ElementsAre("Das Programm wurde am PC beendet."));
  EXPECT_EQ(closed_, 1);
  EXPECT_FALSE(window_->isVisible());
}

TEST_F(WindowTest, TabMovesTheFocusThroughTheSignedOutPage) {
  clickTab(kTabAdministrator);
  EXPECT_EQ(window_->focusWidget(), ctl(Control::kUserName));
  std::vector<QWidget*> order;
  // The page has four stops, so the fifth key press shows that the ring closes: after the sign-in
  // button comes the user name, then the password again. Each key goes to the widget that has the
  // focus at that moment.
  for (int i = 0; i < 5; ++i) {
    QTest::keyClick(window_->focusWidget(), Qt::Key_Tab);
    order.push_back(window_->focusWidget());
  }
  EXPECT_THAT(order,
              ElementsAre(ctl(Control::kPassword), ctl(Control::kStaySignedIn),
                          ctl(Control::kSignIn), ctl(Control::kUserName), ctl(Control::kPassword)));
}

TEST_F(WindowTest, EnterInThePasswordFieldSignsIn) {
  clickTab(kTabAdministrator);
  type(field(Control::kUserName), "admin");
  type(field(Control::kPassword), "falsch");
  QTest::keyClick(field(Control::kPassword), Qt::Key_Return);
  // The text and the disabled button must be there as soon as the key is handled; the answer comes
  // later. The button being enabled again marks the end of the attempt, which waitFor uses below.
  EXPECT_EQ(shownText(Control::kSignInMessage), "Prüfe Anmeldung ...");
  EXPECT_FALSE(ctl(Control::kSignIn)->isEnabled());
  ASSERT_TRUE(waitFor([&] { return ctl(Control::kSignIn)->isEnabled(); }));
  EXPECT_EQ(shownText(Control::kSignInMessage), viewer::kTextLoginRefused);
  // A refusal empties the password and keeps the name, so the person types just the password
  // again.
  EXPECT_EQ(field(Control::kPassword)->text(), "");
  EXPECT_EQ(field(Control::kUserName)->text(), "admin");

  // The same right password with the relay down must give the text for an unreachable server, not
  // the one for a refused sign-in.
  relay_.down = true;
  type(field(Control::kPassword), "correct-horse");
  QTest::mouseClick(ctl(Control::kSignIn), Qt::LeftButton);
  ASSERT_TRUE(waitFor([&] { return ctl(Control::kSignIn)->isEnabled(); }));
  EXPECT_THAT(shownText(Control::kSignInMessage), HasSubstr(viewer::kTextServerUnreachable));

  relay_.down = false;
  type(field(Control::kPassword), "correct-horse");
  // Key_Enter is the key on the number pad and Key_Return the main one; both have to sign in.
  QTest::keyClick(field(Control::kPassword), Qt::Key_Enter);
  ASSERT_TRUE(waitFor([&] { return ctl(Control::kBook)->isVisible(); }));
  EXPECT_EQ(shownText(Control::kSignInMessage), "");
}

TEST_F(WindowTest, RememberedSignInAtStartShowsTheBook) {
  clickTab(kTabAdministrator);
  type(field(Control::kUserName), "admin");
  type(field(Control::kPassword), "correct-horse");
  // Has to be ticked before the sign-in starts, since nothing else asks for it to be remembered.
  ctl<QCheckBox>(Control::kStaySignedIn)->setChecked(true);
  QTest::keyClick(field(Control::kPassword), Qt::Key_Return);
  ASSERT_TRUE(waitFor([&] { return ctl(Control::kBook)->isVisible(); }));

  // A new window of a new program: the name is offered, and the remembered
  // sign-in opens the book by itself.
  window_.reset();
  // The old window is gone before its account object is replaced. The new one knows just what it
  // finds through adminDeps(), so a sign-in held in memory alone would not pass.
  admin_ = std::make_shared<viewer::Admin>(adminDeps());
  window_ = std::make_unique<MainWindow>(deps());
  window_->show();
  window_->switchTab(kTabAdministrator);
  // The name is filled in before tryRemembered() runs, so it does not depend on that sign-in
  // succeeding.
  EXPECT_EQ(field(Control::kUserName)->text(), "admin");
  window_->tryRemembered();
  ASSERT_TRUE(waitFor([&] { return ctl(Control::kBook)->isVisible(); }));
  EXPECT_EQ(shownText(Control::kAccountLine), "Angemeldet als admin");
}

TEST_F(WindowTest, WithoutAnAccountTheSignInPageSaysWhy) {
  window_.reset();
  windowDeps d = deps();
  // Without an account object the window must still open, and its sign-in page carries the reason
  // after "Fehler: ".
  d.admin = nullptr;
  d.adminError = "keine gültige Konfiguration";
  window_ = std::make_unique<MainWindow>(std::move(d));
  window_->show();
  window_->switchTab(kTabAdministrator);
  EXPECT_EQ(shownText(Control::kSignInMessage), "Fehler: keine gültige Konfiguration");
  // Trying to sign in anyway must neither use the null account nor replace the message, and no
  // connection to the relay may be opened.
  type(field(Control::kPassword), "x");
  QTest::keyClick(field(Control::kPassword), Qt::Key_Return);
  EXPECT_EQ(shownText(Control::kSignInMessage), "Fehler: keine gültige Konfiguration");
  EXPECT_EQ(relay_.dials, 0);
}

}  // namespace
}  // namespace quendo::window
