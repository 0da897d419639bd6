// The file window's logic without widgets: panes, batches, uploads,
// downloads and the UI queue, against in-memory files and a recorded
// session. The test thread plays the window's thread and runs the queue.
#include "viewer/file_transfer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>

#include "platform/fake/fake_file_system.h"
#include "proto/payload.h"
#include "support/recording_files_view.h"
#include "viewer/errors.h"
#include "viewer/file_list.h"

namespace quendo::viewer {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using FakeView = testutil::RecordingFilesView;

// Builds a control message as the device would send it; tests fill in Path, Entries or Err
// afterwards where they need them.
proto::Message reply(std::string type, std::int64_t id, std::string text = {}) {
  proto::Message m;
  m.Type = std::move(type);
  m.ID = id;
  m.Text = std::move(text);
  return m;
}

// The form in which an end record states the file size. Filled from the last byte backwards: 70000
// is 0x11170 and becomes five zero bytes, then 01 11 70.
std::string bigEndian64(std::uint64_t v) {
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<std::size_t>(i)] = static_cast<char>(v);
  return out;
}

std::string record(std::uint32_t id, proto::FileDataKind kind, std::string_view body) {
  // fileData() takes the record without the first byte that BuildFileData puts in front, hence
  // substr(1).
  return proto::BuildFileData(id, static_cast<std::uint8_t>(kind), body).substr(1);
}

// Uploads run in a task of their own, so the two send functions can be called while the test
// thread reads what they recorded; both therefore lock mu. Tests act through Open, Reply, Data and
// Remote, which hand an event to the object and then run the queue, because view changes may wait
// there until the window's thread picks them up.
class Transfer : public ::testing::Test {
 public:  // the table-driven tests reach into the fixture
  Transfer() {
    files.AddFolder("/home/admin/Bilder");
    // Large enough to need three pieces when uploaded, while b.txt fits into one.
    files.AddFile("/home/admin/a.txt", std::string(70000, 'a'));
    files.AddFile("/home/admin/b.txt", "bbb");
    t = std::make_unique<FileTransfer>(FilesDeps{
        .sendJSON =
            [this](const proto::Message& m) {
              std::lock_guard lock(mu);
              // The two send functions fail with different errors, so the info text of a test
              // shows which path noticed the lost session.
              if (!connected) return kErrNotConnected;
              sent.push_back(m);
              return Error{};
            },
        .sendFileData =
            [this](std::string_view d) {
              std::lock_guard lock(mu);
              if (!connected) return kErrClosedPipe;
              data.emplace_back(d);
              // Wakes UploadOf, which waits for the last record of a transfer.
              changed.notify_all();
              return Error{};
            },
        .files = &files,
        .home = "/home/admin",
        .now = [this] { return std::chrono::steady_clock::time_point(clockMs.load() * 1ms); }});
  }

