// The Qt dialogs on Qt's offscreen platform: a background thread asks, the
// test thread runs the loop and plays the person at the PC.
#include "platform/qt/dialog_loop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <future>
#include <thread>

namespace quendo::platform::qt {
namespace {

using namespace std::chrono_literals;

// What the person does with each dialog that shows, in order; returns
// false to leave it alone.
using Person = std::function<bool(QMessageBox*)>;

class DialogLoopTest : public ::testing::Test {
 protected:
  // Qt chooses its platform plugin while the application object is constructed, so the variable
  // has to be set before the first SetUp creates a loop.
  static void SetUpTestSuite() { ::setenv("QT_QPA_PLATFORM", "offscreen", 1); }

  void SetUp() override {
    auto made = DialogLoop::Create();
    ASSERT_TRUE(made.ok()) << made.error().message();
    loop = std::move(*made);
  }

  // Runs `asker` on its own thread and the loop here until it returns;
  // `person` looks at every visible dialog until it handled one.
  void Play(const std::function<void(Dialogs&)>& asker, Person person = nullptr) {
    QTimer watch;
    // The callback runs from the event loop on the test thread, the one thread allowed to touch
    // widgets. Polling every 10 ms also finds dialogs that open long after Run has started.
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (!person) return;
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QMessageBox*>(w);
        if (box != nullptr && box->isVisible() && person(box)) {
          // One handled dialog uses the person up: a later dialog in the same Play gets no click
          // and has to end by timeout, by title or by Quit.
          person = nullptr;
          return;
        }
      }
    });
    watch.start(10);
    std::thread t([&] {
      asker(loop->dialogs());
      loop->Quit();
    });
    loop->Run();
    // Joining makes the values that the asker wrote through its captures readable by the test once
    // Play returns.
    t.join();
  }

  // Made anew for each test, because a loop that has been told to quit answers no to later
  // questions and could not serve the next test.
  std::unique_ptr<DialogLoop> loop;
};

TEST_F(DialogLoopTest, QuestionIsModalOnTopWithNoAsDefaultAndYesCounts) {
  // Starts as the opposite of the expected answer, so a Consent that reports nothing fails the
  // check. The 60 s limit is far longer than a click takes, so the timeout does not decide.
  bool answer = false;
  QString title, text;
  bool noIsDefault = false, onTop = false, modal = false;
  Play([&](Dialogs& d) { answer = d.Consent("Quendo - Zugriff zulassen?", "Zugriff?", 60s); },
       [&](QMessageBox* box) {
         title = box->windowTitle();
         text = box->text();
         noIsDefault =
             static_cast<QAbstractButton*>(box->defaultButton()) == box->button(QMessageBox::No);
         onTop = box->windowFlags().testFlag(Qt::WindowStaysOnTopHint);
         modal = box->windowModality() == Qt::ApplicationModal;
         box->button(QMessageBox::Yes)->click();
         return true;
       });
  EXPECT_TRUE(answer);
  EXPECT_EQ(title, "Quendo - Zugriff zulassen?");
  EXPECT_EQ(text, "Zugriff?");
  EXPECT_TRUE(noIsDefault);
  EXPECT_TRUE(onTop);
  EXPECT_TRUE(modal);
}

TEST_F(DialogLoopTest, QuestionTimesOutAsNo) {
  bool answer = true;
  Play([&](Dialogs& d) { answer = d.Consent("Q", "?", 100ms); });
  EXPECT_FALSE(answer);
}

TEST_F(DialogLoopTest, RememberReportsTheCheckBoxWhateverTheButton) {
  RememberAnswer answer{true, false};
  QString content;
  Play([&](Dialogs& d) { answer = d.ConsentRemember("Q", "Datei?", "a.txt", "Merken", 60s); },
       [&](QMessageBox* box) {
         content = box->informativeText();
         box->checkBox()->setChecked(true);
         box->button(QMessageBox::No)->click();
         return true;
       });
  EXPECT_EQ(answer, (RememberAnswer{false, true}));
  EXPECT_EQ(content, "a.txt");
}

TEST_F(DialogLoopTest, CloseDialogAnswersNoByTitle) {
  bool answer = true, closedOther = true, closed = false;
  std::promise<void> shown;
  Play(
      [&](Dialogs& d) {
        // Consent holds its calling thread until the answer is in, so a second thread asks while
        // this one closes dialogs by title.
        std::thread asker([&] { answer = d.Consent("Quendo - Zugriff zulassen?", "?", 60s); });
        shown.get_future().wait();
        closedOther = d.CloseDialog("Anderer Titel");
        closed = d.CloseDialog("Quendo - Zugriff zulassen?");
        asker.join();
      },
      [&](QMessageBox*) {
        // A promise takes one value; returning true keeps the next tick from setting it again,
        // which would throw.
        shown.set_value();
        return true;
      });
  EXPECT_FALSE(closedOther);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(answer);
}

TEST_F(DialogLoopTest, QuitAnswersOpenAndLaterQuestionsNo) {
  bool first = true, later = true;
  Play(
      [&](Dialogs& d) {
        first = d.Consent("Q", "?", 60s);
        later = d.Consent("Q", "?", 60s);
      },
      [&](QMessageBox*) {
        // Quit comes while the first question is still waiting, and the second is asked after it;
        // both must yield no long before their 60 s.
        loop->Quit();
        return true;
      });
  EXPECT_FALSE(first);
  EXPECT_FALSE(later);
}

TEST_F(DialogLoopTest, NoticesCloseByButtonOrTimeout) {
  QString title;
  Play(
      [&](Dialogs& d) {
        d.Notify("Quendo", "Die Fernwartungssitzung wurde vom Administrator beendet.");
        d.NotifyTimeout("Quendo", "verbunden", 100ms);
      },
      [&](QMessageBox* box) {
        title = box->windowTitle();
        box->button(QMessageBox::Ok)->click();
        return true;
      });
  EXPECT_EQ(title, "Quendo");
}

}  // namespace
}  // namespace quendo::platform::qt
