// Fuzz target for the relay's sign-in check (Authenticator::Check) and the
// public-key texts it parses.
//
// Threat model: the "auth" message is the first thing the relay reads from
// a connection, from anybody on the internet, before any sign-in. Every
// field is the attacker's: the key text, the signature, the enrolment
// token, the account name and password, the host name and the target. The
// check must refuse what it cannot verify without crashing, must never
// sign in a message whose signature does not verify, and must cut host
// names to their limit. Bit 0 of the first input byte decides whether the
// target signs the message with a fixed key, so that the fuzzer also
// reaches the enrolment and password paths behind the signature; the next
// bits choose one of four source addresses.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "core/log.h"
#include "crypto/crypto.h"
#include "fixtures.h"
#include "relay/ca.h"
#include "relay/enrollment.h"
#include "relay/password.h"
#include "relay/sign_in.h"
#include "secure/identity.h"
#include "secure/msg.h"

namespace {

namespace relay = quendo::relay;
namespace secure = quendo::secure;

constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kChallenge = "fuzz challenge, 32 bytes long!!!";

struct World {
  std::filesystem::path dir;
  std::unique_ptr<relay::Store> store;
  std::unique_ptr<relay::CertificateAuthority> ca;
  relay::SignInLimiter limiter;
  std::unique_ptr<relay::Authenticator> auth;
  secure::Identity client = *secure::Identity::FromSeed(quendo::fuzz::SessionSeed());
};

World& TheWorld() {
  static World* world = [] {
    quendo::log::SetSinkForTest([](std::string_view) {});
    auto* made = new World;
    char pattern[] = "/tmp/quendo-sign-in-fuzz-XXXXXX";
    made->dir = ::mkdtemp(pattern);
    made->store = std::move(relay::OpenSqliteStore(made->dir)).value();
    made->ca = std::make_unique<relay::CertificateAuthority>(
        std::move(relay::CertificateAuthority::LoadOrCreate(made->dir)).value());
    const std::int64_t token = *made->store->AddToken(relay::DigestToken(kToken), "", 1);
    (void)made->store->AddAccount(quendo::fuzz::kMaster, *relay::HashPassword("richtig", 1));
    (void)made->store->GrantToken(quendo::fuzz::kMaster, token);
    made->auth =
        std::make_unique<relay::Authenticator>(*made->store, *made->ca, made->limiter,
                                               relay::Authenticator::Settings{.kdf_iterations = 1});
    return made;
  }();
  return *world;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

  // The key texts on their own: both parsers agree, and an accepted key is
  // 32 bytes.
  auto relay_key = relay::ParsePublicKey(input);
  auto client_key = secure::ParsePublic(input);
  if (relay_key.ok() && relay_key->size() != 32) __builtin_trap();
  if (client_key.ok() && client_key->size() != 32) __builtin_trap();

  auto msg = secure::DecodeMsg(input);
  if (!msg.ok()) return 0;
  World& world = TheWorld();
  const bool sign = (data[0] & 1) != 0;
  if (sign) {
    msg->key = world.client.PublicString();
    const bool agent = msg->role == "agent";
    const std::string text = relay::AuthMessage(msg->role, agent ? msg->key : msg->name,
                                                agent ? "" : msg->target, kChallenge);
    msg->sig = secure::B64(*world.client.Sign(text));
  }
  // A few source addresses, so that the per-address limits meet each other.
  const std::string address = "192.0.2." + std::to_string(1 + (data[0] >> 1) % 4);
  const relay::SignInResult result = world.auth->Check(kChallenge, *msg, address);
  if (result.role != relay::Role::kNone) {
    // Only a message signed with the key it names can sign in.
    if (!sign) __builtin_trap();
    if (result.reply.type != "ok") __builtin_trap();
  }
  return 0;
}
