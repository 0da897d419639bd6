/*
 * Shows the folders of two PCs side by side and copies files between them over the session's
 * messages. A batch starts in uploadSelected or downloadSelected, waits in questions_ for the
 * device's "fs_ask" answer, then opens its files and enters them in xfers_. Uploads read and send
 * on threads of their own once "fs_ok" arrives; downloads are written by fileData as records come
 * in. Taking a transfer out of xfers_ is what ends it. view_ and panes_ belong to the window's
 * queue, so the message handlers and upload threads reach them through postUI.
 */
#include "viewer/file_transfer.h"

#include <fmt/format.h>

#include <limits>

#include "core/format.h"
#include "proto/payload.h"
#include "viewer/file_list.h"
#include "viewer/file_paths.h"

namespace quendo::viewer {
namespace {

constexpr std::chrono::milliseconds kProgressEvery{300};
constexpr const char* kLostConnection = "Verbindung unterbrochen";

proto::Message request(std::string type, std::int64_t id, std::string path = {}) {
  proto::Message m;
  m.Type = std::move(type);
  m.ID = id;
  m.Path = std::move(path);
  return m;
}

std::string overwriteQuestion(const std::string& name) {
  return "Die Datei \"" + name + "\" gibt es schon. Überschreiben?";
}

std::uint32_t readU32(std::string_view bytes) {
  // Most significant byte first: 00 00 01 02 gives 258. The cast to unsigned char keeps a byte
  // from 0x80 up from being sign-extended over the others.
  return std::uint32_t{static_cast<unsigned char>(bytes[0])} << 24 |
         std::uint32_t{static_cast<unsigned char>(bytes[1])} << 16 |
         std::uint32_t{static_cast<unsigned char>(bytes[2])} << 8 |
         std::uint32_t{static_cast<unsigned char>(bytes[3])};
}

}  // namespace

FileTransfer::FileTransfer(FilesDeps deps) : deps_(std::move(deps)) {}

// Upload threads use this object, so they are joined before the table of transfers is emptied.
FileTransfer::~FileTransfer() {
  std::list<uploadTask> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks.swap(uploads_);
  }
  tasks.clear();  // each task is asked to stop and joined
  // Downloads that did not finish would leave a partial file.
  std::map<std::uint32_t, std::shared_ptr<xfer>> left;
  {
    std::lock_guard lock(xferMu_);
    left.swap(xfers_);
  }
  for (auto& [id, x] : left) {
    if (x->upload || !x->target) continue;
    (void)x->target->Close();
    (void)deps_.files->RemoveFile(x->localPath);
  }
}

// ---- UI queue ---------------------------------------------------------------

void FileTransfer::postUI(std::function<void()> action) { queue_.post(std::move(action)); }

void FileTransfer::setInfo(std::string text) {
  // The view is looked up when the action runs, not when it is queued, as closed may have cleared
  // it in between.
  postUI([this, text = std::move(text)] {
    if (view_ != nullptr) view_->setInfo(text);
  });
}

// Starts both panes afresh: the local one is filled at once, the remote one stays empty until the
// "fs_list" answer reaches fsControl.
void FileTransfer::opened(FilesView& view, std::function<void()> wake) {
  view_ = &view;
  panes_ = {};
  panes_[kLocalPane].caption = "Dieser PC";
  panes_[kRemotePane].remote = true;
  panes_[kRemotePane].caption = "Fernwartungs-PC";
  queue_.open(std::move(wake));
  std::string home = deps_.home;
  if (home.empty()) {
    const std::vector<std::string> roots = deps_.files->Roots();
    home = roots.empty() ? "/" : roots.front();
  }
  load(home);
  show(panes_[kRemotePane], "", {});
  // Info texts go into the queue before their request leaves, so that the
  // answer's texts come after them.
  setInfo("Warte auf die Freigabe am Fernwartungs-PC ...");
  // A true result is an error, so the pane is marked busy just when a request went out; the
  // "fs_list" answer clears the mark.
  if (!deps_.sendJSON(request("fs_list", 0, "@desktop"))) view_->setBusy(kRemotePane, true);
}

// Detaches the window but leaves xfers_ and uploads_ alone: transfers that are running go on
// without a view.
void FileTransfer::closed() {
  queue_.close();
  view_ = nullptr;
}

