// The Linux machine's parts that need no running systemd: named signals
// over real UNIX sockets in a private folder, and the unit, policy and
// desktop entry texts.
#include "platform/systemd/systemd_parts.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_folder.h"

namespace quendo::platform::systemd {
namespace {

using namespace std::chrono_literals;

TEST(NamedSignals, RaisingsBeforeTheWaiterWakesCountOnce) {
  testutil::TempFolder dir;
  auto signals = NewNamedSignals(dir / "run");
  auto listener = signals->Create("hangup", SignalAccess::kEveryone);
  ASSERT_TRUE(listener.ok()) << listener.error();
  EXPECT_FALSE((*listener)->Wait(0ms));
  // Raise returns an error that tests true when set, so ASSERT_FALSE means the signal went out.
  ASSERT_FALSE(signals->Raise("hangup"));
  ASSERT_FALSE(signals->Raise("hangup"));
  EXPECT_TRUE((*listener)->Wait(1s));
  EXPECT_FALSE((*listener)->Wait(0ms)) << "two raisings counted twice";

  struct stat st {};
  ASSERT_EQ(::stat((dir / "run/hangup").c_str(), &st), 0);
  // Reaching a UNIX socket needs write permission on it, so 0666 lets every user raise the signal,
  // while the folder's 0755 keeps others from replacing the socket. The mask 0777 strips the file
  // type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat((dir / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(NamedSignals, WaitWakesWhenRaisedFromAnotherThread) {
  testutil::TempFolder dir;
  auto signals = NewNamedSignals(dir / "run");
  auto listener = signals->Create("sas", SignalAccess::kSystemOnly);
  ASSERT_TRUE(listener.ok()) << listener.error();
  // May run before or after the wait begins; the listener has to wake in both orders. Declared
  // after signals, the thread is joined before that object goes.
  std::jthread raiser([&] { (void)signals->Raise("sas"); });
  // Raised as this (root) user, so the system-only signal accepts it.
  EXPECT_TRUE((*listener)->Wait(10s));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "run/sas").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(NamedSignals, MissingSignalIsRecognisableAndStaleOnesAreReplaced) {
  testutil::TempFolder dir;
  auto signals = NewNamedSignals(dir / "run");
  EXPECT_TRUE(Is(signals->Raise("sas"), kErrNoSuchSignal));
  {
    // The inner scope ends the listener's life, which has to remove the socket file too; the raise
    // after it then finds no signal, and the name can be created again.
    auto first = signals->Create("sas", SignalAccess::kSystemOnly);
    ASSERT_TRUE(first.ok());
    // A second listener while the first lives is refused.
    EXPECT_FALSE(signals->Create("sas", SignalAccess::kSystemOnly).ok());
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "run/sas")) << "the socket outlived its listener";
  EXPECT_TRUE(Is(signals->Raise("sas"), kErrNoSuchSignal));
  EXPECT_TRUE(signals->Create("sas", SignalAccess::kSystemOnly).ok());
}

TEST(NamedSignals, AFolderOthersMayWriteIsRefused) {
  testutil::TempFolder dir;
  std::filesystem::create_directories(dir / "run");
  // Set explicitly because create_directories subjects the mode to the umask, which would usually
  // take away the write bits for others.
  std::filesystem::permissions(dir / "run", std::filesystem::perms(0777));
  auto signals = NewNamedSignals(dir / "run");
  EXPECT_FALSE(signals->Create("sas", SignalAccess::kSystemOnly).ok());
}

TEST(UnitFile, DescribesTheServiceForSystemd) {
  ServiceSpec spec;
  spec.name = "quendo-agent";
  spec.displayName = "Quendo Fernwartung (Agent)";
  spec.description = "Ermöglicht dem Administrator die Fernwartung dieses PCs (nach Bestätigung).";
  spec.program = "/opt/Quendo/quendo";
  spec.args = {"-service"};
  EXPECT_EQ(UnitFile(spec),
            "# Ermöglicht dem Administrator die Fernwartung dieses PCs (nach Bestätigung).\n"
            "[Unit]\n"
            "Description=Quendo Fernwartung (Agent)\n"
            "Wants=network-online.target\n"
            "After=network-online.target systemd-logind.service\n"
            "StartLimitIntervalSec=86400\n"
            "StartLimitBurst=4\n"
            "\n"
            "[Service]\n"
            "Type=notify\n"
            "ExecStart=\"/opt/Quendo/quendo\" \"-service\"\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // In ExecStart systemd expands % specifiers and $ variables and ends an argument at a quote. One
  // % therefore becomes %%, one $ becomes $$ and each quote gets a backslash, while the space is
  // covered by the outer quotes.
  spec.program = "/opt/100% \"mein\" $Ordner/quendo";
  EXPECT_NE(UnitFile(spec).find("ExecStart=\"/opt/100%% \\\"mein\\\" $$Ordner/quendo\""),
            std::string::npos)
      << UnitFile(spec);
}

// A service manager on a private peer socket: answers every method with
// success except `refused`, and records the methods called.
class FakeManagerBus {
 public:
  FakeManagerBus(const std::filesystem::path& socket, std::string refused)
      : refused_(std::move(refused)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Binding and listening happen in the constructing thread, so a client may connect as soon as
    // the object exists, even if the thread below has not reached accept4 yet.
    EXPECT_EQ(::listen(listener_, 8), 0);
    address_ = "unix:path=" + socket.string();
    serving_ = std::jthread([this] {
      for (;;) {
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // Served on this same thread, so clients take turns: the next is accepted once the current
        // one has hung up.
        serve(fd);
      }
    });
  }
  // The shutdown makes the blocked accept4 fail, which ends the thread; the descriptor is closed
  // after the join, so the thread cannot use a number that was given to something else. A client
  // still connected would hold up the join.
  ~FakeManagerBus() {
    ::shutdown(listener_, SHUT_RDWR);
    serving_.join();
    ::close(listener_);
  }
  const std::string& address() const { return address_; }
  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // One client connection, until the client hangs up.
  void serve(int fd) {
    sd_bus* bus = nullptr;
    sd_id128_t id{};
    sd_id128_randomize(&id);
    if (sd_bus_new(&bus) < 0) return;
    // The bus takes over the descriptor, so sd_bus_close_unref closes it as well. The server role
    // with its id and the anonymous access must be set before sd_bus_start, which begins the
    // handshake with them.
    sd_bus_set_fd(bus, fd, fd);
    sd_bus_set_server(bus, 1, id);
    sd_bus_set_anonymous(bus, 1);
    sd_bus_slot* slot = nullptr;
    sd_bus_add_filter(bus, &slot, &FakeManagerBus::onMessage, this);
    if (sd_bus_start(bus) >= 0) {
      for (;;) {
        // A positive result means there may be more to process, so the loop calls again at once;
        // zero means idle and waits for traffic; a negative one, as after a hang-up, ends the
        // loop.
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (r == 0 && sd_bus_wait(bus, UINT64_MAX) < 0) break;
      }
    }
    sd_bus_slot_unref(slot);
    sd_bus_close_unref(bus);
  }
  static int onMessage(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* bus = static_cast<FakeManagerBus*>(self);
    if (!sd_bus_message_is_method_call(m, nullptr, nullptr)) return 0;
    const std::string member = sd_bus_message_get_member(m);
    {
      // Recorded before the reply is sent, so once a caller has its answer, calls() already
      // contains that method. The lock is released before replying.
      std::lock_guard lock(bus->mu_);
      bus->calls_.push_back(member);
    }
    if (member == bus->refused_) {
      return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_ACCESS_DENIED, "%s refused",
                                        member.c_str());
    }
    return sd_bus_reply_method_return(m, nullptr);
  }

  const std::string refused_;
  int listener_ = -1;
  std::string address_;
  std::mutex mu_;  // guards calls_
  std::vector<std::string> calls_;
  std::jthread serving_;  // last: started when everything else exists
};

TEST(ServiceManager, FailedCreationLeavesNoUnitBehind) {
  ServiceSpec spec;
  spec.name = "quendo-agent";
  spec.program = "/opt/Quendo/quendo";
  spec.args = {"-service"};
  struct {
    const char* what;
    const char* refused;  // the manager's method that fails; empty: no manager at all
    // The full expected order. When enabling fails the creation is rolled back: DisableUnitFiles,
    // then a second Reload after the unit file is to be gone. A refused first Reload is followed
    // by no further call.
    std::vector<std::string> calls;
  } const cases[] = {
      {"no manager", "", {}},
      {"reload refused", "Reload", {"Reload"}},
      {"enabling refused",
       "EnableUnitFiles",
       {"Reload", "EnableUnitFiles", "DisableUnitFiles", "Reload"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testutil::TempFolder dir;
    std::unique_ptr<FakeManagerBus> manager;
    std::string address = "unix:path=" + (dir / "no-manager").string();
    if (*c.refused != '\0') {
      manager = std::make_unique<FakeManagerBus>(dir / "manager", c.refused);
      address = manager->address();
    }
    // Declared after manager and so destroyed first, which ends any connection it still holds
    // before ~FakeManagerBus joins its thread.
    auto services = NewServiceManager(dir / "units", address);
    EXPECT_TRUE(services->Create(spec));
    EXPECT_FALSE(std::filesystem::exists(dir / "units/quendo-agent.service"));
    if (manager) {
      EXPECT_EQ(manager->calls(), c.calls);
    }
  }

  // The same manager taking everything keeps the unit.
  testutil::TempFolder dir;
  FakeManagerBus manager(dir / "manager", "none");
  auto services = NewServiceManager(dir / "units", manager.address());
  EXPECT_FALSE(services->Create(spec));
  EXPECT_TRUE(std::filesystem::exists(dir / "units/quendo-agent.service"));
  EXPECT_EQ(manager.calls(), (std::vector<std::string>{"Reload", "EnableUnitFiles"}));
}

TEST(StartAs, TheProgramRunsWithTheUsersRightsOnlyAndNothingOfOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change users";
  passwd* account = ::getpwnam("nobody");
  if (account == nullptr) GTEST_SKIP() << "no account \"nobody\"";
  testutil::TempFolder dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::all);
  // Ours, open without close-on-exec, and in our environment: neither may
  // reach the program.
  const int ours = ::open((dir / "ours").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(ours, 0);
  ::setenv("QUENDO_ROOTS_OWN", "1", 1);
  UserStart who{account->pw_uid,
                account->pw_gid,
                account->pw_name,
                dir.path(),
                {"HOME=" + dir.path().string(), "QUENDO_GIVEN=yes"}};
  const std::string report = (dir / "report").string();
  // The shell writes eight lines to a .new file and renames it at the end, so the report appears
  // only when complete. $$ is the shell's own number, so ls lists the shell's descriptors, not its
  // own.
  ASSERT_FALSE(StartAs(who, "/bin/sh",
                       {"-c", "exec >" + report +
                                  ".new; id -u; id -g; id -G; pwd; env | grep QUENDO_ | sort; "
                                  "ls /proc/$$/fd | tr '\\n' ' '; echo; "
                                  "cut -d' ' -f6 /proc/$$/stat; echo $$; mv " +
                                  report + ".new " + report}));
  ::close(ours);
  ::unsetenv("QUENDO_ROOTS_OWN");
  for (int i = 0; i < 500 && !std::filesystem::exists(report); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream in(report);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 8u) << "no report from the program";
  EXPECT_EQ(lines[0], std::to_string(account->pw_uid));
  EXPECT_EQ(lines[1], std::to_string(account->pw_gid));
  int count = 64;
  std::vector<gid_t> groups(64);
  // getgrouplist takes the capacity in count and puts the number of groups there; it returns -1 if
  // 64 were too few. Groups 5 and 7 would give the expected line "5 7".
  ASSERT_GE(::getgrouplist(account->pw_name, account->pw_gid, groups.data(), &count), 0);
  std::string expected;
  for (int i = 0; i < count; ++i) expected += (i ? " " : "") + std::to_string(groups[i]);
  EXPECT_EQ(lines[2], expected) << "supplementary groups";
  EXPECT_EQ(lines[3], dir.path().string());
  EXPECT_EQ(lines[4], "QUENDO_GIVEN=yes");
  EXPECT_EQ(lines[5], "0 1 2 ") << "descriptors beyond the standard ones";
  // Field 6 of stat is the session id; it equals the process id only in a session leader.
  EXPECT_EQ(lines[6], lines[7]) << "not a session of its own";

  // A program that cannot be run is reported, not assumed started.
  const Error missing = StartAs(who, dir / "missing", {});
  EXPECT_TRUE(missing);
  // Naming execve shows that the failure came from starting the program, not from an earlier step
  // such as changing the user.
  EXPECT_NE(missing.message().find("execve"), std::string::npos) << missing;
}

TEST(DesktopEntry, StartsTheProgramFromItsFolder) {
  const std::string entry = DesktopEntry("/opt/Quendo/quendo");
  EXPECT_NE(entry.find("Exec=\"/opt/Quendo/quendo\"\n"), std::string::npos) << entry;
  // Each search text runs to the line's end, so a value with anything appended would not match.
  EXPECT_NE(entry.find("Path=/opt/Quendo\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Comment=Quendo Fernwartung\n"), std::string::npos) << entry;
  EXPECT_NE(PolkitPolicy("/opt/Quendo/quendo")
                .find("<annotate key=\"org.freedesktop.policykit.exec.path\">/opt/Quendo/quendo<"),
            std::string::npos);
}

}  // namespace
}  // namespace quendo::platform::systemd
