// File transfer end to end: the agent core on the PC's X display with its
// user's files, a real quendo-relay on loopback, and the viewer's session
// window on the administrator's display. The test acts as the two people
// would: it opens the file window with the "Dateien" button, picks files in
// its lists and presses its buttons, answers the questions at the PC, reads
// the window's info line and lists, and compares the files on both sides.
// The network between the administrator and the relay can be cut mid-way.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <atomic>
#include <fstream>
#include <future>
#include <random>

#include "agent_on_display.h"
#include "crypto/crypto.h"
#include "eventually.h"
#include "on_gui.h"
#include "platform/linux/file_system_linux.h"
#include "two_displays.h"
#include "viewer/qt/files_window.h"
#include "viewer/qt/session_app.h"
#include "viewer/qt/session_widget.h"
#include "x_probe.h"

namespace quendo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::fake::Reply;

constexpr std::size_t kBig = 64 << 20;
constexpr std::size_t kMedium = 16 << 20;

class WorldEnvironment : public ::testing::Environment {
 public:
  TwoDisplays* get() {
    if (!world_ && quendo::testing::Xvfb::Installed()) {
      world_ = std::make_unique<TwoDisplays>(800, 600, 1400, 900);
    }
    return world_.get();
  }
  void TearDown() override { world_.reset(); }

 private:
  std::unique_ptr<TwoDisplays> world_;
};

WorldEnvironment* const kWorld =
    static_cast<WorldEnvironment*>(::testing::AddGlobalTestEnvironment(new WorldEnvironment));

// A file of `size` bytes that compress badly; returns its SHA-256.
std::string MakeFile(const fs::path& path, std::size_t size, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::string content(size, '\0');
  for (std::size_t i = 0; i + 4 <= size; i += 4) {
    const std::uint32_t word = random();
    std::memcpy(content.data() + i, &word, 4);
  }
  std::ofstream(path, std::ios::binary).write(content.data(), static_cast<std::streamsize>(size));
  return crypto::Sha256(content);
}

std::string HashOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return crypto::Sha256(content);
}

// The administrator's network: passes everything until it is told to fail
// after so many more bytes in one direction, then closes the connection
// like a broken line.
struct Line {
  // Bytes until the cut in each direction; -1: no cut.
  void CutAfterSending(std::int64_t bytes) {
    std::lock_guard lock(mu);
    sendBudget = bytes;
  }
  void CutAfterReading(std::int64_t bytes) {
    std::lock_guard lock(mu);
    readBudget = bytes;
  }
  // True when these bytes use up the budget: the line goes down now.
  bool Spend(bool sending, std::size_t bytes) {
    std::lock_guard lock(mu);
    std::int64_t& budget = sending ? sendBudget : readBudget;
    if (budget < 0) return false;
    budget -= static_cast<std::int64_t>(bytes);
    if (budget > 0) return false;
    budget = -1;
    ++cuts;
    return true;
  }

  std::mutex mu;  // guards the budgets
  std::int64_t sendBudget = -1;
  std::int64_t readBudget = -1;
  std::atomic<int> cuts{0};
};

class CuttableConn final : public ws::MessageConn {
 public:
  CuttableConn(std::shared_ptr<ws::MessageConn> inner, std::shared_ptr<Line> line)
      : inner_(std::move(inner)), line_(std::move(line)) {}

  Result<ws::Message> ReadMessage() override {
    Result<ws::Message> m = inner_->ReadMessage();
    if (m.ok() && line_->Spend(false, m->payload.size())) return Cut();
    return m;
  }
  Error WriteFrame(ws::Opcode opcode, std::string_view payload) override {
    if (line_->Spend(true, payload.size())) return Cut();
    return inner_->WriteFrame(opcode, payload);
  }
  Error Close() override { return inner_->Close(); }

 private:
  Error Cut() {
    (void)inner_->Close();
    return Error::New("line cut");
  }

  std::shared_ptr<ws::MessageConn> inner_;
  std::shared_ptr<Line> line_;
};

// The file window as the administrator sees it.
struct FilesOnScreen {
  viewer::FilesWindow* window = nullptr;

