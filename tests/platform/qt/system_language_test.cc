// Qt's standard buttons speak the language asked for, given Qt's
// translation files; an unknown language leaves them English.
#include "platform/qt/system_language.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QLocale>

namespace quendo::platform::qt {
namespace {

QApplication& App() {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "system_language_test";
  static char* argv[] = {name, nullptr};
  // Never deleted: Qt's teardown among other statics at exit crashes.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

QString YesButton() { return QCoreApplication::translate("QPlatformTheme", "&Yes"); }

TEST(SystemLanguage, UnknownLanguageKeepsEnglishGermanTranslates) {
  QApplication& app = App();
  EXPECT_FALSE(UseLanguage(app, QLocale(QLocale::Welsh, QLocale::UnitedKingdom)));
  EXPECT_EQ(YesButton(), "&Yes");
  if (!UseLanguage(app, QLocale(QLocale::German, QLocale::Germany))) {
    GTEST_SKIP() << "Qt's translations are not installed (Debian package qt6-translations-l10n)";
  }
  EXPECT_EQ(YesButton(), "&Ja");
  EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "&No"), "&Nein");
}

}  // namespace
}  // namespace quendo::platform::qt
