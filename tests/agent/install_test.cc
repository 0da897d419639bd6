// Installing and removing the agent on a fake machine with the folders in
// a temporary tree: the steps in order, the files and their modes, and the
// errors that end an installation.
#include "agent/install.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent/service.h"
#include "core/log.h"
#include "harness.h"
#include "log_lines.h"
#include "platform/fake/fake_machine.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace quendo::agent::testing {
namespace {

namespace fs = std::filesystem;
using platform::ServiceState;
using platform::fake::FakeMachine;
using ::testing::ElementsAre;

// Runs install() and uninstall() against a fake machine and a real temporary folder tree, then
// checks both the recorded machine calls and the files on disk. InstallWorld redirects the known
// folders into that tree and lays out a program to install plus a portable folder with an identity
// to take over; installFrom() passes these on. Machine calls appear in m.calls(), while file
// copies do not, so the tests check files separately. An Error tests true when it holds a failure,
// so ASSERT_FALSE around a call means it succeeded. This configuration names a server, which an
// installation requires.
constexpr std::string_view kConfig = "{\n  \"server\": \"ws://127.0.0.1:8470\"\n}\n";

// Returns the permission bits without the file type. A missing file gives 0, so a mode check on it
// fails instead of passing by accident.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Creates missing parent folders and replaces existing content. The stream is a temporary, so the
// file is closed, and readable, once the statement ends.
void writeFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The folder callback captures this, so an InstallWorld must stay where it was built. root_ is
// declared before folders_ because the callback builds its paths from it, and members are
// destroyed in reverse, which ends the override before the temporary tree goes.
struct InstallWorld {
  InstallWorld()
      : folders_([this](platform::KnownFolder f) -> fs::path {
          switch (f) {
            case platform::KnownFolder::kProgramFiles:
              return root_ / "opt";
            case platform::KnownFolder::kProgramData:
              return root_ / "var";
            case platform::KnownFolder::kLocalAppData:
              return root_ / "home";
            default:
              return root_ / "other";
          }
        }) {
    self = root_ / "build" / "quendo";
    writeFile(self, "the program");
    portable = root_ / "home" / "Quendo";
    writeFile(portable / "device.dat", "device key");
    writeFile(portable / "id.txt", "123456789\n");
    writeFile(portable / "relay.dat", "relay key");
    // Present only so that a test can show it is left behind, unlike the other three files.
    writeFile(portable / "access.dat", "portable password");
  }

  // Reads self at the time of the call, so a test can point it elsewhere between two
  // installations. An empty from means there is no identity to take over.
  Error installFrom(const fs::path& from, std::string_view config = kConfig) {
    return install(m, clock, {self, config}, from);
  }

  fs::path root() const { return root_.path(); }

