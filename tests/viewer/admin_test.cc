/*
 * Drives Admin through sign-in, address book, password change and viewer start, with its outside
 * effects redirected by the fixture. AdminDeps connects it to a fake relay, a clock the test sets,
 * and vectors that collect viewer starts, uploads and background tasks. The files are real: login
 * and book are written in protected form to a temporary folder, and the tests decrypt them to
 * compare. Several Admin objects on the same folder act like successive runs of the program.
 */
#include "viewer/admin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "platform/files.h"
#include "secure/msg.h"
#include "secure/protect.h"
#include "support/fake_sign_in_relay.h"
#include "support/protected_machine.h"
#include "support/temp_folder.h"

namespace quendo::viewer {

// GoogleTest finds this by argument-dependent lookup, so it must stay in Entry's own namespace and
// outside the unnamed one. Without it a failed comparison would print an entry as raw bytes.
void PrintTo(const Entry& e, std::ostream* out) {
  *out << "{" << e.Customer << ", " << e.Device << ", " << e.ID << ", " << e.LastUsed << "}";
}

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testutil::FakeRelay;
using namespace std::chrono_literals;

// What one call of the start dependency received.
struct Started {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::string input;
};

class AdminTest : public ::testing::Test {
 protected:
  // `folder_` is declared before `machine_` and so already exists when its path is used here.
  AdminTest() : machine_(folder_ / "machine") {}

  // The functions capture the fixture, so an Admin built from them must not outlive the test. Each
  // call returns a new set over the same state, which lets two Admins share relay, folder and
  // records.
  AdminDeps deps() {
    AdminDeps d;
    d.server = "ws://relay.test:8470";
    d.folder = [this] { return data(); };
    d.dial = [this](const std::string& url) { return relay_.dial(url); };
    d.store = protectedUserStore();
    d.remove = platform::RemoveFileIfPresent;
    d.rename = platform::RenameReplacing;
    d.executable = [this]() -> Result<std::filesystem::path> {
      // Looked up on each call, so a test can set or clear the error while its Admin lives on.
      if (executable_error_) return executable_error_;
      return std::filesystem::path("/opt/quendo/quendo");
    };
    d.start = [this](const std::filesystem::path& program, const std::vector<std::string>& args,
                     std::string input) -> Error {
      // A failing start leaves no record, so an empty `started_` means that no viewer was started.
      if (start_error_) return start_error_;
      started_.push_back({program, args, std::move(input)});
      return {};
    };
    d.upload = [this](const std::string& server, const Creds& creds,
                      const std::filesystem::path& executable) -> Error {
      // One line per upload: server, user, password and program, separated by spaces.
      uploads_.push_back(server + " " + creds.User + " " + creds.Password + " " +
                         executable.string());
      return {};
    };
    // Nothing runs by itself: tasks wait here until a test calls runBackground, which makes it
    // visible what was put off.
    d.background = [this](std::function<void()> task) { tasks_.push_back(std::move(task)); };
    d.now = [this] { return now_; };
    return d;
  }

  std::filesystem::path data() const { return folder_ / "Quendo"; }
  std::filesystem::path loginFile() const { return data() / "login.dat"; }
  std::filesystem::path bookFile() const { return data() / "addressbook.dat"; }

  void runBackground() {
    // A task must not queue another one during this loop, since growing the vector could
    // invalidate the iteration.
    for (auto& task : tasks_) task();
    tasks_.clear();
  }
  // Gives nothing both for a missing file and for one that does not decrypt; tests that care about
  // the difference check for the file itself.
  std::optional<std::string> storedText(const std::filesystem::path& path) {
    Result<std::string> text = secure::LoadProtected(path);
    if (!text.ok()) return std::nullopt;
    return *text;
  }
  std::vector<std::string> ids(const Admin& admin) {
    std::vector<std::string> out;
    for (const Entry& e : admin.Book()) out.push_back(e.ID);
    return out;
  }
  // Login returns an Error, which is true on failure, hence ASSERT_FALSE. A failed ASSERT leaves
  // only this helper, and the calling test goes on.
  void signIn(Admin& admin) { ASSERT_FALSE(admin.Login("admin", "correct-horse", false)); }

