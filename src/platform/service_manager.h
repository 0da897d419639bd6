// The operating system's service manager: the installed agent's service
// and its life.
//
// The agent speaks of services in these terms only; what a service is on
// the platform (a unit file and systemd on Linux, the service control
// manager on Windows) stays behind this interface.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quendo::platform {

// What serviceState reports; the numbers are the ones the agent's window
// and the update check compare with.
enum class ServiceState {
  kNotInstalled = 0,  // no such service, or the manager cannot be reached
  kStopped = 1,       // installed, not running (also: state unknown)
  kRunning = 2,       // running or starting
};

// Everything the agent decides about its service.
struct ServiceSpec {
  std::string name;         // the manager's name for it
  std::string displayName;  // the name people see
  std::string description;
  std::filesystem::path program;  // started with `args` as the service
  std::vector<std::string> args;
  // After a failure the manager restarts the service after restartDelay,
  // at most restartsPerPeriod times within restartPeriod.
  std::chrono::seconds restartDelay{5};
  int restartsPerPeriod = 3;
  std::chrono::seconds restartPeriod{86400};
};

// Contract: any thread; each call is one short exchange with the manager.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // The service's state; an error only when the manager cannot be reached.
  virtual Result<ServiceState> Query(std::string_view name) = 0;
  // Creates the service (starting with the system), replacing nothing: the
  // caller removes an old one first.
  virtual Error Create(const ServiceSpec& spec) = 0;
  virtual Error Start(std::string_view name) = 0;
  // Asks the service to stop and returns without waiting.
  virtual Error Stop(std::string_view name) = 0;
  // Deletes a stopped service; one that does not exist is no error.
  virtual Error Delete(std::string_view name) = 0;
  // Takes this process out of the service that started it (or one of its
  // processes), so that stopping that service no longer ends it; nothing
  // to do where a service's stop ends only the service's own process.
  virtual Error Leave() = 0;

  // The service process's side: runs `body` as the service `name` until
  // the manager asks it to stop (the token is raised then) and `body`
  // returns. Reports the service running before `body` starts. Returns an
  // error at once when the process was not started by the manager as that
  // service.
  virtual Error Serve(std::string_view name, const std::function<void(std::stop_token)>& body) = 0;
};

}  // namespace quendo::platform
