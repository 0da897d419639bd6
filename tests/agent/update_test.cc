// Program updates on the device: which offers are taken, the question, the
// pushed file's way into the update folder and its check, the apply step
// with its restore path and the check at start, all without a relay.
#include "agent/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "agent/status.h"
#include "core/format.h"
#include "core/log.h"
#include "crypto/crypto.h"
#include "harness.h"
#include "platform/fake/fake_machine.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quendo::agent::testing {
namespace {

namespace fs = std::filesystem;
using platform::fake::Reply;

// A stand-alone value with the shape of a SHA-256 in hexadecimal, 64 digits. It serves offers and
// checks for which no content is ever hashed, so tests that push a real file compute their own
// digest.
const std::string kDigest(64, 'a');
// Also the smallest program size an offer may name, as the size cases below show. Test content
// that should be accepted must therefore be at least this long.
constexpr std::int64_t kMiB = 1048576;

// Builds the offer a master sends. The general message fields carry the update data: Text is the
// build, Path the digest and not a file path, Size the length in bytes.
proto::Message offer(std::string build, std::string digest, std::int64_t size) {
  proto::Message m;
  m.Type = "upd_offer";
  m.Text = std::move(build);
  m.Path = std::move(digest);
  m.Size = size;
  return m;
}

// Each case changes one property of an otherwise acceptable offer, so a wrong result points at a
// single rule. Builds are twelve digits with the year first, which makes the later one also the
// greater one.
TEST(UpdateOffer, AcceptanceRules) {
  struct Case {
    const char* name;
    std::string own, offered, digest;
    std::int64_t size;
    bool taken;
  };
  // 32 capital and 32 small digits give the 64 needed, so this case checks only that the case of
  // the letters does not matter.
  const std::string upper = std::string(32, 'A') + std::string(32, 'f');
  // The limits are tried on both sides: 1048575 bytes is refused and 1048576 taken, 209715200 (200
  // times 1048576) is taken and 209715201 refused. A device without a real build of its own takes
  // any well-formed build, even 000000000001, but not dev.
  const std::vector<Case> cases = {
      {"newer", "202601010000", "202612101430", kDigest, kMiB, true},
      {"equal", "202612101430", "202612101430", kDigest, kMiB, false},
      {"older", "202612101430", "202601010000", kDigest, kMiB, false},
      {"offered dev", "202601010000", "dev", kDigest, kMiB, false},
      {"offered empty", "202601010000", "", kDigest, kMiB, false},
      {"own dev takes any real build", "dev", "000000000001", kDigest, kMiB, true},
      {"own empty takes any real build", "", "202612101430", kDigest, kMiB, true},
      {"dev never offered to dev", "dev", "dev", kDigest, kMiB, false},
      {"digest upper case", "dev", "202612101430", upper, kMiB, true},
      {"digest 63 digits", "dev", "202612101430", std::string(63, 'a'), kMiB, false},
      {"digest 65 digits", "dev", "202612101430", std::string(65, 'a'), kMiB, false},
      {"digest not hexadecimal", "dev", "202612101430", std::string(63, 'a') + "g", kMiB, false},
      {"size one byte short", "dev", "202612101430", kDigest, kMiB - 1, false},
      {"size lowest", "dev", "202612101430", kDigest, kMiB, true},
      {"size highest", "dev", "202612101430", kDigest, 209715200, true},
      {"size one byte over", "dev", "202612101430", kDigest, 209715201, false},
  };
  for (const Case& c : cases) {
    // The offered build travels in the message while the device's own build is the second
    // argument; swapping them would turn the newer and older cases round.
    EXPECT_EQ(offerAcceptable(offer(c.offered, c.digest, c.size), c.own), c.taken) << c.name;
  }
}

TEST(UpdateOffer, QuestionNamesBothBuildsAndTheAdministrator) {
  // The offered build comes first and the installed one second. Both appear exactly as passed in,
  // so dev stays dev here, unlike in displayBuild.
  EXPECT_EQ(updateQuestion("202612101430", "dev", "anna"),
            "Für Quendo gibt es eine neue Version (202612101430, installiert ist dev).\n\n"
            "Administrator \"anna\" möchte sie jetzt einspielen. Die Verbindung wird dabei kurz "
            "getrennt und das Programm startet neu.\n\nUpdate jetzt durchführen?");
}

// The folder itself does not count as inside, however it is spelled: with a trailing slash or with
// a dot at the end it is still the folder.
TEST(UpdatePaths, InsideOnlyBelowTheFolder) {
  struct Case {
    fs::path folder, path;
    bool inside;
  };
  // A plain comparison of leading characters would wrongly accept /u/updatenew and
  // /u/update-old/new, and also /u/update/../quendo, which really names /u/quendo. Whole path
  // parts have to be compared after the dots are resolved. A relative or empty path is never
  // inside.
  const std::vector<Case> cases = {
      {"/home/anna/.local/share/Quendo/update", "/home/anna/.local/share/Quendo/update/new", true},
      {"/u/update", "/u/update/sub/new", true},
      {"/u/update/", "/u/update/new", true},
      {"/u/update", "/u/update/./new", true},
      {"/u/update", "/u/update", false},
      {"/u/update", "/u/update/", false},
      {"/u/update", "/u/update/.", false},
      {"/u/update", "/u/update-old/new", false},
      {"/u/update", "/u/updatenew", false},
      {"/u/update", "/u/update/../quendo", false},
      {"/u/update", "/u/update/sub/../../x", false},
      {"/u/update", "/u", false},
      {"/u/update", "new", false},
      {"/u/update", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(inside(c.folder, c.path), c.inside) << c.folder << " " << c.path;
  }
}

#ifndef _WIN32
// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before the mode is set. Setting the mode explicitly makes the result independent of the
// process's umask.
void writeFile(const fs::path& p, std::string_view bytes, fs::perms mode) {
  std::ofstream(p, std::ios::binary) << bytes;
  fs::permissions(p, mode);
}

// Every wrong entry differs from the valid quendo in one respect, such as the execute right, the
// first bytes, the kind of file or the form of the path.
TEST(UpdatePaths, ValidProgramIsAnExecutableElfFile) {
  testutil::TempFolder folder;
  const fs::path dir = folder.path();
  // The literal is split because a hexadecimal escape takes in every hexadecimal digit that
  // follows, and the E of ELF is one. The four leading bytes and 60 filler bytes make 64 in total.
  const std::string elf = std::string(
                              "\x7f"
                              "ELF") +
                          std::string(60, '\x02');
  writeFile(dir / "quendo", elf, fs::perms::owner_all);
  writeFile(dir / "quendo.exe", elf, fs::perms::owner_all);
  // Same bytes as the valid program but without the execute right, so the content alone must not
  // be enough.
  writeFile(dir / "plain", elf, fs::perms::owner_read | fs::perms::owner_write);
  writeFile(dir / "script", "#!/bin/sh\nexit 0\n", fs::perms::owner_all);
  // Three bytes, one fewer than the ELF mark needs. The check has to cope with a file that ends
  // before the mark is complete.
  writeFile(dir / "short",
            "\x7f"
            "EL",
            fs::perms::owner_all);
  fs::create_directory(dir / "folder.exe");
  fs::create_directory(dir / "quendo-dir");
  // With all owner rights set, the execute bit cannot be what rules the folder out; only its being
  // a folder can.
  fs::permissions(dir / "quendo-dir", fs::perms::owner_all);
  // The link leads to the valid program, so a check that followed links would return true. The
  // expected false means the link itself is judged.
  fs::create_symlink(dir / "quendo", dir / "link");
  // A pipe with the execute right. An ordinary blocking open for reading would wait for a writer
  // that never comes, so the kind of file has to be known before its content is read; otherwise
  // this test hangs.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0700), 0);

  struct Case {
    fs::path path;
    bool valid;
  };
  // The last entry names the valid program by a relative path and must still fail, since only
  // absolute paths are accepted.
  const std::vector<Case> cases = {
      {dir / "quendo", true},
      {dir / "quendo.exe", true},
      {dir / "missing", false},
      {dir / "plain", false},
      {dir / "script", false},
      {dir / "short", false},
      {dir / "folder.exe", false},
      {dir / "quendo-dir", false},
      {dir / "link", false},
      {dir / "pipe", false},
      {fs::relative(dir / "quendo", fs::current_path()), false},
  };
  for (const Case& c : cases) EXPECT_EQ(validProgram(c.path), c.valid) << c.path;
}

TEST(UpdatePaths, HelperStartsOnlyProgramsInTheUpdateFolder) {
  testutil::TempFolder folder;
  const fs::path dir = folder.path() / "update";
  // The name begins with the same characters as the update folder, so it catches a check that
  // compares only the start of the text.
  const fs::path sibling = folder.path() / "update-x";
  fs::create_directories(dir / "sub.d");
  fs::create_directories(sibling);
  const std::string elf = std::string(
                              "\x7f"
                              "ELF") +
                          std::string(60, '\x02');
  // The one valid program lies outside the update folder. The link and the path through the parent
  // folder both lead to it, so neither being a good program nor appearing to start in the folder
  // is enough by itself.
  writeFile(sibling / "new", elf, fs::perms::owner_all);
  writeFile(dir / "script", "#!/bin/sh\n", fs::perms::owner_all);
  fs::create_symlink(sibling / "new", dir / "link");
  // Each path fails for its own reason: outside the folder, a link, not an ELF file, a folder,
  // climbing out through the parent, and the update folder itself.
  for (const fs::path& p : {sibling / "new", dir / "link", dir / "script", dir / "sub.d",
                            dir / ".." / "update-x" / "new", dir}) {
    const Error err = startUpdateHelper(dir, p, false, 1, "/bin/true");
    // An Error counts as true when it holds a failure, so this line demands that the start was
    // refused.
    ASSERT_TRUE(err) << p;
    EXPECT_EQ(err.message(), kUpdateNotInFolderText) << p;
  }
}
#else
// On Windows the name decides together with the kind of file: it must end in .exe, in capital or
// small letters. All four files hold the same two bytes, so content cannot explain the
// differences.
TEST(UpdatePaths, ValidProgramIsARegularExeFile) {
  testutil::TempFolder folder;
  const fs::path dir = folder.path();
  for (const char* name : {"Quendo-new.exe", "LINDENPOST-NEW.EXE", "quendo.exe.bak", "quendo"}) {
    std::ofstream(dir / name, std::ios::binary) << "MZ";
  }
  fs::create_directory(dir / "folder.exe");
  struct Case {
    fs::path path;
    bool valid;
  };
  // quendo.exe.bak fails because its last extension is .bak, and folder.exe because it is a
  // folder. The relative path fails although its name has the right ending.
  const std::vector<Case> cases = {
      {dir / "Quendo-new.exe", true},
      {dir / "LINDENPOST-NEW.EXE", true},
      {dir / "quendo.exe.bak", false},
      {dir / "quendo", false},
      {dir / "missing.exe", false},
      {dir / "folder.exe", false},
      {fs::path("update") / "Quendo-new.exe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validProgram(c.path), c.valid) << c.path;
}

TEST(UpdatePaths, HelperStartsOnlyProgramsInTheUpdateFolder) {
  testutil::TempFolder folder;
  const fs::path dir = folder.path() / "update";
  const fs::path sibling = folder.path() / "update-x";
  fs::create_directories(dir / "sub.exe");
  fs::create_directories(sibling);
  std::ofstream(sibling / "new.exe", std::ios::binary) << "MZ";
  // Here new.exe would pass as a program but lies outside the folder, once directly and once
  // through the parent, while sub.exe is inside but is a folder. All share one refusal text.
  for (const fs::path& p :
       {sibling / "new.exe", dir / "sub.exe", dir / ".." / "update-x" / "new.exe", dir}) {
    const Error err = startUpdateHelper(dir, p, false, 1, "C:\\Quendo\\Quendo.exe");
    ASSERT_TRUE(err) << p;
    EXPECT_EQ(err.message(), kUpdateNotInFolderText) << p;
  }
}
#endif

// Twelve digits are split into 4, 2, 2 and 4, so 202612101430 becomes 2026.12.10-1430, whichever
// flag is given. A text of another length, like the ten digits here, comes back unchanged.
TEST(UpdateDisplay, BuildsForTheQuestion) {
  EXPECT_EQ(displayBuild("202612101430", true), "2026.12.10-1430");
  EXPECT_EQ(displayBuild("202612101430", false), "2026.12.10-1430");
  EXPECT_EQ(displayBuild("dev", true), "Entwicklung");
  EXPECT_EQ(displayBuild("", true), "Entwicklung");
  EXPECT_EQ(displayBuild("2026121014", false), "2026121014");
}

// ---- the push through a session ---------------------------------------------

class Push : public ::testing::Test {
 public:
  // Members are initialized in the order of their declaration, so h has to stand before dispatch,
  // which is built from its env and session. The update settings are filled in afterwards, before
  // the first message is dispatched.
  Push() : dispatch(h.env, h.s, "123456789", "") {
    h.env.update.dir = h.Path("update");
    h.env.update.build = "202601010000";
    // Replaces the real helper start: it notes the file and returns startError, which means
    // success while it is empty. It locks because the call can come from a task's thread.
    h.env.update.startHelper = [this](const fs::path& file) {
      std::lock_guard lock(mu);
      started.push_back(file);
      return startError;
    };
    // Only counts the call. A real exit would end the whole test program.
    h.env.update.exit = [this] {
      std::lock_guard lock(mu);
      ++exits;
    };
    // Begin fills ch, which resolve then needs, so the order matters. The check is an EXPECT
    // because the ASSERT macros return from the function, which a constructor does not allow.
    master = h.Begin("anna", &ch);
    EXPECT_TRUE(h.s->resolve(ch, true));
  }

  void FromMaster(const proto::Message& m) { dispatch.onBinary(master->SealControl(m)); }
  void Data(proto::FileDataKind kind, std::string_view body) {
    dispatch.onBinary(master->Seal(
        proto::BuildFileData(kUpdateTransferID, static_cast<std::uint8_t>(kind), body)));
  }
  // Sends the content in pieces of at most 32768 bytes and then the end frame. The announced total
  // is a separate argument so that a test can state a length that differs from what was sent.
  void Send(const std::string& content, std::uint64_t total) {
    for (std::size_t at = 0; at < content.size(); at += 32768) {
      Data(proto::FileDataKind::kData, std::string_view(content).substr(at, 32768));
    }
    std::string end(8, '\0');
    // Writes the total as eight bytes with the highest first, filling from the back. For 2097157,
    // which is 0x200005, the last three bytes become 20 00 05 and the others stay zero.
    for (std::size_t i = 8; i-- > 0; total >>= 8) end[i] = static_cast<char>(total & 0xff);
    Data(proto::FileDataKind::kEnd, end);
  }
  // Offers `content`, answered Yes, and waits for "upd_ok".
  void Accepted(const std::string& content, std::string build = "202612101430") {
    // The answer must be ready before the offer goes out, because the question may come up on
    // another thread as soon as the message is dispatched.
    h.dialogs.Script({.reply = Reply::kYes});
    // Digest and size describe the content truthfully, so a later failure comes only from what the
    // test then sends.
    FromMaster(offer(std::move(build), HexBytes(crypto::Sha256(content)),
                     static_cast<std::int64_t>(content.size())));
    // Waits for the next upd_ok by number, so the helper can be used several times in one session.
    // A failed ASSERT leaves only this function, not the test that called it.
    ASSERT_TRUE(master->WaitControl("upd_ok", ++accepted));
  }
  fs::path File() const { return h.env.update.dir / kPushedFileName; }

  Harness h;
  dispatcher dispatch;
  std::shared_ptr<secure::Channel> ch;
  std::unique_ptr<TestMaster> master;
  std::mutex mu;  // guards the members below
  std::vector<fs::path> started;
  int exits = 0;
  Error startError;
  int accepted = 0;  // "upd_ok" answers so far
};

// Makes content in which neighbouring pieces differ. The term i * 13 alone repeats every 256
// bytes; i / 4096 raises each following piece of 32768 bytes by 8, so a lost or swapped neighbour
// changes the digest.
std::string program(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 13 + i / 4096);
  return out;
}

TEST_F(Push, InvalidOffersAreAnsweredNo) {
  FromMaster(offer("202601010000", kDigest, kMiB));  // equal
  ASSERT_TRUE(master->WaitControl("upd_no"));
  FromMaster(offer("202612101430", kDigest, kMiB - 1));
  ASSERT_TRUE(master->WaitControl("upd_no", 2));
  // Waits for the tasks to end before dialogCalls is read, so a question that came late would
  // still be seen and nothing writes to the list meanwhile.
  h.env.tasks.stopAndJoin();
  EXPECT_TRUE(h.dialogCalls.empty());
  // An invalid offer must be turned down before anything is touched on disk, so not even the
  // folder may exist.
  EXPECT_FALSE(fs::exists(h.env.update.dir));
}

TEST_F(Push, RefusalIsLoggedAndAnswered) {
  std::vector<std::string> lines;
  log::SetSinkForTest([&](std::string_view line) { lines.emplace_back(line); });
  h.dialogs.Script({.reply = Reply::kNo});
  FromMaster(offer("202612101430", kDigest, kMiB));
  ASSERT_TRUE(master->WaitControl("upd_denied"));
  // The answer can reach the master before the task has ended. Joining first makes sure that its
  // log line is in the list, and only then is the sink taken away, which refers to the local list.
  h.env.tasks.stopAndJoin();
  log::SetSinkForTest(nullptr);
  ASSERT_EQ(h.dialogCalls.size(), 1u);
  EXPECT_EQ(h.dialogCalls[0].title, "Quendo - Update");
  EXPECT_EQ(h.dialogCalls[0].text, updateQuestion("202612101430", "202601010000", "anna"));
  EXPECT_EQ(h.dialogCalls[0].timeout, std::chrono::seconds(60));
  EXPECT_THAT(lines, ::testing::Contains(::testing::EndsWith(" update refused by the user\n")));
  EXPECT_FALSE(fs::exists(File()));
}

TEST_F(Push, AcceptedFileIsCheckedThenTheHelperTakesOver) {
  // The extra five bytes make the last piece a short one: 64 full pieces and one of 5 bytes.
  const std::string content = program(2 * kMiB + 5);
  fs::create_directories(h.env.update.dir);
  // A file from an earlier attempt. It has to be gone by the time upd_ok arrives, so the folder is
  // emptied before the transfer begins.
  std::ofstream(h.env.update.dir / "leftover") << "old";
  Accepted(content);
  EXPECT_EQ(getState().status, "Update wird übertragen ...");
  EXPECT_FALSE(fs::exists(h.env.update.dir / "leftover"));
#ifndef _WIN32
  EXPECT_EQ(fs::status(h.env.update.dir).permissions(), fs::perms::owner_all);
#endif
  Send(content, content.size());
  // Nothing is joined after this, so the checks below rely on the helper start, the pause and the
  // exit having taken place by the time the master sees bye.
  ASSERT_TRUE(master->WaitControl("bye"));
  std::lock_guard lock(mu);
  EXPECT_EQ(started, std::vector<fs::path>{File()});
  EXPECT_EQ(exits, 1);
  // The half second passes on the fake clock, so it is recorded but costs no time.
  EXPECT_EQ(h.clock.sleeps(),
            std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});
  std::ifstream in(File(), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);
}

// All cases run in one session. That each new offer is accepted again also shows that a failed
// transfer leaves the receiver free for the next one.
TEST_F(Push, BadTransfersLeaveNoFile) {
  struct Case {
    const char* name;
    std::function<void(Push&, const std::string&)> send;
    std::string error;
  };
  const std::string content = program(kMiB + 100);
  const std::vector<Case> cases = {
      {"digest differs",
       [](Push& p, const std::string& c) {
         std::string bad = c;
         // Flips a single bit and keeps the length, so only the digest can reveal the change.
         bad[1000] ^= 1;
         p.Send(bad, bad.size());
       },
       kUpdateChecksumText},
      {"size differs", [](Push& p, const std::string& c) { p.Send(c + "x", c.size() + 1); },
       kUpdateChecksumText},
      {"end announces ten bytes more",
       [](Push& p, const std::string& c) { p.Send(c, c.size() + 10); },
       fmt::format("Übertragung unvollständig ({} von {} Bytes)", kMiB + 100, kMiB + 110)},
      {"aborted",
       [](Push& p, const std::string& c) {
         p.Data(proto::FileDataKind::kData, std::string_view(c).substr(0, 100));
         p.Data(proto::FileDataKind::kAbort, "Lesefehler");
       },
       "abgebrochen: Lesefehler"},
  };
  int nth = 0;
  for (const Case& c : cases) {
    Accepted(content);
    c.send(*this, content);
    // The number asks for the answer to this case; without it, the error from an earlier case
    // would satisfy the wait.
    const auto err = master->WaitControl("upd_err", ++nth);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Text, c.error) << c.name;
    EXPECT_FALSE(fs::exists(File())) << c.name;
  }
  std::lock_guard lock(mu);
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(exits, 0);
}

TEST_F(Push, HelperThatDoesNotStartIsReported) {
  // Set before the offer is sent, so no task can be reading it yet.
  startError = Error::New("kaputt");
  const std::string content = program(kMiB);
  Accepted(content);
  Send(content, content.size());
  const auto err = master->WaitControl("upd_err");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text, "Update konnte nicht gestartet werden: kaputt");
  // The transfer itself was good, yet the file must go when the helper cannot start, and the
  // program keeps running.
  EXPECT_FALSE(fs::exists(File()));
  std::lock_guard lock(mu);
  EXPECT_EQ(exits, 0);
}