  void Open() {
    t->opened(view, [this] { Wake(); });
    t->runQueue();
  }
  // Can be called from the upload task as well as from inside a call the test makes. It locks mu,
  // so a test must not hold mu while calling something that may wake the window.
  void Wake() {
    std::lock_guard lock(mu);
    ++wakes;
    changed.notify_all();
  }
  // Waits until `done` holds, looking again at every wake-up of the window
  // and in between (an upload task tells nobody when it drops a transfer).
  bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::unique_lock lock(mu);
    // done() runs with mu held. It may ask the transfer object for its count, but must not call
    // Sent() or UploadOf(), which lock the same non-recursive mutex.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // The short timeout is what notices a change that came without a notification; the deadline
      // above turns a hang into a failed assertion.
      changed.wait_for(lock, 10ms);
    }
    return true;
  }
  // Tests that want the texts to stay queued for a while call fsControl directly instead.
  void Reply(const proto::Message& m) {
    t->fsControl(m);
    t->runQueue();
  }
  void Data(std::uint32_t id, proto::FileDataKind kind, std::string_view body) {
    t->fileData(record(id, kind, body));
    t->runQueue();
  }
  // The device lists `path` in the right pane.
  void Remote(const std::string& path, std::vector<proto::FsEntry> entries) {
    proto::Message m = reply("fs_list", 0);
    m.Path = path;
    m.Entries = std::move(entries);
    Reply(m);
  }
  std::string Info() const { return view.Info(); }
  std::vector<proto::Message> Sent(const std::string& type) {
    // Copies under the lock, so the caller can look at the result while the upload task goes on
    // sending.
    std::lock_guard lock(mu);
    std::vector<proto::Message> out;
    for (const auto& m : sent) {
      if (m.Type == type) out.push_back(m);
    }
    return out;
  }
  // The file-data records sent for `id` once its end or abort record went.
  std::vector<proto::FileDataRecord> UploadOf(std::uint32_t id) {
    std::unique_lock lock(mu);
    std::vector<proto::FileDataRecord> out;
    // The list is rebuilt from all recorded data at each look, so records of other transfers may
    // lie in between. After 10 s it returns whatever has arrived, and the caller's checks on the
    // last record or the count fail.
    changed.wait_for(lock, 10s, [&] {
      out.clear();
      for (const auto& d : data) {
        if (auto r = proto::ParseFileData(d); r && r->transfer_id == id) out.push_back(*r);
      }
      // Kind 0 is a piece of the file; 1 ends the transfer and 2 aborts it, and either one is the
      // last record to wait for.
      return !out.empty() && out.back().sub_kind != 0;
    });
    return out;
  }

  std::mutex mu;  // guards sent, data, connected, wakes
  std::condition_variable changed;
  std::vector<proto::Message> sent;
  std::vector<std::string> data;
  bool connected = true;
  // Stands still until a test adds to it, so the limit on progress texts does not depend on how
  // fast the test runs.
  std::atomic<std::int64_t> clockMs{3600000};
  int wakes = 0;
  platform::fake::FakeFileSystem files;
  FakeView view;
  // Declared last and so destroyed first: its functions use mu, the vectors, files and view, which
  // must still exist at that point.
  std::unique_ptr<FileTransfer> t;
};

TEST_F(Transfer, OpeningShowsHomeAndAsksForTheDesktop) {
  Open();
  EXPECT_EQ(view.panes[kLocalPane].title, "Dieser PC   (sortiert nach Name ▲)");
  EXPECT_EQ(view.panes[kLocalPane].folder, "/home/admin");
  EXPECT_THAT(view.Names(kLocalPane), ElementsAre("..", "Bilder", "a.txt", "b.txt"));
  // Until the device answers, the right pane shows the empty drive list, even though the desktop
  // has already been asked for.
  EXPECT_EQ(view.panes[kRemotePane].folder, "(Laufwerke)");
  EXPECT_THAT(view.panes[kRemotePane].rows, IsEmpty());
  ASSERT_EQ(Sent("fs_list").size(), 1u);
  EXPECT_EQ(Sent("fs_list")[0].Path, "@desktop");
  EXPECT_EQ(Info(), "Warte auf die Freigabe am Fernwartungs-PC ...");
  EXPECT_TRUE(view.busy[kRemotePane]);

  Remote("C:\\Users\\anna\\Desktop", {{"notiz.txt", false, 5, 0}, {"Ordner", true, 0, 0}});
  EXPECT_EQ(view.panes[kRemotePane].folder, "C:\\Users\\anna\\Desktop");
  EXPECT_THAT(view.Names(kRemotePane), ElementsAre("..", "Ordner", "notiz.txt"));
  EXPECT_EQ(Info(), "Bereit.");
  EXPECT_FALSE(view.busy[kRemotePane]);

  // A listing with an error text reports the failure but must not move the pane, although it names
  // the folder in Path.
  proto::Message unreadable = reply("fs_list", 0);
  unreadable.Path = "C:\\geheim";
  unreadable.Err = "open C:\\geheim: Zugriff verweigert";
  Reply(unreadable);
  EXPECT_EQ(Info(), "Ordner nicht lesbar: open C:\\geheim: Zugriff verweigert");
  EXPECT_EQ(view.panes[kRemotePane].folder, "C:\\Users\\anna\\Desktop");
}

