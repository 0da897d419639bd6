#include "platform/qt/system_language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace quendo::platform::qt {

bool UseLanguage(QCoreApplication& app, const QLocale& locale) {
  // Owned by the application, so it lives exactly as long as Qt uses it.
  auto* translator = new QTranslator(&app);
  if (!translator->load(locale, "qtbase", "_",
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    delete translator;
    return false;
  }
  return QCoreApplication::installTranslator(translator);
}

bool UseSystemLanguage(QCoreApplication& app) { return UseLanguage(app, QLocale::system()); }

}  // namespace quendo::platform::qt