// ---- panes ------------------------------------------------------------------

void FileTransfer::sendList(pane& p, const std::string& path) {
  if (!p.remote) {
    load(path);
    return;
  }
  setInfo("Lade Ordner ...");
  if (!deps_.sendJSON(request("fs_list", 0, path)) && view_ != nullptr) {
    view_->setBusy(kRemotePane, true);
  }
}

Result<std::vector<proto::FsEntry>> FileTransfer::localList(const std::string& path) {
  std::vector<proto::FsEntry> out;
  if (path.empty()) {
    for (std::string& root : deps_.files->Roots()) {
      out.push_back({.Name = std::move(root), .Dir = true});
    }
    return out;
  }
  auto listed = deps_.files->List(path, std::numeric_limits<std::size_t>::max());
  if (!listed.ok()) return listed.error();
  out.reserve(listed->size());
  for (platform::FolderEntry& e : *listed) {
    out.push_back({.Name = std::move(e.name), .Dir = e.folder, .Size = e.size, .Time = e.modified});
  }
  return out;
}

void FileTransfer::load(const std::string& path) {
  if (view_ != nullptr) view_->setBusy(kLocalPane, true);
  Result<std::vector<proto::FsEntry>> entries = localList(path);
  if (view_ != nullptr) view_->setBusy(kLocalPane, false);
  if (!entries.ok()) {
    setInfo(entries.error().message());
    return;
  }
  show(panes_[kLocalPane], path, std::move(*entries));
}

void FileTransfer::show(pane& p, const std::string& path, std::vector<proto::FsEntry> entries) {
  // Sorting drops any old "..", so the new one has to be added afterwards; in front, it stays
  // first in both directions. The drive list has no folder above it and gets none.
  sortEntries(entries, p.sortCol, p.desc);
  if (!path.empty()) entries.insert(entries.begin(), proto::FsEntry{.Name = "..", .Dir = true});
  p.path = path;
  // Kept in exactly the order shown, because selected and doubleClicked use row numbers as indexes
  // into it.
  p.entries = std::move(entries);
  if (view_ == nullptr) return;
  view_->showPane(p.remote ? kRemotePane : kLocalPane, paneTitle(p.caption, p.sortCol, p.desc),
                  path.empty() ? "(Laufwerke)" : path, p.entries);
}

void FileTransfer::columnClicked(FilePane which, int column) {
  if (column < 0 || column >= kFileColumns) return;
  pane& p = panes_[which];
  if (column == p.sortCol) {
    p.desc = !p.desc;
  } else {
    p.sortCol = column;
    p.desc = false;
  }
  show(p, p.path, p.entries);
}

void FileTransfer::doubleClicked(FilePane which) {
  if (view_ == nullptr) return;
  const std::vector<int> rows = view_->selectedRows(which);
  pane& p = panes_[which];
  if (rows.size() != 1 || rows[0] < 0 || static_cast<std::size_t>(rows[0]) >= p.entries.size()) {
    return;
  }
  // A copy, since opening a local folder replaces p.entries before open returns.
  const proto::FsEntry entry = p.entries[static_cast<std::size_t>(rows[0])];
  open(p, entry);
}

// Works on folders alone; a double click on a file does nothing. In "C:\Users" the row ".." leads
// to "C:\", and from there "Users" leads back.
void FileTransfer::open(pane& p, const proto::FsEntry& entry) {
  if (!entry.Dir) return;
  if (entry.Name == "..") {
    sendList(p, parentPath(p.path));
  } else {
    sendList(p, joinPath(p.path, entry.Name));
  }
}

std::vector<proto::FsEntry> FileTransfer::selected(FilePane which) {
  std::vector<proto::FsEntry> out;
  if (view_ == nullptr) return out;
  const pane& p = panes_[which];
  for (const int row : view_->selectedRows(which)) {
    if (row < 0 || static_cast<std::size_t>(row) >= p.entries.size()) break;
    out.push_back(p.entries[static_cast<std::size_t>(row)]);
  }
  return out;
}

// ---- batches ----------------------------------------------------------------

