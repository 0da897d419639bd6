// The secure attention sequence (Ctrl+Alt+Del) of the maintained PC.
//
// Only a service may raise it for a session; the session's own programs
// ask the service (see named_signals.h).
#pragma once

#include <string>

#include "core/error.h"

namespace quendo::platform {

// Contract: any thread; calls are short.
class SecureAttention {
 public:
  virtual ~SecureAttention() = default;

  // Raises the sequence in `session` (a platform session ID) as the
  // system. It never reaches a text console, where the chord would restart
  // the machine.
  virtual Error Send(const std::string& session) = 0;
  // Whether a program inside a session may raise it for its own session
  // without the service (remote sessions on Windows); SendAsUser does so.
  virtual bool CanSendAsUser() = 0;
  virtual Error SendAsUser() = 0;

  // The machine policy that lets services raise the sequence. An empty
  // reason means the platform has such a policy; otherwise the reason says
  // why none is needed, and SetPolicy does nothing.
  virtual std::string PolicyNotNeeded() = 0;
  virtual Error SetPolicy(bool enabled) = 0;
  // The policy as the platform reports it (for the log).
  virtual Result<std::string> DescribePolicy() = 0;
};

}  // namespace quendo::platform