TEST_F(Push, SecondOfferWhileReceivingGetsNoAnswer) {
  const std::string content = program(kMiB);
  Accepted(content);
  Data(proto::FileDataKind::kData, std::string_view(content).substr(0, 1000));
  // Newer than the device's build and valid in every field, so only the running transfer can be
  // the reason that it is ignored.
  FromMaster(offer("202612101431", kDigest, kMiB));
  h.env.tasks.stopAndJoin();  // the offer's task has ended
  EXPECT_EQ(h.dialogCalls.size(), 1u);
  // Neither upd_no nor upd_denied may follow, and the one question counted above is that of the
  // first offer.
  EXPECT_EQ(master->ControlTypes(), std::vector<std::string>{"upd_ok"});
}

TEST_F(Push, NextSessionDeletesAHalfReceivedUpdate) {
  const std::string content = program(kMiB);
  Accepted(content);
  Data(proto::FileDataKind::kData, std::string_view(content).substr(0, 1000));
  // Makes sure that the partial file is really there; otherwise its absence after the next session
  // begins would prove nothing.
  ASSERT_TRUE(fs::exists(File()));
  // Beginning the session is enough for the removal: it happens without the new session being
  // answered.
  auto next = h.Begin("bert");
  EXPECT_FALSE(fs::exists(File()));
}

