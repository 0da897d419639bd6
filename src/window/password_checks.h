// What the two password dialogs check before anything leaves the window:
// the administrator's relay password change and the device access
// password. Lengths count characters (code points), not bytes.
#pragma once

#include <string>
#include <string_view>

namespace quendo::window {

inline constexpr const char* kTextOldPasswordMissing = "Bitte das alte Passwort eingeben.";
inline constexpr const char* kTextNewPasswordsDiffer = "Die neuen Passwörter sind nicht gleich.";
inline constexpr const char* kTextChanging = "Wird geändert ...";
inline constexpr const char* kTextPasswordChanged =
    "Das Passwort wurde geändert. Es gilt ab sofort für die Anmeldung.";

// The first problem in the order old password, repetition, length; empty
// when the change may go to the relay.
std::string passwordChangeProblem(std::string_view oldPassword, std::string_view newPassword,
                                  std::string_view repetition);

inline constexpr std::size_t kMinAccessPasswordCharacters = 8;
inline constexpr const char* kTextAccessPasswordsDiffer = "Die Passwörter sind nicht gleich.";
inline constexpr const char* kTextAccessPasswordTooShort =
    "Das Passwort braucht mindestens 8 Zeichen.";
inline constexpr const char* kTextSaving = "Wird gespeichert ...";
inline constexpr const char* kTextNoPermission = "keine Berechtigung";
#ifdef _WIN32
inline constexpr const char* kTextAccessPasswordSaved =
    "Gespeichert. Bei einem installierten Quendo wird das Passwort nach der Windows-Abfrage "
    "übernommen. Das Fenster zeigt es kurz danach an.";
#else
inline constexpr const char* kTextAccessPasswordSaved =
    "Gespeichert. Bei einem installierten Quendo wird das Passwort nach der Abfrage der "
    "Administratorrechte übernommen. Das Fenster zeigt es kurz danach an.";
#endif

// The device access password's check ("Festlegen"); the password is taken
// as typed, blanks included. Empty when it may be set.
std::string accessPasswordProblem(std::string_view password, std::string_view repetition);

}  // namespace quendo::window
