// The administrator's work end to end: signing in at a real quendo-relay,
// keeping two address-book entries, connecting one of them — which starts
// the real `quendo` viewer program on the administrator's private X
// display — to an agent on the PC's display, ending the session in the
// viewer's window, and reading the month's report and its two CSV files.
//
// The viewer program has its relay built in (a development build: a relay
// on this machine's loopback at a fixed port). So that the fixed port never
// meets another test or engineer, the whole test runs in a network
// namespace of its own, with a loopback of its own; relay, agent, X servers
// and the viewer all live in it. Creating one needs root, as in CI.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QPlainTextEdit>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "agent_on_display.h"
#include "core/build_config.h"
#include "eventually.h"
#include "on_gui.h"
#include "platform/folders.h"
#include "platform/linux/file_key_protector.h"
#include "platform/process.h"
#include "platform/x11/xvfb.h"
#include "relay_process.h"
#include "secure/protect.h"
#include "support/temp_folder.h"
#include "viewer/admin.h"
#include "viewer/qt/report_window.h"
#include "viewer/report.h"
#include "viewer/session_records.h"
#include "viewer/startup.h"
#include "x_probe.h"

namespace quendo::e2e {
namespace {

using namespace std::chrono_literals;
using platform::fake::Reply;

constexpr const char* kToken = "e2e0e2e0e2e0e2e0e2e0e2e0e2e0e2e0";
constexpr const char* kAdmin = "admin";
constexpr const char* kPassword = "e2e-password";
constexpr const char* kNewPassword = "neues-Passwort-2026";

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// This thread (and what it starts from now on) gets a network namespace of
// its own with its loopback up.
Error privateNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return Error::System("unshare(CLONE_NEWNET)", errno);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::System("socket", errno);
  ifreq request{};
  std::snprintf(request.ifr_name, sizeof request.ifr_name, "lo");
  Error err;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    err = Error::System("SIOCGIFFLAGS lo", errno);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) err = Error::System("SIOCSIFFLAGS lo", errno);
  }
  ::close(fd);
  return err;
}

// The loopback port of the relay the program has built in; 0 when it has
// another one.
int builtInLoopbackPort(const std::string& server) {
  constexpr std::string_view kPrefix = "ws://127.0.0.1:";
  if (!server.starts_with(kPrefix)) return 0;
  return std::atoi(server.c_str() + kPrefix.size());
}

// Runs the Qt loop on this thread until `script`, played by the people on
// another thread, has ended.
void WhilePeopleAct(const std::function<void()>& script) {
  bool finished = false;
  std::thread people([&] {
    script();
    QMetaObject::invokeMethod(qApp, [&finished] { finished = true; });
  });
  while (!finished) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  people.join();
}

