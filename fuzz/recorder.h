// A connection that keeps what is sent on it, so the other end of a channel
// can open the records.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ws/message_conn.h"

namespace quendo::fuzz {

class Recorder final : public ws::MessageConn {
 public:
  Result<ws::Message> ReadMessage() override { return Error::New("nothing to read"); }
  Error WriteFrame(ws::Opcode, std::string_view payload) override {
    sent.emplace_back(payload);
    return {};
  }
  Error Close() override { return {}; }

  std::vector<std::string> sent;
};

}  // namespace quendo::fuzz
