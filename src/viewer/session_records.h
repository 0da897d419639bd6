// Session records: every viewer process whose session the device granted
// leaves one small protected file in the "sessions" folder, with when the
// session started and ended, the device, the administrator and the label.
// The monthly report reads them all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"

namespace quendo::viewer {

// Stored as JSON with the keys in this order: "start", "end", "id", "user",
// "label"; none is ever left out.
struct SessionRec {
  std::int64_t Start = 0;  // seconds since 1970-01-01 UTC
  std::int64_t End = 0;    // last known moment of the session, same unit
  std::string ID;          // device ID as given to the viewer
  std::string User;        // the administrator's relay user name
  std::string Label;       // the label in the window title

  friend bool operator==(const SessionRec&, const SessionRec&) = default;
};

std::string encodeRecord(const SessionRec& record);
Result<SessionRec> decodeRecord(std::string_view json);

// The "sessions" folder inside the viewer's data folder.
std::filesystem::path sessionsDir(const std::filesystem::path& data_dir);

// "%d-%s.dat" with the start and the ID. An ID with characters that could
// lead out of the folder (it comes from the command line) has them
// replaced; a device ID is nine digits and stays as it is.
std::string recordFileName(const SessionRec& record);

// Reads and decrypts one record file (protected storage).
using RecordLoader = std::function<Result<std::string>(const std::filesystem::path&)>;

// What loadRecords keeps between two reports so that the next reads only
// the record files that are new or were replaced, all beside the folder
// (not in it: writing them must not change the folder's own times):
//
// - "sessions.idx" (recordIndexPath), protected: each file's name and
//   identity (inode, size, modification and change times, which a
//   replacement changes) with the record read from it, and a folder
//   identity the index starts from (or none).
// - "sessions.log" (recordLogPath): the changes the program's own
//   recorders made since, one protected entry each, appended: the file's
//   name, its identity and record after the save, and the folder's
//   identity just before and just after the save.
// - "sessions.lock" (recordLockPath): an exclusive lock (flock) with one
//   purpose: a recorder's save and its log entry, and a report's reading
//   and rewriting of index and log, never interleave. A report holds it
//   while it loads (a recorder's save waits that long); a recorder holds
//   it for one save.
//
// Invariants:
// - An entry is appended only after its record is in place, and its
//   "before" is the folder as it was before the save. So the index's
//   folder identity, each entry's "before" equal to the previous one's
//   "after", and the last "after" equal to the folder now, prove that
//   every change since the index was written is in the log: the records
//   come from index and log alone, no file is looked at. Once the log
//   is long it is folded into the index (written first, then the log
//   emptied): by the recorder that finds it long after its save
//   (RecordIndex::recorderFoldBytes), in its background task, or by a
//   report that finds it longer still (RecordIndex::foldAfter).
// - Anything that does not add up falls back to looking at every file
//   (one identity per file; only new or replaced files are read) and
//   writes index and log anew: no index or one that does not vouch, a
//   damaged or cut entry (a recorder killed while appending), a chain
//   with a gap (a save by another program, a file removed, a recorder
//   killed between its save and its entry, a report killed between
//   writing the index and emptying the log), a folder that differs.
//   Log entries still serve that check as index entries do: a file
//   whose identity matches its entry is not read.
// - A full check vouches for the folder only once the folder has been
//   still for 2 s: file times advance in steps of a few milliseconds, so
//   a change in the same step as the listing could keep them. A change
//   by another program in the same step as one of the recorder's saves
//   is seen at the next full check; systems that stamp changes after a
//   query with fine-grained times (Linux 6.13 and later on ext4, XFS,
//   btrfs, tmpfs) do not have that step.
// - A record changed in place (same inode, not through the protected
//   save) while the folder stays as it is is shown as index or log have
//   it; the program never writes records that way.
//
// A missing, damaged or foreign index or log is ignored and written anew.
// Without a way to lock (Windows) the log is not used.
struct RecordIndex {
  RecordLoader load;  // protected read in user scope
  std::function<Error(const std::filesystem::path&, std::string_view)> save;  // atomic
  // Protects one log entry; and a new opener of protected log entries
  // (one key derivation per opener). Either empty: no log.
  std::function<Result<std::string>(std::string_view)> seal;
  std::function<std::function<Result<std::string>(std::string_view)>()> newOpener;
  // Log entries a report lets pile up before it folds them into the
  // index: writing the index anew (tens of thousands of records,
  // protected, flushed) costs more than half of an opening, reading an
  // entry some 30 microseconds.
  std::size_t foldAfter = 2048;
  // A recorder folds the log itself, in its background task, once the log
  // has grown to this many bytes (several hundred entries, some hours of
  // sessions), so that a report seldom pays for the fold.
  std::uintmax_t recorderFoldBytes = 256 * 1024;
};

// "sessions.idx", "sessions.log" and "sessions.lock" for the "sessions"
// folder.
std::filesystem::path recordIndexPath(const std::filesystem::path& folder);
std::filesystem::path recordLogPath(const std::filesystem::path& folder);
std::filesystem::path recordLockPath(const std::filesystem::path& folder);

// Saves one record file `name` of `folder` through `save` and, when the
// lock could be had, notes the change in the index's log. An entry that
// cannot be noted only costs the next report a full check.
Error saveNotedRecord(
    const std::filesystem::path& folder, const std::string& name, std::string_view text,
    const std::function<Error(const std::filesystem::path&, std::string_view)>& save,
    const RecordIndex& index);

// Reads every "*.dat" of `folder` and keeps the records that decrypt,
// parse and have a start after 1970. Others are skipped without a word: a
// record caught while it is replaced is read in one of its two complete
// forms. The files are shared out among a few threads, each with a loader
// of its own from `new_loader`. With an `index`, files whose entry still
// matches are not opened, and the index is rewritten when files came,
// changed or went.
std::vector<SessionRec> loadRecords(const std::filesystem::path& folder,
                                    const std::function<RecordLoader()>& new_loader,
                                    const RecordIndex* index = nullptr);

// The program's index: protected storage in user scope.
RecordIndex protectedRecordIndex();

// The program's loader: protected storage in user scope, one key
// derivation per loader.
RecordLoader protectedRecordLoader();

// The current record of this viewer process: created at the first grant,
// kept up to date every 20 seconds by its writer task, and stamped when the
// session ends. A process that reconnects keeps its one record, which then
// spans the reconnections.
//
// Threads: logSessionStart and logSessionEnd may be called from any thread.
// The record lock guards the record and the write counters only; the
// writer task is the one thread that writes the file, so writes never
// overtake each other and no lock is held while the file is written.
class SessionRecorder {
 public:
  struct Deps {
    std::filesystem::path folder;  // the "sessions" folder
    // Protected write in user scope, atomic (SaveProtected).
    std::function<Error(const std::filesystem::path&, std::string_view)> save;
    std::function<std::int64_t()> now;  // seconds since 1970-01-01 UTC
    std::chrono::milliseconds interval{20000};
    // Where each save is noted for the next report (saveNotedRecord);
    // none: saved only.
    std::optional<RecordIndex> index = protectedRecordIndex();
    // Reads record files when folding the log finds one it must look at.
    std::function<RecordLoader()> newLoader = [] { return protectedRecordLoader(); };
  };