void FileTransfer::askTransfer(bool up, const std::string& remoteFolder,
                               const std::vector<chosenFile>& files,
                               std::function<void()> granted) {
  std::int64_t id = 0;
  {
    std::lock_guard lock(questionMu_);
    // The callback is stored before the question is sent, so an answer that comes back at once
    // finds it in fsControl.
    id = ++lastQuestion_;
    questions_[id] = std::move(granted);
  }
  proto::Message ask = request("fs_ask", id);
  ask.Text = up ? "up" : "down";
  for (const chosenFile& f : files) {
    ask.Entries.push_back({.Name = joinPath(remoteFolder, f.name), .Size = f.size});
  }
  setInfo("Warte auf die Zustimmung am Fernwartungs-PC ...");
  (void)deps_.sendJSON(ask);
}

void FileTransfer::uploadSelected() {
  if (view_ == nullptr) return;
  // Copies: the question below runs a nested event loop, in which queued
  // actions may show the panes anew.
  const std::string localFolder = panes_[kLocalPane].path;
  const std::string remoteFolder = panes_[kRemotePane].path;
  const std::vector<proto::FsEntry> remoteEntries = panes_[kRemotePane].entries;
  if (remoteFolder.empty()) {
    setInfo("Zum Hochladen zuerst rechts einen Ordner öffnen.");
    return;
  }
  std::vector<chosenFile> chosen;
  for (const proto::FsEntry& entry : selected(kLocalPane)) {
    if (entry.Dir) {
      setInfo(kInfoFoldersSkipped);
      continue;
    }
    // Names are compared without regard to case, so a local "Bild.JPG" asks before replacing a
    // remote "bild.jpg".
    const std::string key = foldCase(entry.Name);
    const bool exists =
        std::any_of(remoteEntries.begin(), remoteEntries.end(),
                    [&](const proto::FsEntry& r) { return foldCase(r.Name) == key; });
    if (exists && !view_->askYesNo(overwriteQuestion(entry.Name))) continue;
    chosen.push_back({entry.Name, entry.Size});
    if (view_ == nullptr) return;  // the window closed during the question
  }
  if (chosen.empty()) return;
  // Runs when the device grants the batch; the captured copies keep the folders and files as
  // chosen, even if the panes have moved on.
  askTransfer(true, remoteFolder, chosen, [this, localFolder, remoteFolder, chosen] {
    startUploads(localFolder, remoteFolder, chosen);
  });
}

void FileTransfer::downloadSelected() {
  if (view_ == nullptr) return;
  const std::string localFolder = panes_[kLocalPane].path;
  const std::string remoteFolder = panes_[kRemotePane].path;
  if (localFolder.empty()) {
    setInfo("Zum Herunterladen zuerst links einen Ordner öffnen.");
    return;
  }
  std::vector<chosenFile> chosen;
  for (const proto::FsEntry& entry : selected(kRemotePane)) {
    if (entry.Dir) {
      setInfo(kInfoFoldersSkipped);
      continue;
    }
    // The device names the file; it must not name a place outside the
    // chosen folder.
    if (!isPlainFileName(entry.Name)) {
      setInfo("Ungültiger Dateiname, wird nicht übertragen: " + Quote(entry.Name));
      continue;
    }
    // Asks the disk rather than the pane's rows, which may be older than the file.
    if (deps_.files->Exists(joinPath(localFolder, entry.Name)) &&
        !view_->askYesNo(overwriteQuestion(entry.Name))) {
      continue;
    }
    chosen.push_back({entry.Name, entry.Size});
    if (view_ == nullptr) return;
  }
  if (chosen.empty()) return;
  askTransfer(false, remoteFolder, chosen, [this, localFolder, remoteFolder, chosen] {
    startDownloads(localFolder, remoteFolder, chosen);
  });
}

void FileTransfer::startUploads(const std::string& localFolder, const std::string& remoteFolder,
                                const std::vector<chosenFile>& files) {
  for (const chosenFile& f : files) {
    auto source = deps_.files->OpenForReading(joinPath(localFolder, f.name));
    if (!source.ok()) {
      setInfo(source.error().message());
      continue;
    }
    auto x = std::make_shared<xfer>();
    x->upload = true;
    x->name = f.name;
    x->source = std::move(*source);
    x->size = f.size;
    // In the table before "fs_put" is sent, so that a quick "fs_ok" finds it; that answer is what
    // starts the reading.
    const std::uint32_t id = newXfer(x);
    proto::Message put = request("fs_put", id, joinPath(remoteFolder, f.name));
    put.Size = f.size;
    setInfo("Hochladen: " + f.name);
    // Without a session the request is lost; so is the transfer.
    if (deps_.sendJSON(put)) dropXfer(id);
  }
}