TEST_F(Transfer, WithoutAHomeTheLeftPaneStartsAtTheFirstRoot) {
  // Replaces the object from the fixture before a window is opened, this time with sends that fail
  // and no home folder.
  t = std::make_unique<FileTransfer>(
      FilesDeps{.sendJSON = [](const proto::Message&) { return kErrNotConnected; },
                .sendFileData = [](std::string_view) { return kErrClosedPipe; },
                .files = &files,
                .home = {}});
  Open();
  EXPECT_EQ(view.panes[kLocalPane].folder, "/");
  EXPECT_THAT(view.Names(kLocalPane), ElementsAre("..", "home"));
  // No session: the info text is set all the same, and nothing waits busy.
  EXPECT_EQ(Info(), "Warte auf die Freigabe am Fernwartungs-PC ...");
  EXPECT_FALSE(view.busy[kRemotePane]);
}

TEST_F(Transfer, HeadingClicksSortAndKeepFoldersAndDotDotOnTop) {
  Open();
  // Name ascending is the order at the start, so the first click on that column already reverses
  // it. A click on another column starts ascending again.
  t->columnClicked(kLocalPane, kColumnName);
  EXPECT_EQ(view.panes[kLocalPane].title, "Dieser PC   (sortiert nach Name ▼)");
  EXPECT_THAT(view.Names(kLocalPane), ElementsAre("..", "Bilder", "b.txt", "a.txt"));
  t->columnClicked(kLocalPane, kColumnName);
  EXPECT_EQ(view.panes[kLocalPane].title, "Dieser PC   (sortiert nach Name ▲)");
  EXPECT_THAT(view.Names(kLocalPane), ElementsAre("..", "Bilder", "a.txt", "b.txt"));
  t->columnClicked(kLocalPane, kColumnSize);
  EXPECT_EQ(view.panes[kLocalPane].title, "Dieser PC   (sortiert nach Größe ▲)");
  // 3 bytes come before 70000, the reverse of the order by name.
  EXPECT_THAT(view.Names(kLocalPane), ElementsAre("..", "Bilder", "b.txt", "a.txt"));
}

TEST_F(Transfer, DoubleClicksOpenFoldersOnBothSides) {
  Open();
  Remote("/home/bob", {{"Dokumente", true, 0, 0}, {"x.txt", false, 1, 0}});
  struct Case {
    FilePane pane;
    std::vector<std::string> selected;
    std::string wantRequest;  // the folder asked for, "" for none
  };
  const std::vector<Case> cases = {
      {kRemotePane, {"Dokumente"}, "/home/bob/Dokumente"},
      {kRemotePane, {".."}, "/home"},
      {kRemotePane, {"x.txt"}, ""},               // a file
      {kRemotePane, {"Dokumente", "x.txt"}, ""},  // two rows
  };
  for (const Case& c : cases) {
    // Sent() returns everything since the start, so a case is judged by how many requests it adds.
    const std::size_t before = Sent("fs_list").size();
    view.Select(c.pane, c.selected);
    t->doubleClicked(c.pane);
    const auto lists = Sent("fs_list");
    if (c.wantRequest.empty()) {
      EXPECT_EQ(lists.size(), before) << c.selected[0];
    } else {
      ASSERT_EQ(lists.size(), before + 1) << c.selected[0];
      EXPECT_EQ(lists.back().Path, c.wantRequest);
      // The request goes out during the double click itself, but its info text waits in the queue.
      t->runQueue();
      EXPECT_EQ(Info(), "Lade Ordner ...");
    }
  }
  // The remote pane changes only with the reply.
  EXPECT_EQ(view.panes[kRemotePane].folder, "/home/bob");

  // The local pane opens at once; ".." climbs up.
  view.Select(kLocalPane, {"Bilder"});
  // No queue run is needed here: the local folder is read and shown within the call.
  t->doubleClicked(kLocalPane);
  EXPECT_EQ(view.panes[kLocalPane].folder, "/home/admin/Bilder");
  view.Select(kLocalPane, {".."});
  t->doubleClicked(kLocalPane);
  EXPECT_EQ(view.panes[kLocalPane].folder, "/home/admin");
}

