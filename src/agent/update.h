// Program updates on the device: a build pushed by the master during a
// session, the check for a newer build on the relay when the window opens,
// and the short-lived apply process started from the new file, which
// replaces the program and starts it again (or reinstalls the service).
//
// The new file is only ever run from the update folder, and the apply step
// only ever replaces the program it was started for: a file elsewhere, a
// link, a folder or anything that is not a program of this system is
// refused before it is touched.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/clock.h"
#include "core/error.h"
#include "platform/machine_environment.h"
#include "platform/service_manager.h"
#include "platform/sessions.h"
#include "proto/message.h"

namespace quendo::agent {

inline constexpr const char* kUpdateTitle = "Quendo - Update";
inline constexpr const char* kUpdateFailedTitle = "Quendo - Update fehlgeschlagen";
inline constexpr const char* kUpdateChecksumText = "Prüfsumme der Update-Datei stimmt nicht";
inline constexpr const char* kUpdateNotInFolderText = "Update-Datei liegt nicht im Update-Ordner";

// Sizes of a pushed build that are taken, both inclusive.
inline constexpr std::int64_t kMinPushSize = 1048576;
inline constexpr std::int64_t kMaxPushSize = 209715200;

// The files inside the update folder.
#ifdef _WIN32
inline constexpr const char* kPushedFileName = "lindenpost-new.exe";
inline constexpr const char* kDownloadedFileName = "Quendo-new.exe";
#else
inline constexpr const char* kPushedFileName = "lindenpost-new";
inline constexpr const char* kDownloadedFileName = "Quendo-new";
#endif

// How long the apply step waits for the old program, and how it retries
// replacing a file the old program may still hold.
inline constexpr std::chrono::seconds kApplyWaitForOld{30};
inline constexpr int kApplyCopyAttempts = 40;
inline constexpr std::chrono::milliseconds kApplyCopyPause{500};
// The update folder's leftovers are removed this long after start.
inline constexpr std::chrono::seconds kUpdateCleanupDelay{20};

// The update folder of this process: "update" in the installed data folder
// for the session worker, in the user folder otherwise.
std::filesystem::path updateDir();

// True when `path` lies below `folder` (lexically, after both are cleaned):
// never the folder itself, a sibling whose name merely starts like it, or a
// path that climbs out with "..".
bool inside(const std::filesystem::path& folder, const std::filesystem::path& path);

// True for an absolute path naming a regular file (not a link, folder or
// special file) that is a program: on Windows its name ends in ".exe" in
// any letter case; elsewhere it has an execute bit and starts with the ELF
// magic.
bool validProgram(const std::filesystem::path& path);

// Empties `dir` (whatever is in it) and creates it again, owner-only.
Error recreateUpdateDir(const std::filesystem::path& dir);

// True when the master's "upd_offer" may be taken by a program of build
// `own`: a real build, newer than ours (or ours is a development build), a
// 32-byte digest in hexadecimal and a size within the bounds.
bool offerAcceptable(const proto::Message& offer, std::string_view own);
// The 32 bytes of a digest written as 64 hexadecimal digits (either case);
// empty when it is not exactly that.
std::string decodeDigest(std::string_view hex);
// The question to the person at the PC about a pushed build.
std::string updateQuestion(std::string_view offered, std::string_view own, std::string_view master);

// Starts `file` as the apply process: for the session worker with
// "-apply-update" alone, for the portable agent also with "-pid" (ours) and
// "-target" (our program file). `file` must be a program inside `dir`.
Error startUpdateHelper(const std::filesystem::path& dir, const std::filesystem::path& file,
                        bool worker, long pid, const std::filesystem::path& self);
// The same for this process.
Error startUpdateHelper(const std::filesystem::path& file);

// Set while the start-time update runs; the clean-up leaves the update
// folder alone then.
std::atomic<bool>& updateInProgress();

// Waits kUpdateCleanupDelay (or until `stop`), then removes `dir` unless an
// update is in progress.
void cleanUpdateDirLater(const std::filesystem::path& dir, std::stop_token stop,
                         std::chrono::milliseconds delay = kUpdateCleanupDelay);

// Fills `env.update` for this process (its folder, build, helper start and
// end).
struct agentEnv;
void wireUpdate(agentEnv& env);

// ---- the apply step ----

// What the apply step does to the machine; tests replace every part.
struct applyOps {
  std::filesystem::path self;  // the new program (this process's file)
  std::function<bool(long pid, std::chrono::milliseconds limit)> waitForEnd;
  std::function<Error(const std::filesystem::path& from, const std::filesystem::path& to)> copy;
  std::function<bool(const std::filesystem::path&)> valid = validProgram;
  std::function<Error(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const std::filesystem::path& folder, bool hide)>
      start;
  std::function<void(std::string_view title, std::string_view text)> notify;
  std::function<Error()> reinstall;  // install from `self`
  // Creates (and starts) the service for the program in the program folder.
  std::function<Error()> restoreService;
  // Takes this process out of the service that may have started it (the
  // reinstall stops that service, which must not end the reinstall).
  std::function<Error()> leaveService;
  // The installed program, and where its copy waits while the reinstall
  // runs (put back when the reinstall fails).
  std::filesystem::path installed{};
  std::filesystem::path previous{};
  std::function<void(const std::filesystem::path&)> remove;
  // Opens the agent window again for the desktop user.
  std::function<Error()> reopenWindow;
  Clock* clock = &SystemClock();
};

struct applyOptions {
  long pid = 0;
  std::filesystem::path target{};
  bool restart = false;
};

// Replaces the portable program `options.target` with the new one and
// starts it, or reinstalls the service; returns the exit status.
int applyUpdate(const applyOptions& options, applyOps& ops);

// Opens the agent window `program` again for the person at the PC after
// the installed agent was updated: in the graphical session in front of the
// PC as that session's user. Without such a session it only logs that the
// window opens with the next start.
Error reopenWindowIn(platform::Sessions& sessions, const std::filesystem::path& program);

// Entry of "-apply-update" with the arguments after it.
int runApplyUpdate(const std::vector<std::string>& args);

// ---- the check at start ----

// "202612101430" -> "2026.12.10-1430"; other lengths: "Entwicklung" for
// our own build, unchanged for an offered one.
std::string displayBuild(std::string_view build, bool own);

// What the start-time check uses; the window fills it.
struct startCheckOps {
  std::string server;  // the built-in relay address
  std::string own;     // our build
  std::filesystem::path dir;
  // The relay's offer: build, digest, size and whether it is newer.
  std::function<bool(std::string& build, std::string& sha256, std::int64_t& size)> available;
  std::function<Error(const std::string& build, const std::string& sha256, std::int64_t size,
                      const std::filesystem::path& to)>
      download;
  std::function<bool()> serviceInstalled;
  std::function<Error(const std::vector<std::string>& args, const std::filesystem::path& program)>
      runElevated;
  std::function<Error(const std::filesystem::path& file)> startHelper;
  long pid = 0;
  // The window's message boxes: a Yes/No question and an error.
  std::function<bool(const std::string& text)> ask;
  std::function<void(const std::string& text)> error;
  std::function<void(const std::string& text)> status;
  std::function<void()> exit;  // ends the process with status 0
  // Raised when the window closes: the check ends without a word, a
  // download under way is given up (`available` and `download` end early).
  std::stop_token stop{};
};

// Asks about a newer build on the relay and, when the person agrees, loads
// it and starts the apply step.
void checkUpdateAtStart(startCheckOps& ops);
// With the real relay, service and helpers of this process; `stop` ends
// its exchanges with the relay.
startCheckOps realStartCheck(std::string server, std::stop_token stop = {});

}  // namespace quendo::agent
