// The PC as the installed agent sees it beyond the desktop: its service
// manager, log-on sessions, named signals, Ctrl+Alt+Del, administrator
// rights and installation.
//
// Each platform build defines MachineEnvironment::Create in its own source
// file (systemd/ on Linux); tests construct fake::FakeMachine instead.
// Lifetime: the parts live as long as the environment.
#pragma once

#include <memory>

#include "platform/elevation.h"
#include "platform/installation.h"
#include "platform/named_signals.h"
#include "platform/secure_attention.h"
#include "platform/service_manager.h"
#include "platform/sessions.h"

namespace quendo::platform {

class MachineEnvironment {
 public:
  virtual ~MachineEnvironment() = default;

  virtual ServiceManager& services() = 0;
  virtual Sessions& sessions() = 0;
  virtual NamedSignals& signals() = 0;
  virtual SecureAttention& attention() = 0;
  virtual Elevation& elevation() = 0;
  virtual Installation& installation() = 0;

  // The real machine of this build.
  static std::unique_ptr<MachineEnvironment> Create();
};

}  // namespace quendo::platform
