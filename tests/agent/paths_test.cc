/*
 * Checks which data folder the agent picks under a base folder, and what migration does to a
 * folder with the old name. resolveDir only chooses: the old folder is used while it is the only
 * one there, otherwise the new name is given even if nothing exists yet. migrateDir renames old to
 * new, so the tests resolve, migrate and resolve again. The last test replaces the system's known
 * folders to check the full file paths built on top.
 */
#include "agent/paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "core/log.h"
#include "platform/folders.h"
#include "support/temp_folder.h"

namespace quendo::agent {
namespace {

namespace fs = std::filesystem;

// Each case gets its own temporary base, so a rename in one cannot affect the next. The old folder
// holds a file, so the rename has to work on a folder that is not empty.
TEST(PathsTest, ResolveAndMigrate) {
  struct Case {
    const char* name;
    bool quendo, lindenpost;
    const char* resolved_before;
    const char* resolved_after_migrate;
  } cases[] = {
      {"neither", false, false, "Quendo", "Quendo"},
      {"only old", false, true, "Lindenpost", "Quendo"},
      {"only new", true, false, "Quendo", "Quendo"},
      {"both", true, true, "Quendo", "Quendo"},
  };
  for (const auto& c : cases) {
    testutil::TempFolder base;
    if (c.quendo) fs::create_directories(base.path() / "Quendo");
    if (c.lindenpost) {
      fs::create_directories(base.path() / "Lindenpost");
      std::ofstream(base.path() / "Lindenpost" / "device.dat") << "k";
    }
    EXPECT_EQ(resolveDir(base.path()), base.path() / c.resolved_before) << c.name;
    migrateDir(base.path());
    EXPECT_EQ(resolveDir(base.path()), base.path() / c.resolved_after_migrate) << c.name;
    // Both present: the old folder is left alone.
    EXPECT_EQ(fs::exists(base.path() / "Lindenpost"), c.lindenpost && c.quendo) << c.name;
  }
}

TEST(PathsTest, FailedRenameIsLoggedAndOldFolderStaysInUse) {
  if (::geteuid() == 0) GTEST_SKIP() << "root renames inside read-only folders";
  testutil::TempFolder base;
  fs::create_directories(base.path() / "Lindenpost");
  // Renaming an entry needs write permission on its parent folder, so taking it from the base
  // makes the rename fail.
  fs::permissions(base.path(), fs::perms::owner_read | fs::perms::owner_exec);
  std::vector<std::string> lines;
  log::SetSinkForTest([&](std::string_view l) { lines.emplace_back(l); });
  migrateDir(base.path());
  log::SetSinkForTest(nullptr);
  // Restored before the first ASSERT, which could leave the test early and keep the temporary
  // folder from being deleted.
  fs::permissions(base.path(), fs::perms::owner_all);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Ordner " + (base.path() / "Lindenpost").string() +
                          " konnte nicht umbenannt werden: "),
            std::string::npos);
  EXPECT_EQ(resolveDir(base.path()), base.path() / "Lindenpost");
}

TEST(PathsTest, EmptyBaseDoesNothingAndGivesRelativeFolders) {
  migrateDir({});
  EXPECT_EQ(resolveDir({}), fs::path("Quendo"));
}

TEST(PathsTest, PortableAndInstalledLayouts) {
  testutil::TempFolder root;
  // The lambda refers to root, which is declared first and so outlives the override.
  platform::ScopedFoldersOverride folders([&](platform::KnownFolder f) {
    switch (f) {
      case platform::KnownFolder::kProgramData:
        return root.path() / "pd";
      case platform::KnownFolder::kLocalAppData:
        return root.path() / "local";
      default:
        return fs::path();
    }
  });
  const AgentPaths portable = portablePaths();
  EXPECT_EQ(portable.deviceKey, root.path() / "local/Quendo/device.dat");
  EXPECT_EQ(portable.relayKey, root.path() / "local/Quendo/relay.dat");
  EXPECT_EQ(portable.idFile, root.path() / "local/Quendo/id.txt");
  EXPECT_EQ(portable.log, root.path() / "local/Quendo/agent.log");
  const AgentPaths installed = installedPaths();
  EXPECT_EQ(installed.deviceKey, root.path() / "pd/Quendo/device.dat");
  // Only the installed layout puts the ID file in a "public" subfolder; the portable one keeps it
  // beside the keys.
  EXPECT_EQ(installed.idFile, root.path() / "pd/Quendo/public/id.txt");
}

}  // namespace
}  // namespace quendo::agent
