// Qt's own texts — the standard buttons "Yes" and "No" of a question, "OK"
// of a notice — in the language of the user's session, the way the
// operating system's own message boxes label them. Without Qt's
// translation files (Debian package qt6-translations-l10n) or for a
// language they lack, the English texts stay.
#pragma once

class QCoreApplication;
class QLocale;

namespace quendo::platform::qt {

// Call once the application exists, on its thread. True when a translation
// was installed.
bool UseSystemLanguage(QCoreApplication& app);
bool UseLanguage(QCoreApplication& app, const QLocale& locale);

}  // namespace quendo::platform::qt