// ---- the apply step ---------------------------------------------------------

struct ApplyRecord {
  std::vector<std::string> steps{};
  // Counts failed attempts too, while steps lists only the copies that succeeded.
  int copies = 0;
  int failCopies = 0;  // the first this many copies fail
  bool reinstallFails = false;
  bool restoreFails = false;
};

// Builds operations that note their calls in order instead of touching the machine. They hold
// references to r and clock, so both must outlive the returned object.
applyOps fakeOps(ApplyRecord& r, FakeClock& clock) {
  applyOps ops;
  ops.self = "/u/update/new";
  ops.clock = &clock;
  // Accepts exactly the portable target. The installed path differs by its capital Q, so the two
  // cannot be mixed up unnoticed.
  ops.valid = [](const fs::path& p) { return p == "/opt/quendo/quendo"; };
  ops.waitForEnd = [&r](long pid, std::chrono::milliseconds limit) {
    r.steps.push_back(fmt::format("wait {} {}", pid, limit.count()));
    return true;
  };
  ops.copy = [&r](const fs::path& from, const fs::path& to) {
    ++r.copies;
    // With failCopies at 39 the first 39 calls fail and the 40th succeeds. Setting it to 1 makes
    // only the copy that keeps the previous program fail in the installed cases.
    if (r.copies <= r.failCopies) return Error::New("Text file busy");
    r.steps.push_back("copy " + from.string() + " " + to.string());
    return Error();
  };
  ops.start = [&r](const fs::path& program, const std::vector<std::string>& args,
                   const fs::path& folder, bool hide) {
    r.steps.push_back(fmt::format("start {} [{}] in {} hidden {}", program.string(),
                                  fmt::join(args, " "), folder.string(), hide));
    return Error();
  };
  ops.notify = [&r](std::string_view title, std::string_view text) {
    r.steps.push_back(fmt::format("notify {}: {}", title, text));
  };
  ops.reinstall = [&r] {
    r.steps.push_back("reinstall");
    return r.reinstallFails ? Error::New("copy: busy") : Error();
  };
  ops.restoreService = [&r] {
    r.steps.push_back("restore");
    return r.restoreFails ? Error::New("no service manager") : Error();
  };
  ops.reopenWindow = [&r] {
    r.steps.push_back("window");
    return Error();
  };
  ops.leaveService = [&r] {
    r.steps.push_back("leave");
    return Error();
  };
  ops.installed = "/opt/Quendo/quendo";
  ops.previous = "/opt/Quendo/quendo.previous";
  ops.remove = [&r](const fs::path& p) { r.steps.push_back("remove " + p.string()); };
  return ops;
}

