/*
 * Seals a caller's bytes into a blob bound to this machine, or to this machine and one user, and
 * opens such blobs again. Sealing derives the scope's key from the key files and fills header,
 * nonce and ciphertext into one buffer; opening reads the scope back from the header, so the
 * caller does not pass it. Single and batch opening share the header check and the decryption
 * step, and differ in how long a cipher is kept.
 */
#include "platform/linux/file_key_protector.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "platform/files.h"

namespace quendo::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMagic = "QDP1";
constexpr char kVersion = 1;
constexpr char kScopeMachine = 1;
constexpr char kScopeUser = 2;
// 4 magic bytes, 1 version byte and 1 scope byte: 6 in all. Protect and openBlob both authenticate
// exactly these bytes, so changing the layout makes stored blobs unreadable.
constexpr std::size_t kHeaderSize = kMagic.size() + 2;
constexpr std::size_t kUserKeySize = 32;

// The salt and both labels feed the key derivation. Changing any of them yields other keys, and
// blobs already stored no longer open.
constexpr std::string_view kKdfSalt = "quendo-data-protection-v1";
constexpr std::string_view kMachineInfo = "machine scope";
constexpr std::string_view kUserInfo = "user scope";

// Returns a view into `text`, which must outlive it. For " ab\n" the first kept index is 1 and the
// last is 2, so the length is 2 - 1 + 1 = 2.
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Errors of the key files must not look like "file does not exist" to
// callers: for them that means the protected file itself is missing.
Error KeyFileError(std::string_view what, const Error& err) {
  return Error::New(fmt::format("{}: {}", what, err.message()));
}

fs::path HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // An account without an entry also returns 0 but leaves `found` null, so both are tested.
  if (getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    // pw_dir points into `buffer`; the returned path takes its own copy before the buffer is
    // freed.
    return found->pw_dir;
  }
  return {};
}

}  // namespace

ProtectionKeyPaths DefaultProtectionKeyPaths() {
  fs::path data_home;
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
    data_home = xdg;
  } else if (fs::path home = HomeFolder(); !home.empty()) {
    data_home = home / ".local" / "share";
  }
  // A folder of its own: the program's data folder may be renamed by a
  // migration, and the key must not move with it.
  fs::path user_key;
  // Without a data home the path stays empty. ReadUserKey reports that as an error, while machine
  // scope keeps working.
  if (!data_home.empty()) user_key = data_home / ".quendo-protect" / "user.key";
  return {"/etc/machine-id", std::move(user_key)};
}

DataProtector& PlatformDataProtector() {
  // Built at the first call, so the environment is read once and later changes to HOME or
  // XDG_DATA_HOME have no effect.
  static FileKeyProtector protector(DefaultProtectionKeyPaths());
  return protector;
}

FileKeyProtector::FileKeyProtector(ProtectionKeyPaths paths) : paths_(std::move(paths)) {}

Result<std::string> FileKeyProtector::ReadMachineId() const {
  Result<std::string> text = ReadWholeFile(paths_.machine_id);
  if (!text) return KeyFileError("machine identity", text.error());
  const std::string_view id = TrimSpace(*text);
  // An empty identity would derive the same machine key on every PC in that state.
  if (id.empty()) return Errorf("machine identity: {} is empty", paths_.machine_id.string());
  return std::string(id);
}

Result<std::string> FileKeyProtector::ReadUserKey(bool create) const {
  if (paths_.user_key.empty()) {
    return Error::New("user key: no home folder (neither XDG_DATA_HOME nor HOME is usable)");
  }
  // The second round serves a lost creation race: it reads the winner's file. Returning our own
  // `fresh` key then would seal blobs with a key that was never stored.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Result<std::string> key = ReadWholeFile(paths_.user_key);
    if (key) {
      // A file of the wrong size is refused, not replaced; ScopeKey relies on the fixed length.
      if (key->size() != kUserKeySize) {
        return Errorf("user key: {} holds {} bytes instead of {}", paths_.user_key.string(),
                      key->size(), kUserKeySize);
      }
      return key;
    }
    // Only a missing file may lead to creating a key; any other read failure says nothing about
    // whether one exists.
    if (!IsNotFound(key.error())) return KeyFileError("user key", key.error());
    // Without a user key this user never protected anything here.
    if (!create) {
      return Wrapf(kErrProtectedDataForeign, "{} (there is no user key {})",
                   kErrProtectedDataForeign, paths_.user_key.string());
    }

    Result<std::string> fresh = crypto::RandomBytes(kUserKeySize);
    if (!fresh) return fresh.error();
    constexpr auto kOwnerOnlyFolder = fs::perms::owner_all;
    constexpr auto kOwnerOnlyFile = fs::perms::owner_read | fs::perms::owner_write;
    if (Error err = MakeFolders(paths_.user_key.parent_path(), kOwnerOnlyFolder); err) {
      return KeyFileError("user key", err);
    }
    Error err = CreateNewFile(paths_.user_key, *fresh, kOwnerOnlyFile);
    if (!err) return fresh;
    // Another process created it first: its key is the one to use.
    if (err.system_code() != EEXIST) return KeyFileError("user key", err);
  }
  // Reached when both rounds found nothing to read yet the name was taken, as with a dangling
  // symbolic link.
  return Errorf("user key: {} could not be read", paths_.user_key.string());
}