TEST_F(Transfer, AnUploadAsksSendsInPiecesAndRefreshesTheRemotePane) {
  Open();
  Remote("C:\\Users\\anna", {{"alt.txt", false, 1, 0}});
  view.Select(kLocalPane, {"a.txt", "b.txt"});
  t->uploadSelected();
  t->runQueue();
  auto asks = Sent("fs_ask");
  ASSERT_EQ(asks.size(), 1u);
  // Questions and transfers are numbered separately, which is why the first transfer below has ID
  // 1 as well.
  EXPECT_EQ(asks[0].ID, 1);
  EXPECT_EQ(asks[0].Text, "up");
  // The question names the targets in the form of the remote folder, with backslashes, and carries
  // the local sizes.
  EXPECT_EQ(asks[0].Entries,
            (std::vector<proto::FsEntry>{{"C:\\Users\\anna\\a.txt", false, 70000, 0},
                                         {"C:\\Users\\anna\\b.txt", false, 3, 0}}));
  EXPECT_EQ(Info(), "Warte auf die Zustimmung am Fernwartungs-PC ...");

  Reply(reply("fs_ask", 1, "granted"));
  auto puts = Sent("fs_put");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].ID, 1);
  EXPECT_EQ(puts[0].Path, "C:\\Users\\anna\\a.txt");
  EXPECT_EQ(puts[0].Size, 70000);
  EXPECT_EQ(puts[1].ID, 2);
  EXPECT_EQ(Info(), "Hochladen: b.txt");
  // Both transfers count from the moment of the request, not from the first byte.
  EXPECT_EQ(t->transfers(), 2u);
  // Nothing is sent before the device has opened the target.
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(data, IsEmpty());
  }

  // Handed over without running the queue, so the task's progress texts pile up and are looked at
  // together further down.
  t->fsControl(reply("fs_ok", 1));
  t->fsControl(reply("fs_ok", 1));  // a second "fs_ok" starts nothing more
  const auto pieces = UploadOf(1);
  // 70000 bytes make two pieces of 32768 and one of 4464; the fourth record is the end with the
  // total size.
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].body.size(), 32768u);
  EXPECT_EQ(pieces[2].body.size(), 70000u - 2 * 32768u);
  EXPECT_EQ(pieces[3].sub_kind, 1);
  EXPECT_EQ(pieces[3].body, bigEndian64(70000));
  t->runQueue();
  // The clock has not moved since the first piece, so the later pieces add no text. 70000 / 1024
  // is 68.4, shown as 68 KB.
  EXPECT_EQ(view.infos[view.infos.size() - 1], "Hochladen: a.txt  32 KB von 68 KB");

  Reply(reply("fs_done", 1));
  // The finished upload leaves two texts: the success and, after it, the one for reloading the
  // remote folder, which now holds the new file.
  EXPECT_EQ(view.infos[view.infos.size() - 2], "Fertig hochgeladen: a.txt");
  EXPECT_EQ(Info(), "Lade Ordner ...");
  EXPECT_EQ(Sent("fs_list").back().Path, "C:\\Users\\anna");
  EXPECT_EQ(t->transfers(), 1u);
  // The source is untouched by a refusal.
  Reply(reply("fs_denied", 2));
  EXPECT_EQ(Info(), "Dateiübertragung am Fernwartungs-PC nicht erlaubt.");
  EXPECT_EQ(files.Content("/home/admin/b.txt"), "bbb");
  EXPECT_EQ(t->transfers(), 0u);
  // With no transfer left the progress is reported as empty.
  EXPECT_EQ(view.progress.back(), std::nullopt);
}

