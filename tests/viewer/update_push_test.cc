// The viewer's side of an update push: one offer per run, never from a
// development build, the file in 32768-byte blocks with the total at the
// end, and what the administrator is told about the device's answers.
#include "viewer/update_push.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "core/format.h"
#include "crypto/crypto.h"
#include "proto/payload.h"
#include "support/temp_folder.h"
#include "viewer/errors.h"

namespace quendo::viewer {
namespace {

namespace fs = std::filesystem;

// Turns status texts, boxes and notices into prefixed lines in call order, so a test can compare
// the whole conversation as one list. Title, picture and close calls leave no line and cannot
// disturb that comparison.
class RecordingWindow final : public SessionWindow {
 public:
  void setTitle(const std::string&) override {}
  void setStatus(const std::string& text) override { add("status " + text); }
  void invalidatePicture() override {}
  void closeWindow() override {}
  void messageBox(const std::string& text, MessageIcon icon) override {
    // The icon is written as its number; the expected lines have 0 for a refusal and 1 for a
    // failure.
    add(fmt::format("box {} {}", static_cast<int>(icon), text));
  }
  void notice(const std::string& text) override { add("notice " + text); }

  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
    changed.notify_all();
  }
  // Returns false after ten seconds without enough lines, so a lost message fails the test instead
  // of hanging it. With n = 0 it returns at once and proves nothing about lines still to come.
  bool WaitLines(std::size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return lines.size() >= n; });
  }

  std::mutex mu;  // guards lines
  std::condition_variable changed;
  std::vector<std::string> lines;
};

// Collects what an UpdatePush hands to its two send callbacks.
struct Sent {
  std::mutex mu;  // guards the members below
  std::condition_variable changed;
  std::vector<proto::Message> json;
  std::vector<std::string> data;
  Error fail;  // returned by sendFileData
  bool WaitJSON(std::size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(10), [&] { return json.size() >= n; });
  }
};

class Push : public ::testing::Test {
 public:
  // The callbacks capture the fixture and the window is passed by address, so an UpdatePush built
  // from these must be destroyed before the fixture.
  UpdatePushDeps Deps(std::string build, fs::path program) {
    return UpdatePushDeps{.sendJSON =
                              [this](const proto::Message& m) {
                                std::lock_guard lock(sent.mu);
                                sent.json.push_back(m);
                                sent.changed.notify_all();
                                return Error();
                              },
                          .sendFileData =
                              [this](std::string_view d) {
                                std::lock_guard lock(sent.mu);
                                // A failing send is not recorded; data holds only blocks that were
                                // accepted.
                                if (sent.fail) return sent.fail;
                                sent.data.emplace_back(d);
                                return Error();
                              },
                          .program = std::move(program),
                          .build = std::move(build),
                          .window = &window};
  }
  // Writes a file with a changing byte pattern (7, 38, 69, ... wrapping at 256), so a lost or
  // shifted byte shows when contents are compared. Calling it again overwrites the same file.
  fs::path Program(std::size_t size) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + 7);
    const fs::path p = folder / "quendo";
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

  testutil::TempFolder folder;
  RecordingWindow window;
  Sent sent;
};

TEST_F(Push, OffersOncePerRunWithDigestAndSize) {
  const fs::path program = Program(1048576 + 3);
  std::ifstream in(program, std::ios::binary);
  const std::string content(std::istreambuf_iterator<char>(in), {});
  {
    // The inner block ends the push before the results are read. By then its background tasks are
    // done, so sent needs no lock below.
    UpdatePush push(Deps("202612101430", program));
    push.offerUpdate();
    push.offerUpdate();  // a second grant after a reconnect
  }
  ASSERT_EQ(sent.json.size(), 1u);
  EXPECT_EQ(sent.json[0].Type, "upd_offer");
  EXPECT_EQ(sent.json[0].Text, "202612101430");
  // The offer carries the file's SHA-256 as hex in Path, while Text holds the build.
  EXPECT_EQ(sent.json[0].Path, HexBytes(crypto::Sha256(content)));
  EXPECT_EQ(sent.json[0].Size, 1048579);
}

