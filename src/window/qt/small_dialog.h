// The small password windows of the agent window ("Passwort ändern",
// "Zugangspasswort"): a fixed client area with labels, password fields, a
// message line and buttons from a table, owned by the main window, which
// they block while open. Deleted when closed. GUI thread only.
#pragma once

#include <QDialog>
#include <string_view>
#include <vector>

#include "window/layout.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace quendo::window {

struct dialogControl {
  enum Kind { kLabel, kPasswordField, kMessageLine, kButton, kDefaultButton };
  Kind kind;
  int id;  // fields and buttons; 0 for texts
  std::string_view text;
  Rect rect;
};

class smallDialog final : public QDialog {
 public:
  smallDialog(QWidget* owner, std::string_view title, int width, int height,
              const std::vector<dialogControl>& controls, int dpi);

  QLineEdit* field(int id) const;
  QPushButton* button(int id) const;
  QLabel* messageLine() const { return message_; }
  void setMessage(const std::string& text);

 private:
  std::vector<std::pair<int, QWidget*>> byID_;
  QLabel* message_ = nullptr;
};

}  // namespace quendo::window