// With a target the new program is copied over it and started; without one the installed program
// is renewed through reinstall. The expected steps fix the order: the service is left before the
// wait, and the old program is kept before reinstall.
TEST(ApplyUpdate, PortableAndInstalledPaths) {
  const std::string keep = "copy /opt/Quendo/quendo /opt/Quendo/quendo.previous";
  const std::string putBack = "copy /opt/Quendo/quendo.previous /opt/Quendo/quendo";
  struct Case {
    const char* name;
    applyOptions options;
    int failCopies;
    bool reinstallFails, restoreFails;
    int status;
    std::vector<std::string> steps;
    int sleeps;
  };
  // A locked target is tried 40 times with a pause between tries, so success on the last try and
  // giving up both show 39 pauses. An invalid target ends before even the wait. If keeping the old
  // program fails, it is not retried, and a failed reinstall then goes straight to restore without
  // putting anything back.
  const std::vector<Case> cases = {
      {"portable",
       {.pid = 42, .target = "/opt/quendo/quendo"},
       0,
       false,
       false,
       0,
       {"wait 42 30000", "copy /u/update/new /opt/quendo/quendo",
        "start /opt/quendo/quendo [] in /opt/quendo hidden false"},
       0},
      {"portable, target held for a while",
       {.pid = 42, .target = "/opt/quendo/quendo"},
       39,
       false,
       false,
       0,
       {"wait 42 30000", "copy /u/update/new /opt/quendo/quendo",
        "start /opt/quendo/quendo [] in /opt/quendo hidden false"},
       39},
      {"portable, target stays locked",
       {.pid = 42, .target = "/opt/quendo/quendo"},
       40,
       false,
       false,
       1,
       {"wait 42 30000", "notify Quendo - Update fehlgeschlagen: Text file busy"},
       39},
      {"portable, invalid target", {.pid = 42, .target = "/etc/passwd"}, 0, false, false, 1, {}, 0},
      {"installed",
       {.pid = 7},
       0,
       false,
       false,
       0,
       {"leave", "wait 7 30000", keep, "reinstall", "remove /opt/Quendo/quendo.previous"},
       0},
      {"installed with restart",
       {.pid = 7, .restart = true},
       0,
       false,
       false,
       0,
       {"leave", "wait 7 30000", keep, "reinstall", "remove /opt/Quendo/quendo.previous", "window"},
       0},
      {"installed, reinstall fails",
       {.pid = 7, .restart = true},
       0,
       true,
       false,
       1,
       {"leave", "wait 7 30000", keep, "reinstall", putBack, "remove /opt/Quendo/quendo.previous",
        "restore"},
       0},
      {"installed, restore fails too",
       {},
       0,
       true,
       true,
       1,
       {"leave", keep, "reinstall", putBack, "remove /opt/Quendo/quendo.previous", "restore"},
       0},
      {"installed, previous program could not be kept",
       {},
       1,
       true,
       false,
       1,
       {"leave", "reinstall", "restore"},
       0},
  };
  for (const Case& c : cases) {
    ApplyRecord r{.failCopies = c.failCopies,
                  .reinstallFails = c.reinstallFails,
                  .restoreFails = c.restoreFails};
    FakeClock clock;
    applyOps ops = fakeOps(r, clock);
    EXPECT_EQ(applyUpdate(c.options, ops), c.status) << c.name;
    EXPECT_EQ(r.steps, c.steps) << c.name;
    const auto sleeps = clock.sleeps();
    EXPECT_EQ(static_cast<int>(sleeps.size()), c.sleeps) << c.name;
    // Every pause between two copy attempts is half a second, so 39 of them hold the update up for
    // at most 19.5 seconds.
    for (auto d : sleeps) EXPECT_EQ(d, std::chrono::milliseconds(500)) << c.name;
  }
}

