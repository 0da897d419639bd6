// Long-term and per-connection identities: Ed25519 key pairs, their text
// form, and key files.
//
// A public key travels as text: its 32 bytes in standard base64 with
// padding (44 characters). A key file holds the 32-byte seed in the same
// text form followed by one line feed (45 bytes), usually sealed by a codec.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "crypto/crypto.h"

namespace quendo::secure {

inline const Error kErrInvalidPublicKey = Error::Fixed("invalid public key");

class Identity {
 public:
  // The key pair of a 32-byte seed.
  static Result<Identity> FromSeed(std::string_view seed);
  explicit Identity(const crypto::Ed25519Keys& keys);

  // The 32-byte public key.
  std::string Public() const { return priv_.substr(crypto::kEd25519SeedSize); }
  // The public key's text form.
  std::string PublicString() const;
  // The 64-byte Ed25519 signature of `bytes`.
  Result<std::string> Sign(std::string_view bytes) const;

  // The private key: the 32-byte seed followed by the 32-byte public key.
  const std::string& priv() const { return priv_; }
  std::string_view Seed() const {
    return std::string_view(priv_).substr(0, crypto::kEd25519SeedSize);
  }

 private:
  std::string priv_;
};

// A new key pair from the system's cryptographic random source.
Result<Identity> GenerateIdentity();

// The 32 bytes of a public key's text form; white space around the text is
// ignored. Fails with kErrInvalidPublicKey.
Result<std::string> ParsePublic(std::string_view text);

// Standard base64 with padding, the form of every binary field that
// travels as text.
std::string B64(std::string_view bytes);
Result<std::string> UnB64(std::string_view text);

// A transformation of a key file's content: sealing on the way to the disk,
// opening on the way back.
using CodecFunc = std::function<Result<std::string>(std::string_view)>;

// A pair of transformations; either may be absent (empty).
struct Codec {
  CodecFunc seal;
  CodecFunc open;
};

// Loads the identity kept in the key file at `path`, opening its content
// with `open` when given. A missing file is an error unless `create` is
// set; then a new identity is stored, sealed with `seal` when given, in a
// new owner-only file (folders owner-only too).
Result<Identity> OpenKeyCodec(const std::filesystem::path& path, bool create, const CodecFunc& seal,
                              const CodecFunc& open);
Result<Identity> OpenKeyCodec(const std::filesystem::path& path, bool create, const Codec& codec);

}  // namespace quendo::secure
