// What the "Dieser PC" page shows, decided from the agent's state: which
// agent runs (the portable one in this process, or the installed service),
// the status line for each service state, the ID display and the hint.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/service_manager.h"

namespace quendo::window {

inline constexpr const char* kStatusServiceStopped =
    "Installiert. Der Dienst startet gerade oder ist gestoppt.";
inline constexpr const char* kStatusServiceRunning =
    "Installiert. Der Dienst läuft, Fernwartung mit Administratorrechten ist aktiv.";
#ifdef _WIN32
inline constexpr const char* kStatusInstalling =
    "Installation läuft - bitte die Windows-Abfrage bestätigen ...";
#else
inline constexpr const char* kStatusInstalling =
    "Installation läuft - bitte die Abfrage der Administratorrechte bestätigen ...";
#endif

inline constexpr const char* kHintWithoutPassword =
    "Nennen Sie diese ID Ihrem Administrator. Er fragt Sie um Erlaubnis, bevor er auf diesen PC "
    "zugreift.";
inline constexpr const char* kHintWithPassword =
    "Nennen Sie diese ID Ihrem Administrator. Ein Zugangspasswort ist festgelegt: Wer es kennt, "
    "verbindet sich ohne Rückfrage (Sie sehen eine Meldung). Sonst fragt Quendo Sie.";

// How long after "Installieren" the page shows kStatusInstalling while the
// portable agent still runs.
inline constexpr std::chrono::seconds kInstallingShown{40};

// What one refresh knows about the agent.
struct agentFacts {
  platform::ServiceState state = platform::ServiceState::kNotInstalled;
  // Installed: the ID file's and the status file's trimmed content
  // (nothing when the status file cannot be read).
  std::string installedID;
  std::optional<std::string> installedStatus;
  // Not installed: the portable agent's ID and status.
  std::string portableID;
  std::string portableStatus;
  // "Installieren" was pressed less than kInstallingShown ago.
  bool installing = false;
};

struct thisPCView {
  bool portableRuns = false;  // the portable agent belongs to this process
  bool showInstall = false;   // "Installieren" shows, else "Deinstallieren"
  std::string id;             // the raw ID, empty while unknown
  std::string status;
};
thisPCView viewOf(const agentFacts& facts);

// The ID display: "..." while unknown, else the ID as FormatID shows it.
std::string idDisplayText(std::string_view id);
std::string hintText(bool passwordSet);

// A file's content with surrounding white space removed; empty when it
// cannot be read.
std::string readID(const std::filesystem::path& path);
// Like readID, but nothing when the file cannot be read.
std::optional<std::string> readTrimmed(const std::filesystem::path& path);

}  // namespace quendo::window
