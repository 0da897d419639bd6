// The agent window on Qt's offscreen platform with everything around it
// simulated: the machine (service manager, sessions, elevation), the
// portable agent, the relay that signs the administrator in, the folders
// and protected storage.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent/machine.h"
#include "agent/service.h"
#include "platform/fake/fake_machine.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "support/fake_sign_in_relay.h"
#include "support/protected_machine.h"
#include "support/temp_folder.h"
#include "viewer/admin.h"
#include "viewer/known_devices.h"
#include "window/qt/controls.h"
#include "window/qt/main_window.h"

namespace quendo::window {

// The portable agent as far as the window sees it.
class fakePortable final : public portableControl {
 public:
  bool running() const override { return runs; }
  void start() override {
    ++starts;
    runs = true;
  }
  void stop() override {
    ++stops;
    runs = false;
  }
  void hangup(const std::string& text) override { hangups.push_back(text); }
  agentShown state() override { return shown; }

  bool runs = false;
  int starts = 0, stops = 0;
  std::vector<std::string> hangups;
  agentShown shown{"123456789", "Online - bereit"};
};

struct startedViewer {
  std::vector<std::string> args;
  std::string input;
};

// Everything around the window: folders, protected storage, the machine,
// the relay, the portable agent and the account.
class windowWorld {
 public:
  // The application on the offscreen platform, once per process. Never
  // destroyed: a QApplication torn down among the other statics at exit
  // crashes after the work is done.
  static void StartQt() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "window_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
  }

  windowWorld()
      : keys_(folder_ / "keys"),
        folders_([this](platform::KnownFolder f) { return folder_ / knownName(f); }),
        useMachine_(machine_) {
    platform::SessionInfo anna;
    anna.id = "2";
    anna.user = "anna";
    anna.active = true;
    anna.graphical = true;
    machine_.SetSessions({anna});
    admin_ = std::make_shared<viewer::Admin>(adminDeps());
  }

  static std::string knownName(platform::KnownFolder f) {
    switch (f) {
      case platform::KnownFolder::kProgramData:
        return "programdata";
      case platform::KnownFolder::kLocalAppData:
        return "localappdata";
      case platform::KnownFolder::kAppData:
        return "appdata";
      default:
        return "other";
    }
  }

  windowDeps deps() {
    windowDeps d;
    d.machine = &machine_;
    d.portable = &portable_;
    d.admin = admin_;
    d.installedIDFile = folder_ / "programdata" / "Quendo" / "public" / "id.txt";
    d.userDir = folder_ / "localappdata" / "Quendo";
    d.buildID = "202612101430";
    d.openReport = [this](const std::vector<viewer::Entry>& entries) {
      reports_.push_back(entries);
    };
    d.now = [this] { return now_; };
    d.closed = [this] { ++closed_; };
    return d;
  }

  viewer::AdminDeps adminDeps() {
    viewer::AdminDeps d;
    d.server = "ws://relay.test:8470";
    d.folder = [this] { return folder_ / "viewer"; };
    d.dial = [this](const std::string& url) { return relay_.dial(url); };
    d.store = viewer::protectedUserStore();
    d.remove = platform::RemoveFileIfPresent;
    d.rename = platform::RenameReplacing;
    d.executable = []() -> Result<std::filesystem::path> {
      return std::filesystem::path("/opt/quendo/quendo");
    };
    d.start = [this](const std::filesystem::path&, const std::vector<std::string>& args,
                     std::string input) {
      started_.push_back({args, std::move(input)});
      return Error();
    };
    d.upload = [](const std::string&, const viewer::Creds&, const std::filesystem::path&) {
      return Error();
    };
    d.background = [](std::function<void()> task) { task(); };
    d.now = [] { return std::int64_t{1700000000}; };
    return d;
  }

  testutil::TempFolder folder_;
  testutil::ProtectedMachine keys_;
  platform::ScopedFoldersOverride folders_;
  platform::fake::FakeMachine machine_;
  agent::ScopedMachineOverride useMachine_;
  testutil::FakeRelay relay_{{{"admin", "correct-horse"}}};
  fakePortable portable_;
  std::shared_ptr<viewer::Admin> admin_;
  std::vector<startedViewer> started_;
  std::vector<std::vector<viewer::Entry>> reports_;
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  int closed_ = 0;
};

class WindowTest : public ::testing::Test, protected windowWorld {
 protected:
  static void SetUpTestSuite() { StartQt(); }

  WindowTest() {
    window_ = std::make_unique<MainWindow>(deps());
    window_->refresh();
    window_->show();
    window_->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(window_.get()));
  }

  ~WindowTest() override {
    window_.reset();
    QApplication::processEvents();
  }

  template <typename W = QWidget>
  W* ctl(Control c) {
    return qobject_cast<W*>(window_->control(c));
  }
  QLabel* text(Control c) { return ctl<QLabel>(c); }
  QLineEdit* field(Control c) { return ctl<QLineEdit>(c); }
  QComboBox* box(Control c) { return ctl<QComboBox>(c); }
  QTreeWidget* book() { return ctl<QTreeWidget>(Control::kBook); }
  std::string shownText(Control c) { return text(c)->text().toStdString(); }

  static bool waitFor(const std::function<bool()>& done) { return QTest::qWaitFor(done, 10000); }

  void clickTab(int tab) {
    const Box r = tabRect(tab, kBaseDpi);
    QTest::mouseClick(window_.get(), Qt::LeftButton, {}, QPoint(r.left + 1, r.top + 10));
  }

  // Types `text` into `w` key by key, letters beyond ASCII included.
  static void typeKeys(QWidget* w, const QString& text) {
    for (QChar c : text) {
      QTest::sendKeyEvent(QTest::Click, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
  }
  // Gives `w` the focus and types.
  static void type(QWidget* w, const QString& text) {
    w->setFocus();
    typeKeys(w, text);
  }
  // Selects everything in the field and types over it, as a person would.
  static void retype(QWidget* w, const QString& text) {
    w->setFocus();
    QTest::keyClick(w, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(w, Qt::Key_Backspace);
    typeKeys(w, text);
  }

  void signIn() {
    clickTab(kTabAdministrator);
    type(field(Control::kUserName), "admin");
    type(field(Control::kPassword), "correct-horse");
    QTest::keyClick(field(Control::kPassword), Qt::Key_Return);
    ASSERT_TRUE(waitFor([&] { return text(Control::kBookHeading)->isVisible(); }));
  }

  // The texts of the open notices (non-modal message boxes) of the window.
  std::vector<std::string> notices() {
    std::vector<std::string> out;
    for (QMessageBox* box : window_->findChildren<QMessageBox*>()) {
      if (box->isVisible()) out.push_back(box->text().toStdString());
    }
    return out;
  }

  std::unique_ptr<MainWindow> window_;
};

}  // namespace quendo::window
