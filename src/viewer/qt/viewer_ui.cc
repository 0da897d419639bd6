/*
 * Creates and tracks the session windows, runs their pop-up menus and carries calls from the
 * connection task over to the GUI thread. ViewerUi keeps the open windows in a map by id, and the
 * picture store and the monitor views refer to them by that same id. The send path and the monitor
 * views arrive later through attach, so the methods that need them check first. QtSessionBridge
 * touches session windows just inside calls handed to the GUI thread, and a burst of repaints or
 * notices collapses into one such call.
 */
#include "viewer/qt/viewer_ui.h"

#include <QApplication>
#include <QCursor>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QThread>
#include <chrono>
#include <future>

#include "viewer/errors.h"
#include "viewer/menus.h"
#include "viewer/qt/session_widget.h"

namespace quendo::viewer {
namespace {

// The client area a new session window asks for: a full-HD picture below
// the toolbar.
constexpr int kClientWidth = 1920;
constexpr int kClientHeight = 1080 + kToolbarHeight;

// Shows `items` at the mouse position; the chosen command, 0 for none.
int runMenu(QWidget* owner, const std::vector<MenuItem>& items) {
  QMenu menu(owner);
  for (const MenuItem& item : items) {
    QAction* action = menu.addAction(QString::fromStdString(item.text));
    action->setData(item.command);
    action->setEnabled((item.flags & kMenuDisabled) == 0);
    if ((item.flags & kMenuChecked) != 0) {
      action->setCheckable(true);
      action->setChecked(true);
    }
  }
  // The actions belong to the menu in this stack frame, so the command is read before returning. 0
  // stands for a dismissed menu, so no item can use it as its command.
  QAction* chosen = menu.exec(QCursor::pos());
  return chosen != nullptr ? chosen->data().toInt() : 0;
}

QMessageBox::Icon ToQt(MessageIcon icon) {
  switch (icon) {
    case MessageIcon::kInformation:
      return QMessageBox::Information;
    case MessageIcon::kWarning:
      return QMessageBox::Warning;
    case MessageIcon::kError:
      return QMessageBox::Critical;
  }
  return QMessageBox::NoIcon;
}

}  // namespace

void showMessageBox(const std::string& text, MessageIcon icon) {
  QMessageBox box(ToQt(icon), "Quendo", QString::fromStdString(text), QMessageBox::Ok);
  box.exec();
}

ViewerUi::ViewerUi(PictureStore& pictures, StatusText& status)
    : pictures_(pictures), status_(status) {}

ViewerUi::~ViewerUi() {
  // The main window stays in the map after it closes and is deleted here. A QPointer whose widget
  // is already gone yields null, which delete ignores.
  for (auto& [id, window] : windows_) delete window.data();
}

SessionWidget* ViewerUi::createSessionWindow(const QString& title) {
  auto* window = new SessionWidget(*this, /*main=*/true);
  window->setWindowTitle(title);
  const QRect work = QApplication::primaryScreen()->availableGeometry();
  // A small screen shrinks the window to its work area, a larger one centres it: a width of 2560
  // leaves 640 spare, so the window starts 320 from the left edge.
  const int w = std::min(kClientWidth, work.width());
  const int h = std::min(kClientHeight, work.height());
  window->setGeometry(work.left() + (work.width() - w) / 2, work.top() + (work.height() - h) / 2, w,
                      h);
  main_ = window;
  windows_[window->id()] = window;
  pictures_.addView(0, window->id());
  window->show();
  window->setFocus();
  return window;
}

Error ViewerUi::send(const proto::Message& message) {
  // send_ is empty until attach has supplied it.
  if (!send_) return kErrNotConnected;
  return send_(message);
}

void ViewerUi::monitorMenu(SessionWidget* window) {
  const int chosen =
      runMenu(window, viewer::monitorMenu(pictures_.monitors(), pictures_.openMonitors()));
  const std::optional<int> n = monitorForCommand(chosen);
  if (!n) return;
  for (auto& [id, other] : windows_) {
    const auto view = pictures_.viewOf(id);
    if (other && view && view->monitor == *n) {
      // windowClosed erases the window's map entry, which would invalidate this loop's iterator,
      // hence the return straight after closing.
      other->close();
      return;
    }
  }
  openMonitor(*n);
}

void ViewerUi::openMonitor(int n) {
  if (main_ == nullptr || monitors_ == nullptr) return;
  auto* window = new SessionWidget(*this, /*main=*/false);
  window->setWindowTitle(QString("Quendo - Monitor %1").arg(n + 1));
  const QRect main_frame = main_->geometry();
  const Point origin = monitorWindowOrigin({main_frame.left(), main_frame.top()}, n);
  window->setGeometry(origin.x, origin.y, main_frame.width(), main_frame.height());
  windows_[window->id()] = window;
  window->show();
  monitors_->openMonitor(n, window->id());
}

void ViewerUi::viewMenu(SessionWidget* window) {
  const auto view = pictures_.viewOf(window->id());
  const int current = view ? view->resW : kDefaultResolutionWidth;
  const std::optional<int> width = widthForCommand(runMenu(window, viewer::viewMenu(current)));
  if (width && monitors_ != nullptr) monitors_->applyViewWidth(window->id(), *width);
}

void ViewerUi::windowClosed(SessionWidget* window) {
  if (window == main_) {
    // The farewell runs before the event loop is told to end. The window keeps its map entry,
    // which the destructor needs to delete it.
    if (farewell_) farewell_();
    QApplication::quit();
    return;
  }
  if (monitors_ != nullptr) monitors_->closeMonitor(window->id());
  windows_.erase(window->id());
  // Not a plain delete: the window may still be running its own close handler further up the call
  // stack.
  window->deleteLater();
}

void ViewerUi::repaintPictures() {
  for (auto& [id, window] : windows_) {
    if (window) window->invalidatePicture();
  }
}

void ViewerUi::repaintChanged() {
  for (auto& [id, window] : windows_) {
    if (window) window->updateChanged();
  }
}

void QtSessionBridge::setTitle(const std::string& caption) {
  // The caption is captured by copy because the caller's string may be gone when the call runs.
  // The main window is looked up inside the call, since main_ belongs to the GUI thread.
  QMetaObject::invokeMethod(&alive_, [this, caption] {
    if (ui_.mainWindow() != nullptr)
      ui_.mainWindow()->setWindowTitle(QString::fromStdString(caption));
  });
}

void QtSessionBridge::setStatus(const std::string& text) {
  // StatusText has its own lock, so the calling thread writes it directly, and does so before
  // asking for the repaint that shows it.
  ui_.status().set(text);
  invalidatePicture();
}

void QtSessionBridge::invalidatePicture() {
  // Pictures can arrive faster than the screen repaints; one queued repaint
  // covers every change made before it runs.
  if (repaint_pending_.exchange(true)) return;
  QMetaObject::invokeMethod(&alive_, [this] {
    // Cleared before painting, so a change that arrives during the repaint queues another one.
    // Cleared afterwards, the flag would swallow that change.
    repaint_pending_ = false;
    ui_.repaintPictures();
  });
}

void QtSessionBridge::picturesChanged() {
  // As with invalidatePicture: the picture store collects what changed
  // until the queued call takes it.
  if (changes_pending_.exchange(true)) return;
  QMetaObject::invokeMethod(&alive_, [this] {
    changes_pending_ = false;
    ui_.repaintChanged();
  });
}

void QtSessionBridge::closeWindow() {
  QMetaObject::invokeMethod(&alive_, [this] {
    if (ui_.mainWindow() != nullptr) ui_.mainWindow()->close();
  });
}

void QtSessionBridge::messageBox(const std::string& text, MessageIcon icon) {
  // Waiting below would block the very thread that has to show the box, so the GUI thread shows it
  // directly.
  if (QThread::currentThread() == qApp->thread()) {
    showMessageBox(text, icon);
    return;
  }
  // Shared with the queued call: this function may give up waiting while the box is still open,
  // and set_value then still needs a live promise.
  auto answered = std::make_shared<std::promise<void>>();
  std::future<void> done = answered->get_future();
  // The receiver is qApp and not alive_, as the call uses nothing of the bridge.
  QMetaObject::invokeMethod(qApp, [text, icon, answered] {
    showMessageBox(text, icon);
    answered->set_value();
  });
  // The GUI loop may end meanwhile (the administrator closed the window);
  // then nobody will answer.
  while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (closing_) return;
  }
}

void QtSessionBridge::notice(const std::string& text) {
  {
    std::lock_guard lock(notice_mu_);
    notice_text_ = text;
    if (notice_pending_) return;  // the queued call shows the newest text
    notice_pending_ = true;
  }
  QMetaObject::invokeMethod(&alive_, [this] {
    QString shown;
    {
      std::lock_guard lock(notice_mu_);
      shown = QString::fromStdString(notice_text_);
      notice_text_.clear();
      // Text and flag change under one lock: a notice stored before this is in `shown`, a later
      // one finds the flag down and queues its own call.
      notice_pending_ = false;
    }
    if (notice_box_ == nullptr) {
      notice_box_ = new QMessageBox(QMessageBox::Information, "Quendo", shown, QMessageBox::Ok);
      // Closing deletes the box and thereby nulls notice_box_, so the next notice creates a new
      // one.
      notice_box_->setAttribute(Qt::WA_DeleteOnClose);
    } else {
      notice_box_->setText(shown);
    }
    notice_box_->show();
  });
}

}  // namespace quendo::viewer
