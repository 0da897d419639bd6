// Smoke tests of the Qt session window and password prompt on the offscreen
// platform: what is painted where, and which messages the controls send.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <thread>

#include "viewer/qt/prompt_dialog.h"
#include "viewer/qt/session_widget.h"
#include "viewer/qt/viewer_ui.h"

namespace quendo::viewer {
namespace {

using ::testing::ElementsAre;

// A 16 × 9 picture of one colour, whatever the bytes.
Error RedPicture(std::string_view, codec::DecodedPicture& out) {
  out.width = 16;
  out.height = 9;
  // The insert below appends, so a picture that is passed in again must be emptied first to end at
  // 16 × 9 × 4 = 576 bytes.
  out.pixels.clear();
  // Four bytes per pixel with red in the third place; the tests below read the result back as
  // Qt::red.
  for (int i = 0; i < 16 * 9; ++i) out.pixels.insert(out.pixels.end(), {0, 0, 255, 255});
  return {};
}

// A whole-picture record of 16 × 9 whose JPEG is just the frame header.
std::string WholePicture() {
  // The explicit length 15 is needed because the literal contains zero bytes; without it the
  // string would end at the first one. The braces of the first string list single bytes, zeros
  // included.
  return std::string{0, 16, 0, 9, 0, 0, 0, 0} +
         std::string("\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x09\x00\x10\x01\x01\x11\x00", 15);
}

// Wires a real ViewerUi to recorders instead of a connection. Messages end up as encoded text in
// sent_, and the end of the session is counted in farewells_.
class QtWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "qt_window_test";
    static char* argv[] = {name, nullptr};
    // Never destroyed: a QApplication torn down among the other statics at
    // exit crashes after the tests have passed.
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
  }

  // Runs after all members are constructed, so handing out the address of monitors_ is fine
  // although it is declared below ui_.
  QtWindowTest() {
    ui_.attach(
        [this](const proto::Message& m) {
          sent_.push_back(proto::EncodeMessage(m));
          return Error{};
        },
        [this] { ++farewells_; }, &monitors_);
    window_ = ui_.createSessionWindow("Quendo - Büro");
    // The toolbar takes the top 40 rows, which leaves a 1000 × 600 picture area; the pixel
    // positions in the tests depend on this size.
    window_->resize(1000, 640);
    QApplication::processEvents();
  }

  // grab() renders the widget and its children at the moment of the call, so pictures and status
  // must be set before it.
  QImage Grab() { return window_->grab().toImage(); }

  PictureStore pictures_{RedPicture};
  StatusText status_;
  ViewerUi ui_{pictures_, status_};
  std::vector<std::string> sent_;
  int farewells_ = 0;
  // Shares the picture store with ui_ and records into the same sent_, so a test sees the messages
  // of both in one sequence.
  MonitorViews monitors_{pictures_, [this](const proto::Message& m) {
                           sent_.push_back(proto::EncodeMessage(m));
                           return Error{};
                         }};
  SessionWidget* window_ = nullptr;
};

TEST_F(QtWindowTest, ToolbarHasTheSixButtonsInOrder) {
  std::vector<std::string> texts;
  // Only direct children count, which keeps out buttons nested deeper in other widgets. Each is
  // noted as text@x,width.
  for (auto* button : window_->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) {
    texts.push_back(button->text().toStdString() + "@" + std::to_string(button->x()) + "," +
                    std::to_string(button->width()));
  }
  // The buttons are 8 apart: the first ends at 8 + 140 = 148 and the second starts at 156.
  EXPECT_THAT(texts,
              ElementsAre("Strg+Alt+Entf@8,140", "Neustart@156,100", "Monitore \u25BE@264,120",
                          "Ansicht \u25BE@392,110", "Dateien@510,100", "Sitzung beenden@618,150"));
  EXPECT_EQ(window_->windowTitle().toStdString(), "Quendo - Büro");
}

TEST_F(QtWindowTest, StatusTextIsCentredOnBlackWithoutAPicture) {
  status_.set("Warte auf das Bild ...");
  const QImage image = Grab();
  EXPECT_EQ(image.pixelColor(10, 100), QColor(Qt::black));
  bool white_in_centre = false;
  // The centre of the area is at x 500 and y 40 + 600 / 2 = 340. One pure white pixel in the box
  // around it is enough, so the check does not depend on the font's shapes.
  for (int x = 400; x < 600 && !white_in_centre; ++x) {
    for (int y = 330; y < 350; ++y) white_in_centre |= image.pixelColor(x, y) == QColor(Qt::white);
  }
  EXPECT_TRUE(white_in_centre);
}

TEST_F(QtWindowTest, PictureIsFittedBetweenBlackBandsWithThePointerOnTop) {
  // The 1600 × 900 monitor is scaled by 0.625 to fit 1000 × 600, which puts the pointer at (800,
  // 450) on 500 across and 281 down within the picture.
  pictures_.setMonitors({{0, 0, 1600, 900}});
  pictures_.setPointer({800, 450, 0, true});
  ASSERT_TRUE(pictures_.applyFrame(0, WholePicture()));
  const QImage image = Grab();
  // 1000 × 600 area: the picture is 1000 × 562 at (0, 59).
  EXPECT_EQ(image.pixelColor(10, 50), QColor(Qt::black));
  EXPECT_EQ(image.pixelColor(10, 60), QColor(Qt::red));
  // The picture covers rows 59 to 620, so this is its last row; row 625 below is already in the
  // lower band.
  EXPECT_EQ(image.pixelColor(990, 620), QColor(Qt::red));
  EXPECT_EQ(image.pixelColor(10, 625), QColor(Qt::black));
  EXPECT_NE(image.pixelColor(10, 20), QColor(Qt::black));  // the toolbar strip
  // The arrow's tip sits on (500, 59 + 281); inside it is white.
  EXPECT_EQ(image.pixelColor(502, 340 + 8), QColor(Qt::white));
  // The same row 20 pixels right of the tip is past the arrow, so the picture shows again.
  EXPECT_EQ(image.pixelColor(500 + 20, 340 + 8), QColor(Qt::red));
}

