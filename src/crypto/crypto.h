// Cryptographic primitives used by the whole system.
//
// Byte strings are carried in std::string (raw bytes, not text). Nothing in
// this interface names the backend library: a different backend can sit
// behind the same functions on another operating system. Every function is
// safe to call from any thread; an AesGcm object is used by one thread at a
// time (its owner serialises).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quendo::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicSize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;
inline constexpr std::size_t kX25519KeySize = 32;
inline constexpr std::size_t kAesKeySize = 32;
inline constexpr std::size_t kGcmNonceSize = 12;
inline constexpr std::size_t kGcmTagSize = 16;
inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kSha1Size = 20;

// --- Random -----------------------------------------------------------------

// Fills `out` from the system's cryptographic random source.
Error FillRandom(std::span<char> out);
Result<std::string> RandomBytes(std::size_t count);

// --- Digests ----------------------------------------------------------------

std::string Sha256(std::string_view data);
std::string Sha1(std::string_view data);

// SHA-256 over data that arrives in pieces.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(Sha256Stream&&) noexcept;
  Sha256Stream& operator=(Sha256Stream&&) noexcept;
  void Update(std::string_view data);
  // The 32-byte digest; the stream is then reset to empty.
  std::string Final();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// --- Base64 (standard alphabet, with padding) ----------------------------------

std::string Base64Encode(std::string_view bytes);
// Strict: only the standard alphabet, correct padding, no white space.
Result<std::string> Base64Decode(std::string_view text);

// --- Ed25519 -----------------------------------------------------------------

struct Ed25519Keys {
  std::string seed;        // 32 bytes: the private key
  std::string public_key;  // 32 bytes
};

Result<Ed25519Keys> Ed25519Generate();
// Derives the key pair of a 32-byte seed.
Result<Ed25519Keys> Ed25519FromSeed(std::string_view seed);
// The 64-byte signature of `message` by the key of `seed`.
Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message);
// False for any malformed key or signature.
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);

// --- X25519 ------------------------------------------------------------------

struct X25519Keys {
  std::string private_key;  // 32 bytes
  std::string public_key;   // 32 bytes
};

Result<X25519Keys> X25519Generate();
Result<X25519Keys> X25519FromPrivate(std::string_view private_key);
// The 32-byte shared secret; fails for a peer key of the wrong size and for
// low-order peer keys (an all-zero result).
Result<std::string> X25519SharedSecret(std::string_view private_key,
                                       std::string_view peer_public_key);

// --- Key derivation --------------------------------------------------------------

Result<std::string> HkdfSha256(std::string_view key_material, std::string_view salt,
                               std::string_view info, std::size_t length);
Result<std::string> Pbkdf2Sha256(std::string_view password, std::string_view salt,
                                 std::uint32_t iterations, std::size_t length);

// --- AES-256-GCM ---------------------------------------------------------------

// Open's answer for a sealed text that is not authentic: wrong key, nonce,
// additional data, a changed byte or a cut-off tag.
inline const Error kErrMessageAuthentication = Error::Fixed("message authentication failed");

class AesGcm {
 public:
  // `key` must be 32 bytes.
  static Result<AesGcm> New(std::string_view key);
  ~AesGcm();
  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;

  // Seals `plaintext` into the first plaintext.size() + 16 bytes of `out`
  // (at least that long): the ciphertext followed by the tag. `out` may not
  // overlap the plaintext. `nonce` must be 12 bytes.
  Error SealInto(std::string_view nonce, std::string_view additional_data,
                 std::string_view plaintext, std::span<char> out);
  // Convenience: ciphertext and tag in a new string.
  Result<std::string> Seal(std::string_view nonce, std::string_view additional_data,
                           std::string_view plaintext);
  // Opens ciphertext followed by the 16-byte tag; fails with
  // kErrMessageAuthentication when the tag does not match (nothing of the
  // plaintext is returned then).
  Result<std::string> Open(std::string_view nonce, std::string_view additional_data,
                           std::string_view sealed);

 private:
  struct State;
  explicit AesGcm(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// --- Comparison ----------------------------------------------------------------

// Compares every byte, without stopping at the first difference.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace quendo::crypto
