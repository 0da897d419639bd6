// A simulated PC for tests of protected storage: its own machine identity
// and user key in a temporary folder, installed as the current data
// protector for the object's lifetime.
//
// On Windows the system's DPAPI protects with keys of the real PC and user
// (under Wine: of the test run's private prefix), which no test can swap, so
// there the object leaves the platform's protector in place and tests that
// need a second PC or user skip (kSimulatedMachines).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/data_protection.h"
#include "platform/files.h"
#include "support/temp_folder.h"

#ifdef _WIN32

namespace quendo::testutil {

inline constexpr bool kSimulatedMachines = false;

class ProtectedMachine {
 public:
  explicit ProtectedMachine(const std::filesystem::path& /*root*/, std::string_view /*id*/ = {}) {}
  platform::DataProtector& protector() { return platform::PlatformDataProtector(); }
};

}  // namespace quendo::testutil

#else

#include "platform/linux/file_key_protector.h"

namespace quendo::testutil {

inline constexpr bool kSimulatedMachines = true;

class ProtectedMachine {
 public:
  explicit ProtectedMachine(const std::filesystem::path& root,
                            std::string_view machine_id = "00112233445566778899aabbccddeeff\n")
      : protector_(Paths(root, machine_id)), use_(protector_) {}

  platform::DataProtector& protector() { return protector_; }

 private:
  static platform::ProtectionKeyPaths Paths(const std::filesystem::path& root,
                                            std::string_view machine_id) {
    platform::MakeFolders(root, std::filesystem::perms::owner_all);
    platform::ProtectionKeyPaths paths{root / "machine-id", root / "user" / "user.key"};
    platform::RemoveFileIfPresent(paths.machine_id);
    platform::CreateNewFile(paths.machine_id, machine_id, std::filesystem::perms::owner_read);
    return paths;
  }

  platform::FileKeyProtector protector_;
  platform::ScopedDataProtectorOverride use_;
};

}  // namespace quendo::testutil

#endif
