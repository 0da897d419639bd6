// Fuzz target for the end-to-end handshake: the device's Respond to a
// "hello" and the master's Finish with a "welcome".
//
// Threat model: both messages pass through the relay, which may be hostile
// or impersonated, and a "hello" may come from anybody the relay lets
// through. Respond parses a certificate, keys, a nonce and a signature;
// Finish parses an ephemeral key and a signature. Neither may crash on any
// text, and neither may ever open a channel for a message that was not
// signed by the key it is checked against. The first record is a "hello"
// for the device; the second is laid over a genuine "welcome" (its empty
// fields keep the genuine values), so single-field changes reach Finish's
// checks behind the others.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.h"
#include "recorder.h"
#include "secure/cert.h"
#include "secure/handshake.h"
#include "secure/msg.h"

namespace {

namespace secure = quendo::secure;
namespace fuzz = quendo::fuzz;

struct Keys {
  secure::Identity device = *secure::Identity::FromSeed(fuzz::DeviceSeed());
  secure::Identity ca = *secure::Identity::FromSeed(fuzz::CaSeed());
  secure::Identity session = *secure::Identity::FromSeed(fuzz::SessionSeed());
  secure::Grant grant;
};

const Keys& TheKeys() {
  static const Keys* keys = [] {
    auto* made = new Keys;
    made->grant.device_pub = made->device.Public();
    made->grant.expires = std::string(fuzz::kExpires);
    made->grant.cert =
        *secure::IssueCert(made->ca, fuzz::kMaster, fuzz::kExpires, made->session.Public());
    return made;
  }();
  return *keys;
}

void Overlay(std::string& field, const std::string& from) {
  if (!from.empty()) field = from;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Keys& keys = TheKeys();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> records;
  fuzz::ForEachRecord(input, [&](std::string_view record) { records.push_back(record); });

  if (auto hello = secure::DecodeMsg(records[0]); hello.ok()) {
    auto reply =
        secure::Respond(keys.device, fuzz::kDeviceId, keys.ca.Public(), *hello, fuzz::kNow);
    if (reply.ok() && reply->welcome.type != "welcome") __builtin_trap();
  }

  if (records.size() < 2) return 0;
  auto changes = secure::DecodeMsg(records[1]);
  if (!changes.ok()) return 0;
  auto start = secure::NewInitiator(keys.session, keys.grant, fuzz::kMaster, fuzz::kDeviceId);
  if (!start.ok()) __builtin_trap();
  auto genuine =
      secure::Respond(keys.device, fuzz::kDeviceId, keys.ca.Public(), start->hello, fuzz::kNow);
  if (!genuine.ok()) __builtin_trap();
  secure::Msg welcome = genuine->welcome;
  Overlay(welcome.type, changes->type);
  Overlay(welcome.eph, changes->eph);
  Overlay(welcome.sig, changes->sig);
  auto channel = start->initiator.Finish(keys.device.Public(), welcome);
  if (!channel.ok()) return 0;
  // A channel Finish opened must be the device's: anything else means a
  // changed welcome got through.
  fuzz::Recorder wire;
  if (genuine->channel->Send(wire, secure::kRecordClassControl, "ping")) __builtin_trap();
  auto opened = (*channel)->Open(wire.sent.at(0));
  if (!opened.ok() || *opened != "ping") __builtin_trap();
  return 0;
}
