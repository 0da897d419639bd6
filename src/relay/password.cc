/*
 * Writes and re-reads a record of four fields separated by dollar signs. HashPassword fills it
 * using a fresh salt; VerifyPassword splits it, repeats the derivation with the stored parameters
 * and compares. Failures are errors in the former, plain false in the latter.
 */
#include "relay/password.h"

#include <charconv>
#include <vector>

#include "crypto/crypto.h"

namespace quendo::relay {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr std::size_t kSaltSize = 16;
constexpr std::size_t kHashSize = 32;
// Refuses absurd stored work factors so that a damaged record cannot stall
// a sign-in thread for minutes.
constexpr std::uint32_t kMaxIterations = 10000000;

// Empty fields are kept: "a$$b" gives three parts. The views point into `text`, which must outlive
// them.
std::vector<std::string_view> SplitDollar(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto pos = text.find('$');
    parts.push_back(text.substr(0, pos));
    if (pos == std::string_view::npos) return parts;
    text.remove_prefix(pos + 1);
  }
}

}  // namespace

Result<std::string> HashPassword(std::string_view password, std::uint32_t iterations) {
  if (iterations == 0) return Errorf("password hash: zero iterations");
  auto salt = crypto::RandomBytes(kSaltSize);
  if (!salt.ok()) return salt.error();
  auto hash = crypto::Pbkdf2Sha256(password, *salt, iterations, kHashSize);
  if (!hash.ok()) return hash.error();
  return fmt::format("{}${}${}${}", kScheme, iterations, crypto::Base64Encode(*salt),
                     crypto::Base64Encode(*hash));
}

bool VerifyPassword(std::string_view password, std::string_view stored) {
  auto parts = SplitDollar(stored);
  if (parts.size() != 4 || parts[0] != kScheme) return false;
  std::uint32_t iterations = 0;
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  // from_chars stops at the first non-digit, so the `end` test rejects "600x"; a number beyond 32
  // bits sets `ec`.
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || iterations == 0 ||
      iterations > kMaxIterations) {
    return false;
  }
  auto salt = crypto::Base64Decode(parts[2]);
  auto want = crypto::Base64Decode(parts[3]);
  // An empty stored hash would leave nothing to compare the password against.
  if (!salt.ok() || !want.ok() || want->empty()) return false;
  auto got = crypto::Pbkdf2Sha256(password, *salt, iterations, want->size());
  return got.ok() && crypto::ConstantTimeEqual(*got, *want);
}

}  // namespace quendo::relay
