// The viewer's Qt side: session windows, their menus and the bridge that
// lets the connection task reach them. Everything here lives on the GUI
// thread; the bridge's methods are the only entry points from other threads
// and post their work to it.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "viewer/monitors.h"
#include "viewer/picture.h"
#include "viewer/session.h"

namespace quendo::viewer {

class SessionWidget;

// The status line shown on monitor 0 while there is no picture.
class StatusText {
 public:
  void set(std::string text) {
    std::lock_guard lock(mu_);
    text_ = std::move(text);
  }
  std::string get() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;  // the status lock
  std::string text_;
};

// What every session window shares; owned by Main, used on the GUI thread.
class ViewerUi {
 public:
  ViewerUi(PictureStore& pictures, StatusText& status);
  ~ViewerUi();

  // The parts that exist only once the session does: its send path, its
  // farewell (run when the main window closes) and the monitor views.
  void attach(SendFn send, std::function<void()> farewell, MonitorViews* monitors) {
    send_ = std::move(send);
    farewell_ = std::move(farewell);
    monitors_ = monitors;
  }

  // createSessionWindow: the main window with its toolbar, shown.
  SessionWidget* createSessionWindow(const QString& title);
  SessionWidget* mainWindow() const { return main_; }

  Error send(const proto::Message& message);
  // The "Dateien" button: opens the file window (set by the session's
  // wiring; nothing happens without it).
  void setOpenFiles(std::function<void()> open) { open_files_ = std::move(open); }
  void openFiles() {
    if (open_files_) open_files_();
  }
  void monitorMenu(SessionWidget* window);
  void viewMenu(SessionWidget* window);
  void openMonitor(int n);
  void windowClosed(SessionWidget* window);
  void repaintPictures();
  // Repaints what records changed in each window's picture.
  void repaintChanged();

  PictureStore& pictures() { return pictures_; }
  StatusText& status() { return status_; }

 private:
  PictureStore& pictures_;
  StatusText& status_;
  SendFn send_;
  std::function<void()> farewell_;
  std::function<void()> open_files_;
  MonitorViews* monitors_ = nullptr;
  SessionWidget* main_ = nullptr;
  std::map<WindowId, QPointer<SessionWidget>> windows_;
};

// SessionWindow for the connection task: posts to the GUI thread.
class QtSessionBridge final : public SessionWindow {
 public:
  explicit QtSessionBridge(ViewerUi& ui) : ui_(ui) {}

  void setTitle(const std::string& caption) override;
  void setStatus(const std::string& text) override;
  void invalidatePicture() override;
  void picturesChanged() override;
  void closeWindow() override;
  void messageBox(const std::string& text, MessageIcon icon) override;
  void notice(const std::string& text) override;

  // The GUI loop is ending: blocking calls return at once from now on.
  void shutDown() { closing_ = true; }

 private:
  ViewerUi& ui_;
  // The receiver of the calls this bridge queues for the GUI thread: they
  // use the bridge and the window, so those still queued when the session
  // app is taken down go with it instead of running on freed objects.
  QObject alive_;
  std::atomic<bool> repaint_pending_{false};  // one queued repaint at a time
  std::atomic<bool> changes_pending_{false};  // one queued repaint of changed parts at a time
  std::atomic<bool> closing_{false};
  // Notices are shown one at a time: a newer one replaces the text of the
  // open box, and a burst of them costs one queued call, not one box each.
  std::mutex notice_mu_;  // guards the two fields below (connection task, GUI thread)
  std::string notice_text_;
  bool notice_pending_ = false;
  QPointer<QMessageBox> notice_box_;  // GUI thread only
};

// A message box without owner, titled "Quendo".
void showMessageBox(const std::string& text, MessageIcon icon);

}  // namespace quendo::viewer