void FileTransfer::startDownloads(const std::string& localFolder, const std::string& remoteFolder,
                                  const std::vector<chosenFile>& files) {
  for (const chosenFile& f : files) {
    const std::string localPath = joinPath(localFolder, f.name);
    // Empties a file of that name if there is one, which is why downloadSelected asked first.
    auto target = deps_.files->CreateTruncated(localPath);
    if (!target.ok()) {
      setInfo(target.error().message());
      continue;
    }
    auto x = std::make_shared<xfer>();
    x->name = f.name;
    x->target = std::move(*target);
    x->localPath = localPath;
    x->size = f.size;
    const std::uint32_t id = newXfer(x);
    setInfo("Lade herunter: " + f.name);
    if (deps_.sendJSON(request("fs_get", id, joinPath(remoteFolder, f.name)))) {
      // No data will ever come: no empty file stays behind.
      if (dropXfer(id)) {
        (void)x->target->Close();
        (void)deps_.files->RemoveFile(localPath);
      }
    }
  }
}

// ---- transfers --------------------------------------------------------------

std::uint32_t FileTransfer::newXfer(const std::shared_ptr<xfer>& x) {
  {
    std::lock_guard lock(xferMu_);
    // The same number goes out as the message ID and stands at the head of the file data records,
    // which is how answers and data find their transfer.
    x->id = ++lastXfer_;
    xfers_[x->id] = x;
  }
  progressChanged();
  return x->id;
}

// The shared pointer keeps the transfer alive for the caller even if another thread drops it
// meanwhile.
std::shared_ptr<FileTransfer::xfer> FileTransfer::findXfer(std::uint32_t id) {
  std::lock_guard lock(xferMu_);
  const auto it = xfers_.find(id);
  return it == xfers_.end() ? nullptr : it->second;
}

// Finding and erasing happen under one lock, so of several callers ending the same transfer one
// gets it and the others get null. fsControl relies on this to report an end once.
std::shared_ptr<FileTransfer::xfer> FileTransfer::dropXfer(std::uint32_t id) {
  std::shared_ptr<xfer> x;
  {
    std::lock_guard lock(xferMu_);
    const auto it = xfers_.find(id);
    if (it == xfers_.end()) return nullptr;
    x = std::move(it->second);
    xfers_.erase(it);
  }
  x->dropped = true;
  progressChanged();
  return x;
}

std::size_t FileTransfer::transfers() {
  std::lock_guard lock(xferMu_);
  return xfers_.size();
}

// A zero time means nothing was reported yet, so the first call is due. After a report at 1000 ms,
// 1300 is too early and 1301 is due.
bool FileTransfer::progressDue(xfer& x) {
  const auto now = deps_.now();
  if (x.last != std::chrono::steady_clock::time_point{} && now - x.last <= kProgressEvery) {
    return false;
  }
  x.last = now;
  return true;
}

void FileTransfer::progressChanged() {
  // One queued update covers every change before it runs.
  if (progressPending_.exchange(true)) return;
  postUI([this] {
    // Cleared before the sums are taken: a change that comes in during the loop queues another
    // update instead of getting lost.
    progressPending_ = false;
    std::optional<TransferProgress> progress;
    {
      std::lock_guard lock(xferMu_);
      for (const auto& [id, x] : xfers_) {
        // An empty table leaves progress unset, which is not the same as zero of zero. With 3 of
        // 10 and 5 of 20 bytes the view gets 8 of 30.
        if (!progress) progress.emplace();
        progress->done += x->done;
        progress->total += x->size;
      }
    }
    if (view_ != nullptr) view_->setProgress(progress);
  });
}

void FileTransfer::startUpload(const std::shared_ptr<xfer>& x) {
  // A second "fs_ok" must not start a second reader of the same file.
  if (x->started.exchange(true)) return;
  // Shared by the task and its list entry. The thread sets it as its last act, so joining a task
  // marked finished has next to nothing to wait for.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(tasksMu_);
  // Tasks that have ended are joined now (at once), so the list does not
  // grow with the uploads of a long session.
  std::erase_if(uploads_, [](const uploadTask& t) { return t.finished->load(); });
  uploads_.push_back({finished, std::jthread([this, x, finished](std::stop_token stop) {
                        runUpload(x, stop);
                        finished->store(true);
                      })});
}

