// Data protection on Linux, where the system offers none of its own.
//
// Blob: "QDP1", version 1, scope (1 machine, 2 user), a 12-byte random
// nonce, then AES-256-GCM ciphertext and tag. The first six bytes are the
// additional data, so neither the scope nor the version can be changed.
//
// Machine key: HKDF-SHA256 of the machine identity (/etc/machine-id), so a
// blob copied to another PC does not open, while any local process can
// open it. User key: HKDF-SHA256 of a random 32-byte per-user key file
// (owner-only, created on first use) together with the machine identity,
// so neither another user nor another PC can open it. The two scopes use
// different derivation labels and never open each other's blobs.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/data_protection.h"

namespace quendo::platform {

struct ProtectionKeyPaths {
  std::filesystem::path machine_id;  // text file with the machine identity
  std::filesystem::path user_key;    // the per-user key file
};

// The paths of this process: /etc/machine-id and
// ".quendo-protect/user.key" under $XDG_DATA_HOME or ~/.local/share.
ProtectionKeyPaths DefaultProtectionKeyPaths();

class FileKeyProtector final : public DataProtector {
 public:
  explicit FileKeyProtector(ProtectionKeyPaths paths);

  Result<std::string> Protect(std::string_view bytes, bool machine) override;
  Result<std::string> Unprotect(std::string_view blob) override;
  // Derives each scope's key once, at its first blob, and keeps it for the
  // opener's lifetime.
  std::unique_ptr<Unprotector> NewUnprotector() override;

 private:
  class BatchUnprotector;

  // The AES key of a scope; user scope creates the user key file when
  // `create_user_key` is set and it does not exist yet.
  Result<std::string> ScopeKey(bool machine, bool create_user_key) const;
  Result<std::string> ReadMachineId() const;
  Result<std::string> ReadUserKey(bool create) const;

  ProtectionKeyPaths paths_;
};

}  // namespace quendo::platform
