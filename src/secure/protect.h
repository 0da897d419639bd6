// Protected storage: secrets sealed by the operating system's data
// protection, in machine scope (any process on this PC can open them) or
// user scope (only this user on this PC). Every secret or private file of
// the system is written and read through these functions.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/data_protection.h"
#include "secure/identity.h"

namespace quendo::secure {

// The blob of `bytes`; `machine` selects machine scope, otherwise user scope.
Result<std::string> Protect(std::string_view bytes, bool machine);
// The bytes of a blob made by Protect, in whichever scope it records.
Result<std::string> Unprotect(std::string_view blob);

// The codec of machine-protected key files: seal = Protect in machine
// scope, open = Unprotect.
Codec MachineCodec();

// Protects `bytes` and replaces the file at `path` in one step: the blob is
// written to path + ".tmp" (owner-only, replacing a leftover one), flushed,
// and renamed over `path`; the folders are created owner-only. On failure
// the old file stays as it was. Callers serialise writes to one path.
Error SaveProtected(const std::filesystem::path& path, std::string_view bytes, bool machine);

// Reads and unprotects the file at `path`. A missing file gives an error
// for which IsNotFound() is true.
Result<std::string> LoadProtected(const std::filesystem::path& path);

// LoadProtected for many files in a row: the protection's per-scope work
// is done once for all of them. One thread at a time; files written after
// it was made are read as well.
class ProtectedReader {
 public:
  ProtectedReader();
  Result<std::string> Load(const std::filesystem::path& path);

 private:
  std::unique_ptr<platform::Unprotector> unprotector_;
};

}  // namespace quendo::secure