TEST_F(Transfer, WhatAnUploadBatchLeavesOut) {
  Open();
  // The drive list is no place to upload to.
  view.Select(kLocalPane, {"a.txt"});
  t->uploadSelected();
  t->runQueue();
  EXPECT_EQ(Info(), "Zum Hochladen zuerst rechts einen Ordner öffnen.");
  EXPECT_THAT(Sent("fs_ask"), IsEmpty());

  // Folders are left out; a name that exists there in other letter case is
  // asked about, and No leaves it out.
  Remote("/home/bob", {{"A.TXT", false, 1, 0}});
  // Here "a.txt" meets "A.TXT" in the remote listing; b.txt has no counterpart and raises no
  // question.
  view.Select(kLocalPane, {"..", "Bilder", "a.txt", "b.txt"});
  // The answers the fake view gives to the coming questions; false means No.
  view.answers = {false};
  t->uploadSelected();
  t->runQueue();
  EXPECT_THAT(view.questions, ElementsAre("Die Datei \"a.txt\" gibt es schon. Überschreiben?"));
  EXPECT_THAT(view.infos, ::testing::Contains("Ordner werden nicht übertragen, nur Dateien."));
  ASSERT_EQ(Sent("fs_ask").size(), 1u);
  EXPECT_EQ(Sent("fs_ask")[0].Entries.size(), 1u);
  EXPECT_EQ(Sent("fs_ask")[0].Entries[0].Name, "/home/bob/b.txt");

  // Only the file that existed, refused: an empty batch asks nothing.
  view.Select(kLocalPane, {"a.txt"});
  view.answers = {false};
  t->uploadSelected();
  // Still the one question from the step before.
  EXPECT_EQ(Sent("fs_ask").size(), 1u);
}

TEST_F(Transfer, ADownloadIsWrittenAndTheLocalPaneReloaded) {
  Open();
  // 65536 + 2 bytes, so the batch total used for the progress further down is 65538.
  Remote("/home/bob", {{"gross.bin", false, 65536, 0}, {"b.txt", false, 2, 0}});
  view.Select(kRemotePane, {"gross.bin", "b.txt"});
  view.answers = {true};  // b.txt exists here: overwrite
  t->downloadSelected();
  EXPECT_THAT(view.questions, ElementsAre("Die Datei \"b.txt\" gibt es schon. Überschreiben?"));
  ASSERT_EQ(Sent("fs_ask").size(), 1u);
  EXPECT_EQ(Sent("fs_ask")[0].Text, "down");
  Reply(reply("fs_ask", 1, "granted"));
  // In the order the pane shows them.
  const auto gets = Sent("fs_get");
  ASSERT_EQ(gets.size(), 2u);
  EXPECT_EQ(gets[0].Path, "/home/bob/b.txt");
  EXPECT_EQ(gets[1].Path, "/home/bob/gross.bin");
  // The IDs are read from the requests, since the records that follow name their file by ID alone
  // and may arrive in any order: gross.bin is served first here.
  const auto small = static_cast<std::uint32_t>(gets[0].ID);
  const auto big = static_cast<std::uint32_t>(gets[1].ID);
  EXPECT_EQ(Info(), "Lade herunter: gross.bin");
  // The old "bbb" is gone as soon as the device grants the batch, before any data has come.
  EXPECT_EQ(files.Content("/home/admin/b.txt"), "");  // created anew

  // Progress at most every 300 ms: the first piece, then the third.
  Data(big, proto::FileDataKind::kData, std::string(16384, 'g'));
  EXPECT_EQ(Info(), "Herunterladen: gross.bin  16 KB von 64 KB");
  const std::size_t texts = view.infos.size();
  Data(big, proto::FileDataKind::kData, std::string(16384, 'g'));
  EXPECT_EQ(view.infos.size(), texts);
  // One millisecond beyond the interval, so the next piece gets a text again.
  clockMs += 301;
  Data(big, proto::FileDataKind::kData, std::string(32768, 'g'));
  EXPECT_EQ(Info(), "Herunterladen: gross.bin  64 KB von 64 KB");
  // The progress covers the whole batch: gross.bin is complete, but the 2 bytes of b.txt are still
  // missing.
  EXPECT_EQ(view.progress.back(), (TransferProgress{65536, 65538}));
  Data(big, proto::FileDataKind::kEnd, bigEndian64(65536));
  EXPECT_EQ(Info(), "Fertig heruntergeladen: gross.bin (64 KB)");
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both 64 KB strings on a failure.
  EXPECT_TRUE(files.Content("/home/admin/gross.bin") == std::string(65536, 'g'));
  EXPECT_THAT(view.Names(kLocalPane), ::testing::Contains("gross.bin"));

  Data(small, proto::FileDataKind::kData, "xy");
  Data(small, proto::FileDataKind::kEnd, "kurz");  // not 8 bytes: no check
  EXPECT_EQ(Info(), "Fertig heruntergeladen: b.txt (2 B)");
  EXPECT_EQ(files.Content("/home/admin/b.txt"), "xy");
  EXPECT_EQ(view.progress.back(), std::nullopt);
}

