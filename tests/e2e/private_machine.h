// A private Linux machine for the installed agent's end-to-end test: its
// own systemd (with journald, D-Bus and logind) as process 1 of private
// PID, mount and UTS namespaces, over tmpfs mounts that hide the real
// /tmp, /run, /var, /etc/systemd/system and /opt (see private_systemd.sh).
// The test reaches into it with nsenter and reads its files through
// /proc/PID/root. It shares the test process's network namespace.
//
// Stopped only by killing its own process 1 (which takes every process of
// the namespace with it); its cgroups are removed afterwards.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace quendo::e2e {

struct CommandResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string output;
};

class PrivateMachine {
 public:
  // Why the machine cannot run here (empty when it can): root, unshare,
  // nsenter, runuser and systemd are needed.
  static std::string Missing();

  // Boots the machine with `programs` copied into its /opt/quendo-test
  // and the test user `user`; returns once systemd reports it is running.
  static Result<std::unique_ptr<PrivateMachine>> Boot(
      const std::vector<std::filesystem::path>& programs, const std::string& user);
  ~PrivateMachine();
  PrivateMachine(const PrivateMachine&) = delete;
  PrivateMachine& operator=(const PrivateMachine&) = delete;

  // Runs argv inside the machine as root and waits for it.
  CommandResult Run(const std::vector<std::string>& argv) const;
  // Starts argv inside the machine and leaves it running (it ends with the
  // machine).
  Error Start(const std::vector<std::string>& argv);
  // A path of the machine as this process reaches it.
  std::filesystem::path Path(const std::filesystem::path& inside) const;
  // The command lines of every process inside the machine.
  std::vector<std::string> CommandLines() const;

 private:
  PrivateMachine() = default;
  std::vector<std::string> Enter(const std::vector<std::string>& argv) const;

  std::filesystem::path stage_;
  std::vector<std::filesystem::path> cgroups_;
  pid_t unshare_ = -1;
  pid_t init_ = -1;  // process 1 of the namespace, as this process sees it
  std::vector<pid_t> started_;
};

}  // namespace quendo::e2e
