/*
 * Pure checks over the typed texts: the first failed test decides the message, and the texts come
 * from the headers.
 */
#include "window/password_checks.h"

#include "viewer/admin.h"
#include "viewer/text.h"

namespace quendo::window {

std::string passwordChangeProblem(std::string_view oldPassword, std::string_view newPassword,
                                  std::string_view repetition) {
  if (oldPassword.empty()) return kTextOldPasswordMissing;
  if (newPassword != repetition) return kTextNewPasswordsDiffer;
  // The minimum applies to the new password alone, after the repetition has matched.
  if (viewer::countCharacters(newPassword) < viewer::kMinPasswordCharacters) {
    return viewer::kTextPasswordTooShort;
  }
  return {};
}

std::string accessPasswordProblem(std::string_view password, std::string_view repetition) {
  if (password != repetition) return kTextAccessPasswordsDiffer;
  // Eight umlauts pass, though UTF-8 stores them in 16 bytes.
  if (viewer::countCharacters(password) < kMinAccessPasswordCharacters) {
    return kTextAccessPasswordTooShort;
  }
  return {};
}

}  // namespace quendo::window