TEST_F(Transfer, FailedDownloadsLeaveNoFile) {
  struct Case {
    const char* name;
    // Ends the running download in the way the case is about. The fixture is passed in because the
    // lambdas capture nothing.
    std::function<void(Transfer&, std::uint32_t)> then;
    std::string wantInfo;
  };
  const std::vector<Case> cases = {
      {"short",
       [](Transfer& x, std::uint32_t id) {
         // Three bytes arrive but the end record claims 1000, so the sizes disagree and the file
         // counts as incomplete.
         x.Data(id, proto::FileDataKind::kData, "900");
         x.Data(id, proto::FileDataKind::kEnd, bigEndian64(1000));
       },
       "Herunterladen unvollständig: short"},
      {"aborted",
       [](Transfer& x, std::uint32_t id) {
         x.Data(id, proto::FileDataKind::kData, "teil");
         x.Data(id, proto::FileDataKind::kAbort, "read /x: Input/output error");
       },
       "Herunterladen fehlgeschlagen: read /x: Input/output error"},
      {"full",
       [](Transfer& x, std::uint32_t id) {
         // Room for 2 bytes, so writing the 3 bytes below fails.
         x.files.FailWritesBeyond("/home/admin/full", 2);
         x.Data(id, proto::FileDataKind::kData, "123");
       },
       "Herunterladen fehlgeschlagen: write /home/admin/full: No space left on device"},
      {"denied", [](Transfer& x, std::uint32_t id) { x.Reply(reply("fs_denied", id)); },
       "Dateiübertragung am Fernwartungs-PC nicht erlaubt."},
      {"error",
       [](Transfer& x, std::uint32_t id) {
         proto::Message m = reply("fs_error", id);
         m.Err = "kaputt";
         x.Reply(m);
       },
       "Fehler bei error: kaputt"},
      {"lost",
       [](Transfer& x, std::uint32_t id) {
         x.Data(id, proto::FileDataKind::kData, "teil");
         x.t->connectionLost();
         // connectionLost() leaves its text in the queue; it has to run before Info() can show it.
         x.t->runQueue();
       },
       "Herunterladen fehlgeschlagen: Verbindung unterbrochen"},
  };
  Open();
  std::vector<proto::FsEntry> listing;
  for (const Case& c : cases) listing.push_back({c.name, false, 1000, 0});
  Remote("/home/bob", listing);
  std::int64_t question = 0;
  for (const Case& c : cases) {
    view.Select(kRemotePane, {c.name});
    t->downloadSelected();
    // The reply must carry the number of the current question. They count up from 1, one for each
    // batch, so the test counts along.
    Reply(reply("fs_ask", ++question, "granted"));
    const std::uint32_t id = static_cast<std::uint32_t>(Sent("fs_get").back().ID);
    // The file is there before the first byte, so its absence after the failure shows that it was
    // removed and not merely never created.
    ASSERT_TRUE(files.Exists("/home/admin/" + std::string(c.name))) << c.name;
    c.then(*this, id);
    EXPECT_EQ(Info(), c.wantInfo) << c.name;
    EXPECT_FALSE(files.Exists("/home/admin/" + std::string(c.name))) << c.name;
    EXPECT_EQ(t->transfers(), 0u) << c.name;
  }
}

