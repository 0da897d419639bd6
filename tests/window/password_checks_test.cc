// The checks of the two password dialogs, in their order.
#include "window/password_checks.h"

#include <gtest/gtest.h>

#include "viewer/admin.h"

namespace quendo::window {
namespace {

TEST(PasswordChecks, RelayPasswordChange) {
  const std::string tooShort = viewer::kTextPasswordTooShort;
  struct Case {
    const char* old_password;
    const char* fresh;
    const char* repeated;
    std::string want;
  } cases[] = {
      {"alt", "0123456789", "0123456789", ""},
      {"alt", "012345678", "012345678", tooShort},
      // Ten characters, twenty bytes.
      {"alt", "ääääääääää", "ääääääääää", ""},
      {"alt", "äääääääää", "äääääääää", tooShort},
      {"", "0123456789", "9876543210", kTextOldPasswordMissing},
      {"", "", "", kTextOldPasswordMissing},
      // The repetition is checked before the length.
      {"alt", "kurz", "anders", kTextNewPasswordsDiffer},
      {"alt", "0123456789", "0123456789 ", kTextNewPasswordsDiffer},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(passwordChangeProblem(c.old_password, c.fresh, c.repeated), c.want) << c.fresh;
  }
}

TEST(PasswordChecks, DeviceAccessPassword) {
  struct Case {
    const char* password;
    const char* repeated;
    std::string want;
  } cases[] = {
      {"12345678", "12345678", ""},
      {"1234567", "1234567", kTextAccessPasswordTooShort},
      {"üüüüüüüü", "üüüüüüüü", ""},  // eight characters, sixteen bytes
      {"ßßßßßßß", "ßßßßßßß", kTextAccessPasswordTooShort},
      {"       8", "       8", ""},  // taken as typed, blanks count
      {"12345678", "12345679", kTextAccessPasswordsDiffer},
      {"kurz", "anders", kTextAccessPasswordsDiffer},
      {"", "", kTextAccessPasswordTooShort},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(accessPasswordProblem(c.password, c.repeated), c.want) << c.password;
  }
}

}  // namespace
}  // namespace quendo::window
