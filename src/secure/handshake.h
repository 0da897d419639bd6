// The end-to-end handshake between a master and a device, through the relay.
//
// The master sends a "hello" signed with its session key, which the relay
// certified for this master name; the device checks the certificate against
// its pinned relay CA key and answers a "welcome" signed with its long-term
// key, which the master checks against the key it pinned. Both derive the
// two record keys from an X25519 exchange bound to a transcript of both
// ephemeral keys, the nonce, the master name and the target, so the relay
// learns nothing it could use to read or forge records.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "crypto/crypto.h"
#include "secure/auth.h"
#include "secure/channel.h"
#include "secure/identity.h"
#include "secure/msg.h"

namespace quendo::secure {

inline constexpr std::size_t kHandshakeNonceSize = 16;

// "lindenpost-hello-v1\n" + master + "\n" + target + "\n" + master ephemeral
// key (32 bytes) + nonce (16 bytes).
std::string helloData(std::string_view master, std::string_view target, std::string_view master_eph,
                      std::string_view nonce);

// SHA-256 of "lindenpost-transcript-v1\n" + master + "\n" + target + "\n",
// master ephemeral key, nonce, device ephemeral key.
std::string transcript(std::string_view master, std::string_view target,
                       std::string_view master_eph, std::string_view nonce,
                       std::string_view device_eph);

// "lindenpost-welcome-v1\n" + transcript (32 bytes).
std::string welcomeData(std::string_view transcript_hash);

// 64 bytes: 0-31 key the records from master to device, 32-63 those from
// device to master.
Result<std::string> deriveKeys(std::string_view shared_secret, std::string_view transcript_hash);

struct HelloStart;

// The master's half of one handshake, between "hello" and "welcome".
class Initiator {
 public:
  // Checks the device's "welcome" against `device_key` (the pinned key, 32
  // bytes) and opens the master's end of the channel.
  Result<std::unique_ptr<Channel>> Finish(std::string_view device_key, const Msg& welcome) const;

 private:
  friend Result<HelloStart> NewInitiator(const Identity&, const Grant&, std::string_view,
                                         std::string_view);
  Initiator(crypto::X25519Keys eph, std::string nonce, std::string_view master,
            std::string_view target)
      : eph_(std::move(eph)), nonce_(std::move(nonce)), master_(master), target_(target) {}

  crypto::X25519Keys eph_;
  std::string nonce_;  // 16 bytes
  std::string master_;
  std::string target_;
};

struct HelloStart {
  Initiator initiator;
  Msg hello;
};

// A fresh ephemeral key and nonce, and the signed "hello" to send.
Result<HelloStart> NewInitiator(const Identity& session, const Grant& grant,
                                std::string_view master, std::string_view target);

struct WelcomeReply {
  std::unique_ptr<Channel> channel;
  Msg welcome;
};

// The device's answer to a "hello": `device_id` is the device's own ID,
// `ca_key` the pinned relay CA key (empty when none is pinned), `now` the
// time against which the certificate's expiry is checked.
Result<WelcomeReply> Respond(
    const Identity& device, std::string_view device_id, std::string_view ca_key, const Msg& hello,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace quendo::secure
