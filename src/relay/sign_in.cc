/*
 * Turns a client's answer to the challenge into a reply, a role and a log line. Check hands the
 * message to Agent or Master; both first verify a signature over the text from AuthMessage, which
 * proves that the client holds the private key for the public key it sent. An agent then needs a
 * known enrollment token, and Enroll finds or creates its device under two rate limits. A master
 * needs the password, checked against the shared failure limiter, and then changes it, just signs
 * in, or gets a certificate for one granted device. Refusals leave the role at kNone.
 */
#include "relay/sign_in.h"

#include <ctime>

#include "core/format.h"
#include "crypto/crypto.h"
#include "relay/enrollment.h"
#include "relay/password.h"

namespace quendo::relay {
namespace {

// Bounds the retries in Enroll. With 9 million devices among the 900 million possible IDs, one
// draw in a hundred clashes, so twenty clashes in a row are out of reach.
constexpr int kMaxIDAttempts = 20;

const Error kErrEnrollLimit = Error::Fixed("enrollment limit reached");

// Every refused password gets this answer, whatever the reason.
constexpr std::string_view kWrongPassword = "unauthorized: wrong user name or password";

SignInResult Refuse(std::string reason, std::string summary) {
  SignInResult r;
  r.reply.type = "error";
  r.reply.error = std::move(reason);
  r.summary = std::move(summary);
  return r;
}

// The client gets a fixed text; the error's details go only into the summary.
SignInResult Internal(const Error& err) {
  return Refuse("internal error", fmt::format("refused: {}", err));
}

std::int64_t NowSeconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A signature that is not base64 counts as a bad one. The challenge is part of the signed text, so
// a signature made for one challenge does not verify for another.
bool SignatureValid(std::string_view key, const secure::Msg& auth, std::string_view a,
                    std::string_view b, std::string_view challenge) {
  auto sig = crypto::Base64Decode(auth.sig);
  return sig.ok() && crypto::Ed25519Verify(key, AuthMessage(auth.role, a, b, challenge), *sig);
}

Result<std::string> RandomDeviceID() {
  auto bytes = crypto::RandomBytes(8);
  if (!bytes.ok()) return bytes.error();
  std::uint64_t n = 0;
  // The cast keeps a byte such as 0xff at 255; as a signed char it would widen to -1 and set all
  // the higher bits of n.
  for (char c : *bytes) n = (n << 8) | static_cast<unsigned char>(c);
  // Nine digits without a leading zero; the modulo bias is below 1e-9.
  return std::to_string(100000000 + n % 900000000);
}

}  // namespace

std::string AuthMessage(std::string_view role, std::string_view a, std::string_view b,
                        std::string_view challenge) {
  std::string m = "lindenpost-auth-v1\n";
  m.append(role).append("\n").append(a).append("\n").append(b).append("\n").append(challenge);
  return m;
}

Result<std::string> ParsePublicKey(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return Errorf("invalid public key");
  // For "  AB\n" the first non-space is at 2 and the last at 3, which leaves 3 - 2 + 1 = 2
  // characters.
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  auto key = crypto::Base64Decode(text);
  if (!key.ok() || key->size() != crypto::kEd25519PublicSize) return Errorf("invalid public key");
  return key;
}

Authenticator::Authenticator(Store& store, const CertificateAuthority& ca, SignInLimiter& limiter,
                             Settings settings)
    : store_(store),
      ca_(ca),
      limiter_(limiter),
      settings_(settings),
      enroll_by_token_(settings.enroll_per_token, 10000),
      enroll_by_address_(settings.enroll_per_address, 100000) {
  // Made with the iteration count that changed passwords get, so a check against it costs as much
  // as one against such a hash.
  auto hash = HashPassword("", settings_.kdf_iterations);
  if (hash.ok()) dummy_hash_ = std::move(*hash);
}

SignInResult Authenticator::Check(std::string_view challenge, const secure::Msg& auth,
                                  const std::string& address) {
  if (auth.type != "auth")
    return Refuse("expected auth", fmt::format("refused: sent {}", Quote(auth.type)));
  if (auth.role == "agent") return Agent(challenge, auth, address);
  if (auth.role == "master") return Master(challenge, auth, address);
  return Refuse("unknown role", fmt::format("refused: role {}", Quote(auth.role)));
}

SignInResult Authenticator::Agent(std::string_view challenge, const secure::Msg& auth,
                                  const std::string& address) {
  auto key = ParsePublicKey(auth.key);
  if (!key.ok()) return Refuse("unauthorized: invalid key", "agent refused: invalid key");
  // The signed text carries the key exactly as sent.
  if (!SignatureValid(*key, auth, auth.key, "", challenge)) {
    return Refuse("unauthorized: bad signature", "agent refused: bad signature");
  }
  auto token_id = FindActiveToken(store_, auth.token);
  if (!token_id.ok()) {
    if (Is(token_id.error(), kErrUnknownToken)) {
      return Refuse("unauthorized: unknown enrollment token", "agent refused: unknown token");
    }
    return Internal(token_id.error());
  }
  std::string host = auth.host.substr(0, settings_.max_host_length);
  auto device = Enroll(*key, host, *token_id, address);
  if (!device.ok()) {
    if (Is(device.error(), kErrEnrollLimit)) {
      return Refuse(std::string(kEnrollLimitText), "agent refused: enrollment limit reached");
    }
    // The token was found above; here the key's device belongs to a different one.
    if (Is(device.error(), kErrUnknownToken)) {
      return Refuse("unauthorized: device enrolled with another token",
                    "agent refused: device enrolled with another token");
    }
    return Internal(device.error());
  }
  SignInResult r;
  r.reply.type = "ok";
  r.reply.name = device->id;
  r.reply.ca = crypto::Base64Encode(ca_.public_key());
  r.role = Role::kAgent;
  r.device_id = device->id;
  r.summary = fmt::format("agent {} signed in (host {})", device->id, Quote(host));
  return r;
}

// Each pass looks the key up again before it draws an ID. If another connection has just enrolled
// the same key, the next pass finds that row and treats it as a known device; if only the ID was
// taken, it tries a new one.
Result<Device> Authenticator::Enroll(const std::string& key, std::string host,
                                     std::int64_t token_id, const std::string& address) {
  std::int64_t now = NowSeconds();
  for (int attempt = 0; attempt < kMaxIDAttempts; ++attempt) {
    auto known = store_.DeviceByKey(key);
    if (known.ok()) {
      // A device stays with the token it enrolled with.
      if (known->token_id != token_id) return kErrUnknownToken;
      if (Error err = store_.TouchDevice(known->id, host, now)) return err;
      known->host = host;
      known->last_seen = now;
      return known;
    }
    if (!Is(known.error(), kErrNoSuchRecord)) return known.error();
    // Charged on the first pass only, so that a clash of IDs does not use up a second enrollment.
    // Take can still refuse after both Allows, as another thread's sign-in may come between.
    if (attempt == 0) {
      // Both limits must allow it before either is used up.
      auto now = RateClock::now();
      std::string token_key = std::to_string(token_id);
      if (!enroll_by_token_.Allows(token_key, now) || !enroll_by_address_.Allows(address, now) ||
          !enroll_by_token_.Take(token_key, now) || !enroll_by_address_.Take(address, now)) {
        return kErrEnrollLimit;
      }
    }
    auto id = RandomDeviceID();
    if (!id.ok()) return id.error();
    Device d{*id, key, host, now, now, token_id};
    Error err = store_.AddDevice(d);
    if (!err) return d;
    // Taken ID, or the same key enrolled at this moment on another
    // connection: look again.
    if (!Is(err, kErrRecordExists)) return err;
  }
  return Errorf("no free device ID found");
}

// An attempt during a lock counts as a failure even with the right password, so it starts the lock
// time anew. A failed store lookup is treated like an unknown name. A match against the dummy hash
// gains nothing, because known is tested as well.
Authenticator::PasswordVerdict Authenticator::CheckPassword(const std::string& name,
                                                            const std::string& password,
                                                            const std::string& address) {
  auto now = SignInLimiter::Clock::now();
  bool locked = limiter_.Locked(name, address, now);
  auto hash = store_.PasswordHash(name);
  bool known = hash.ok() && !name.empty();
  // The same key derivation on every path, so that the answer's time does
  // not tell a lock or an unknown name from a wrong password.
  bool match = VerifyPassword(password, known ? *hash : dummy_hash_);
  if (locked || !known || !match) {
    limiter_.Failed(name, address, now);
    return locked ? PasswordVerdict::kLocked : PasswordVerdict::kWrong;
  }
  limiter_.Succeeded(name, address);
  return PasswordVerdict::kRight;
}

bool Authenticator::CheckAdministrator(const std::string& name, const std::string& password,
                                       const std::string& address) {
  return CheckPassword(name, password, address) == PasswordVerdict::kRight;
}

SignInResult Authenticator::Master(std::string_view challenge, const secure::Msg& auth,
                                   const std::string& address) {
  const std::string who = Quote(auth.name);
  auto key = ParsePublicKey(auth.key);
  if (!key.ok()) {
    return Refuse("unauthorized: invalid key", fmt::format("master {} refused: invalid key", who));
  }
  // Tested before the password, so that a bad signature costs no key derivation and adds no
  // failure to the limiter's record.
  if (!SignatureValid(*key, auth, auth.name, auth.target, challenge)) {
    return Refuse("unauthorized: bad signature",
                  fmt::format("master {} refused: bad signature", who));
  }
  if (PasswordVerdict v = CheckPassword(auth.name, auth.password, address);
      v != PasswordVerdict::kRight) {
    // The log may say what the client is not told.
    return Refuse(std::string(kWrongPassword),
                  fmt::format("master {} refused: {}", who,
                              v == PasswordVerdict::kLocked ? "locked for this address"
                                                            : "wrong user name or password"));
  }

  SignInResult r;
  r.reply.type = "ok";
  r.role = Role::kMaster;
  r.master = auth.name;
  // A password change ends the sign-in here: a target sent along is ignored and no certificate is
  // issued.
  if (!auth.new_password.empty()) {
    auto hash = HashPassword(auth.new_password, settings_.kdf_iterations);
    if (!hash.ok()) return Internal(hash.error());
    if (Error err = store_.SetPasswordHash(auth.name, *hash)) return Internal(err);
    r.summary = fmt::format("master {} changed the password", who);
    return r;
  }
  if (auth.target.empty()) {
    r.summary = fmt::format("master {} signed in", who);
    return r;
  }
  // One text for an unknown device and for one without a grant, so that the client cannot learn
  // which IDs exist.
  const std::string no_access = fmt::format("unauthorized: no access to device {}", auth.target);
  auto device = store_.DeviceByID(auth.target);
  if (!device.ok()) {
    if (!Is(device.error(), kErrNoSuchRecord)) return Internal(device.error());
    return Refuse(no_access,
                  fmt::format("master {} refused: unknown device {}", who, Quote(auth.target)));
  }
  // Rights go by enrollment token, not by device: a grant for token 7 covers the devices enrolled
  // with token 7, later ones included.
  auto granted = store_.IsGranted(auth.name, device->token_id);
  if (!granted.ok()) return Internal(granted.error());
  if (!*granted) {
    return Refuse(no_access,
                  fmt::format("master {} refused: no right for device {}", who, device->id));
  }
  // Unix seconds as text: at 1700000000 the default lifetime of 300 s gives "1700000300". Issue
  // needs the string before it is moved into the reply, so that both carry the same value.
  std::string expires = std::to_string(NowSeconds() + settings_.cert_lifetime.count());
  auto cert = ca_.Issue(auth.name, expires, *key);
  if (!cert.ok()) return Internal(cert.error());
  // Key and host describe the device; the certificate was issued for the client's own key, the one
  // its signature was verified with.
  r.reply.key = crypto::Base64Encode(device->public_key);
  r.reply.host = device->host;
  r.reply.cert = std::move(*cert);
  r.reply.expires = std::move(expires);
  r.target = device->id;
  r.summary = fmt::format("master {} signed in for device {}", who, device->id);
  return r;
}

}  // namespace quendo::relay
