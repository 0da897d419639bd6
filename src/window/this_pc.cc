/*
 * Decides from one snapshot of the agent's state what the page shows, and formats the ID and the
 * hint for it. Nothing is kept between calls, so a refresh has to pass the current facts.
 */
#include "window/this_pc.h"

#include "platform/files.h"
#include "proto/device_id.h"
#include "viewer/text.h"

namespace quendo::window {

using platform::ServiceState;

thisPCView viewOf(const agentFacts& facts) {
  thisPCView v;
  switch (facts.state) {
    // installedStatus is ignored here: whatever text the status file still holds, a stopped
    // service shows the fixed line.
    case ServiceState::kStopped:
      v.id = facts.installedID;
      v.status = kStatusServiceStopped;
      break;
    case ServiceState::kRunning:
      v.id = facts.installedID;
      // Only a status about an administrator (asking, connected, copying
      // files) says more than "the service runs".
      v.status =
          facts.installedStatus && facts.installedStatus->find("Administrator") != std::string::npos
              ? *facts.installedStatus
              : kStatusServiceRunning;
      break;
    case ServiceState::kNotInstalled:
      v.portableRuns = true;
      v.showInstall = true;
      v.id = facts.portableID;
      v.status = facts.installing ? kStatusInstalling : facts.portableStatus;
      break;
  }
  return v;
}

std::string idDisplayText(std::string_view id) { return id.empty() ? "..." : proto::FormatID(id); }

std::string hintText(bool passwordSet) {
  return passwordSet ? kHintWithPassword : kHintWithoutPassword;
}

// A readable but empty file gives an empty string, not nothing. readID gives up this difference,
// since an empty ID means "unknown" in either case.
std::optional<std::string> readTrimmed(const std::filesystem::path& path) {
  Result<std::string> text = platform::ReadWholeFile(path);
  if (!text.ok()) return std::nullopt;
  return viewer::trimSpace(*text);
}

std::string readID(const std::filesystem::path& path) {
  return readTrimmed(path).value_or(std::string());
}

}  // namespace quendo::window
