// The sign-in messages of an agent and of an administrator as a client
// writes them, spelled out from the wire format so that a fault shared
// with the relay's own code cannot hide. Free of the test framework, so
// that the load program can use them too.
#pragma once

#include <string>

#include "crypto/crypto.h"
#include "secure/msg.h"

namespace quendo::relay::testing {

struct Identity {
  crypto::Ed25519Keys keys = crypto::Ed25519Generate().value();
  std::string Text() const { return crypto::Base64Encode(keys.public_key); }
  std::string Sign(const std::string& m) const {
    return crypto::Base64Encode(crypto::Ed25519Sign(keys.seed, m).value());
  }
};

inline std::string SignedAuth(const std::string& role, const std::string& a, const std::string& b,
                              const std::string& challenge) {
  return "lindenpost-auth-v1\n" + role + "\n" + a + "\n" + b + "\n" + challenge;
}

// An agent's answer to `nonce` with its key and enrollment token.
inline secure::Msg AgentAuth(const Identity& id, const std::string& token, const std::string& nonce,
                             const std::string& host = "pc") {
  secure::Msg m;
  m.type = "auth";
  m.role = "agent";
  m.key = id.Text();
  m.token = token;
  m.host = host;
  m.sig = id.Sign(SignedAuth("agent", m.key, "", nonce));
  return m;
}

// An administrator's answer to `nonce`, signed with the session key `id`,
// for `target` (a device ID, or empty for none).
inline secure::Msg MasterAuth(const Identity& id, const std::string& name,
                              const std::string& password, const std::string& nonce,
                              const std::string& target = "") {
  secure::Msg m;
  m.type = "auth";
  m.role = "master";
  m.name = name;
  m.password = password;
  m.target = target;
  m.key = id.Text();
  m.sig = id.Sign(SignedAuth("master", name, target, nonce));
  return m;
}

}  // namespace quendo::relay::testing
