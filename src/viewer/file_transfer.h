// The administrator's file window without its toolkit: two panes ("Dieser
// PC" and "Fernwartungs-PC"), the consent question per batch, uploads sent
// in pieces from tasks of their own, downloads written as their records
// arrive, and the info line. The window (qt/files_window.h) shows what this
// decides through FilesView and forwards clicks to it.
//
// Threads: the UI-thread methods run on the window's thread; fsControl,
// fileData and connectionLost on the session's read loop; each upload on a
// task of its own. Everything visible goes through the UI queue. Locks: the
// queue lock (inside UiQueue), the transfer lock and the question lock;
// none is held while another is taken, nor across a send or file operation.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "platform/file_system.h"
#include "proto/message.h"
#include "viewer/ui_queue.h"

namespace quendo::viewer {

enum FilePane { kLocalPane = 0, kRemotePane = 1 };

// Bytes done of the listed sizes of the running transfers.
struct TransferProgress {
  std::int64_t done = 0;
  std::int64_t total = 0;
  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};

// What the file window shows; called on its thread only.
class FilesView {
 public:
  virtual ~FilesView() = default;
  // Shows a pane anew: its title, the text of its folder box and its rows
  // (row i is rows[i]).
  virtual void showPane(FilePane pane, const std::string& title, const std::string& folder,
                        const std::vector<proto::FsEntry>& rows) = 0;
  // The selected rows of a pane, ascending.
  virtual std::vector<int> selectedRows(FilePane pane) = 0;
  virtual void setInfo(const std::string& text) = 0;
  // A question owned by the window: "Quendo", Yes and No, No the default.
  // True only for Yes.
  virtual bool askYesNo(const std::string& text) = 0;
  // The progress of the running transfers; nothing when none runs.
  virtual void setProgress(std::optional<TransferProgress> progress) = 0;
  // The busy pointer over a pane while its folder loads.
  virtual void setBusy(FilePane pane, bool busy) = 0;
};

struct FilesDeps {
  // Sends a session message; fails while there is no session.
  std::function<Error(const proto::Message&)> sendJSON;
  // Sends a file-data plaintext (kind byte included) through the session's
  // channel; fails while there is no session.
  std::function<Error(std::string_view)> sendFileData;
  platform::FileSystem* files = nullptr;  // the administrator's own files
  // Where the left pane starts; the first drive-list entry when empty.
  std::string home;
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// The info texts that are not built from a name or an error.
inline constexpr const char* kInfoHelp =
    "Doppelklick öffnet einen Ordner, Klick auf die Spaltenüberschrift sortiert. Jede "
    "Übertragung muss am Fernwartungs-PC zugelassen werden.";
inline constexpr const char* kInfoRefused =
    "Der Benutzer am Fernwartungs-PC hat die Dateiübertragung abgelehnt.";
inline constexpr const char* kInfoNotAllowed = "Dateiübertragung am Fernwartungs-PC nicht erlaubt.";
inline constexpr const char* kInfoFoldersSkipped = "Ordner werden nicht übertragen, nur Dateien.";
inline constexpr const char* kInfoReady = "Bereit.";
inline constexpr const char* kFilesTitle = "Quendo - Dateiübertragung";

class FileTransfer {
 public:
  explicit FileTransfer(FilesDeps deps);
  // Ends the uploads' tasks and deletes half-written downloads. Call after
  // the read loop has ended.
  ~FileTransfer();
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;

  // ---- the window's thread ----
  // The window was created: new panes, the left one at the home folder,
  // the right one waiting for the device's desktop folder. `wake` makes the
  // window's thread call runQueue (from any thread).
  void opened(FilesView& view, std::function<void()> wake);
  // The window is gone; pending UI actions are dropped.
  void closed();
  void runQueue() { queue_.run(); }
  void uploadSelected();
  void downloadSelected();
  void columnClicked(FilePane pane, int column);
  void doubleClicked(FilePane pane);

  // ---- the session's read loop ----
  void fsControl(const proto::Message& message);
  void fileData(std::string_view bytes);
  // The connection to the device is gone: transfers in flight cannot end
  // any more. Half-written downloads are deleted.
  void connectionLost();

  // ---- any thread ----
  void postUI(std::function<void()> action);
  void setInfo(std::string text);
  std::size_t transfers();

 private:
  struct pane {
    bool remote = false;
    std::string path;                     // empty: the drive list
    std::vector<proto::FsEntry> entries;  // as shown, ".." first below a folder
    std::string caption;
    int sortCol = 0;
    bool desc = false;
  };
  struct xfer {
    std::uint32_t id = 0;
    bool upload = false;
    std::string name;
    std::unique_ptr<platform::ReadableFile> source;  // upload; its task's alone
    std::unique_ptr<platform::WritableFile> target;  // download; the read loop's alone
    std::string localPath;                           // download
    std::int64_t size = 0;                           // as listed
    std::atomic<std::int64_t> done{0};
    std::chrono::steady_clock::time_point last{};  // last progress text
    std::atomic<bool> started{false};              // upload task running
    std::atomic<bool> dropped{false};              // out of the table: stop
  };
  struct chosenFile {
    std::string name;
    std::int64_t size = 0;
  };

  // Panes (the window's thread).
  void sendList(pane& p, const std::string& path);
  void load(const std::string& path);
  Result<std::vector<proto::FsEntry>> localList(const std::string& path);
  void show(pane& p, const std::string& path, std::vector<proto::FsEntry> entries);
  void open(pane& p, const proto::FsEntry& entry);
  std::vector<proto::FsEntry> selected(FilePane which);

  // Batches.
  void askTransfer(bool up, const std::string& remoteFolder, const std::vector<chosenFile>& files,
                   std::function<void()> granted);
  void startUploads(const std::string& localFolder, const std::string& remoteFolder,
                    const std::vector<chosenFile>& files);
  void startDownloads(const std::string& localFolder, const std::string& remoteFolder,
                      const std::vector<chosenFile>& files);

  // Transfers.
  std::uint32_t newXfer(const std::shared_ptr<xfer>& x);
  std::shared_ptr<xfer> findXfer(std::uint32_t id);
  std::shared_ptr<xfer> dropXfer(std::uint32_t id);
  void startUpload(const std::shared_ptr<xfer>& x);
  void runUpload(const std::shared_ptr<xfer>& x, std::stop_token stop);
  void finishDownload(const std::shared_ptr<xfer>& x, std::string text, bool ok);
  // A progress text for `x` at most every 300 ms.
  bool progressDue(xfer& x);
  void progressChanged();

  FilesDeps deps_;
  UiQueue queue_;

  // The window's thread only.
  FilesView* view_ = nullptr;
  std::array<pane, 2> panes_;

  std::mutex xferMu_;  // the transfer lock: guards xfers_ and lastXfer_
  std::map<std::uint32_t, std::shared_ptr<xfer>> xfers_;
  std::uint32_t lastXfer_ = 0;

  std::mutex questionMu_;  // the question lock: guards questions_ and lastQuestion_
  std::map<std::int64_t, std::function<void()>> questions_;
  std::int64_t lastQuestion_ = 0;

  std::atomic<bool> progressPending_{false};  // one queued progress update at a time

  struct uploadTask {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;  // asked to stop and joined when destroyed
  };
  std::mutex tasksMu_;  // guards uploads_
  std::list<uploadTask> uploads_;
};

}  // namespace quendo::viewer
