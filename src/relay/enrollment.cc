/*
 * Makes enrollment tokens and looks them up by digest, hashing a presented token the same way as a
 * stored one.
 */
#include "relay/enrollment.h"

#include "core/format.h"
#include "crypto/crypto.h"

namespace quendo::relay {

Result<std::string> GenerateToken() {
  auto bytes = crypto::RandomBytes(16);
  if (!bytes.ok()) return bytes.error();
  return HexBytes(*bytes);
}

std::string DigestToken(std::string_view token) { return crypto::Sha256(token); }

Result<std::int64_t> FindActiveToken(Store& store, std::string_view token) {
  auto digests = store.ActiveTokenDigests();
  if (!digests.ok()) return digests.error();
  std::string want = DigestToken(token);
  // Zero doubles as "not found", so this relies on the store never giving a token the id 0.
  std::int64_t found = 0;
  for (const TokenDigest& d : *digests) {
    if (crypto::ConstantTimeEqual(d.digest, want)) found = d.id;
  }
  if (found == 0) return kErrUnknownToken;
  return found;
}

}  // namespace quendo::relay