TEST_F(QtWindowTest, MouseAndWheelBecomeMessages) {
  ASSERT_TRUE(pictures_.applyFrame(0, WholePicture()));
  // x is sent as a fraction of the width, 250 / 1000 = 0.25. Row 45 lies in the black band above
  // the picture, and the expected messages carry no y; the release likewise carries no down.
  QTest::mouseClick(window_, Qt::LeftButton, {}, QPoint(250, 45));
  QTest::mouseClick(window_, Qt::LeftButton, {}, QPoint(250, 20));  // toolbar: nothing
  EXPECT_THAT(sent_, ElementsAre(R"({"type":"mouse","x":0.25,"button":"left","down":true})",
                                 R"({"type":"mouse","x":0.25,"button":"left"})"));
  sent_.clear();
  // An angle delta of 120 is one notch of a common wheel, negative when turned towards the user.
  QWheelEvent wheel(QPointF(300, 300), window_->mapToGlobal(QPointF(300, 300)), {}, {0, -120},
                    Qt::NoButton, {}, Qt::NoScrollPhase, false);
  // sendEvent delivers before it returns and does not take ownership, so the event may live on the
  // stack and the result can be checked at once.
  QApplication::sendEvent(window_, &wheel);
  EXPECT_THAT(sent_, ElementsAre(R"({"type":"wheel","delta":-120})"));
}

TEST_F(QtWindowTest, ButtonsSendTheirMessagesAndKeepKeysOnTheWindow) {
  auto buttons = window_->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly);
  buttons[0]->click();
  EXPECT_THAT(sent_, ElementsAre(R"({"type":"sas"})"));
  // A button that took the focus on a click would draw later key presses away from the session
  // window.
  for (auto* button : buttons) EXPECT_EQ(button->focusPolicy(), Qt::NoFocus);
  // With this attribute Qt does not clear the background before painting, so the widget has to
  // fill its whole area itself.
  EXPECT_TRUE(window_->testAttribute(Qt::WA_OpaquePaintEvent));
  buttons[5]->click();  // "Sitzung beenden"
  EXPECT_EQ(farewells_, 1);
}

// topLevelWidgets() also returns hidden windows, so a box counts only while it is visible.
std::vector<QMessageBox*> VisibleBoxes() {
  std::vector<QMessageBox*> boxes;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) {
      boxes.push_back(box);
    }
  }
  return boxes;
}

TEST_F(QtWindowTest, ANoticeFloodShowsOneBoxWithTheNewestText) {
  QtSessionBridge bridge(ui_);
  // The notices come from a second thread while this one runs no event loop. After the join all
  // 300 have been handed over, and processEvents() is the first chance for a box to appear.
  std::thread device([&] {
    for (int i = 0; i < 300; ++i) bridge.notice("Hinweis " + std::to_string(i));
  });
  device.join();
  QApplication::processEvents();
  auto boxes = VisibleBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0]->text().toStdString(), "Hinweis 299");
  // With the box still open, a further notice has to replace its text and not open a second one.
  bridge.notice("danach");
  QApplication::processEvents();
  ASSERT_EQ(VisibleBoxes().size(), 1u);
  EXPECT_EQ(VisibleBoxes()[0]->text().toStdString(), "danach");
  // Once closed, the next notice opens a box again.
  VisibleBoxes()[0]->close();
  // processEvents() leaves deferred deletions alone when no event loop is running, so they are
  // flushed explicitly.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(VisibleBoxes().empty());
  bridge.notice("neu");
  QApplication::processEvents();
  ASSERT_EQ(VisibleBoxes().size(), 1u);
  EXPECT_EQ(VisibleBoxes()[0]->text().toStdString(), "neu");
  // Leaves no box open for later tests, since VisibleBoxes() looks at the whole application.
  VisibleBoxes()[0]->close();
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(QtWindowTest, PromptSendsTheTypedTextOnEnterAndCanBeClosedByTheDevice) {
  QtPromptWindow prompt;
  std::vector<std::string> answers;
  ASSERT_TRUE(prompt.Open(promptTexts("PC", false),
                          [&](std::string answer) { answers.push_back(answer); }));
  QApplication::processEvents();
  QDialog* dialog = prompt.current();
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->windowTitle().toStdString(), "Quendo - Zugangspasswort");
  EXPECT_TRUE(dialog->windowFlags() & Qt::WindowStaysOnTopHint);
  // The controls are found by object name, so these numbers must match the names the dialog sets.
  auto* edit = dialog->findChild<QLineEdit*>("5001");
  ASSERT_NE(edit, nullptr);
  edit->setText("geheim");
  // Enter with the focus on "Ohne Passwort" still sends the typed text.
  QTest::keyClick(dialog->findChild<QPushButton*>("5003"), Qt::Key_Return);
  QApplication::processEvents();
  EXPECT_THAT(answers, ElementsAre("geheim"));

  ASSERT_TRUE(prompt.Open(promptTexts("PC", true), [&](std::string a) { answers.push_back(a); }));
  QApplication::processEvents();
  // Text is typed but never confirmed, so it must not reach the callback.
  prompt.current()->findChild<QLineEdit*>("5001")->setText("zu spät");
  prompt.Close();
  QApplication::processEvents();
  // Closing from outside still answers the second prompt, once and with an empty string.
  EXPECT_THAT(answers, ElementsAre("geheim", ""));
}

}  // namespace
}  // namespace quendo::viewer