void FileTransfer::runUpload(const std::shared_ptr<xfer>& x, std::stop_token stop) {
  std::string record;
  record.reserve(proto::kFileDataHeaderSize + proto::kFileDataPieceSize);
  std::uint64_t total = 0;
  for (;;) {
    // Checked once per piece, so a stop or a drop takes effect after the read and send under way.
    if (stop.stop_requested() || x->dropped) break;
    proto::StartFileDataRecord(record, x->id,
                               static_cast<std::uint8_t>(proto::FileDataKind::kData));
    // Back to full size for the read, since the last round may have left the record shorter; after
    // the read it is cut to what arrived.
    record.resize(proto::kFileDataHeaderSize + proto::kFileDataPieceSize);
    Result<std::size_t> n = x->source->Read(
        std::span<char>(record.data() + proto::kFileDataHeaderSize, proto::kFileDataPieceSize));
    if (!n.ok()) {
      (void)deps_.sendFileData(proto::BuildFileData(
          x->id, static_cast<std::uint8_t>(proto::FileDataKind::kAbort), n.error().message()));
      setInfo("Hochladen fehlgeschlagen: " + n.error().message());
      dropXfer(x->id);
      break;
    }
    // Zero bytes mean the end of the file. The end record carries the total sent, like the one
    // fileData checks for downloads.
    if (*n == 0) {
      (void)deps_.sendFileData(proto::BuildFileEnd(x->id, total));
      break;  // the table keeps it until "fs_done" or "fs_error"
    }
    record.resize(proto::kFileDataHeaderSize + *n);
    if (Error err = deps_.sendFileData(record)) {
      setInfo("Hochladen abgebrochen: " + err.message());
      dropXfer(x->id);
      break;
    }
    total += *n;
    x->done = static_cast<std::int64_t>(total);
    if (progressDue(*x)) {
      setInfo(fmt::format("Hochladen: {}  {} von {}", x->name,
                          fmtSize(static_cast<std::int64_t>(total)), fmtSize(x->size)));
      progressChanged();
    }
  }
  // Releases the local file as soon as the reading ends, even though the transfer may still wait
  // in the table for "fs_done".
  x->source.reset();
}

void FileTransfer::fileData(std::string_view bytes) {
  // A record is four bytes of transfer id, one byte of kind and the body; anything shorter cannot
  // be read.
  if (bytes.size() < 5) return;
  const std::uint32_t id = readU32(bytes);
  const auto kind = static_cast<proto::FileDataKind>(bytes[4]);
  const std::string_view body = bytes.substr(5);
  const std::shared_ptr<xfer> x = findXfer(id);
  // Records for a dropped transfer may still come in and are ignored; an upload has no target to
  // write to.
  if (!x || x->upload) return;
  switch (kind) {
    case proto::FileDataKind::kData:
      if (Error err = x->target->Write(body)) {
        finishDownload(x, "Herunterladen fehlgeschlagen: " + err.message(), false);
        return;
      }
      x->done += static_cast<std::int64_t>(body.size());
      if (progressDue(*x)) {
        setInfo(fmt::format("Herunterladen: {}  {} von {}", x->name, fmtSize(x->done),
                            fmtSize(x->size)));
        progressChanged();
      }
      return;
    case proto::FileDataKind::kEnd: {
      const std::optional<std::uint64_t> total = proto::EndTotal(body);
      // An end record without a total is taken as complete. With one, it must match the bytes
      // written: 5000 announced and 4096 written means incomplete, and finishDownload removes the
      // file.
      if (!total || *total == static_cast<std::uint64_t>(x->done.load())) {
        finishDownload(x, fmt::format("Fertig heruntergeladen: {} ({})", x->name, fmtSize(x->done)),
                       true);
      } else {
        finishDownload(x, "Herunterladen unvollständig: " + x->name, false);
      }
      return;
    }
    case proto::FileDataKind::kAbort:
      finishDownload(x, "Herunterladen fehlgeschlagen: " + std::string(body), false);
      return;
  }
}