  std::string Info() const { return window->findChild<QLabel*>("info")->text().toStdString(); }
  std::string Folder(viewer::FilePane pane) const {
    return window
        ->findChild<QLineEdit*>(pane == viewer::kLocalPane ? "localFolder" : "remoteFolder")
        ->text()
        .toStdString();
  }
  // The shown texts of the row naming `name` (name, size), or nothing.
  std::optional<std::pair<std::string, std::string>> Row(viewer::FilePane pane,
                                                         const std::string& name) const {
    QAbstractItemModel* model = window->list(pane)->model();
    for (int row = 0; row < model->rowCount(); ++row) {
      if (model->index(row, 0).data().toString().toStdString() == name) {
        return std::pair{name, model->index(row, 1).data().toString().toStdString()};
      }
    }
    return std::nullopt;
  }
  // Where the row naming `name` is on the screen.
  std::optional<QPoint> RowCentre(viewer::FilePane pane, const std::string& name) const {
    QTableView* list = window->list(pane);
    QAbstractItemModel* model = list->model();
    for (int row = 0; row < model->rowCount(); ++row) {
      if (model->index(row, 0).data().toString().toStdString() != name) continue;
      list->scrollTo(model->index(row, 0));
      return list->viewport()->mapToGlobal(list->visualRect(model->index(row, 0)).center());
    }
    return std::nullopt;
  }
  QPoint ButtonCentre(const char* name) const {
    auto* button = window->findChild<QPushButton*>(name);
    return button->mapToGlobal(button->rect().center());
  }
};

class FileTransferE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    world_ = kWorld->get();
    if (world_ == nullptr) GTEST_SKIP() << "Xvfb is not installed (Debian package xvfb)";
    ASSERT_TRUE(world_->error.empty()) << world_->error;
    fs::create_directories(adminHome());
    adminFiles_ = platform::NewLinuxFileSystem({.home = adminHome(), .config = {}});
  }
  fs::path adminHome() const { return world_->folder / "admin-home"; }

  // Runs the viewer for `id` with the Qt loop on this thread while
  // `script` plays the people on another.
  void RunViewer(const std::string& id, const std::function<void(viewer::SessionApp&)>& script) {
    viewer::SessionDeps deps = TwoDisplays::ViewerDeps();
    deps.retry_wait = 300ms;
    // Counts the sessions the PC granted (the hook that starts a session
    // record), so the script knows when the viewer is back after a cut.
    deps.hooks.logSessionStart = [this] { ++grants_; };
    deps.dial = [line = line_](const std::string& url) -> Result<std::shared_ptr<ws::MessageConn>> {
      auto conn = ws::DialShared(url);
      if (!conn.ok()) return conn.error();
      return std::shared_ptr<ws::MessageConn>(std::make_shared<CuttableConn>(*conn, line));
    };
    auto app = viewer::SessionApp::Create(world_->Target(id), std::move(deps),
                                          {adminFiles_.get(), adminHome().string()});
    ASSERT_TRUE(app.ok()) << app.error().message();
    (*app)->start();
    bool finished = false;
    std::thread people([&] {
      script(**app);
      QMetaObject::invokeMethod(qApp, [&finished] { finished = true; });
    });
    while (!finished) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    people.join();
    if (QPointer<viewer::SessionWidget> window = (*app)->mainWindow()) window->close();
    QCoreApplication::processEvents();
  }

  TwoDisplays* world_ = nullptr;
  std::unique_ptr<platform::FileSystem> adminFiles_;
  std::shared_ptr<Line> line_ = std::make_shared<Line>();
  std::atomic<int> grants_{0};
};

