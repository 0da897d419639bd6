/*
 * Creates, loads and uses Ed25519 identities. An Identity holds one string, the seed followed by
 * the public key, and its accessors cut that string in two. OpenKeyCodec ties the rest together:
 * it reads a key file and hands the content to ReadKeyFile, or, when the file is missing and
 * creation is allowed, has CreateKeyFile generate, seal and store a new key. Sealing comes after
 * the base64 step on writing, so opening comes before it on reading.
 */
#include "secure/identity.h"

#include <cerrno>

#include "platform/files.h"

namespace quendo::secure {
namespace {

namespace fs = std::filesystem;

// The result is a view into `text`, so it lives no longer than the caller's bytes. For " ab\n" the
// first kept index is 1 and the last is 2, giving a length of 2 - 1 + 1 = 2.
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Stores a new identity at `path`. Fails with an EEXIST system error when
// another process created the file meanwhile.
Result<Identity> CreateKeyFile(const fs::path& path, const CodecFunc& seal) {
  Result<Identity> identity = GenerateIdentity();
  if (!identity) return identity.error();
  std::string content = B64(identity->Seed()) + "\n";
  if (seal) {
    Result<std::string> sealed = seal(content);
    if (!sealed) return sealed.error();
    content = std::move(*sealed);
  }
  // Generation and sealing are already done here, so a failure in either leaves no folder or file
  // behind.
  if (Error err = platform::MakeFolders(path.parent_path(), fs::perms::owner_all); err) return err;
  // Never replaces a file: a key file that exists belongs to somebody.
  if (Error err =
          platform::CreateNewFile(path, content, fs::perms::owner_read | fs::perms::owner_write);
      err) {
    // Returned unwrapped because OpenKeyCodec looks at the system code to recognise EEXIST.
    return err;
  }
  return identity;
}

Result<Identity> ReadKeyFile(const fs::path& path, std::string content, const CodecFunc& open) {
  if (open) {
    Result<std::string> opened = open(content);
    if (!opened) {
      return Wrapf(opened.error(), "{} cannot be decrypted: {}", path.string(), opened.error());
    }
    content = std::move(*opened);
  }
  // Trimming drops the line feed that CreateKeyFile adds, and also lets a key file edited by hand
  // carry extra white space.
  Result<std::string> seed = UnB64(TrimSpace(content));
  if (!seed || seed->size() != crypto::kEd25519SeedSize) {
    return Errorf("{} is not a valid key file", path.string());
  }
  return Identity::FromSeed(*seed);
}

}  // namespace

Result<Identity> Identity::FromSeed(std::string_view seed) {
  Result<crypto::Ed25519Keys> keys = crypto::Ed25519FromSeed(seed);
  if (!keys) return keys.error();
  return Identity(*keys);
}

// Seed() and Public() both split this string at kEd25519SeedSize, so the seed must come first and
// have exactly that length.
Identity::Identity(const crypto::Ed25519Keys& keys) : priv_(keys.seed + keys.public_key) {}

std::string Identity::PublicString() const { return B64(Public()); }

Result<std::string> Identity::Sign(std::string_view bytes) const {
  return crypto::Ed25519Sign(Seed(), bytes);
}

Result<Identity> GenerateIdentity() {
  Result<crypto::Ed25519Keys> keys = crypto::Ed25519Generate();
  if (!keys) return keys.error();
  return Identity(*keys);
}

Result<std::string> ParsePublic(std::string_view text) {
  Result<std::string> key = UnB64(TrimSpace(text));
  // Bad base64 and a wrong length give the same error, so callers have one case to test for.
  if (!key || key->size() != crypto::kEd25519PublicSize) return kErrInvalidPublicKey;
  return key;
}

std::string B64(std::string_view bytes) { return crypto::Base64Encode(bytes); }

Result<std::string> UnB64(std::string_view text) { return crypto::Base64Decode(text); }

Result<Identity> OpenKeyCodec(const fs::path& path, bool create, const CodecFunc& seal,
                              const CodecFunc& open) {
  // The second round only runs when another process created the file
  // between our read and our create; then its key is the one to use.
  for (int round = 0; round < 2; ++round) {
    Result<std::string> content = platform::ReadWholeFile(path);
    if (content) return ReadKeyFile(path, std::move(*content), open);
    // Only a missing file may lead to creation; any other read error, such as denied access, is
    // reported as it is.
    if (!IsNotFound(content.error())) return content.error();
    if (!create) return Errorf("key file {} not found", path.string());
    Result<Identity> created = CreateKeyFile(path, seal);
    // Success and every error except EEXIST end the loop. On EEXIST the next round reads the file
    // that the other process stored, and the identity generated here is dropped.
    if (created || created.error().system_code() != EEXIST) return created;
  }
  return Errorf("key file {} not found", path.string());
}

Result<Identity> OpenKeyCodec(const fs::path& path, bool create, const Codec& codec) {
  return OpenKeyCodec(path, create, codec.seal, codec.open);
}

}  // namespace quendo::secure
