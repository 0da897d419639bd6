// The Linux machine's parts that need no running systemd: named signals
// over real UNIX sockets in a private folder, and the unit, policy and
// desktop entry texts.
#include "platform/systemd/systemd_parts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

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
  ASSERT_FALSE(signals->Raise("hangup"));
  ASSERT_FALSE(signals->Raise("hangup"));
  EXPECT_TRUE((*listener)->Wait(1s));
  EXPECT_FALSE((*listener)->Wait(0ms)) << "two raisings counted twice";

  struct stat st {};
  ASSERT_EQ(::stat((dir / "run/hangup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  ASSERT_EQ(::stat((dir / "run").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(NamedSignals, WaitWakesWhenRaisedFromAnotherThread) {
  testutil::TempFolder dir;
  auto signals = NewNamedSignals(dir / "run");
  auto listener = signals->Create("sas", SignalAccess::kSystemOnly);
  ASSERT_TRUE(listener.ok()) << listener.error();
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
  spec.program = "/opt/100% \"mein\" $Ordner/quendo";
  EXPECT_NE(UnitFile(spec).find("ExecStart=\"/opt/100%% \\\"mein\\\" $$Ordner/quendo\""),
            std::string::npos)
      << UnitFile(spec);
}

TEST(DesktopEntry, StartsTheProgramFromItsFolder) {
  const std::string entry = DesktopEntry("/opt/Quendo/quendo");
  EXPECT_NE(entry.find("Exec=\"/opt/Quendo/quendo\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Path=/opt/Quendo\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("Comment=Quendo Fernwartung\n"), std::string::npos) << entry;
  EXPECT_NE(PolkitPolicy("/opt/Quendo/quendo")
                .find("<annotate key=\"org.freedesktop.policykit.exec.path\">/opt/Quendo/quendo<"),
            std::string::npos);
}

}  // namespace
}  // namespace quendo::platform::systemd
