// One session window: the toolbar strip, one remote monitor's picture
// scaled into the rest, the remote pointer, and the administrator's mouse
// and keyboard turned into session messages.
#pragma once

#include <QWidget>

class QPainter;

#include "viewer/picture.h"

namespace quendo::viewer {

class ViewerUi;

class SessionWidget final : public QWidget {
 public:
  // `main`: the primary monitor's window with the full toolbar; further
  // monitor windows have only the view-size button.
  SessionWidget(ViewerUi& ui, bool main);

  WindowId id() const { return reinterpret_cast<WindowId>(this); }
  bool isMain() const { return main_; }
  // Repaints the area below the toolbar only.
  void invalidatePicture();
  // Repaints the part of the picture that records changed since the last
  // call; a small change costs a small repaint.
  void updateChanged();

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool focusNextPrevChild(bool next) override;

 private:
  void addButton(const QString& text, int left, int width, void (SessionWidget::*command)());
  void sendMouse(QMouseEvent* event, const char* button, bool down);
  void sendKey(QKeyEvent* event, bool down);
  void ctrlAltDel();
  void reboot();
  void monitors();
  void viewSize();
  void files();
  void endSession();

  ViewerUi& ui_;
  const bool main_;
};

// The pointer at (x, y): the white arrow with its black outline, the same
// for every shape.
void DrawCursor(QPainter& painter, int shape, int x, int y);

}  // namespace quendo::viewer