  SessionRecorder(Deps deps, std::string id, std::string user, std::string label);
  // Writes what is still pending and stops the writer task.
  ~SessionRecorder();
  SessionRecorder(const SessionRecorder&) = delete;
  SessionRecorder& operator=(const SessionRecorder&) = delete;

  // Creates the current record (start = end = now) unless there is one,
  // and returns once it is written.
  void logSessionStart();
  // Stamps the end into the current record and returns once it is written
  // (the process may end right after); no record: nothing happens.
  void logSessionEnd();

  std::optional<SessionRec> current() const;

 private:
  void writeLoop(std::stop_token stop);
  // True when the index's log has grown long enough for this recorder to
  // fold it (RecordIndex::recorderFoldBytes).
  bool foldDue() const;
  // Folds the log into the index as a report would, whatever its length.
  void foldLog() const;
  // Counts a change of the record and waits until the writer has it in
  // the file; `lock` holds mu_.
  void writeAndWait(std::unique_lock<std::mutex>& lock);

  const Deps deps_;
  const std::string id_, user_, label_;

  mutable std::mutex mu_;  // the record lock: record_, wanted_, written_
  std::condition_variable_any changed_;
  std::optional<SessionRec> record_;
  std::uint64_t wanted_ = 0;   // changes made to the record
  std::uint64_t written_ = 0;  // changes that are in the file
  std::jthread writer_;        // from the first grant on
};

}  // namespace quendo::viewer
