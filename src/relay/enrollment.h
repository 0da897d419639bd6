// Enrollment tokens. The store keeps only each token's SHA-256, so a copy
// of the database does not let anybody enroll a device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "relay/store.h"

namespace quendo::relay {

// A token is not known, or revoked.
inline const Error kErrUnknownToken = Error::Fixed("unknown enrollment token");

// A fresh token: 32 lower-case hexadecimal digits (16 random bytes).
Result<std::string> GenerateToken();

// The digest under which `token` is stored.
std::string DigestToken(std::string_view token);

// The id of the active token equal to `token`. Every active digest is
// compared in full, so the time taken tells nothing about how close a guess
// came.
Result<std::int64_t> FindActiveToken(Store& store, std::string_view token);

}  // namespace quendo::relay