TEST_F(Transfer, NamesThatWouldLeaveTheFolderAreRefused) {
  Open();
  // The names come from the device, and joined to the local folder some of them would point
  // outside it. They are tried with a backslash, a slash, as an empty name, as "." and with a NUL
  // byte.
  const std::vector<std::string> bad = {"..\\..\\evil.exe",    "../x", "a/b", "", ".",
                                        std::string("a\0b", 3)};
  std::vector<proto::FsEntry> listing{{"gut.txt", false, 1, 0}};
  for (const auto& name : bad) listing.push_back({name, false, 1, 0});
  Remote("C:\\x", listing);
  for (const auto& name : bad) {
    // Each bad name travels with a good one. gut.txt does not exist locally, so no overwrite
    // question gets in the way.
    view.Select(kRemotePane, {name, "gut.txt"});
    t->downloadSelected();
    t->runQueue();
    EXPECT_THAT(view.infos, ::testing::Contains(::testing::StartsWith(
                                "Ungültiger Dateiname, wird nicht übertragen: \"")))
        << name;
    // The rest of the batch goes on.
    ASSERT_FALSE(Sent("fs_ask").empty());
    EXPECT_THAT(Sent("fs_ask").back().Entries,
                ElementsAre(proto::FsEntry{"C:\\x\\gut.txt", false, 1, 0}));
  }
  // The NUL byte is written out as \x00, so it can neither cut the text short nor vanish in it.
  EXPECT_THAT(view.infos,
              ::testing::Contains("Ungültiger Dateiname, wird nicht übertragen: \"a\\x00b\""));
}

TEST_F(Transfer, ARefusedBatchMovesNothing) {
  Open();
  Remote("/home/bob", {{"x.txt", false, 1, 0}});
  view.Select(kRemotePane, {"x.txt"});
  t->downloadSelected();
  Reply(reply("fs_ask", 1, "denied"));
  EXPECT_EQ(Info(), "Der Benutzer am Fernwartungs-PC hat die Dateiübertragung abgelehnt.");
  EXPECT_THAT(Sent("fs_get"), IsEmpty());
  // Local files are created after the consent, so a refusal has nothing to clean up.
  EXPECT_FALSE(files.Exists("/home/admin/x.txt"));
  // Answers to questions nobody asked change nothing.
  const std::size_t texts = view.infos.size();
  // Question 1 has already been answered and 99 was never asked; a late "granted" must not revive
  // the refused batch.
  Reply(reply("fs_ask", 1, "granted"));
  Reply(reply("fs_ask", 99, "denied"));
  EXPECT_EQ(view.infos.size(), texts);
}

TEST_F(Transfer, LocalPaneRequiredForDownloads) {
  Open();
  Remote("/home/bob", {{"x.txt", false, 1, 0}});
  view.Select(kLocalPane, {".."});
  t->doubleClicked(kLocalPane);  // /home
  view.Select(kLocalPane, {".."});
  t->doubleClicked(kLocalPane);  // /
  view.Select(kLocalPane, {".."});
  t->doubleClicked(kLocalPane);  // the drive list
  EXPECT_EQ(view.panes[kLocalPane].folder, "(Laufwerke)");
  view.Select(kRemotePane, {"x.txt"});
  t->downloadSelected();
  t->runQueue();
  EXPECT_EQ(Info(), "Zum Herunterladen zuerst links einen Ordner öffnen.");
  // The check comes before the question, so the user at the device is not bothered with a batch
  // that has no target.
  EXPECT_THAT(Sent("fs_ask"), IsEmpty());
}

