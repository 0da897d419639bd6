// Pictures of the agent window for the documentation, drawn on Qt's
// offscreen platform with a simulated PC and relay: "Dieser PC", the
// administrator page signed out and signed in with a few entries, and the
// two password windows.
//
//   window_screenshots FOLDER
#include <QApplication>
#include <QImage>
#include <QPainter>
#include <cstdio>

#include "window_fixture.h"

namespace quendo::window {
namespace {

bool Save(QWidget* w, const std::filesystem::path& path) {
  QApplication::processEvents();
  const bool saved = w->grab().save(QString::fromStdString(path.string()));
  std::printf("%s %s\n", saved ? "wrote" : "could not write", path.c_str());
  return saved;
}

// The main window with a dialog in front of it, as the person sees both.
bool SaveWithDialog(QWidget* window, QWidget* dialog, const std::filesystem::path& path) {
  QApplication::processEvents();
  QImage picture = window->grab().toImage();
  const QImage front = dialog->grab().toImage();
  QPainter p(&picture);
  p.fillRect(picture.rect(), QColor(0, 0, 0, 60));
  const QPoint at((picture.width() - front.width()) / 2, (picture.height() - front.height()) / 2);
  p.setPen(QColor(90, 90, 90));
  p.drawRect(QRect(at, front.size()).adjusted(-1, -1, 0, 0));
  p.drawImage(at, front);
  p.end();
  const bool saved = picture.save(QString::fromStdString(path.string()));
  std::printf("%s %s\n", saved ? "wrote" : "could not write", path.c_str());
  return saved;
}

int Run(const std::filesystem::path& out) {
  windowWorld::StartQt();
  windowWorld world;
  world.portable_.shown = {"482913657", "Online - bereit"};
  MainWindow window(world.deps());
  window.refresh();
  window.show();
  bool ok = Save(&window, out / "window-this-pc.png");

  window.switchTab(kTabAdministrator);
  static_cast<QLineEdit*>(window.control(Control::kUserName))->setText("wartung");
  ok = Save(&window, out / "window-sign-in.png") && ok;

  if (Error err = world.admin_->Login("admin", "correct-horse", false)) {
    std::printf("sign-in: %s\n", err.message().c_str());
    return 1;
  }
  for (const viewer::Entry& e : std::vector<viewer::Entry>{
           {"Bäckerei Huber", "Kasse", "482913657", 1765000000},
           {"Bäckerei Huber", "Büro", "731554208", 1764000000},
           {"Praxis Dr. Roth", "Empfang", "219387446", 1763000000},
           {"Praxis Dr. Roth", "Labor", "605118923", 0},
           {"Steuerbüro Lang", "Chefin", "377260915", 0},
       }) {
    (void)world.admin_->Save(e);
  }
  window.switchTab(kTabAdministrator);
  auto* book = static_cast<QTreeWidget*>(window.control(Control::kBook));
  book->setCurrentItem(book->topLevelItem(2));
  ok = Save(&window, out / "window-address-book.png") && ok;

  static_cast<QPushButton*>(window.control(Control::kChangePassword))->click();
  QApplication::processEvents();
  smallDialog* change = window.passwordDialog();
  change->field(4001)->setText("altes-passwort");
  change->field(4002)->setText("neues");
  change->field(4003)->setText("neues");
  change->button(4004)->click();  // too short: the window says so
  ok = SaveWithDialog(&window, change, out / "window-change-password.png") && ok;
  change->close();

  window.switchTab(kTabThisPC);
  static_cast<QPushButton*>(window.control(Control::kAccessPassword))->click();
  QApplication::processEvents();
  smallDialog* access = window.accessDialog();
  access->field(4101)->setText("zugang-2026");
  access->field(4102)->setText("zugang-2025");
  access->button(4103)->click();  // different: the window says so
  ok = SaveWithDialog(&window, access, out / "window-access-password.png") && ok;
  access->close();
  QApplication::processEvents();
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace quendo::window

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  return quendo::window::Run(argv[1]);
}
