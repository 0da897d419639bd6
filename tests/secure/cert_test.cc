/*
 * Checks the certificates by which a relay's CA key vouches for a master's session key until a
 * given time. IssueCert signs the master's name, the expiry text and the raw key, and verifyCert
 * checks a presented certificate against the values the caller expects. Each case changes
 * something between issuing and verifying and compares the resulting message.
 */
#include "secure/cert.h"

#include <gtest/gtest.h>

#include "crypto/crypto.h"

namespace quendo::secure {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

// The time is passed into verifyCert, so the results do not depend on the clock. The text
// "1800000000" in the cases is this same second.
constexpr std::int64_t kNow = 1'800'000'000;

system_clock::time_point At(std::int64_t unix_seconds) {
  return system_clock::time_point(seconds(unix_seconds));
}

Identity NewIdentity() {
  Result<Identity> identity = GenerateIdentity();
  EXPECT_TRUE(identity.ok());
  return std::move(*identity);
}

TEST(CertTest, CertDataIsLabelNameExpiryAndRawKey) {
  // The key follows the last line feed as 32 raw bytes, neither encoded nor terminated.
  EXPECT_EQ(certData("anna", "1800000000", std::string(32, '\x01')),
            "lindenpost-cert-v1\nanna\n1800000000\n" + std::string(32, '\x01'));
}

TEST(CertTest, VerifyCert) {
  const Identity ca = NewIdentity();
  const Identity other_ca = NewIdentity();
  const std::string master_key = NewIdentity().Public();
  const std::string other_key = NewIdentity().Public();
  // Signs whatever expiry text it is given. The malformed expiries thus carry a genuine signature,
  // and the expiry check has to refuse them itself.
  auto issue = [&](const Identity& by, std::string_view master, std::string_view expires,
                   std::string_view key) {
    Result<std::string> cert = IssueCert(by, master, expires, key);
    EXPECT_TRUE(cert.ok());
    return *cert;
  };
  struct Case {
    const char* name;
    std::string cert;
    std::string expires;  // as presented with the certificate
    system_clock::time_point now;
    std::string want;
  };
  const std::string later = std::to_string(kNow + 60);
  // A certificate holds to the end of its expiry second: with expiry 1800000000 it passes at
  // 1800000000.999 and fails at 1800000001. An expiry too large for 64 bits counts as expired
  // instead of wrapping round, while a leading plus sign is accepted.
  const std::vector<Case> cases = {
      {"valid", issue(ca, "anna", later, master_key), later, At(kNow), "ok"},
      {"expires this second", issue(ca, "anna", "1800000000", master_key), "1800000000",
       At(kNow) + std::chrono::milliseconds(999), "ok"},
      {"expired a second ago", issue(ca, "anna", "1800000000", master_key), "1800000000",
       At(kNow + 1), "certificate expired"},
      {"letter after the digits", issue(ca, "anna", "1800000060x", master_key), "1800000060x",
       At(kNow), "certificate expired"},
      {"empty expiry", issue(ca, "anna", "", master_key), "", At(kNow), "certificate expired"},
      {"beyond 64 bits", issue(ca, "anna", "99999999999999999999", master_key),
       "99999999999999999999", At(kNow), "certificate expired"},
      {"explicit plus sign", issue(ca, "anna", "+1800000060", master_key), "+1800000060", At(kNow),
       "ok"},
      {"other master", issue(ca, "bob", later, master_key), later, At(kNow),
       "certificate not issued by this relay"},
      {"other session key", issue(ca, "anna", later, other_key), later, At(kNow),
       "certificate not issued by this relay"},
      {"expiry changed after issue", issue(ca, "anna", later, master_key),
       std::to_string(kNow + 61), At(kNow), "certificate not issued by this relay"},
      {"other relay", issue(other_ca, "anna", later, master_key), later, At(kNow),
       "certificate not issued by this relay"},
      {"not base64", "not base64!", later, At(kNow), "certificate not issued by this relay"},
      {"empty", "", later, At(kNow), "certificate not issued by this relay"},
  };
  for (const Case& c : cases) {
    // CA key, name and session key stay fixed here, as the verifier's own expectations; the case
    // supplies the rest.
    Error err = verifyCert(ca.Public(), "anna", master_key, c.expires, c.cert, c.now);
    EXPECT_EQ(err ? err.message() : "ok", c.want) << c.name;
  }
}

}  // namespace
}  // namespace quendo::secure
