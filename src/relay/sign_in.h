// Checks a client's "auth" answer to the relay's challenge and builds the
// reply. Plain logic over the store and the CA; the server runs it off its
// network threads because a password check is deliberately slow.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/ca.h"
#include "relay/password.h"
#include "relay/rate_limit.h"
#include "relay/sign_in_limiter.h"
#include "relay/store.h"
#include "secure/msg.h"

namespace quendo::relay {

// The text a client signs: label, role, the two role-specific values and
// the raw challenge bytes, joined by line feeds.
std::string AuthMessage(std::string_view role, std::string_view a, std::string_view b,
                        std::string_view challenge);

// The 32 raw bytes of a public key text (base64, surrounding white space
// ignored).
Result<std::string> ParsePublicKey(std::string_view text);

enum class Role { kNone, kAgent, kMaster };

struct SignInResult {
  secure::Msg reply;        // "ok" or "error"
  Role role = Role::kNone;  // kNone when refused
  std::string device_id;    // agent: its ID
  std::string master;       // master: the account name
  std::string target;       // master: the device its certificate names, if any
  std::string summary;      // for the log; never a secret
};

class Authenticator {
 public:
  struct Settings {
    std::chrono::seconds cert_lifetime{300};
    std::size_t max_host_length = 255;                     // longer host names are cut
    std::uint32_t kdf_iterations = kDefaultKdfIterations;  // for changed passwords
    // New devices (a key not seen before) per enrollment token and per
    // source address; signing in again as a known device is not limited.
    Rate enroll_per_token{0.1, 100};
    Rate enroll_per_address{1.0 / 30, 20};
  };

  Authenticator(Store& store, const CertificateAuthority& ca, SignInLimiter& limiter,
                Settings settings);

  // `challenge` is the raw nonce sent to this connection, `address` the
  // client's source address.
  SignInResult Check(std::string_view challenge, const secure::Msg& auth,
                     const std::string& address);

  // An administrator's user name and password (the update upload), under
  // the same failure limit as a master sign-in.
  bool CheckAdministrator(const std::string& name, const std::string& password,
                          const std::string& address);

 private:
  SignInResult Agent(std::string_view challenge, const secure::Msg& auth,
                     const std::string& address);
  SignInResult Master(std::string_view challenge, const secure::Msg& auth,
                      const std::string& address);
  Result<Device> Enroll(const std::string& key, std::string host, std::int64_t token_id,
                        const std::string& address);
  // One password check under the failure limit. Whether the name exists,
  // the password is wrong or the pair is locked, the work done (one key
  // derivation) is the same; only the log learns which it was.
  enum class PasswordVerdict { kRight, kWrong, kLocked };
  PasswordVerdict CheckPassword(const std::string& name, const std::string& password,
                                const std::string& address);

  Store& store_;
  const CertificateAuthority& ca_;
  SignInLimiter& limiter_;
  const Settings settings_;
  // A hash that no password matches, checked for unknown names so that they
  // take as long as known ones.
  std::string dummy_hash_;
  RateLimiter enroll_by_token_;
  RateLimiter enroll_by_address_;
};

// A new device refused because its token or address enrolled too many of
// late.
inline constexpr std::string_view kEnrollLimitText = "too many new devices, try again later";

}  // namespace quendo::relay