TEST(Administration, SignInConnectRecordReportAndChangePassword) {
  if (!quendo::testing::Xvfb::Installed()) GTEST_SKIP() << "Xvfb is not installed";
  const Result<std::string> server = viewer::configuredServer(BuiltInConfig());
  ASSERT_TRUE(server.ok());
  const int port = builtInLoopbackPort(*server);
  if (port == 0) GTEST_SKIP() << "the program's relay is not on this machine: " << *server;
  if (Error err = privateNetwork()) {
    GTEST_SKIP() << "no private network namespace (needs root): " << err;
  }

  // The administrator's home, as the viewer program finds it too.
  testutil::TempFolder folder;
  const std::filesystem::path home = folder / "home";
  const std::filesystem::path config = home / ".config";
  const std::filesystem::path data_home = home / ".local" / "share";
  std::filesystem::create_directories(home / "Desktop");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  ::unsetenv("XDG_DESKTOP_DIR");
  // The test reads what the viewer program protected: the same keys.
  platform::FileKeyProtector protector(platform::DefaultProtectionKeyPaths());
  platform::ScopedDataProtectorOverride use_protector(protector);

  auto pc_display = quendo::testing::Xvfb::Start(1024, 768);
  auto admin_display = quendo::testing::Xvfb::Start(1280, 900);
  ASSERT_TRUE(pc_display.ok() && admin_display.ok()) << "Xvfb did not start";
  ::setenv("DISPLAY", (*admin_display)->display().c_str(), 1);
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);

  const std::string relay_data = (folder / "relay").string();
  ASSERT_TRUE(PrepareRelay(relay_data, kToken, kAdmin, kPassword));
  auto relay = std::make_unique<RelayProcess>(relay_data, port);
  ASSERT_TRUE(relay->started() && WaitListening(port)) << "the relay did not start";

  AgentOnDisplay pc(*server, kToken, (*pc_display)->display(), {.reply = Reply::kYes});
  ASSERT_TRUE(pc.error().empty()) << pc.error();
  const std::string id = pc.WaitOnline();
  ASSERT_EQ(id.size(), 9u) << "the agent did not come online";

  // The account as the agent's window has it, starting the real program.
  std::shared_ptr<platform::ChildExit> viewer_process;
  viewer::AdminDeps deps = viewer::programAdminDeps(*server);
  deps.executable = [] { return Result<std::filesystem::path>(QUENDO_BINARY); };
  deps.start = [&](const std::filesystem::path& program, const std::vector<std::string>& args,
                   std::string input) -> Error {
    auto child = platform::StartWithInput(program, args, std::move(input));
    if (!child.ok()) return child.error();
    viewer_process = *child;
    return {};
  };
  viewer::Admin admin(deps);
  const std::filesystem::path data = config / "Quendo";
  const auto viewerLog = [&] { return readFile(data / "viewer.log"); };

  EXPECT_EQ(admin.Login(kAdmin, "wrong-password", true).message(),
            "Benutzer oder Passwort falsch (oder kurz gesperrt)");
  ASSERT_FALSE(admin.Login(kAdmin, kPassword, /*remember=*/true));
  EXPECT_TRUE(std::filesystem::exists(data / "login.dat"));
  ASSERT_TRUE(admin.Save({"Müller; Söhne", "Empfang", id, 0}).ok());
  ASSERT_TRUE(admin.Save({"Apotheke", "Kasse", "111 222 333", 0}).ok());

  // Connect: a real viewer process opens on the administrator's display,
  // the person at the PC says yes.
  const std::int64_t connected_at = unixNow();
  ASSERT_FALSE(admin.Connect({"", "", id, 0}));
  ASSERT_TRUE(viewer_process);
  ASSERT_TRUE(pc.status().WaitFor("Administrator \"admin\" ist verbunden", 1, 60s)) << viewerLog();
  const std::filesystem::path sessions = viewer::sessionsDir(data);
  std::vector<viewer::SessionRec> records;
  ASSERT_TRUE(Eventually(
      [&] {
        records = viewer::loadRecords(sessions, viewer::protectedRecordLoader);
        return !records.empty();
      },
      30s))
      << "no session record";

  // The administrator works on the PC for a moment (a session that starts
  // and ends within one second lasts 0 seconds and counts for nothing),
  // then ends it with the viewer's own button (the window fills the screen
  // from its top left corner).
  const std::int64_t started = records[0].Start;
  ASSERT_TRUE(Eventually([&] { return unixNow() >= started + 2; }, 10s));
  auto probe = XProbe::Open((*admin_display)->display());
  ASSERT_TRUE(probe.ok());
  const std::int64_t ended_at = unixNow();
  bool ended = false;
  for (int i = 0; i < 20 && !ended; ++i) {
    (*probe)->Click(618 + 75, 20);
    ended = viewer_process->WaitFor(1s);
  }
  if (!ended) ::kill(static_cast<pid_t>(viewer_process->id()), SIGKILL);
  ASSERT_TRUE(ended) << "the viewer did not end\n" << viewerLog();
  const std::int64_t gone_at = unixNow();

  records = viewer::loadRecords(sessions, viewer::protectedRecordLoader);
  ASSERT_EQ(records.size(), 1u);
  const viewer::SessionRec& record = records[0];
  EXPECT_EQ(record.ID, id);
  EXPECT_EQ(record.User, kAdmin);
  EXPECT_EQ(record.Label, "Müller; Söhne - Empfang");
  EXPECT_GE(record.Start, connected_at);
  EXPECT_LE(record.Start, ended_at);
  EXPECT_GE(record.End, ended_at);
  EXPECT_LE(record.End, gone_at);

  // The report for the month, in the report window on the administrator's
  // display, and its two exports on the desktop.
  static int argc = 1;
  static char name[] = "quendo-e2e";
  static char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  std::vector<std::string> messages;
  viewer::ReportWindow window({
      .loadRecords = [&] { return viewer::loadRecords(sessions, viewer::protectedRecordLoader); },
      .desktop = [] { return platform::DesktopFolder(); },
      .message = [&](QWidget*, const std::string& text,
                     viewer::MessageIcon) { messages.push_back(text); },
  });
  window.move(0, 0);
  window.open(admin.Book());
  const viewer::Month month = viewer::monthStart(record.Start);
  const std::string month_file = viewer::monthFileText(month);
  const std::string duration = viewer::durationText(record.End - record.Start);
  const std::string hours = duration.substr(0, duration.size() - 2);
  WhilePeopleAct([&] {
    const std::string shown =
        OnGui([&] { return window.textField()->toPlainText().toStdString(); });
    EXPECT_NE(shown.find("Müller; Söhne "), std::string::npos) << shown;
    EXPECT_NE(shown.find("    Empfang "), std::string::npos) << shown;
    EXPECT_NE(shown.find("  1 x "), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Apotheke"), std::string::npos) << shown;
    EXPECT_EQ(OnGui([&] { return window.monthBox()->currentText().toStdString(); }),
              viewer::monthName(month));

    // The two buttons, clicked where the administrator sees them (again
    // until the window has taken the click).
    const auto clickUntil = [&](int x, int y, std::size_t answers) {
      for (int i = 0; i < 20; ++i) {
        (*probe)->Click(x, y);
        if (Eventually([&] { return OnGui([&] { return messages.size(); }) >= answers; }, 1s)) {
          return;
        }
      }
    };
    clickUntil(260 + 75, 9 + 14, 1);
    clickUntil(418 + 85, 9 + 14, 2);
  });
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "Gespeichert auf dem Desktop:\nQuendo-Auswertung-" + month_file + ".csv",
                "Gespeichert auf dem Desktop:\nQuendo-Einzelsitzungen-" + month_file + ".csv"}));
  const std::string summary =
      readFile(home / "Desktop" / ("Quendo-Auswertung-" + month_file + ".csv"));
  EXPECT_EQ(summary,
            "\xEF\xBB\xBF"
            "Kunde;PC;ID;Sitzungen;Dauer (h:mm);Stunden (dezimal)\r\n"
            "\"Müller; Söhne\";Empfang;" +
                id + ";1;" + hours + ";" + viewer::decimal(record.End - record.Start) +
                "\r\n"
                "\"Müller; Söhne\";Summe;;1;" +
                hours + ";" + viewer::decimal(record.End - record.Start) +
                "\r\n"
                "Alle Kunden;Summe;;;" +
                hours + ";" + viewer::decimal(record.End - record.Start) + "\r\n");
  const std::string detail =
      readFile(home / "Desktop" / ("Quendo-Einzelsitzungen-" + month_file + ".csv"));
  EXPECT_NE(detail.find("\r\n"), std::string::npos);
  EXPECT_NE(detail.find(";" + hours + ";\"Müller; Söhne\";Empfang;" + id + ";admin\r\n"),
            std::string::npos)
      << detail;
  EXPECT_EQ(std::count(detail.begin(), detail.end(), '\n'), 2);

  // A new relay password, and the remembered sign-in follows it.
  ASSERT_FALSE(admin.ChangePassword(kPassword, kNewPassword));
  EXPECT_EQ(viewer::Admin(deps).Login(kAdmin, kPassword, false).message(),
            "Benutzer oder Passwort falsch (oder kurz gesperrt)");
  viewer::Admin restarted(deps);
  EXPECT_TRUE(restarted.TryRemembered());
  EXPECT_EQ(restarted.User(), kAdmin);

  // The relay goes away.
  relay.reset();
  const Error unreachable = viewer::Admin(deps).Login(kAdmin, kNewPassword, false);
  EXPECT_TRUE(unreachable.message().starts_with("Server nicht erreichbar: ")) << unreachable;
}

}  // namespace
}  // namespace quendo::e2e
