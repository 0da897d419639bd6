// "Zugangspasswort": the person at the PC sets or removes the device access
// password. Saving runs in the background (an installed agent needs the
// elevated helper); like the relay password change, the save belongs to
// the window, so a dialog opened again while it runs shows it running, and
// a save that succeeds after its dialog was closed is still reported.
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <cerrno>

#include "agent/access_password.h"
#include "window/password_checks.h"
#include "window/qt/controls.h"
#include "window/qt/main_window.h"
#include "window/qt/small_dialog.h"

namespace quendo::window {
namespace {

enum : int { kFirstField = 4101, kSecondField = 4102, kSet = 4103, kRemove = 4104, kCancel = 4105 };

// After a save the first page shows the new state a moment later (an
// installed agent's helper writes the marker after the question).
constexpr int kShowSavedAfterMs = 3000;

const std::vector<dialogControl>& accessControls() {
  using enum dialogControl::Kind;
  static const std::vector<dialogControl> controls = {
      {kLabel,
       0,
       "Wer dieses Passwort kennt, kann sich ohne Rückfrage mit diesem PC verbinden. Sie sehen "
       "dann eine Meldung am Bildschirm. Ohne Passwort fragt Quendo bei jeder Verbindung.",
       {20, 12, 380, 62}},
      {kLabel, 0, "Neues Passwort (mind. 8 Zeichen)", {20, 82, 380, 20}},
      {kPasswordField, kFirstField, "", {20, 104, 380, 28}},
      {kLabel, 0, "Wiederholen", {20, 142, 380, 20}},
      {kPasswordField, kSecondField, "", {20, 164, 380, 28}},
      {kMessageLine, 0, "", {20, 200, 380, 36}},
      {kDefaultButton, kSet, "Festlegen", {20, 246, 110, 34}},
      {kButton, kRemove, "Passwort entfernen", {140, 246, 150, 34}},
      {kButton, kCancel, "Abbrechen", {300, 246, 100, 34}},
  };
  return controls;
}

bool isPermissionError(const Error& err) {
  return err.system_code() == EACCES || err.system_code() == EPERM;
}

}  // namespace

void MainWindow::openAccessDialog() {
  if (accessDialog_) {
    accessDialog_->raise();
    accessDialog_->activateWindow();
    return;
  }
  auto* dialog = new smallDialog(this, "Zugangspasswort", 420, 330, accessControls(), dpi_);
  accessDialog_ = dialog;
  connect(dialog->button(kSet), &QPushButton::clicked, this, [this] { accessRequested(false); });
  connect(dialog->button(kRemove), &QPushButton::clicked, this, [this] { accessRequested(true); });
  connect(dialog->button(kCancel), &QPushButton::clicked, dialog, &QDialog::close);
  if (accessBusy_) {
    dialog->button(kSet)->setEnabled(false);
    dialog->setMessage(kTextSaving);
  }
  dialog->show();
  dialog->field(kFirstField)->setFocus();
}

void MainWindow::accessRequested(bool remove) {
  smallDialog* dialog = accessDialog_.data();
  if (accessBusy_ || dialog == nullptr) return;
  std::string password;
  if (!remove) {
    // Taken exactly as typed: blanks are part of the password.
    password = fieldText(dialog->field(kFirstField)->text());
    const std::string repetition = fieldText(dialog->field(kSecondField)->text());
    if (std::string problem = accessPasswordProblem(password, repetition); !problem.empty()) {
      dialog->setMessage(problem);
      return;
    }
  }
  accessBusy_ = true;
  dialog->button(kSet)->setEnabled(false);
  dialog->setMessage(kTextSaving);
  platform::MachineEnvironment* m = deps_.machine;
  runInBackground([m, password] { return agent::applyPassword(*m, password); },
                  [this](Error err) { accessFinished(std::move(err)); });
}

void MainWindow::accessFinished(Error err) {
  accessBusy_ = false;
  smallDialog* dialog = accessDialog_.data();
  if (dialog != nullptr) dialog->button(kSet)->setEnabled(true);
  if (err) {
    if (dialog != nullptr) {
      dialog->setMessage(isPermissionError(err) ? kTextNoPermission : err.message());
    }
    return;
  }
  if (dialog != nullptr) dialog->close();
  QTimer::singleShot(kShowSavedAfterMs, this, [this] { refresh(); });
  notify(kTextAccessPasswordSaved);
}

}  // namespace quendo::window
