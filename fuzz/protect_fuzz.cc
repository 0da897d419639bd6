// Fuzz target for protected blobs (Unprotect, the batch opener) and key
// files (OpenKeyCodec, raw and sealed).
//
// Threat model: protected files lie in the data folders, where another
// program of the same user, a restored backup or a damaged disk can change
// them. Opening must refuse any blob it did not seal, keep the scope a blob
// records, and never crash or allocate beyond the blob's size; a key file
// must give a valid identity or an error. Blobs the target seals itself
// must open to the same bytes, so the parsing behind the tag is reached
// too.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fixtures.h"
#include "platform/data_protection.h"
#include "platform/linux/file_key_protector.h"
#include "secure/identity.h"
#include "secure/protect.h"

namespace {

namespace fs = std::filesystem;
namespace fuzz = quendo::fuzz;
namespace platform = quendo::platform;
namespace secure = quendo::secure;

void Write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), bytes.size());
}

struct World {
  fs::path dir;
  std::unique_ptr<platform::FileKeyProtector> protector;
  std::unique_ptr<platform::ScopedDataProtectorOverride> installed;
};

World& TheWorld() {
  static World* world = [] {
    auto* made = new World;
    char pattern[] = "/tmp/quendo-protect-fuzz-XXXXXX";
    made->dir = ::mkdtemp(pattern);
    Write(made->dir / "machine-id", fuzz::kMachineId);
    Write(made->dir / "user.key", fuzz::UserProtectionKey());
    made->protector = std::make_unique<platform::FileKeyProtector>(
        platform::ProtectionKeyPaths{made->dir / "machine-id", made->dir / "user.key"});
    made->installed = std::make_unique<platform::ScopedDataProtectorOverride>(*made->protector);
    return made;
  }();
  return *world;
}

void CheckKeyFile(const fs::path& path, std::string_view content, const secure::CodecFunc& open) {
  Write(path, content);
  auto identity = secure::OpenKeyCodec(path, /*create=*/false, nullptr, open);
  if (identity.ok() && identity->Public().size() != 32) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& world = TheWorld();
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  // The input as a blob, through both openers.
  auto plain = secure::Unprotect(input);
  auto batch = world.protector->NewUnprotector()->Unprotect(input);
  if (plain.ok() != batch.ok() || (plain.ok() && *plain != *batch)) __builtin_trap();
  if (plain.ok() && plain->size() > input.size()) __builtin_trap();

  // The input sealed in each scope opens to itself.
  for (const bool machine : {true, false}) {
    auto blob = secure::Protect(input, machine);
    if (!blob.ok()) __builtin_trap();
    auto opened = secure::Unprotect(*blob);
    if (!opened.ok() || *opened != input) __builtin_trap();
  }

  // The input as a key file, raw and sealed in machine scope.
  const fs::path key_file = world.dir / "device.dat";
  CheckKeyFile(key_file, input, nullptr);
  const secure::Codec codec = secure::MachineCodec();
  CheckKeyFile(key_file, *codec.seal(input), codec.open);
  CheckKeyFile(key_file, input, codec.open);
  return 0;
}