TEST_F(Transfer, UploadFailures) {
  files.AddFile("/home/admin/kaputt.bin", std::string(50000, 'k'));
  // Reads fail after 40000 bytes: the first piece of 32768 still goes through, and the failure
  // falls into the second.
  files.FailReadsAfter("/home/admin/kaputt.bin", 40000);
  Open();
  Remote("/home/bob", {});
  view.Select(kLocalPane, {"kaputt.bin", "a.txt"});
  t->uploadSelected();
  Reply(reply("fs_ask", 1, "granted"));
  // In the order the pane shows them: a.txt is 1, kaputt.bin 2.
  t->fsControl(reply("fs_ok", 2));
  const auto pieces = UploadOf(2);
  ASSERT_FALSE(pieces.empty());
  // Kind 2 aborts the transfer, and its body carries the error text instead of a size, so the
  // device learns the reason too.
  EXPECT_EQ(pieces.back().sub_kind, 2);
  EXPECT_EQ(pieces.back().body, "read /home/admin/kaputt.bin: Input/output error");
  // The abort record becomes visible before the task drops its transfer, so the count has to be
  // waited for before the queue is run.
  ASSERT_TRUE(WaitUntil([&] { return t->transfers() == 1; }));
  t->runQueue();
  EXPECT_EQ(Info(), "Hochladen fehlgeschlagen: read /home/admin/kaputt.bin: Input/output error");

  // The session goes while the second one waits for its answer.
  {
    std::lock_guard lock(mu);
    connected = false;
  }
  // a.txt was granted but had sent nothing yet. Its first piece now meets the closed pipe, which
  // gives the text checked below.
  t->fsControl(reply("fs_ok", 1));
  // The task ends at its first send.
  ASSERT_TRUE(WaitUntil([&] { return t->transfers() == 0; }));
  t->runQueue();
  EXPECT_EQ(Info(), "Hochladen abgebrochen: io: read/write on closed pipe");
}

TEST_F(Transfer, TheQueueWaitsWhileTheWindowIsClosed) {
  Open();
  t->closed();
  // Closed: nothing runs, whatever is queued.
  t->setInfo("eins");
  Remote("/home/bob", {{"x.txt", false, 1, 0}});
  t->setInfo("zwei");
  EXPECT_THAT(view.infos, ElementsAre("Warte auf die Freigabe am Fernwartungs-PC ..."));
  // Open again: what waited runs, in order, before the new window's own.
  int woken = 0;
  FakeView second;
  // Work is already queued at this point, so opening has to wake the new window; otherwise it
  // would wait for an event that may not come.
  t->opened(second, [&] { ++woken; });
  EXPECT_GT(woken, 0);
  t->runQueue();
  // "Bereit." belongs to the listing that arrived while the window was closed.
  EXPECT_THAT(second.infos, ElementsAre("eins", "Bereit.", "zwei",
                                        "Warte auf die Freigabe am Fernwartungs-PC ..."));
  // That listing reaches the second view even though the first one was attached when the remote
  // pane was set up.
  EXPECT_THAT(second.Names(kRemotePane), ElementsAre("..", "x.txt"));
  // Closing drops what is pending.
  t->setInfo("verworfen");
  // This text was queued while the window was open, so closing discards it. "eins" and "zwei"
  // above were queued after the closing and were therefore kept.
  t->closed();
  t->opened(second, [] {});
  t->runQueue();
  EXPECT_THAT(second.infos, ::testing::Not(::testing::Contains("verworfen")));
}

}  // namespace
}  // namespace quendo::viewer