  testutil::TempFolder root_;
  platform::ScopedFoldersOverride folders_;
  FakeMachine m;
  FakeClock clock;
  fs::path self, portable;
};

class Install : public ::testing::Test, public InstallWorld {};

TEST_F(Install, CopiesProgramAndIdentityThenCreatesAndStartsTheService) {
  ASSERT_FALSE(installFrom(portable));
  // ElementsAre pins the whole sequence, so an extra or reordered call fails too. The data folder
  // is restricted before the service is created, and the elevation and shortcut steps come after
  // the start.
  EXPECT_THAT(m.calls(),
              ElementsAre("services.Query quendo-agent", "installation.RestrictDataFolder Quendo",
                          "attention.SetPolicy true", "services.Create quendo-agent",
                          "services.Start quendo-agent",
                          "elevation.Register " + (root() / "opt/Quendo/quendo").string(),
                          "installation.CreateShortcuts quendo"));
  const fs::path program = root() / "opt/Quendo/quendo";
  EXPECT_EQ(platform::ReadWholeFile(program).value(), "the program");
  EXPECT_EQ(modeOf(program), 0755u);
  EXPECT_EQ(modeOf(root() / "opt/Quendo"), 0755u);
  const fs::path data = root() / "var/Quendo";
  EXPECT_EQ(platform::ReadWholeFile(data / "device.dat").value(), "device key");
  EXPECT_EQ(platform::ReadWholeFile(data / "relay.dat").value(), "relay key");
  // The keys are readable by their owner alone, in contrast to the ID below.
  EXPECT_EQ(modeOf(data / "device.dat"), 0600u);
  EXPECT_EQ(modeOf(data / "relay.dat"), 0600u);
  // The ID is for every user's window to read.
  EXPECT_EQ(platform::ReadWholeFile(data / "public/id.txt").value(), "123456789\n");
  EXPECT_EQ(modeOf(data / "public/id.txt"), 0644u);
  EXPECT_FALSE(fs::exists(data / "access.dat")) << "no access password is taken over";

  const auto spec = m.created().at(0);
  EXPECT_EQ(spec.name, "quendo-agent");
  EXPECT_EQ(spec.displayName, "Quendo Fernwartung (Agent)");
  EXPECT_EQ(spec.description,
            "Ermöglicht dem Administrator die Fernwartung dieses PCs (nach Bestätigung).");
  EXPECT_EQ(spec.program, program);
  // The service has to launch the installed copy with this argument, not the file the installation
  // was run from.
  EXPECT_THAT(spec.args, ElementsAre("-service"));
  EXPECT_EQ(spec.restartDelay, std::chrono::seconds(5));
  EXPECT_EQ(spec.restartsPerPeriod, 3);
  EXPECT_EQ(spec.restartPeriod, std::chrono::hours(24));
}

TEST_F(Install, RepeatedInstallationStopsAndReplacesTheService) {
  ASSERT_FALSE(installFrom(portable));
  // Drops the first installation's calls so that the sequence below starts with the second one.
  // The clock's list of sleeps is not cleared.
  m.clearCalls();
  m.SetStopDelay(3);  // the old service takes three looks to stop
  writeFile(root() / "opt/Lindenpost/Lindenpost.exe", "old");
  ASSERT_FALSE(installFrom({}));
  const auto calls = m.calls();
  // Guards the begin() + 7 below, which would run past the end of a shorter list.
  ASSERT_GE(calls.size(), 7u);
  // One query finds the service and leads to the stop. Of the four that follow, three still see it
  // stopping and the fourth sees it stopped; deleting waits for that.
  EXPECT_THAT(std::vector(calls.begin(), calls.begin() + 7),
              ElementsAre("services.Query quendo-agent", "services.Stop quendo-agent",
                          "services.Query quendo-agent", "services.Query quendo-agent",
                          "services.Query quendo-agent", "services.Query quendo-agent",
                          "services.Delete quendo-agent"));
  // One sleep after each of the three unfinished looks. The count covers both installations, so
  // the first must not have slept at all.
  EXPECT_EQ(clock.sleeps().size(), 3u);
  EXPECT_FALSE(fs::exists(root() / "opt/Lindenpost")) << "the old program folder is removed";
  // Without -from the data folder keeps what it has.
  EXPECT_EQ(platform::ReadWholeFile(root() / "var/Quendo/device.dat").value(), "device key");
}

TEST_F(Install, FromTheProgramFolderItselfSkipsTheCopy) {
  ASSERT_FALSE(installFrom(portable));
  // Source and destination are now the same file. The program must keep its content, and no
  // quendo.new may be left beside it.
  self = root() / "opt/Quendo/quendo";
  ASSERT_FALSE(installFrom({}));
  EXPECT_EQ(platform::ReadWholeFile(self).value(), "the program");
  EXPECT_FALSE(fs::exists(root() / "opt/Quendo/quendo.new"));
}

TEST_F(Install, MissingRelayKeyCopiesTheOtherTwo) {
  fs::remove(portable / "relay.dat");
  // A missing identity file is not an error: the installation succeeds and the remaining files are
  // still copied.
  ASSERT_FALSE(installFrom(portable));
  EXPECT_TRUE(fs::exists(root() / "var/Quendo/device.dat"));
  EXPECT_TRUE(fs::exists(root() / "var/Quendo/public/id.txt"));
  EXPECT_FALSE(fs::exists(root() / "var/Quendo/relay.dat"));
}

TEST_F(Install, ErrorsThatEndTheInstallation) {
  struct Case {
    const char* name;
    std::function<void(InstallWorld&)> arrange;
    std::string_view config;
    std::string want;
    // Tells how far the installation got: only the failed start comes after services.Create, so
    // that case alone leaves a created service behind.
    bool serviceCreated;
  } cases[] = {
      {"no administrator", [](InstallWorld& t) { t.m.SetAdmin(false); }, kConfig,
       "Administratorrechte sind nötig", false},
      {"no configuration built in", [](InstallWorld&) {}, "{}",
       "im Programm ist keine Konfiguration eingebaut (build.sh benutzen)", false},
      {"folder rights",
       [](InstallWorld& t) {
         t.m.Fail("installation.RestrictDataFolder", Error::New("chown: Operation not permitted"));
       },
       kConfig, "chown: Operation not permitted", false},
      {"service manager unreachable",
       [](InstallWorld& t) {
         t.m.Fail("services.Query", Error::New("sd_bus_open_system: refused"));
       },
       kConfig, "sd_bus_open_system: refused", false},
      {"service start",
       [](InstallWorld& t) { t.m.Fail("services.Start", Error::New("StartUnit: failed")); },
       kConfig, "StartUnit: failed", true},
  };
  for (const auto& c : cases) {
    // Each case gets its own machine and folders, since injected failures and created services
    // would otherwise carry over into the next.
    InstallWorld t;
    c.arrange(t);
    const Error err = t.installFrom(t.portable, c.config);
    // The message is compared whole, so a machine error has to come through without any text added
    // around it.
    EXPECT_EQ(err.message(), c.want) << c.name;
    EXPECT_EQ(!t.m.created().empty(), c.serviceCreated) << c.name;
  }
}

TEST_F(Install, ShortcutAndElevationProblemsAreOnlyLogged) {
  m.Fail("installation.CreateShortcuts", Error::New("no applications folder"));
  m.Fail("elevation.Register", Error::New("read-only"));
  LogLines lines;
  EXPECT_FALSE(installFrom(portable));
  // A superset, because the installation may log other lines too. Both problems must show up, so
  // the first one must not keep the second step from running.
  EXPECT_THAT(lines.get(), ::testing::IsSupersetOf(
                               {"elevation: read-only", "shortcuts: no applications folder"}));
}

TEST_F(Install, UninstallRemovesServiceProgramAndShortcutsAndKeepsTheData) {
  const fs::path entry = root() / "share/applications/Quendo.desktop";
  writeFile(entry, "[Desktop Entry]\n");
  m.SetShortcutPaths({entry});
  ASSERT_FALSE(installFrom(portable));
  m.clearCalls();
  ASSERT_FALSE(uninstall(m, clock));
  // No call removes the shortcut; the entry goes as a file, found through the paths set above.
  // With no stop delay, a single query after the stop is enough.
  EXPECT_THAT(m.calls(), ElementsAre("services.Query quendo-agent", "services.Stop quendo-agent",
                                     "services.Query quendo-agent", "services.Delete quendo-agent",
                                     "attention.SetPolicy false", "elevation.Unregister"));
  EXPECT_FALSE(fs::exists(root() / "opt/Quendo"));
  EXPECT_FALSE(fs::exists(entry));
  // The device key stays, so a later installation can go on using the same identity.
  EXPECT_TRUE(fs::exists(root() / "var/Quendo/device.dat"));
  EXPECT_EQ(serviceState(m.services()), ServiceState::kNotInstalled);
  // Removing what is not installed succeeds as well.
  EXPECT_FALSE(uninstall(m, clock));
}

TEST_F(Install, UninstallNeedsAdministratorRights) {
  m.SetAdmin(false);
  EXPECT_TRUE(Is(uninstall(m, clock), kErrNeedsAdmin));
  // Not even the service query was made, so the rights are checked before anything on the machine
  // is touched.
  EXPECT_TRUE(m.calls().empty());
}

}  // namespace
}  // namespace quendo::agent::testing
