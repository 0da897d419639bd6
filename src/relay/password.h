// Administrator password hashes: PBKDF2-HMAC-SHA256 with a per-account
// random salt. The stored text carries its own parameters,
// "pbkdf2-sha256$<iterations>$<salt base64>$<hash base64>", so the work
// factor can rise later without breaking existing accounts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quendo::relay {

// The work factor for new hashes outside tests.
inline constexpr std::uint32_t kDefaultKdfIterations = 600000;

Result<std::string> HashPassword(std::string_view password, std::uint32_t iterations);

// True when `password` matches `stored`; false for a malformed stored text.
bool VerifyPassword(std::string_view password, std::string_view stored);

}  // namespace quendo::relay
