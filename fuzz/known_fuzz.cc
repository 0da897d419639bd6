// Fuzz target for "known.dat", the device keys an administrator pinned.
//
// Threat model: the file lies in the administrator's data folder; another
// program of the same user, a restored backup or a damaged disk can change
// it (its protection keeps other users and PCs out, not this user's
// programs). Whatever it holds after opening, pinDevice must answer with
// success or an error and never crash; a key it accepts or pins must be
// the one asked about, and a key it pinned must hold against any other.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "fixtures.h"
#include "viewer/errors.h"
#include "viewer/known_devices.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace viewer = quendo::viewer;
  const std::string stored(reinterpret_cast<const char*>(data), size);
  std::string saved;
  bool was_saved = false;
  const viewer::UserStore store{[&](const std::filesystem::path&) -> quendo::Result<std::string> {
                                  return was_saved ? saved : stored;
                                },
                                [&](const std::filesystem::path&, std::string_view bytes) {
                                  saved = std::string(bytes);
                                  was_saved = true;
                                  return quendo::Error();
                                }};
  const std::filesystem::path path = "known.dat";
  const std::string key(32, '\x77');
  const std::string other(32, '\x78');

  if (viewer::pinDevice(store, path, quendo::fuzz::kDeviceId, key)) return 0;
  // Pinned now (or before): the same key holds, another one does not.
  if (viewer::pinDevice(store, path, quendo::fuzz::kDeviceId, key)) __builtin_trap();
  const quendo::Error changed = viewer::pinDevice(store, path, quendo::fuzz::kDeviceId, other);
  if (!quendo::Is(changed, viewer::kErrDeviceKeyChanged)) __builtin_trap();
  return 0;
}