Result<std::string> FileKeyProtector::ScopeKey(bool machine, bool create_user_key) const {
  Result<std::string> machine_id = ReadMachineId();
  if (!machine_id) return machine_id.error();
  // Machine scope returns before the user key is touched, so it needs no home folder.
  if (machine) return crypto::HkdfSha256(*machine_id, kKdfSalt, kMachineInfo, crypto::kAesKeySize);
  Result<std::string> user_key = ReadUserKey(create_user_key);
  if (!user_key) return user_key.error();
  // The user key has a fixed size, so the concatenation is unambiguous.
  return crypto::HkdfSha256(*user_key + *machine_id, kKdfSalt, kUserInfo, crypto::kAesKeySize);
}

Result<std::string> FileKeyProtector::Protect(std::string_view bytes, bool machine) {
  Result<std::string> key = ScopeKey(machine, /*create_user_key=*/true);
  if (!key) return key.error();
  Result<crypto::AesGcm> gcm = crypto::AesGcm::New(*key);
  if (!gcm) return gcm.error();

  // Sized once for all parts, because the spans below point into it and a reallocation would leave
  // them dangling. With the 12-byte nonce, the ciphertext starts at offset 6 + 12 = 18.
  std::string blob(kHeaderSize + crypto::kGcmNonceSize + bytes.size() + crypto::kGcmTagSize, '\0');
  blob.replace(0, kMagic.size(), kMagic);
  blob[kMagic.size()] = kVersion;
  blob[kMagic.size() + 1] = machine ? kScopeMachine : kScopeUser;
  std::span<char> nonce(blob.data() + kHeaderSize, crypto::kGcmNonceSize);
  // Every blob of a scope uses the same key, and GCM breaks down when a nonce repeats under one
  // key, so each call draws a new one.
  if (Error err = crypto::FillRandom(nonce); err) return err;
  const std::string_view header(blob.data(), kHeaderSize);
  std::span<char> sealed(blob.data() + kHeaderSize + nonce.size(),
                         blob.size() - kHeaderSize - nonce.size());
  if (Error err =
          gcm->SealInto(std::string_view(nonce.data(), nonce.size()), header, bytes, sealed);
      err) {
    return err;
  }
  return blob;
}

namespace {

// The scope a blob records (true: machine), after checking its header.
Result<bool> blobScope(std::string_view blob) {
  // The length test comes first and makes the later indexing and slicing valid. A blob of empty
  // plaintext has exactly the minimum length and passes.
  if (blob.size() < kHeaderSize + crypto::kGcmNonceSize + crypto::kGcmTagSize ||
      blob.substr(0, kMagic.size()) != kMagic) {
    return kErrNotProtectedData;
  }
  if (blob[kMagic.size()] != kVersion) {
    return Wrapf(kErrNotProtectedData, "{} (version {})", kErrNotProtectedData,
                 static_cast<int>(static_cast<unsigned char>(blob[kMagic.size()])));
  }
  const char scope = blob[kMagic.size() + 1];
  if (scope != kScopeMachine && scope != kScopeUser) return kErrNotProtectedData;
  return scope == kScopeMachine;
}

// Opens a blob whose header blobScope accepted with its scope's cipher.
Result<std::string> openBlob(crypto::AesGcm& gcm, std::string_view blob) {
  const std::string_view header = blob.substr(0, kHeaderSize);
  const std::string_view nonce = blob.substr(kHeaderSize, crypto::kGcmNonceSize);
  Result<std::string> plain = gcm.Open(nonce, header, blob.substr(kHeaderSize + nonce.size()));
  // A failed tag check cannot tell a different key from altered bytes, so both are reported as
  // foreign data.
  if (!plain && Is(plain.error(), crypto::kErrMessageAuthentication)) {
    return kErrProtectedDataForeign;
  }
  return plain;
}

}  // namespace

Result<std::string> FileKeyProtector::Unprotect(std::string_view blob) {
  Result<bool> machine = blobScope(blob);
  if (!machine) return machine.error();
  // A newly made key could not open an existing blob, so opening never creates the key file.
  Result<std::string> key = ScopeKey(*machine, /*create_user_key=*/false);
  if (!key) return key.error();
  Result<crypto::AesGcm> gcm = crypto::AesGcm::New(*key);
  if (!gcm) return gcm.error();
  return openBlob(*gcm, blob);
}

// Holds a reference to its protector, which must outlive it. The ciphers are filled in on demand
// without a lock, so calls on one opener must not overlap.
class FileKeyProtector::BatchUnprotector final : public Unprotector {
 public:
  explicit BatchUnprotector(const FileKeyProtector& protector) : protector_(protector) {}

  Result<std::string> Unprotect(std::string_view blob) override {
    Result<bool> machine = blobScope(blob);
    if (!machine) return machine.error();
    // An empty slot means the scope was not tried yet; a filled one holds either a cipher or the
    // error from the attempt.
    std::optional<Result<crypto::AesGcm>>& cipher = *machine ? machine_ : user_;
    if (!cipher) {
      // A scope whose key cannot be had fails the same way for every blob
      // of the batch; its error is kept, not looked up again.
      Result<std::string> key = protector_.ScopeKey(*machine, /*create_user_key=*/false);
      cipher.emplace(key ? crypto::AesGcm::New(*key) : Result<crypto::AesGcm>(key.error()));
    }
    if (!cipher->ok()) return cipher->error();
    return openBlob(**cipher, blob);
  }

 private:
  const FileKeyProtector& protector_;
  std::optional<Result<crypto::AesGcm>> machine_, user_;
};

std::unique_ptr<Unprotector> FileKeyProtector::NewUnprotector() {
  return std::make_unique<BatchUnprotector>(*this);
}

}  // namespace quendo::platform