  testutil::TempFolder folder_;
  testutil::ProtectedMachine machine_;
  FakeRelay relay_{{{"admin", "correct-horse"}, {"other", "other-password"}}};
  std::vector<Started> started_;
  std::vector<std::string> uploads_;
  std::vector<std::function<void()>> tasks_;
  Error executable_error_;
  Error start_error_;
  std::int64_t now_ = 1700000000;
};

TEST_F(AdminTest, LoginFailuresSayWhatWentWrong) {
  Admin admin(deps());
  struct Case {
    std::string user, password;
    bool down;
    std::string error;
  } cases[] = {
      {"", "correct-horse", false, "Bitte Benutzer und Passwort eingeben."},
      {" \t", "correct-horse", false, "Bitte Benutzer und Passwort eingeben."},
      {"admin", "", false, "Bitte Benutzer und Passwort eingeben."},
      {"admin", "wrong", false, "Benutzer oder Passwort falsch (oder kurz gesperrt)"},
      {"nobody", "correct-horse", false, "Benutzer oder Passwort falsch (oder kurz gesperrt)"},
      // Only the user name is trimmed: a password keeps its spaces.
      {"admin", " correct-horse", false, "Benutzer oder Passwort falsch (oder kurz gesperrt)"},
      {"admin", "correct-horse", true,
       "Server nicht erreichbar: dial tcp relay.test:8470: connection refused"},
  };
  for (const Case& c : cases) {
    relay_.down = c.down;
    // Each attempt asks to be remembered, so the checks after the loop show that a failed sign-in
    // writes no login file and queues no upload.
    EXPECT_EQ(admin.Login(c.user, c.password, true).message(), c.error) << c.user;
    EXPECT_FALSE(admin.LoggedIn());
  }
  EXPECT_FALSE(std::filesystem::exists(loginFile()));
  EXPECT_THAT(tasks_, IsEmpty());
}

TEST_F(AdminTest, LoginSignsInLoadsTheBookAndUploadsInTheBackground) {
  {
    // An earlier run leaves a book with one entry on disk for the next Admin to load.
    Admin earlier(deps());
    signIn(earlier);
    ASSERT_TRUE(earlier.Save({"Müller", "Empfang", "123456789", 0}).ok());
  }
  Admin admin(deps());
  // Drops the upload queued by the earlier sign-in, so that just one is expected below.
  tasks_.clear();
  EXPECT_FALSE(admin.Login("  admin ", "correct-horse", false));
  EXPECT_TRUE(admin.LoggedIn());
  EXPECT_EQ(admin.User(), "admin");
  EXPECT_THAT(ids(admin), ElementsAre("123456789"));
  EXPECT_THAT(uploads_, IsEmpty());  // not on the caller's thread
  runBackground();
  EXPECT_THAT(uploads_, ElementsAre("ws://relay.test:8470 admin correct-horse /opt/quendo/quendo"));
}

TEST_F(AdminTest, RememberedSignInIsKeptOrForgottenAsChosen) {
  Admin admin(deps());
  ASSERT_FALSE(admin.Login("admin", "correct-horse", true));
  EXPECT_EQ(storedText(loginFile()), R"({"User":"admin","Password":"correct-horse"})");
  EXPECT_EQ(admin.SavedUser(), "admin");

  // Signing in without the wish to be remembered also removes the login stored before.
  ASSERT_FALSE(admin.Login("admin", "correct-horse", false));
  EXPECT_FALSE(std::filesystem::exists(loginFile()));
  EXPECT_EQ(admin.SavedUser(), "");
}

TEST_F(AdminTest, TryRememberedSignsInWithTheStoredLoginOnly) {
  struct Case {
    std::optional<std::string> stored;  // nothing: no file
    bool signed_in;
  } cases[] = {
      {std::nullopt, false},
      {R"({"User":"admin","Password":"correct-horse"})", true},
      {R"({"user":"admin","password":"correct-horse"})", true},  // keys in any case
      {R"({"User":"admin","Password":"old-one"})", false},       // refused: file stays
      {R"({"User":"","Password":"correct-horse"})", false},
      {R"(["admin"])", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    // Clears what the round before left, since the first case and the check at the end of the loop
    // depend on whether the file exists.
    platform::RemoveFileIfPresent(loginFile());
    if (c.stored) {
      ASSERT_FALSE(secure::SaveProtected(loginFile(), *c.stored, false));
    }
    Admin admin(deps());
    EXPECT_EQ(admin.TryRemembered(), c.signed_in) << c.stored.value_or("(none)");
    EXPECT_EQ(admin.LoggedIn(), c.signed_in);
    // No failed attempt removes the file, whether the relay refused the login or the content could
    // not be used.
    EXPECT_EQ(std::filesystem::exists(loginFile()), c.stored.has_value());
  }
  // A file that does not decrypt counts as none.
  std::ofstream(loginFile(), std::ios::trunc) << "garbage";
  Admin admin(deps());
  EXPECT_FALSE(admin.TryRemembered());
  EXPECT_EQ(admin.SavedUser(), "");
}

TEST_F(AdminTest, ALateRememberedSignInGivesWayToTheAdministratorsOwn) {
  ASSERT_FALSE(
      secure::SaveProtected(loginFile(), R"({"User":"other","Password":"other-password"})", false));
  Admin admin(deps());
  // Brings the attempt for the stored user to a halt at the relay, so the other sign-in can
  // overtake it.
  relay_.hold("other");
  auto remembered = std::async(std::launch::async, [&] { return admin.TryRemembered(); });
  // Makes sure the remembered attempt is under way; otherwise the administrator's sign-in could
  // simply come first and the overlap would not be tested.
  ASSERT_TRUE(relay_.waitHeld());
  // The administrator does not wait for the start-up attempt.
  EXPECT_FALSE(admin.Login("admin", "correct-horse", false));
  // Must come before get, which would otherwise wait for an attempt that is still held.
  relay_.release();
  // The stored login is correct, yet the attempt reports failure, because another sign-in was
  // completed in the meantime.
  EXPECT_FALSE(remembered.get());
  EXPECT_EQ(admin.User(), "admin");
  EXPECT_THAT(uploads_, IsEmpty());
  EXPECT_EQ(tasks_.size(), 1u);  // the upload of the sign-in that counts
}

TEST_F(AdminTest, LogoutForgetsTheSignInButKeepsTheBookFile) {
  Admin admin(deps());
  ASSERT_FALSE(admin.Login("admin", "correct-horse", true));
  ASSERT_TRUE(admin.Save({"Müller", "", "123456789", 0}).ok());
  admin.Logout();
  EXPECT_FALSE(admin.LoggedIn());
  EXPECT_EQ(admin.User(), "");
  // Only the list in memory is emptied. The file stays, and the next sign-in reads the entry back
  // from it.
  EXPECT_THAT(admin.Book(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(loginFile()));
  EXPECT_TRUE(std::filesystem::exists(bookFile()));
  signIn(admin);
  EXPECT_THAT(ids(admin), ElementsAre("123456789"));
}

TEST_F(AdminTest, ChangePasswordChecksLocallyBeforeAskingTheRelay) {
  Admin admin(deps());
  EXPECT_EQ(admin.ChangePassword("correct-horse", "a-long-new-one").message(), "Nicht angemeldet.");
  signIn(admin);
  // Taken after the sign-in, so an unchanged count proves that the two short passwords were
  // refused without contacting the relay.
  const int dials = relay_.dials;
  EXPECT_EQ(admin.ChangePassword("correct-horse", "123456789").message(),
            "Das neue Passwort braucht mindestens 10 Zeichen.");
  // Nine characters in 18 bytes: a check that counted bytes would let this through. The password
  // with one more letter, used further down, passes the local check.
  EXPECT_EQ(admin.ChangePassword("correct-horse", "äöüßäöüßä").message(),
            "Das neue Passwort braucht mindestens 10 Zeichen.");
  EXPECT_EQ(relay_.dials, dials);

  EXPECT_EQ(admin.ChangePassword("wrong", "äöüßäöüßäö").message(),
            "Das alte Passwort ist falsch (oder die Anmeldung ist kurz gesperrt).");
  relay_.down = true;
  EXPECT_EQ(admin.ChangePassword("correct-horse", "äöüßäöüßäö").message(),
            "Server nicht erreichbar: dial tcp relay.test:8470: connection refused");
  // Neither the wrong old password nor the lost connection changed anything at the relay.
  EXPECT_EQ(relay_.password("admin"), "correct-horse");
}

TEST_F(AdminTest, ChangedPasswordIsUsedAndRememberedFromNowOn) {
  Admin admin(deps());
  ASSERT_FALSE(admin.Login("admin", "correct-horse", true));
  ASSERT_FALSE(admin.ChangePassword("correct-horse", "äöüßäöüßäö"));
  EXPECT_EQ(relay_.password("admin"), "äöüßäöüßäö");
  EXPECT_EQ(storedText(loginFile()), R"({"User":"admin","Password":"äöüßäöüßäö"})");
  // Shows that the password held in memory changed as well: the viewer is handed the new one.
  ASSERT_FALSE(admin.Connect({"", "", "123456789", 0}));
  EXPECT_EQ(started_.back().input, "admin\näöüßäöüßäö\n");

  // Not remembered: nothing is written.
  ASSERT_FALSE(admin.Login("admin", "äöüßäöüßäö", false));
  // The password changes again, but since this sign-in was not to be remembered, no login file may
  // appear.
  ASSERT_FALSE(admin.ChangePassword("äöüßäöüßäö", "and-back-again"));
  EXPECT_FALSE(std::filesystem::exists(loginFile()));
}

TEST_F(AdminTest, SaveStoresNormalisedEntriesAndKeepsTheirLastUse) {
  Admin admin(deps());
  signIn(admin);
  Result<Entry> first = admin.Save({" Müller ", "Empfang", "123-456-789", 55});
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(*first, (Entry{"Müller", "Empfang", "123456789", 55}));
  // The same ID in another spelling, so the entry is replaced and not added. A last use of 0 does
  // not wipe the stored 55.
  Result<Entry> again = admin.Save({"Müller & Co", "Chef", "123 456 789", 0});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (Entry{"Müller & Co", "Chef", "123456789", 55}));
  EXPECT_EQ(admin.Save({"x", "y", "12345", 0}).error().message(), kBadIDText);
  // The refused save in between left the book as it was.
  EXPECT_EQ(admin.Book(), std::vector<Entry>{*again});
  EXPECT_EQ(storedText(bookFile()), encodeBook({*again}));
}

TEST_F(AdminTest, NeverUsedEntriesSortByNameAndAConnectedOneComesFirst) {
  Admin admin(deps());
  signIn(admin);
  ASSERT_TRUE(admin.Save({"zeta", "", "000000001", 0}).ok());
  ASSERT_TRUE(admin.Save({"Beta", "b", "000000002", 0}).ok());
  ASSERT_TRUE(admin.Save({"beta", "A", "000000003", 0}).ok());
  // All three have a last use of 0, so names decide without regard to case: the two "beta" entries
  // come first, ordered by device, "A" before "b".
  EXPECT_THAT(ids(admin), ElementsAre("000000003", "000000002", "000000001"));
  // The ID alone is enough to connect. It sets the last use to the clock's value, which moves the
  // entry from last place to first.
  ASSERT_FALSE(admin.Connect({"", "", "000000001", 0}));
  EXPECT_THAT(ids(admin), ElementsAre("000000001", "000000003", "000000002"));
  EXPECT_EQ(admin.Book().front().LastUsed, now_);
  // The index counts from 0 in the sorted book, so it is valid only until the order changes.
  EXPECT_EQ(admin.find("000000003"), 1);
}

TEST_F(AdminTest, DeleteMatchesTheIDExactly) {
  Admin admin(deps());
  signIn(admin);
  ASSERT_TRUE(admin.Save({"a", "", "000000001", 0}).ok());
  ASSERT_TRUE(admin.Save({"b", "", "123456789", 0}).ok());
  ASSERT_TRUE(admin.Save({"c", "", "000000003", 0}).ok());
  // Unlike Save and Connect, Delete does not normalise the ID: with spaces it matches nothing and
  // the book stays whole.
  admin.Delete("123 456 789");
  admin.Delete("999999999");
  EXPECT_THAT(ids(admin), ElementsAre("000000001", "123456789", "000000003"));
  admin.Delete("123456789");
  EXPECT_THAT(ids(admin), ElementsAre("000000001", "000000003"));
  EXPECT_EQ(storedText(bookFile()), encodeBook(admin.Book()));
}

TEST_F(AdminTest, ConnectStartsTheViewerWithTheLoginOnItsInput) {
  Admin admin(deps());
  ASSERT_FALSE(admin.Login("admin", "correct-horse", false));
  ASSERT_TRUE(admin.Save({"Müller", "Empfang", "123456789", 0}).ok());
  // Empty fields take the stored names if the ID is known, otherwise the label is the grouped ID.
  // Given names lose their control characters and are cut to 80 characters; quotes and semicolons
  // stay, as the label is passed as one argument of its own.
  struct Case {
    Entry fields;
    std::string id, label;
  } cases[] = {
      {{"", "", "123 456 789", 0}, "123456789", "Müller - Empfang"},  // stored names
      {{"", "", "987-654-321", 0}, "987654321", "987 654 321"},       // unknown, no names
      {{"Müller\t\"Söhne\"; rm -rf ~\n", "PC\r\n2", "555555555", 0},
       "555555555",
       "Müller\"Söhne\"; rm -rf ~ - PC2"},
      {{std::string(100, 'K'), "", "666666666", 0}, "666666666", std::string(80, 'K')},
  };
  for (const Case& c : cases) {
    started_.clear();
    // A later time in every round puts the entry just used at the front of the book, which the
    // last check of the loop relies on.
    ++now_;
    ASSERT_FALSE(admin.Connect(c.fields)) << c.label;
    ASSERT_EQ(started_.size(), 1u);
    EXPECT_EQ(started_[0].program, "/opt/quendo/quendo");
    EXPECT_THAT(started_[0].args, ElementsAre("-viewer", "-connect", c.id, "-label", c.label));
    // User and password go in as one line each and are not among the arguments, which other
    // processes can often read.
    EXPECT_EQ(started_[0].input, "admin\ncorrect-horse\n");
    EXPECT_EQ(admin.Book().front().ID, c.id);
  }
  // Names given with a known ID replace the stored ones.
  ++now_;
  // The empty device counts as given too, since a customer came with it: "Empfang" disappears from
  // the entry and the label is just "Meier".
  ASSERT_FALSE(admin.Connect({"Meier", "", "123456789", 0}));
  EXPECT_EQ(admin.Book().front(), (Entry{"Meier", "", "123456789", now_}));
  EXPECT_EQ(started_.back().args.back(), "Meier");
}

TEST_F(AdminTest, ConnectFailuresAreReturned) {
  Admin admin(deps());
  signIn(admin);
  EXPECT_EQ(admin.Connect({"a", "b", "12", 0}).message(), kBadIDText);
  // A bad ID is refused before anything is stored.
  EXPECT_THAT(admin.Book(), IsEmpty());

  executable_error_ = Error::New("readlink /proc/self/exe: No such file or directory");
  EXPECT_EQ(admin.Connect({"a", "b", "123456789", 0}), executable_error_);
  // Cleared so that the next attempt gets as far as the start and meets the other error.
  executable_error_ = {};
  start_error_ = Error::New("start /opt/quendo/quendo: Permission denied");
  EXPECT_EQ(admin.Connect({"a", "b", "123456789", 0}), start_error_);
  EXPECT_THAT(started_, IsEmpty());
  // The entry is stored and marked used before the start is tried.
  EXPECT_EQ(admin.Book(), (std::vector<Entry>{{"a", "b", "123456789", now_}}));
}

TEST_F(AdminTest, AnUnreadableBookStartsEmptyAndIsKeptAside) {
  const std::string good = encodeBook({{"Müller", "", "123456789", 0}});
  Result<std::string> blob = secure::Protect(good, false);
  ASSERT_TRUE(blob.ok());
  // Properly protected but not a valid book, as the customer is a number. This one fails in
  // decoding, whereas the truncated and changed blobs fail before that.
  Result<std::string> bad_json = secure::Protect(R"([{"customer":7}])", false);
  ASSERT_TRUE(bad_json.ok());
  // Flipped, not overwritten: a fixed replacement byte equals the random last
  // byte once in 256 runs, and the "changed" blob would then be the good one.
  auto with_last_byte_flipped = [](std::string bytes) {
    bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
    return bytes;
  };
  struct Case {
    std::string name, bytes;
  } cases[] = {
      {"not protected", "[]"},
      {"truncated", blob->substr(0, blob->size() / 2)},
      {"changed", with_last_byte_flipped(*blob)},
      {"wrong type", *bad_json},
      {"empty file", ""},
  };
  for (const Case& c : cases) {
    // Removes the copy set aside in the previous round, so the check below sees only this round's
    // bytes.
    platform::RemoveFileIfPresent(data() / Admin::kDamagedBookFile);
    // In the first round nothing has created the data folder yet, and the stream below would not
    // create it.
    platform::MakeFolders(data(), std::filesystem::perms::owner_all);
    std::ofstream(bookFile(), std::ios::binary | std::ios::trunc) << c.bytes;
    Admin admin(deps());
    signIn(admin);
    EXPECT_THAT(admin.Book(), IsEmpty()) << c.name;
    // Writes a new book to the usual place; the damaged bytes must survive that unchanged in the
    // file set aside.
    ASSERT_TRUE(admin.Save({"Neu", "", "987654321", 0}).ok());
    EXPECT_EQ(storedText(bookFile()), encodeBook(admin.Book())) << c.name;
    std::ifstream aside(data() / Admin::kDamagedBookFile, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(aside), {}), c.bytes) << c.name;
  }
}

// A save that dies half way through the write (here: the file-size limit,
// which behaves like a disk that fills up) must leave the previous book.
TEST_F(AdminTest, ASaveThatFailsHalfWayLeavesThePreviousBook) {
  Admin admin(deps());
  signIn(admin);
  ASSERT_TRUE(admin.Save({"Müller", "Empfang", "123456789", 0}).ok());
  const std::optional<std::string> before = storedText(bookFile());
  ASSERT_TRUE(before.has_value());

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default this signal ends the process. Ignored, it lets the write that crosses the limit
  // fail with an error, which is what a full disk would do.
  auto* previous_handler = ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit is lowered in this copy. With the hard limit unchanged, the old value can
  // be set again without special rights.
  rlimit small = saved;
  small.rlim_cur = 100;  // well below the protected form of the next book
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const Result<Entry> saved_entry = admin.Save({std::string(300, 'x'), "", "987654321", 0});
  // Restored before the checks, because the limit holds for the whole process, including a log
  // file the test output may go to.
  setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous_handler);

  EXPECT_TRUE(saved_entry.ok());  // the book in memory has it; only the file could not
  EXPECT_EQ(storedText(bookFile()), before);
  // The failed write must not leave a temporary file behind either.
  for (const auto& item : std::filesystem::directory_iterator(data())) {
    EXPECT_EQ(item.path().filename().string().find(".tmp"), std::string::npos) << item.path();
  }
  // A second Admin reads the book from disk and finds only the entry of the save that succeeded.
  Admin reloaded(deps());
  signIn(reloaded);
  EXPECT_THAT(ids(reloaded), ElementsAre("123456789"));
}

}  // namespace
}  // namespace quendo::viewer
