/*
 * Converts between Msg and its JSON text, and moves that text over a WebSocket connection. One
 * table, kFields, pairs each JSON key with a Msg member and drives both directions, so encoder and
 * decoder agree on the keys. ReadMsg and WriteMsg add only the transport around DecodeMsg and
 * EncodeMsg.
 */
#include "secure/msg.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace quendo::secure {
namespace {

using Json = nlohmann::ordered_json;

// The pointer to member lets one loop reach a different string of Msg for each key; a new field of
// Msg reaches the wire only once it has a row in kFields.
struct Field {
  std::string_view key;
  std::string Msg::*member;
};

// The wire order of the keys; EncodeMsg writes them in this order.
constexpr std::array<Field, 18> kFields{{
    {"type", &Msg::type},
    {"nonce", &Msg::nonce},
    {"role", &Msg::role},
    {"name", &Msg::name},
    {"target", &Msg::target},
    {"master", &Msg::master},
    {"key", &Msg::key},
    {"token", &Msg::token},
    {"host", &Msg::host},
    {"eph", &Msg::eph},
    {"sig", &Msg::sig},
    {"state", &Msg::state},
    {"error", &Msg::error},
    {"password", &Msg::password},
    {"new_password", &Msg::new_password},
    {"cert", &Msg::cert},
    {"expires", &Msg::expires},
    {"ca", &Msg::ca},
}};

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only and compares other bytes exactly, so the result does not depend on the
// locale.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// The value for `key`: the exactly spelled key if the object has it,
// otherwise the last key in input order that differs only in letter case.
const Json* FindKey(const Json& object, std::string_view key) {
  if (auto it = object.find(key); it != object.end()) return &*it;
  const Json* found = nullptr;
  // The loop runs on after a match so that the last one wins: {"Type":"a","TYPE":"b"} yields "b"
  // for "type".
  for (const auto& [name, value] : object.items()) {
    if (EqualFold(name, key)) found = &value;
  }
  return found;
}

}  // namespace

std::string EncodeMsg(const Msg& msg) {
  Json object = Json::object();
  for (const Field& field : kFields) {
    const std::string& value = msg.*field.member;
    // ordered_json keeps insertion order, so the output follows kFields.
    if (field.key == "type" || !value.empty()) object[std::string(field.key)] = value;
  }
  return object.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<Msg> DecodeMsg(std::string_view json) {
  Json object;
  try {
    object = Json::parse(json);
  } catch (const std::exception& e) {
    return Error::New(e.what());
  }
  if (!object.is_object()) {
    return Errorf("json: cannot read a {} as a message", object.type_name());
  }
  Msg msg;
  for (const Field& field : kFields) {
    const Json* value = FindKey(object, field.key);
    // An absent key and a null both leave the member at its empty default.
    if (value == nullptr || value->is_null()) continue;
    // Checking the type first means the get below cannot throw; it stands outside the try block.
    if (!value->is_string()) {
      return Errorf("json: {} is a {}, not a string", field.key, value->type_name());
    }
    msg.*field.member = value->get<std::string>();
  }
  return msg;
}

Result<Msg> ReadMsg(ws::MessageConn& conn) {
  Result<ws::Message> message = conn.ReadMessage();
  if (!message) return message.error();
  if (message->opcode != ws::Opcode::kText) return Error::New("expected a text message");
  return DecodeMsg(message->payload);
}

Error WriteMsg(ws::MessageConn& conn, const Msg& msg) { return conn.WriteText(EncodeMsg(msg)); }

}  // namespace quendo::secure
