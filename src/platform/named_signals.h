// Signals between processes of one PC, known by name: one process creates
// a signal and waits for it, others raise it.
//
// A signal counts, it does not queue: raisings that arrive before the
// waiter wakes count as one (the waiter's next Wait then sees nothing).
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "core/error.h"

namespace quendo::platform {

// Raise's answer when nobody has created the signal.
inline const Error kErrNoSuchSignal = Error::Fixed("no such signal");

enum class SignalAccess {
  kSystemOnly,  // only the system account (root) may raise it
  kEveryone,    // every local user may raise it
};

// The creator's end; the signal exists as long as this object does.
// Owned by one thread.
class SignalListener {
 public:
  virtual ~SignalListener() = default;
  // Waits at most `limit` for the signal; true when it was raised (once or
  // several times) since the last Wait.
  virtual bool Wait(std::chrono::milliseconds limit) = 0;
};

// Contract: any thread.
class NamedSignals {
 public:
  virtual ~NamedSignals() = default;
  // Creates the signal `name`; an existing signal of that name that nobody
  // listens to any more is replaced.
  virtual Result<std::unique_ptr<SignalListener>> Create(std::string_view name,
                                                         SignalAccess access) = 0;
  // Raises `name`; kErrNoSuchSignal (wrapped) when nobody created it.
  virtual Error Raise(std::string_view name) = 0;
};

}  // namespace quendo::platform
