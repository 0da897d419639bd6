// What the "Dieser PC" page shows for each state of the agent.
#include "window/this_pc.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_folder.h"

namespace quendo::window {
namespace {

using platform::ServiceState;

// The service state decides which half of the facts counts. Not installed, the portable ID and
// status are shown and installing replaces the status. Installed, the portable facts and the
// installing flag are ignored, as the stopped case shows by setting both.
TEST(ThisPC, StatusAndButtonsPerServiceState) {
  constexpr auto kNone = std::nullopt;
  // Used twice on purpose: a stopped service hides this status, a running one lets it through.
  // "Online - bereit" and a missing status both end as kStatusServiceRunning.
  const std::string asking = "Administrator \"anna\" möchte zugreifen ...";
  struct Case {
    const char* name;
    agentFacts facts;  // state, installed ID and status, portable ID and status, installing
    thisPCView want;   // portable runs, install shows, ID, status
  } cases[] = {
      {"portable",
       {ServiceState::kNotInstalled, "", kNone, "123456789", "Online - bereit", false},
       {true, true, "123456789", "Online - bereit"}},
      {"portable while installing",
       {ServiceState::kNotInstalled, "", kNone, "123456789", "Online - bereit", true},
       {true, true, "123456789", kStatusInstalling}},
      {"portable that could not start",
       {ServiceState::kNotInstalled, "", kNone, "", "Fehler: kaputt", false},
       {true, true, "", "Fehler: kaputt"}},
      {"installed, stopped",
       {ServiceState::kStopped, "987654321", asking, "123456789", "Online - bereit", true},
       {false, false, "987654321", kStatusServiceStopped}},
      {"installed, running, idle",
       {ServiceState::kRunning, "987654321", "Online - bereit", "", "", false},
       {false, false, "987654321", kStatusServiceRunning}},
      {"installed, running, status file unreadable",
       {ServiceState::kRunning, "987654321", kNone, "", "", false},
       {false, false, "987654321", kStatusServiceRunning}},
      {"installed, running, administrator asking",
       {ServiceState::kRunning, "987654321", asking, "", "", false},
       {false, false, "987654321", asking}},
  };
  for (const Case& c : cases) {
    // The fields are compared singly so that a failure names the case and the field.
    const thisPCView v = viewOf(c.facts);
    EXPECT_EQ(v.portableRuns, c.want.portableRuns) << c.name;
    EXPECT_EQ(v.showInstall, c.want.showInstall) << c.name;
    EXPECT_EQ(v.id, c.want.id) << c.name;
    EXPECT_EQ(v.status, c.want.status) << c.name;
  }
}

TEST(ThisPC, IDDisplayAndHint) {
  // Only nine digits are grouped in threes. Eight or ten come back unchanged, and an empty ID
  // becomes "...".
  EXPECT_EQ(idDisplayText("123456789"), "123 456 789");
  EXPECT_EQ(idDisplayText(""), "...");
  EXPECT_EQ(idDisplayText("12345678"), "12345678");
  EXPECT_EQ(idDisplayText("1234567890"), "1234567890");
  EXPECT_EQ(hintText(false), std::string(kHintWithoutPassword));
  EXPECT_EQ(hintText(true), std::string(kHintWithPassword));
}

TEST(ThisPC, ReadIDTrimsAndMissingFileIsEmpty) {
  testutil::TempFolder folder;
  // The stream is a temporary: it is closed, and the text written out, at the end of this
  // statement, before readID opens the file.
  std::ofstream(folder / "id.txt") << "  123456789\n";
  EXPECT_EQ(readID(folder / "id.txt"), "123456789");
  EXPECT_EQ(readID(folder / "missing.txt"), "");
  EXPECT_EQ(readTrimmed(folder / "missing.txt"), std::nullopt);
  // An empty file gives an empty string and a missing one nullopt, so a caller of readTrimmed can
  // tell them apart, while readID returns "" for the missing file.
  std::ofstream(folder / "status.txt") << "";
  EXPECT_EQ(readTrimmed(folder / "status.txt"), std::optional<std::string>(""));
}

}  // namespace
}  // namespace quendo::window
