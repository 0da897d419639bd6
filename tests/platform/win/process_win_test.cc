// Starting programs detached and waiting for a process to end, on Windows
// (run under Wine): what the update's apply step relies on.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/temp_folder.h"

namespace quendo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path systemProgram(const wchar_t* name) {
  std::wstring dir(MAX_PATH, L'\0');
  dir.resize(GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size())));
  return fs::path(dir) / name;
}

TEST(StartDetached, RunsInTheGivenFolderWithoutWaiting) {
  testutil::TempFolder folder;
  ASSERT_FALSE(StartDetached(systemProgram(L"cmd.exe"), {"/c", "echo started>started.txt"},
                             folder.path(), true));
  // The file shows as soon as cmd creates it, before its line is in.
  const fs::path written = folder / "started.txt";
  std::string line;
  for (int i = 0; i < 2000 && line.rfind("started", 0) != 0; ++i) {
    std::this_thread::sleep_for(10ms);
    std::getline(std::ifstream(written), line);
  }
  EXPECT_EQ(line.substr(0, 7), "started") << "nothing written in the working folder";
}

TEST(StartDetached, AProgramThatIsNotThereIsAnError) {
  testutil::TempFolder folder;
  const Error err = StartDetached(folder / "missing.exe", {}, {}, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("CreateProcess: ", 0), 0u) << err;
}

TEST(WaitForProcessEnd, EndedRunningAndNoProcess) {
  // Started here with its handle kept, so its number stays its own.
  std::wstring line = L"cmd.exe /c exit 0";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(systemProgram(L"cmd.exe").wstring().c_str(), line.data(), nullptr,
                             nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info));
  CloseHandle(info.hThread);
  EXPECT_TRUE(WaitForProcessEnd(static_cast<long>(info.dwProcessId), 60s))
      << "the child did not end";
  CloseHandle(info.hProcess);
  EXPECT_FALSE(WaitForProcessEnd(static_cast<long>(GetCurrentProcessId()), 1ms))
      << "a running process counts as ended";
  EXPECT_TRUE(WaitForProcessEnd(0, 1ms));
}

}  // namespace
}  // namespace quendo::platform
