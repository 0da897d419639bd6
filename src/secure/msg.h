// The relay's control message: one JSON object per WebSocket text message.
//
// Encoding and decoding do not touch a connection, so the relay server uses
// the same code for its side of the protocol.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "ws/message_conn.h"

namespace quendo::secure {

// Every field is a text; binary values (keys, signatures, nonces) travel as
// standard base64 with padding. An empty field means "absent". The empty
// member initialisers let callers name only the fields they set
// (Msg{.type = "ok"}) without missing-initialiser warnings.
struct Msg {
  std::string type{};          // "type"
  std::string nonce{};         // "nonce"
  std::string role{};          // "role"
  std::string name{};          // "name"
  std::string target{};        // "target"
  std::string master{};        // "master"
  std::string key{};           // "key"
  std::string token{};         // "token"
  std::string host{};          // "host"
  std::string eph{};           // "eph"
  std::string sig{};           // "sig"
  std::string state{};         // "state"
  std::string error{};         // "error"
  std::string password{};      // "password"
  std::string new_password{};  // "new_password"
  std::string cert{};          // "cert"
  std::string expires{};       // "expires"
  std::string ca{};            // "ca"

  friend bool operator==(const Msg&, const Msg&) = default;
};

// The JSON text of `msg`: "type" always, every other key only when its text
// is not empty, in the field order above. Invalid UTF-8 is replaced by
// U+FFFD rather than failing.
std::string EncodeMsg(const Msg& msg);

// Parses one JSON object. Keys match without regard to letter case (an
// exact match wins over a case-folded one), unknown keys are ignored, absent
// keys and null values leave the field empty. Anything that is not an object
// with text values is an error.
Result<Msg> DecodeMsg(std::string_view json);

// Reads the next message of `conn`; a binary message is an error.
Result<Msg> ReadMsg(ws::MessageConn& conn);
// Sends `msg` as one text message.
Error WriteMsg(ws::MessageConn& conn, const Msg& msg);

}  // namespace quendo::secure