TEST_F(Push, NoOfferFromADevelopmentBuildOrAnUnreadableFile) {
  {
    UpdatePush dev(Deps("dev", Program(10)));
    dev.offerUpdate();
    // Nothing creates this file, so there is no digest or size to offer; the call must stay silent
    // rather than send a partial offer.
    UpdatePush missing(Deps("202612101430", folder / "fehlt"));
    missing.offerUpdate();
  }
  EXPECT_TRUE(sent.json.empty());
}

TEST_F(Push, FileTravelsInBlocksWithTheTotalAtTheEnd) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> blocks;
  };
  // The sizes sit around the block limit: 65536 is exactly two blocks with no empty third, 65537
  // leaves one byte over, and an empty file sends no block at all, only the end record.
  for (const Case& c :
       {Case{65536, {32768, 32768}}, Case{65537, {32768, 32768, 1}}, Case{10, {10}}, Case{0, {}}}) {
    // The fixture is shared by the cases, so blocks of the previous one have to go first.
    sent.data.clear();
    UpdatePush push(Deps("202612101430", Program(c.size)));
    // An Error that tests false means success. The blocks are counted straight afterwards, so
    // sendUpdate has to finish sending before it returns.
    ASSERT_FALSE(push.sendUpdate()) << c.size;
    // One more than the blocks, for the end record.
    ASSERT_EQ(sent.data.size(), c.blocks.size() + 1) << c.size;
    std::string joined;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      auto r = proto::ParseFileData(sent.data[i]);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->transfer_id, kUpdateTransferID);
      EXPECT_EQ(r->sub_kind, 0);
      EXPECT_EQ(r->body.size(), c.blocks[i]);
      joined += r->body;
    }
    auto end = proto::ParseFileData(sent.data.back());
    ASSERT_TRUE(end);
    EXPECT_EQ(end->transfer_id, kUpdateTransferID);
    // Sub-kind 1 marks the end record, whose body is the total byte count instead of file content;
    // 0 marks content.
    EXPECT_EQ(end->sub_kind, 1);
    EXPECT_EQ(proto::EndTotal(end->body), std::optional<std::uint64_t>(c.size));
    std::ifstream in(folder / "quendo", std::ios::binary);
    EXPECT_EQ(joined, std::string(std::istreambuf_iterator<char>(in), {}));
  }
}

TEST_F(Push, AnswersOfTheDevice) {
  struct Case {
    std::string type, text;
    Error sendFails;
    std::vector<std::string> lines;
  };
  // Only upd_ok starts the transfer, so a send error matters there alone: the status line comes
  // first, then the box with the error. A refusal and a device error get one box each, while
  // upd_no and an unknown type show nothing.
  const std::vector<Case> cases = {
      {"upd_ok", "", {}, {"status Update wird übertragen ..."}},
      {"upd_ok",
       "",
       kErrClosedPipe,
       {"status Update wird übertragen ...",
        "box 1 Das Update konnte nicht übertragen werden: io: read/write on closed pipe"}},
      {"upd_denied", "", {}, {"box 0 Der Benutzer am PC hat das Update abgelehnt."}},
      {"upd_err",
       "Prüfsumme der Update-Datei stimmt nicht",
       {},
       {"box 1 Update fehlgeschlagen: Prüfsumme der Update-Datei stimmt nicht"}},
      {"upd_no", "", {}, {}},
      {"upd_other", "", {}, {}},
  };
  for (const Case& c : cases) {
    window.lines.clear();
    // Set for every case, so the closed pipe of one case does not leak into the next.
    sent.fail = c.sendFails;
    {
      UpdatePush push(Deps("202612101430", Program(100)));
      proto::Message m;
      m.Type = c.type;
      m.Text = c.text;
      push.updControl(m);
      // Waits for the minimum only. The exact comparison follows once the push is gone, which also
      // catches surplus lines.
      EXPECT_TRUE(window.WaitLines(c.lines.size())) << c.type;
    }  // its tasks are done
    EXPECT_EQ(window.lines, c.lines) << c.type;
  }
}

}  // namespace
}  // namespace quendo::viewer