TEST(ApplyUpdate, FailuresAreLogged) {
  std::vector<std::string> lines;
  log::SetSinkForTest([&](std::string_view line) { lines.emplace_back(line); });
  ApplyRecord r{.reinstallFails = true, .restoreFails = true};
  FakeClock clock;
  applyOps ops = fakeOps(r, clock);
  (void)applyUpdate({.pid = 0, .target = "/etc/passwd"}, ops);
  (void)applyUpdate({}, ops);
  log::SetSinkForTest(nullptr);
  // The first call gives one line for its target. The second gives two, as a failed reinstall does
  // not keep the restore from running and reporting its own failure.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::EndsWith(" update: invalid target \"/etc/passwd\"\n"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" update (install): copy: busy\n"));
  EXPECT_THAT(lines[2], ::testing::EndsWith(" update: restore: no service manager\n"));
}

TEST(ApplyUpdate, WindowReopensForThePersonAtThePC) {
  using platform::SessionInfo;
  // All sessions are marked active, so that flag cannot decide; what counts is the console session
  // and whether it is a user's graphical one.
  const auto session = [](std::string id, std::string user, bool greeter, bool graphical) {
    SessionInfo s;
    s.id = std::move(id);
    s.user = std::move(user);
    s.active = true;
    s.greeter = greeter;
    s.graphical = graphical;
    return s;
  };
  const SessionInfo desktop = session("c2", "anna", false, true);
  const SessionInfo greeter = session("c1", "", true, true);
  // Belongs to the same user as the desktop but has no graphics, so a matching user name is not
  // enough to open a window.
  const SessionInfo text = session("c3", "anna", false, false);
  const std::string nobody =
      " update: window: no graphical session at the PC; the window opens at its next start\n";
  struct Case {
    const char* name;
    std::string console;
    Error fails{};
    std::vector<std::string> calls;
    std::string logged;
    bool ok = true;
  };
  // Having nobody to show the window to is logged but is not an error. A failed start is the
  // reverse: it is returned to the caller and leaves no log line here.
  const Case cases[] = {
      {"the user's desktop",
       "c2",
       {},
       {"sessions.StartAsUser c2 /opt/Quendo/quendo []"},
       " update: window opened for anna in session c2\n"},
      {"nobody in front of the PC", "", {}, {}, nobody},
      {"the log-on screen", "c1", {}, {}, nobody},
      {"a text session", "c3", {}, {}, nobody},
      {"the start fails",
       "c2",
       Error::New("start /opt/Quendo/quendo as anna: setresuid: Operation not permitted"),
       {"sessions.StartAsUser c2 /opt/Quendo/quendo []"},
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::fake::FakeMachine m;
    m.SetSessions({greeter, desktop, text});
    m.SetConsole(c.console);
    if (c.fails) m.Fail("sessions.StartAsUser", c.fails);
    std::vector<std::string> lines;
    log::SetSinkForTest([&](std::string_view line) { lines.emplace_back(line); });
    const Error err = reopenWindowIn(m.sessions(), "/opt/Quendo/quendo");
    log::SetSinkForTest(nullptr);
    std::vector<std::string> started;
    // The fake machine may note other calls as well, so only the attempts to start a program are
    // compared.
    for (const auto& call : m.calls()) {
      if (call.starts_with("sessions.StartAsUser")) started.push_back(call);
    }
    EXPECT_EQ(started, c.calls);
    EXPECT_EQ(!err, c.ok) << err;
    if (c.logged.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], ::testing::EndsWith(c.logged));
    }
  }
}

