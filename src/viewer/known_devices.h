// "known.dat": the device keys this administrator has seen, pinned on first
// use, so that a relay can never slip another key in for a known device.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quendo::viewer {

// Encrypted storage in the administrator's user scope. `load` fails with a
// not-found error (IsNotFound) when the file is missing.
struct UserStore {
  std::function<Result<std::string>(const std::filesystem::path&)> load;
  std::function<Error(const std::filesystem::path&, std::string_view)> save;
};

// The operating system's protected storage in user scope.
UserStore protectedUserStore();

// Pins `device_key` (32 raw bytes) for device `id`, or checks it against the
// pinned one; a different key fails with kErrDeviceKeyChanged (wrapped, the
// text names the file to delete after a reinstallation).
Error pinDevice(const UserStore& store, const std::filesystem::path& path, std::string_view id,
                std::string_view device_key);

}  // namespace quendo::viewer
