// The device access password as the person at the PC sets it: the
// portable agent's own files, the installed agent's hand-over to the
// elevated helper, and the helper's outcomes.
#include "agent/access_password.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/access.h"
#include "agent/devpw.h"
#include "agent/service.h"
#include "platform/fake/fake_machine.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "secure/protect.h"
#include "support/protected_machine.h"
#include "support/temp_folder.h"

namespace quendo::agent {
namespace {

namespace fs = std::filesystem;
using platform::fake::FakeMachine;
using ::testing::ElementsAre;

// A hash made once: each costs 300000 rounds.
const std::string& hashOf(const std::string& password) {
  // Shared by all tests of the process. References into a std::map stay valid when later passwords
  // are added, so callers may hold on to them.
  static std::map<std::string, std::string> made;
  auto& h = made[password];
  // operator[] has just created an empty entry for a new password, and empty stands for not made
  // yet.
  if (h.empty()) h = devpw::Hash(password).value();
  return h;
}

// Kept apart from the fixture so that HelperOutcomes can build a new one for each case. root_ has
// to stay the first member: machine_ is built from it, the folder lambda reads it, and it is
// destroyed last.
struct AccessWorld {
  AccessWorld()
      : machine_(root_ / "machine"), folders_([this](platform::KnownFolder f) -> fs::path {
          // The known folders all lead into the temporary folder, so the tests leave the real
          // profile and program data alone.
          if (f == platform::KnownFolder::kProgramData) return root_ / "var";
          if (f == platform::KnownFolder::kLocalAppData) return root_ / "home";
          return root_ / "other";
        }) {}

  // Sets the service state that sends applyPassword to the elevated helper; the portable test
  // leaves it out.
  void installed() { m.SetServiceState(kServiceName, platform::ServiceState::kRunning); }
  fs::path user(const char* name) const { return root_ / "home/Quendo" / name; }
  fs::path data(const char* name) const { return root_ / "var/Quendo" / name; }