void FileTransfer::finishDownload(const std::shared_ptr<xfer>& x, std::string text, bool ok) {
  // Out of the table first, so that later records for this id no longer reach the target.
  dropXfer(x->id);
  // A file that does not close cleanly may miss data.
  if (Error err = x->target->Close(); err && ok) {
    // Reached just when all went well before, so an earlier failure keeps its own text.
    ok = false;
    text = "Herunterladen fehlgeschlagen: " + err.message();
  }
  if (!ok) (void)deps_.files->RemoveFile(x->localPath);
  setInfo(std::move(text));
  if (ok) {
    postUI([this] {
      if (view_ != nullptr) load(panes_[kLocalPane].path);
    });
  }
}

void FileTransfer::fsControl(const proto::Message& message) {
  const std::string& type = message.Type;
  // For "fs_ask" message.ID numbers a question and is looked up in full; where a transfer is
  // meant, it is an id of 32 bits.
  const auto id = static_cast<std::uint32_t>(message.ID);
  if (type == "fs_ok") {
    if (const std::shared_ptr<xfer> x = findXfer(id); x && x->upload) startUpload(x);
  } else if (type == "fs_ask") {
    std::function<void()> action;
    {
      std::lock_guard lock(questionMu_);
      const auto it = questions_.find(message.ID);
      if (it == questions_.end()) return;
      // Taken out of the table, so a repeated answer finds nothing and a batch starts at most
      // once.
      action = std::move(it->second);
      questions_.erase(it);
    }
    if (message.Text == "granted") {
      postUI(std::move(action));
    } else {
      setInfo(kInfoRefused);
    }
  } else if (type == "fs_done") {
    // Only an upload ends with "fs_done"; a download keeps its file open
    // for its records.
    const std::shared_ptr<xfer> found = findXfer(id);
    // findXfer gives the direction, dropXfer then decides who ends it: the transfer may have been
    // dropped between the two calls.
    if (!found || !found->upload || !dropXfer(id)) return;
    setInfo("Fertig hochgeladen: " + found->name);
    postUI([this] {
      if (view_ != nullptr) sendList(panes_[kRemotePane], panes_[kRemotePane].path);
    });
  } else if (type == "fs_list") {
    postUI([this, message] {
      if (view_ == nullptr) return;
      view_->setBusy(kRemotePane, false);
      if (!message.Err.empty()) {
        view_->setInfo("Ordner nicht lesbar: " + message.Err);
        return;
      }
      show(panes_[kRemotePane], message.Path, message.Entries);
      view_->setInfo(kInfoReady);
    });
  } else if (type == "fs_error" || type == "fs_denied") {
    const std::shared_ptr<xfer> x = dropXfer(id);
    if (x && !x->upload) {
      (void)x->target->Close();
      (void)deps_.files->RemoveFile(x->localPath);
    }
    // An upload's task sees the drop and closes its source.
    if (type == "fs_denied") {
      setInfo(kInfoNotAllowed);
    } else if (x) {
      setInfo("Fehler bei " + x->name + ": " + message.Err);
    }
  }
}

void FileTransfer::connectionLost() {
  std::map<std::uint32_t, std::shared_ptr<xfer>> lost;
  {
    std::lock_guard lock(xferMu_);
    // Emptied in one step, so files are closed without the lock and dropXfer finds nothing left to
    // end twice.
    lost.swap(xfers_);
  }
  {
    // Answers to these questions could only come on the lost connection.
    std::lock_guard lock(questionMu_);
    questions_.clear();
  }
  bool uploads = false, downloads = false;
  for (auto& [id, x] : lost) {
    // Set by hand, as dropXfer did not remove these; upload tasks stop on it and release their
    // sources.
    x->dropped = true;
    if (x->upload) {
      uploads = true;
      continue;
    }
    downloads = true;
    (void)x->target->Close();
    (void)deps_.files->RemoveFile(x->localPath);
  }
  if (uploads) setInfo(std::string("Hochladen abgebrochen: ") + kLostConnection);
  if (downloads) setInfo(std::string("Herunterladen fehlgeschlagen: ") + kLostConnection);
  if (!lost.empty()) progressChanged();
}

}  // namespace quendo::viewer