// ---- the check at start -----------------------------------------------------

struct CheckRecord {
  // The defaults describe the smooth portable path: a newer build, a Yes, no service and no
  // errors. A case names only what departs from it.
  std::vector<std::string> steps{};
  bool newer = true;
  bool yes = true;
  bool service = false;
  Error download{}, elevated{}, helper{};
};

// As with fakeOps, the record must outlive the result. The query for a newer build leaves no step,
// so a case that stops there expects an empty list.
startCheckOps fakeCheck(CheckRecord& r, const fs::path& dir) {
  startCheckOps ops;
  ops.server = "wss://relay.example:443";
  ops.own = "202601010000";
  ops.dir = dir;
  ops.pid = 99;
  ops.available = [&r](std::string& build, std::string& sha256, std::int64_t& size) {
    build = "202612101430";
    sha256 = kDigest;
    size = kMiB;
    return r.newer;
  };
  // Notes the digest's length and the bare file name, because the folder is a temporary one whose
  // path changes with each run.
  ops.download = [&r](const std::string& build, const std::string& sha256, std::int64_t size,
                      const fs::path& to) {
    r.steps.push_back(
        fmt::format("download {} {} {} {}", build, sha256.size(), size, to.filename().string()));
    return r.download;
  };
  ops.serviceInstalled = [&r] { return r.service; };
  ops.runElevated = [&r](const std::vector<std::string>& args, const fs::path& program) {
    r.steps.push_back(
        fmt::format("elevated {} {}", program.filename().string(), fmt::join(args, " ")));
    return r.elevated;
  };
  ops.startHelper = [&r](const fs::path& file) {
    r.steps.push_back("helper " + file.filename().string());
    return r.helper;
  };
  ops.ask = [&r](const std::string& text) {
    r.steps.push_back("ask " + text);
    return r.yes;
  };
  ops.error = [&r](const std::string& text) { r.steps.push_back("error " + text); };
  ops.status = [&r](const std::string& text) { r.steps.push_back("status " + text); };
  ops.exit = [&r] { r.steps.push_back("exit"); };
  return ops;
}