  testutil::TempFolder root_;
  testutil::ProtectedMachine machine_;
  platform::ScopedFoldersOverride folders_;
  FakeMachine m;
};

class AccessPassword : public ::testing::Test, public AccessWorld {};

TEST_F(AccessPassword, PortableSetsAndRemovesItsOwnFiles) {
  // An Error converts to true when something failed, so ASSERT_FALSE means success. The umlauts
  // show that a password outside ASCII survives storing and checking.
  ASSERT_FALSE(applyPassword(m, "Grüße123"));
  EXPECT_EQ(accessFile(m), user("access.dat"));
  EXPECT_TRUE(passwordIsSet(m));
  const std::string stored = storedPassword(user("access.dat"));
  EXPECT_TRUE(devpw::Check(stored, "Grüße123"));
  ASSERT_FALSE(applyPassword(m, ""));
  EXPECT_FALSE(passwordIsSet(m));
  EXPECT_FALSE(fs::exists(user("access.dat")));
  // The fake has recorded the calls of both the setting and the removal, so this one loop covers
  // the two.
  for (const auto& call : m.calls()) {
    EXPECT_FALSE(call.starts_with("elevation.")) << "no elevation when portable";
  }
}

TEST_F(AccessPassword, InstalledHandsTheHashToTheElevatedHelper) {
  installed();
  m.SetAdmin(true);
  // The elevated program is this helper, run in place.
  m.OnRunElevated([this](const std::vector<std::string>& args) {
    EXPECT_EQ(args.at(0), "-setpw");
    // The helper runs inside the callback, so its files are in place when applyPassword returns
    // and can be checked straight away.
    EXPECT_EQ(runSetPassword(m, args.at(1)), 0);
    return Error();
  });
  ASSERT_FALSE(applyPassword(m, "zwölf Zeichen"));
  EXPECT_FALSE(fs::exists(user("pw-new.txt"))) << "the helper removed the hand-over file";
  EXPECT_EQ(accessFlag(m), data("public/pw.set"));
  EXPECT_TRUE(passwordIsSet(m));
  // The hash now lies in the machine's data folder, not in the user's as in the portable case.
  EXPECT_TRUE(devpw::Check(storedPassword(data("access.dat")), "zwölf Zeichen"));

  ASSERT_FALSE(applyPassword(m, ""));
  EXPECT_FALSE(passwordIsSet(m));
  EXPECT_FALSE(fs::exists(data("access.dat")));
}

TEST_F(AccessPassword, RefusedElevationIsTheCallersError) {
  installed();
  // Makes the fake's elevation call return this error, as if the person had declined the prompt.
  m.Fail("elevation.RunElevated", platform::kErrElevationRefused);
  const Error err = applyPassword(m, "acht Zeichen");
  EXPECT_TRUE(Is(err, platform::kErrElevationRefused));
  // The person at the PC reads this text, so its wording is fixed along with the error's identity.
  EXPECT_EQ(err.message(), "Die Abfrage der Administratorrechte wurde abgebrochen oder verweigert");
}

// Runs the helper directly against a machine that already has a password. A failure must show in
// the exit code and leave the old password working.
TEST_F(AccessPassword, HelperOutcomes) {
  struct Case {
    const char* name;
    std::string fileName;
    std::string content;  // empty: no file
    bool admin;
    int want;
    bool newPasswordInForce;
  } cases[] = {
      {"a good hash", "pw-new.txt", hashOf("neues Passwort") + "\n", true, 0, true},
      {"a malformed hash", "pw-new.txt", "pbkdf2-sha256$300000$only-two", true, 1, false},
      {"no file", "pw-new.txt", "", true, 1, false},
      {"not an administrator", "pw-new.txt", hashOf("neues Passwort"), false, 1, false},
      {"a file that is no hand-over file", "shadow", hashOf("neues Passwort"), true, 1, false},
  };
  for (const auto& c : cases) {
    // A new world per case, so that files left by one case cannot satisfy the checks of the next.
    AccessWorld t;
    ASSERT_FALSE(platform::MakeFolders(t.data("public"), fs::perms(0755)));
    // The old password is there first and pw.set is not, so a refused run can be told from a
    // successful one by both.
    ASSERT_FALSE(secure::SaveProtected(t.data("access.dat"), hashOf("altes Passwort"), true));
    const fs::path handOver = t.root_ / "home/Quendo" / c.fileName;
    if (!c.content.empty()) {
      fs::create_directories(handOver.parent_path());
      // The temporary stream closes at the end of the statement, so the content is on disk before
      // the helper reads it.
      std::ofstream(handOver) << c.content;
    }
    t.m.SetAdmin(c.admin);
    EXPECT_EQ(runSetPassword(t.m, handOver.string()), c.want) << c.name;
    const std::string stored = storedPassword(t.data("access.dat"));
    // Checking both passwords shows that one of them is in force, neither both nor none.
    EXPECT_EQ(devpw::Check(stored, "neues Passwort"), c.newPasswordInForce) << c.name;
    EXPECT_EQ(devpw::Check(stored, "altes Passwort"), !c.newPasswordInForce) << c.name;
    EXPECT_EQ(fs::exists(t.data("public/pw.set")), c.newPasswordInForce) << c.name;
    // The hand-over file has to go even when its hash was malformed. For a caller without
    // administrator rights its fate is left open.
    if (c.admin && c.fileName == "pw-new.txt") {
      EXPECT_FALSE(fs::exists(handOver)) << c.name << ": hand-over file left behind";
    }
    // The helper deletes by the path it is given, so a file with another name must survive the
    // refusal.
    if (c.fileName != "pw-new.txt") {
      EXPECT_TRUE(fs::exists(handOver)) << c.name;
    }
  }
}

TEST_F(AccessPassword, HelperRemovesWithADash) {
  ASSERT_FALSE(secure::SaveProtected(data("access.dat"), hashOf("altes Passwort"), true));
  ASSERT_FALSE(platform::MakeFolders(data("public"), fs::perms(0755)));
  // Creates an empty file; the flag counts by existing, not by content.
  std::ofstream(data("public/pw.set"));
  // A dash in place of the hand-over path asks for removal, so no file has to be written for it.
  EXPECT_EQ(runSetPassword(m, "-"), 0);
  EXPECT_FALSE(fs::exists(data("access.dat")));
  EXPECT_FALSE(fs::exists(data("public/pw.set")));
}

}  // namespace
}  // namespace quendo::agent
