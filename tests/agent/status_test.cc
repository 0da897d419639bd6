/*
 * Checks how a status text reaches its readers: the state, the status file and an observer.
 * setStatus() hands a new text to them, while a repeated one touches neither file nor observer.
 * These functions work on state shared by the whole process, so the fixture resets it around each
 * test.
 */
#include "agent/status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "support/temp_folder.h"

namespace quendo::agent {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as written, so an unwanted line feed would show.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override { resetStatusForTest(); }
  void TearDown() override { resetStatusForTest(); }
};

TEST_F(StatusTest, StartsWithStartingText) { EXPECT_EQ(getState().status, "Starte ..."); }

TEST_F(StatusTest, FileWrittenOnlyOnChangeWithoutLineFeed) {
  testutil::TempFolder dir;
  const fs::path file = dir.path() / "status.txt";
  setStatusFile(file);
  std::vector<std::string> seen;
  setStatusObserver([&](const std::string& t) { seen.push_back(t); });

  setStatus("Online - bereit");
  EXPECT_EQ(ReadFile(file), "Online - bereit");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  // Foreign content serves as a marker: it would vanish if the repeated text caused a write.
  std::ofstream(file) << "tampered";
  setStatus("Online - bereit");  // same text: the file is not rewritten
  EXPECT_EQ(ReadFile(file), "tampered");
  setStatus("Keine Verbindung zum Server");
  EXPECT_EQ(ReadFile(file), "Keine Verbindung zum Server");
  EXPECT_EQ(seen, (std::vector<std::string>{"Online - bereit", "Keine Verbindung zum Server"}));
}

TEST_F(StatusTest, DeviceIDIsPartOfState) {
  setDeviceID("123456789");
  setStatus("Online - bereit");
  const AgentState state = getState();
  EXPECT_EQ(state.deviceID, "123456789");
  EXPECT_EQ(state.status, "Online - bereit");
}

}  // namespace
}  // namespace quendo::agent