// The way splits after the download: an installed service needs the elevated start with the apply
// arguments, a portable program uses the helper. The program exits only when that start succeeded.
TEST(StartCheck, QuestionDownloadAndApply) {
  const std::string question =
      "ask Es gibt eine neue Version von Quendo.\n\nInstalliert: 2026.01.01-0000\nNeu: "
      "2026.12.10-1430\n\nJetzt aktualisieren? Das Programm startet dabei neu.";
  const std::string name = kDownloadedFileName;
  const std::string download = "download 202612101430 64 1048576 " + name;
  struct Case {
    const char* name;
    CheckRecord r;
    std::vector<std::string> steps;
    bool inProgress;
  };
  // The in-progress flag stays set only when the apply step was handed over. After a refusal or
  // any failure it must be false again, or cleanUpdateDirLater would leave the folder in place.
  std::vector<Case> cases = {
      {"not newer", {.newer = false}, {}, false},
      {"no", {.yes = false}, {question}, false},
      {"portable",
       {},
       {question, "status Update wird geladen ...", download, "helper " + name, "exit"},
       true},
      {"installed",
       {.service = true},
       {question, "status Update wird geladen ...", download,
        "elevated " + name + " -apply-update -pid 99 -restart", "exit"},
       true},
      {"download fails",
       {.download = Error::New("checksum of the downloaded file does not match")},
       {question, "status Update wird geladen ...", download,
        "error Das Update konnte nicht geladen werden: checksum of the downloaded file does not "
        "match"},
       false},
      {"elevation refused",
       {.service = true, .elevated = Error::New("abgebrochen")},
       {question, "status Update wird geladen ...", download,
        "elevated " + name + " -apply-update -pid 99 -restart",
        "error Update nicht durchgeführt: abgebrochen"},
       false},
      {"helper refused",
       {.helper = Error::New(kUpdateNotInFolderText)},
       {question, "status Update wird geladen ...", download, "helper " + name,
        std::string("error Update nicht durchgeführt: ") + kUpdateNotInFolderText},
       false},
  };
  for (Case& c : cases) {
    testutil::TempFolder folder;
    // The flag is shared by the whole process, so each case clears what the one before it left.
    updateInProgress() = false;
    startCheckOps ops = fakeCheck(c.r, folder.path() / "update");
    checkUpdateAtStart(ops);
    EXPECT_EQ(c.r.steps, c.steps) << c.name;
    EXPECT_EQ(updateInProgress().load(), c.inProgress) << c.name;
  }
  updateInProgress() = false;
}

