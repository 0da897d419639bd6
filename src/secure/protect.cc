/*
 * Seals bytes through the platform's current data protector and keeps the sealed blobs in files.
 * SaveProtected seals first, then writes a temporary file and renames it over the target;
 * LoadProtected reads and unseals in one call. ProtectedReader does the same as LoadProtected, but
 * with one unprotector kept for its lifetime.
 */
#include "secure/protect.h"

#include "platform/data_protection.h"
#include "platform/files.h"

namespace quendo::secure {

namespace fs = std::filesystem;

Result<std::string> Protect(std::string_view bytes, bool machine) {
  Result<std::string> blob = platform::CurrentDataProtector().Protect(bytes, machine);
  if (!blob) return Wrapf(blob.error(), "Protect: {}", blob.error());
  return blob;
}

Result<std::string> Unprotect(std::string_view blob) {
  Result<std::string> bytes = platform::CurrentDataProtector().Unprotect(blob);
  if (!bytes) return Wrapf(bytes.error(), "Unprotect: {}", bytes.error());
  return bytes;
}

Codec MachineCodec() {
  // The open half takes no scope, because Unprotect finds it in the blob.
  return Codec{
      [](std::string_view bytes) { return Protect(bytes, /*machine=*/true); },
      [](std::string_view blob) { return Unprotect(blob); },
  };
}

Error SaveProtected(const fs::path& path, std::string_view bytes, bool machine) {
  Result<std::string> blob = Protect(bytes, machine);
  if (!blob) return blob.error();
  if (Error err = platform::MakeFolders(path.parent_path(), fs::perms::owner_all); err) return err;
  // The suffix is added to the whole name, so "a.key" becomes "a.key.tmp" in the same folder and
  // the rename stays within one directory.
  fs::path temporary = path;
  temporary += ".tmp";
  // A leftover from an interrupted save is replaced, never appended to.
  if (Error err = platform::RemoveFileIfPresent(temporary); err) return err;
  if (Error err =
          platform::CreateNewFile(temporary, *blob, fs::perms::owner_read | fs::perms::owner_write);
      err) {
    return err;
  }
  if (Error err = platform::RenameReplacing(temporary, path); err) {
    // The result is ignored on purpose: the rename error is the one the caller needs.
    platform::RemoveFileIfPresent(temporary);
    return err;
  }
  return {};
}

Result<std::string> LoadProtected(const fs::path& path) {
  Result<std::string> blob = platform::ReadWholeFile(path);
  // The read error goes back unwrapped, which keeps IsNotFound() usable on it; only unsealing
  // errors get the prefix.
  if (!blob) return blob.error();
  return Unprotect(*blob);
}

ProtectedReader::ProtectedReader()
    : unprotector_(platform::CurrentDataProtector().NewUnprotector()) {}

Result<std::string> ProtectedReader::Load(const fs::path& path) {
  Result<std::string> blob = platform::ReadWholeFile(path);
  if (!blob) return blob.error();
  Result<std::string> bytes = unprotector_->Unprotect(*blob);
  if (!bytes) return Wrapf(bytes.error(), "Unprotect: {}", bytes.error());
  return bytes;
}

}  // namespace quendo::secure