TEST_F(FileTransferE2E, BothWaysWithConsentRefusalAndBrokenLines) {
  AgentOnDisplay pc(world_->server, kToken, world_->pc->display(), {.reply = Reply::kYes});
  ASSERT_TRUE(pc.error().empty()) << pc.error();
  const std::string id = pc.WaitOnline();
  ASSERT_EQ(id.size(), 9u) << "the agent did not come online";
  const fs::path desktop = pc.home() / "Desktop";

  const std::string upHash = MakeFile(adminHome() / "hoch.bin", kBig, 1);
  const std::string downHash = MakeFile(desktop / "runter.bin", kBig, 2);
  MakeFile(adminHome() / "klein.txt", 1000, 3);
  MakeFile(adminHome() / "abbruch.bin", kMedium, 4);
  MakeFile(desktop / "abbruch-runter.bin", kMedium, 5);

  auto probe = XProbe::Open(world_->admin->display());
  ASSERT_TRUE(probe.ok());
  XProbe& admin = **probe;
  const auto click = [&](QPoint p) { admin.Click(p.x(), p.y()); };

  RunViewer(id, [&](viewer::SessionApp& app) {
    ASSERT_TRUE(Eventually([&] { return grants_ == 1; }, 30s)) << "no session";

    // "Dateien" opens the file window.
    const QPoint filesButton = OnGui([&] {
      for (QPushButton* b : app.mainWindow()->findChildren<QPushButton*>()) {
        if (b->text() == "Dateien") return b->mapToGlobal(b->rect().center());
      }
      return QPoint(-1, -1);
    });
    ASSERT_GE(filesButton.x(), 0);
    click(filesButton);
    FilesOnScreen screen;
    ASSERT_TRUE(Eventually(
        [&] {
          screen.window = OnGui([&] { return app.filesWindow().window(); });
          return screen.window != nullptr && OnGui([&] { return screen.Info() == "Bereit."; });
        },
        20s))
        << (screen.window ? OnGui([&] { return screen.Info(); }) : "no file window");
    EXPECT_EQ(OnGui([&] { return screen.window->windowTitle().toStdString(); }),
              "Quendo - Dateiübertragung");
    EXPECT_EQ(OnGui([&] { return screen.Folder(viewer::kLocalPane); }), adminHome().string());
    EXPECT_EQ(OnGui([&] { return screen.Folder(viewer::kRemotePane); }), desktop.string());

    const auto pick = [&](viewer::FilePane pane, const std::string& name) {
      const auto at = OnGui([&] { return screen.RowCentre(pane, name); });
      ASSERT_TRUE(at) << name << " is not listed";
      click(*at);
      ASSERT_TRUE(Eventually(
          [&] {
            return OnGui([&] {
              auto* list = screen.window->list(pane);
              const auto rows = list->selectionModel()->selectedRows();
              return rows.size() == 1 && rows[0].data().toString().toStdString() == name;
            });
          },
          10s));
    };
    const auto infoBecomes = [&](const std::string& text, std::chrono::seconds limit) {
      return Eventually([&] { return OnGui([&] { return screen.Info(); }) == text; }, limit);
    };

    // Upload: asked at the PC, written there whole.
    pick(viewer::kLocalPane, "hoch.bin");
    click(OnGui([&] { return screen.ButtonCentre("upload"); }));
    ASSERT_TRUE(Eventually(
        [&] {
          return OnGui([&] { return screen.Row(viewer::kRemotePane, "hoch.bin"); }) ==
                 std::pair<std::string, std::string>{"hoch.bin", "64.0 MB"};
        },
        120s))
        << OnGui([&] { return screen.Info(); });
    EXPECT_EQ(HashOf(desktop / "hoch.bin"), upHash);
    ASSERT_TRUE(pc.dialogs().WaitUntil([&] {
      for (const auto& call : pc.calls()) {
        if (call.title == "Quendo - Dateiübertragung") return true;
      }
      return false;
    }));

    // Download into the administrator's folder.
    pick(viewer::kRemotePane, "runter.bin");
    click(OnGui([&] { return screen.ButtonCentre("download"); }));
    ASSERT_TRUE(infoBecomes("Fertig heruntergeladen: runter.bin (64.0 MB)", 120s))
        << OnGui([&] { return screen.Info(); });
    EXPECT_EQ(HashOf(adminHome() / "runter.bin"), downHash);
    EXPECT_TRUE(OnGui([&] { return screen.Row(viewer::kLocalPane, "runter.bin").has_value(); }));

    // A refused batch moves nothing.
    pc.dialogs().Script({.reply = Reply::kNo});
    pick(viewer::kLocalPane, "klein.txt");
    click(OnGui([&] { return screen.ButtonCentre("upload"); }));
    ASSERT_TRUE(
        infoBecomes("Der Benutzer am Fernwartungs-PC hat die Dateiübertragung abgelehnt.", 30s));
    EXPECT_FALSE(fs::exists(desktop / "klein.txt"));

    // The line breaks mid-upload: no partial file stays at the PC.
    pick(viewer::kLocalPane, "abbruch.bin");
    line_->CutAfterSending(4 << 20);
    click(OnGui([&] { return screen.ButtonCentre("upload"); }));
    ASSERT_TRUE(Eventually([&] { return line_->cuts.load() == 1; }, 60s));
    ASSERT_TRUE(Eventually([&] { return !fs::exists(desktop / "abbruch.bin"); }, 30s))
        << "a partial upload stayed at the PC";
    EXPECT_EQ(fs::file_size(adminHome() / "abbruch.bin"), kMedium);  // the source is untouched

    // The viewer comes back on its own (the PC lets the same administrator
    // in again); the line breaks mid-download: no partial file stays here.
    ASSERT_TRUE(Eventually([&] { return grants_ == 2; }, 30s)) << "the viewer did not come back";
    ASSERT_TRUE(Eventually(
        [&] {
          return OnGui([&] { return screen.Row(viewer::kRemotePane, "abbruch-runter.bin"); })
              .has_value();
        },
        10s));
    pick(viewer::kRemotePane, "abbruch-runter.bin");
    line_->CutAfterReading(4 << 20);
    click(OnGui([&] { return screen.ButtonCentre("download"); }));
    ASSERT_TRUE(Eventually([&] { return line_->cuts.load() == 2; }, 60s))
        << OnGui([&] { return screen.Info(); });
    ASSERT_TRUE(infoBecomes("Herunterladen fehlgeschlagen: Verbindung unterbrochen", 30s))
        << OnGui([&] { return screen.Info(); });
    EXPECT_FALSE(fs::exists(adminHome() / "abbruch-runter.bin"));
    EXPECT_FALSE(fs::exists(desktop / "abbruch.bin"));
  });
}

}  // namespace
}  // namespace quendo::e2e