// Covers both outcomes of a stop during the download: it fails because it was given up, or it
// finishes just as the window closes. Either way neither an error nor a helper start may follow.
TEST(StartCheck, WindowClosingDuringTheDownloadEndsItQuietly) {
  for (const bool loaded : {false, true}) {
    SCOPED_TRACE(loaded ? "loaded just before" : "given up");
    CheckRecord r;
    testutil::TempFolder folder;
    updateInProgress() = false;
    startCheckOps ops = fakeCheck(r, folder.path() / "update");
    std::stop_source closed;
    ops.stop = closed.get_token();
    ops.download = [&](const std::string&, const std::string&, std::int64_t, const fs::path&) {
      r.steps.push_back("download");
      // Asks for the stop inside the download, which places it after the question and before the
      // result is looked at.
      closed.request_stop();
      return loaded ? Error() : Error::New("request stopped");
    };
    checkUpdateAtStart(ops);
    // The question, the status text and the download; a fourth entry would be an error box or the
    // apply step.
    ASSERT_EQ(r.steps.size(), 3u);
    EXPECT_EQ(r.steps[2], "download") << "no box, no apply step after the window closed";
    EXPECT_FALSE(updateInProgress().load());
  }
}

TEST(StartCheck, NothingWithoutServerOrForDevelopmentBuilds) {
  // Each pair breaks one condition only: a real build without a server, then a server with a
  // development build.
  for (auto [server, own] : {std::pair{"", "202601010000"}, std::pair{"wss://r:443", "dev"}}) {
    CheckRecord r;
    testutil::TempFolder folder;
    startCheckOps ops = fakeCheck(r, folder.path() / "update");
    ops.server = server;
    ops.own = own;
    bool asked = false;
    ops.available = [&](std::string&, std::string&, std::int64_t&) {
      asked = true;
      // Reports a newer build, so if the query did take place the question would show up in the
      // steps as well.
      return true;
    };
    checkUpdateAtStart(ops);
    EXPECT_FALSE(asked);
    EXPECT_TRUE(r.steps.empty());
  }
}

TEST(StartCheck, UpdateFolderThatCannotBeMadeIsReported) {
  testutil::TempFolder folder;
  // A plain file stands where a parent folder is needed, so creating the update folder below it
  // fails whatever rights the test runs with.
  std::ofstream(folder.path() / "file") << "x";
  CheckRecord r;
  startCheckOps ops = fakeCheck(r, folder.path() / "file" / "update");
  checkUpdateAtStart(ops);
  // The question, the status text and the error. No download is tried without a folder to put it
  // in.
  ASSERT_EQ(r.steps.size(), 3u);
  // Only the beginning is compared, since the rest is the system's own wording of the failure.
  EXPECT_THAT(r.steps[2], ::testing::StartsWith("error Update nicht möglich: "));
  EXPECT_FALSE(updateInProgress().load());
}

TEST(UpdateCleanup, RemovesTheFolderUnlessAnUpdateRunsOrTheProgramStops) {
  struct Case {
    const char* name;
    bool inProgress, stopped, removed;
  };
  for (const Case& c : {Case{"idle", false, false, true}, Case{"updating", true, false, false},
                        Case{"stopped first", false, true, false}}) {
    testutil::TempFolder folder;
    const fs::path dir = folder.path() / "update";
    fs::create_directories(dir / "sub");
    // Lies one level down, so the folder can disappear only if its content is removed along with
    // it.
    std::ofstream(dir / "sub" / kPushedFileName) << "half";
    updateInProgress() = c.inProgress;
    std::stop_source stop;
    if (c.stopped) stop.request_stop();
    // The delay is zero and the folder is examined right after the call, so the removal has to be
    // finished when it returns. The stop was requested before the call in the last case.
    cleanUpdateDirLater(dir, stop.get_token(), std::chrono::milliseconds(0));
    EXPECT_EQ(fs::exists(dir), !c.removed) << c.name;
  }
  // Leaves the shared flag clear for tests that run later in the same process.
  updateInProgress() = false;
}

}  // namespace
}  // namespace quendo::agent::testing
