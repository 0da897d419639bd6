/*
 * Tests how session records are turned into text, loaded from a folder and written by a recorder.
 * The loading tests start with plain files, then add an index that spares reads, then a log in
 * which recorders note their saves so that a report can skip the folder. They judge a load by two
 * things: the records it returns and the number of files its loader was asked to read. The
 * recorder tests at the end use no disk at all: saves go into a store in memory, and the test
 * moves the clock by hand.
 */
#include "viewer/session_records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <tuple>

#include "platform/files.h"
#include "secure/protect.h"
#include "support/protected_machine.h"
#include "support/temp_folder.h"

namespace quendo::viewer {

// Stands outside the unnamed namespace because GoogleTest finds it by argument-dependent lookup,
// which searches the namespace of SessionRec but not an unnamed one inside it. Without it, a
// failed comparison would not show the record in its stored form.
void PrintTo(const SessionRec& r, std::ostream* out) { *out << encodeRecord(r); }

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

TEST(SessionRecord, StoredFormHasEveryKeyInItsOrder) {
  const SessionRec record{1700000000, 1700000600, "123456789", "admin", "Müller - Empfang"};
  EXPECT_EQ(encodeRecord(record),
            R"({"start":1700000000,"end":1700000600,"id":"123456789","user":"admin",)"
            R"("label":"Müller - Empfang"})");
  // Empty texts are still written with their keys; no field is left out for being empty.
  EXPECT_EQ(encodeRecord({5, 5, "", "", ""}),
            R"({"start":5,"end":5,"id":"","user":"","label":""})");
  Result<SessionRec> decoded = decodeRecord(encodeRecord(record));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, record);
  // Reading is more lenient than writing: keys match in either case, the unknown key "more" is
  // skipped, and the missing "user" and "label" become empty texts.
  Result<SessionRec> mixed = decodeRecord(R"({"Start":1,"END":2,"iD":"x","more":[1]})");
  ASSERT_TRUE(mixed.ok());
  EXPECT_EQ(*mixed, (SessionRec{1, 2, "x", "", ""}));
  // Forms of the written text that only the general reader takes, and
  // damage that neither takes.
  struct Case {
    std::string text;
    // No value means that decoding must fail. The failing cases are a number above the 64-bit
    // signed limit (12345678901234567890 against 9223372036854775807), a leading zero, a byte that
    // is not UTF-8, text after the object and a missing closing brace.
    std::optional<SessionRec> record;
  } cases[] = {
      {R"({"start":1,"end":-2,"id":"a\"b","user":"u","label":"l"})",
       SessionRec{1, -2, "a\"b", "u", "l"}},
      {R"({"start":1, "end":2,"id":"","user":"","label":"Ä"})", SessionRec{1, 2, "", "", "Ä"}},
      {R"({"start":12345678901234567890,"end":2,"id":"","user":"","label":""})", std::nullopt},
      {R"({"start":01,"end":2,"id":"","user":"","label":""})", std::nullopt},
      {"{\"start\":1,\"end\":2,\"id\":\"\xff\",\"user\":\"\",\"label\":\"\"}", std::nullopt},
      {R"({"start":1,"end":2,"id":"","user":"","label":""} x)", std::nullopt},
      {R"({"start":1,"end":2,"id":"","user":"","label":"")", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<SessionRec> decoded = decodeRecord(c.text);
    EXPECT_EQ(decoded.ok(), c.record.has_value()) << c.text;
    // Both sides are checked before they are dereferenced, so a case that wrongly decodes or
    // wrongly fails is reported once and the loop goes on.
    if (decoded.ok() && c.record) {
      EXPECT_EQ(*decoded, *c.record) << c.text;
    }
  }
}

TEST(SessionRecord, FileNameIsStartAndIDAndStaysInItsFolder) {
  EXPECT_EQ(recordFileName({1700000000, 0, "123456789", "", ""}), "1700000000-123456789.dat");
  // Each dot and slash of the ID becomes one underscore: the six characters "../../" give six, and
  // the x stays. The name therefore holds no separator that could lead out of the folder.
  EXPECT_EQ(recordFileName({7, 0, "../../x", "", ""}), "7-______x.dat");
  EXPECT_EQ(recordFileName({7, 0, "a/b\\c", "", ""}), "7-a_b_c.dat");
}

TEST(LoadRecords, KeepsWhatDecryptsParsesAndStartedAfter1970) {
  testutil::TempFolder folder;
  testutil::ProtectedMachine machine(folder / "machine");
  const std::filesystem::path sessions = sessionsDir(folder / "Quendo");
  EXPECT_THAT(loadRecords(sessions, protectedRecordLoader), IsEmpty());  // no folder yet

  const SessionRec good{1700000000, 1700000600, "123456789", "admin", "A"};
  // Ends before it starts and is still expected back: only the start decides whether a record is
  // kept.
  const SessionRec reversed{1700000000, 1600000000, "987654321", "admin", "B"};
  const auto save = [&](const std::string& name, const std::string& text) {
    // An Error converts to true when it holds a failure. The assertion leaves only this lambda, so
    // the test itself runs on after a failed save.
    ASSERT_FALSE(secure::SaveProtected(sessions / name, text, false));
  };
  save(recordFileName(good), encodeRecord(good));
  save(recordFileName(reversed), encodeRecord(reversed));
  // With the next line this marks the limit: starts of 0 and of -5 are both dropped, although the
  // texts decrypt and parse.
  save("0-111111111.dat", encodeRecord({0, 5, "111111111", "", ""}));
  save("-5-111111111.dat", encodeRecord({-5, 5, "111111111", "", ""}));
  save("broken.dat", "{\"start\":1700000000,");
  save("wrong-type.dat", R"({"start":"1700000000"})");
  // Holds the same record as the good file, so reading it despite its extension would return that
  // record twice, which UnorderedElementsAre rejects.
  save("other.txt", encodeRecord(good));
  // Left by a save that was interrupted between write and rename.
  save("1800000000-123456789.dat.tmp", encodeRecord({1800000000, 1800000001, "x", "", ""}));
  std::ofstream(sessions / "plain.dat") << encodeRecord(good);  // not protected
  // A folder whose name ends like a record's must be passed over without spoiling the rest of the
  // load.
  std::filesystem::create_directory(sessions / "folder.dat");

  EXPECT_THAT(loadRecords(sessions, protectedRecordLoader), UnorderedElementsAre(good, reversed));
}

TEST(LoadRecords, ReadsEveryFileOnceWhenThreadsShareThem) {
  testutil::TempFolder folder;
  constexpr int kFiles = 5000;
  // The files are created empty, since the loader below makes up each record from the file's name.
  for (int i = 1; i <= kFiles; ++i) std::ofstream(folder / (std::to_string(i) + "-1.dat"));
  // Atomic because the factory may be called from several threads at once.
  std::atomic<int> loaders{0};
  std::vector<SessionRec> records = loadRecords(folder.path(), [&]() -> RecordLoader {
    ++loaders;
    return [](const std::filesystem::path& path) -> Result<std::string> {
      // stoll stops at the first character that is not a digit, so "42-1.dat" gives 42.
      const std::int64_t start = std::stoll(path.filename().string());
      // Every thousandth file fails to load, which must cost only its own record: 5 of the 5000
      // files, leaving 4995 records.
      if (start % 1000 == 0) return Error::New("damaged");
      return encodeRecord({start, start + 1, "1", "", ""});
    };
  });
  EXPECT_GE(loaders, 1);
  // Threads finish in no fixed order, so the records are sorted before they are compared.
  std::sort(records.begin(), records.end(),
            [](const SessionRec& a, const SessionRec& b) { return a.Start < b.Start; });
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kFiles - kFiles / 1000));
  std::int64_t expected = 1;
  for (const SessionRec& record : records) {
    // Steps over the damaged files: after record 999 the counter stands at 1000 and moves on to
    // 1001. A record that was missed or returned twice would break the sequence from there on.
    if (expected % 1000 == 0) ++expected;
    EXPECT_EQ(record.Start, expected++);
  }
}

TEST(LoadRecords, TheIndexSparesReadingFilesThatDidNotChange) {
  testutil::TempFolder folder;
  // Written and renamed into place, as the recorder's protected save does.
  const auto write = [&](const SessionRec& record) {
    std::ofstream(folder / "record.tmp") << encodeRecord(record);
    // The rename replaces the file under the same name and also changes the folder's own
    // modification time, which the last part of this test relies on.
    std::filesystem::rename(folder / "record.tmp", folder / recordFileName(record));
  };
  std::vector<SessionRec> want;
  for (int i = 1; i <= 50; ++i) {
    want.push_back({1700000000 + i, 1700000600 + i, std::to_string(100000000 + i), "admin", "A"});
    write(want.back());
  }
  // Never parses, so the index has no record to keep for it. That is why a load costs one read
  // even when no record has changed, and why the full count is 51 and not 50.
  std::ofstream(folder / "broken.dat") << "{";
  std::map<std::string, std::string> stored;  // the index's protected file
  std::atomic<int> reads{0};
  int saves = 0;
  const auto plainLoader = [&]() -> RecordLoader {
    return [&](const std::filesystem::path& path) -> Result<std::string> {
      ++reads;
      std::ifstream in(path);
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
  };
  // The two members left empty are the functions that seal and open log entries, filled in by
  // NotedRecords below. Here the index works without them.
  const RecordIndex index{[&](const std::filesystem::path& path) -> Result<std::string> {
                            // A missing index is reported as a failed open, which is what the
                            // first load meets.
                            if (!stored.contains(path.string()))
                              return Error::System("open", ENOENT);
                            return stored[path.string()];
                          },
                          [&](const std::filesystem::path& path, std::string_view bytes) {
                            stored[path.string()] = std::string(bytes);
                            ++saves;
                            return Error{};
                          },
                          {},
                          {}};
  const auto load = [&] {
    // Reset on each call, so the counts checked below belong to the latest load alone.
    reads = 0;
    std::vector<SessionRec> records = loadRecords(folder.path(), plainLoader, &index);
    std::sort(records.begin(), records.end(),
              [](const SessionRec& a, const SessionRec& b) { return a.Start < b.Start; });
    return records;
  };
  const std::string indexPath = recordIndexPath(folder.path()).string();

  EXPECT_EQ(load(), want);  // the first report reads every file and writes the index
  EXPECT_EQ(reads, 51);
  ASSERT_TRUE(stored.contains(indexPath));
  EXPECT_EQ(load(), want);  // the next reads only what the index cannot vouch for
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(saves, 1);  // and leaves the index as it is

  // A running session's record was rewritten, one came, one went.
  want[10].End += 20;
  // Replaces the old file instead of adding one, because the name is built from the start and the
  // ID, and only the end has changed.
  write(want[10]);
  want.push_back({1800000000, 1800000060, "999999999", "admin", "B"});
  write(want.back());
  std::filesystem::remove(folder / recordFileName(want[0]));
  want.erase(want.begin());
  EXPECT_EQ(load(), want);
  // The rewritten record, the new one and broken.dat. The removed record costs no read, but it has
  // to vanish from the index.
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(saves, 2);
  EXPECT_EQ(load(), want);
  EXPECT_EQ(reads, 1);

  // A damaged or foreign index is read past: every file is read again and
  // the index written anew.
  for (const std::string& damaged :
       {std::string("garbage"), stored[indexPath].substr(0, 60), stored[indexPath] + "x\t1\n"}) {
    // The three texts were built before the loop began, from an index that was still good, so
    // writing over the entry here does not alter the cases that follow.
    stored[indexPath] = damaged;
    EXPECT_EQ(load(), want);
    // Still 51: one record was added and one removed, which leaves 50 beside broken.dat.
    EXPECT_EQ(reads, 51);
    EXPECT_EQ(load(), want);
    EXPECT_EQ(reads, 1);
  }
  stored.clear();
  EXPECT_EQ(load(), want);
  EXPECT_EQ(reads, 51);

  // A folder whose files have been still for a while: the index vouches
  // for it, and no file is looked at until one is created, replaced or
  // removed.
  std::filesystem::last_write_time(
      folder.path(), std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  // Counts afresh, to show that the next load writes the index once more although no record
  // differs: what it gains is the word about the folder itself.
  saves = 0;
  EXPECT_EQ(load(), want);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(saves, 1);
  EXPECT_EQ(load(), want);
  // Not even broken.dat is read, because the folder's contents are not examined at all.
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(saves, 1);
  want[3].End += 20;
  write(want[3]);
  EXPECT_EQ(load(), want);
  // The rename gave the folder a new time, so its files are compared with the index again: the
  // rewritten record and broken.dat are read.
  EXPECT_EQ(reads, 2);
}

// Records, index and log as the program keeps them, with the index in
// memory and a stand-in protection under which a damaged log entry does
// not open. Each test starts from 50 records that the index vouches for.
class NotedRecords : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    // The skip returns from SetUp, and GoogleTest then does not run the test's body.
    GTEST_SKIP() << "Windows has no lock beside the folder: the log is not used";
#endif
    fresh();
  }

  // 50 records that the index vouches for, and the witness.
  void fresh() {
    std::filesystem::remove_all(sessions_);
    // Removing a log that does not exist is no error, so the first call works as well as later
    // ones.
    std::filesystem::remove(log_);
    std::filesystem::create_directories(sessions_);
    stored_.clear();
    want_.clear();
    // Built anew on each call, which also undoes a foldAfter that an earlier case has changed.
    index_ = RecordIndex{[this](const std::filesystem::path& path) -> Result<std::string> {
                           if (!stored_.contains(path.string()))
                             return Error::System("open", ENOENT);
                           return stored_[path.string()];
                         },
                         [this](const std::filesystem::path& path, std::string_view bytes) {
                           stored_[path.string()] = std::string(bytes);
                           return Error{};
                         },
                         [](std::string_view bytes) -> Result<std::string> {
                           return "sealed:" + std::string(bytes);
                         },
                         [] {
                           return [](std::string_view blob) -> Result<std::string> {
                             // Changing the first letter of the prefix is enough to make an entry
                             // fail to open. The 7 below is the length of "sealed:".
                             if (!blob.starts_with("sealed:")) return Error::New("damaged");
                             return std::string(blob.substr(7));
                           };
                         },
                         /*foldAfter=*/4};
    for (int i = 1; i <= 50; ++i) {
      want_.push_back(
          {1700000000 + i, 1700000600 + i, std::to_string(100000000 + i), "admin", "A"});
      ASSERT_FALSE(save(sessions_ / recordFileName(want_.back()), encodeRecord(want_.back())));
    }
    // Puts the folder's last change an hour back, so that it counts as still and the index can
    // vouch for it as a whole.
    std::filesystem::last_write_time(
        sessions_, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    // The first load reads the files and writes the index; the second must manage without a read.
    ASSERT_EQ(load(), want_);
    ASSERT_EQ(load(), want_);
    ASSERT_EQ(reads_, 0) << "the index does not vouch for the folder";
    // Changed in place, which the folder does not show: only a report
    // that looks at every file sees it.
    witness_ = want_[5];
    witness_.Label = "changed in place";
    // Opened and overwritten directly, with no rename, so the folder's time stays as it was. want_
    // keeps the old label: a result equal to want_ means that the files were not looked at, one
    // equal to withWitness(want_) that they were.
    std::ofstream(sessions_ / recordFileName(witness_)) << encodeRecord(witness_);
  }

  // Written and renamed into place, as the protected save does.
  static Error save(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::path temporary = path;
    temporary += ".tmp";
    std::ofstream(temporary) << bytes;
    std::filesystem::rename(temporary, path);
    return {};
  }

  // Reads record files as they are, counting the reads.
  RecordLoader countingLoader() {
    return [this](const std::filesystem::path& path) -> Result<std::string> {
      ++reads_;
      std::ifstream in(path);
      // A file that cannot be opened gives an empty text here, not an error.
      return std::string(std::istreambuf_iterator<char>(in), {});
    };
  }

  std::vector<SessionRec> load() {
    reads_ = 0;
    std::vector<SessionRec> records = loadRecords(
        sessions_, [this] { return countingLoader(); }, &index_);
    return sorted(std::move(records));
  }

  static std::vector<SessionRec> sorted(std::vector<SessionRec> records) {
    std::sort(records.begin(), records.end(), [](const SessionRec& a, const SessionRec& b) {
      // The ID decides between equal starts, which the tests need: sessions made by recordSession
      // all start at 1800000000.
      return std::tie(a.Start, a.ID) < std::tie(b.Start, b.ID);
    });
    return records;
  }

  SessionRecorder::Deps deps(
      std::function<Error(const std::filesystem::path&, std::string_view)> write = save,
      std::chrono::milliseconds interval = 1h) {
    return {.folder = sessions_,
            .save = std::move(write),
            .now = [this] { return now_.load(); },
            .interval = interval,
            .index = index_,
            .newLoader = [this] { return countingLoader(); }};
  }

  // One session of a recorder from start to end, 20 s long.
  SessionRec recordSession(const std::string& id) {
    SessionRecorder recorder(deps(), id, "admin", "B");
    // The clock is set before each call because the record takes its times from it: the start from
    // the first call, the end from the second.
    now_ = 1800000000;
    recorder.logSessionStart();
    now_ = 1800000020;
    recorder.logSessionEnd();
    return *recorder.current();
  }

  std::vector<SessionRec> withWitness(std::vector<SessionRec> records) const {
    // Position 5 must still hold the record that fresh() altered, so call this before the list is
    // sorted or has something removed ahead of it.
    records[5] = witness_;
    return records;
  }

  testutil::TempFolder root_;
  // Built from root_, as log_ is built from this one, so the three must stay declared in this
  // order.
  const std::filesystem::path sessions_ = root_ / "sessions";
  const std::filesystem::path log_ = recordLogPath(sessions_);
  std::map<std::string, std::string> stored_;  // the index's protected file
  RecordIndex index_;
  std::atomic<int> reads_{0};
  // Atomic because a recorder's own thread reads the clock while the test moves it.
  std::atomic<std::int64_t> now_{1800000000};
  std::vector<SessionRec> want_;
  SessionRec witness_;
};

TEST_F(NotedRecords, AReportAfterTheRecordersSessionsLooksAtNoFile) {
  // The witness is as the index has it: no file was looked at.
  want_.push_back(recordSession("999999999"));
  EXPECT_EQ(load(), sorted(want_));
  EXPECT_EQ(reads_, 0);
  // One session makes two saves, at its start and its end, and each adds an entry. That is below
  // the foldAfter of 4, which the second session reaches.
  EXPECT_TRUE(std::filesystem::exists(log_)) << "two entries stay in the log";
  want_.push_back(recordSession("888888888"));
  EXPECT_EQ(load(), sorted(want_));
  EXPECT_EQ(reads_, 0);
  EXPECT_FALSE(std::filesystem::exists(log_)) << "four are folded into the index";
  EXPECT_EQ(load(), sorted(want_));
  EXPECT_EQ(reads_, 0);
  // And the sessions after that.
  want_.push_back(recordSession("777777777"));
  EXPECT_EQ(load(), sorted(want_));
  EXPECT_EQ(reads_, 0);
}

TEST_F(NotedRecords, ARecorderFoldsALongLogItselfSoThatReportsDoNot) {
  index_.foldAfter = 1000;       // a report would let the log grow
  index_.recorderFoldBytes = 1;  // for the recorder, any log is long
  want_.push_back(recordSession("999999999"));
  EXPECT_FALSE(std::filesystem::exists(log_)) << "the recorder folded its entries";
  // No load has reset the count since SetUp, so it would show a read made through the recorder's
  // own loader.
  EXPECT_EQ(reads_, 0) << "the fold trusted the log and looked at no file";
  // The witness is as the index has it: the report looked at no file either.
  EXPECT_EQ(load(), sorted(want_));
  EXPECT_EQ(reads_, 0);
}

TEST_F(NotedRecords, RecordersWritingAtOnceWhileReportsOpen) {
  std::mutex mu;  // guards saves
  std::condition_variable saved;
  int saves = 0;
  const auto counted = [&](const std::filesystem::path& path, std::string_view bytes) {
    // Saved before the lock is taken, so that the two recorders can really write at the same time.
    // The lock covers only the counter.
    Error err = save(path, bytes);
    std::lock_guard lock(mu);
    ++saves;
    saved.notify_all();
    return err;
  };
  {
    // The recorders live in this inner block so that they are gone before the final comparison,
    // while the mutex, condition and counter they use outlive them.
    SessionRecorder first(deps(counted, 1ms), "999999999", "admin", "B");
    SessionRecorder second(deps(counted, 1ms), "888888888", "admin", "C");
    now_ = 1800000000;
    first.logSessionStart();
    second.logSessionStart();
    for (int report = 0; report < 3; ++report) {
      {
        std::unique_lock lock(mu);
        // Counted from the present value, so every report meets entries written since the one
        // before it.
        const int until = saves + 20;
        ASSERT_TRUE(saved.wait_for(lock, 10s, [&] { return saves >= until; }));
      }
      const std::vector<SessionRec> records = load();
      // Only the number is compared, 50 records and the two running ones, because their ends
      // depend on how far the writers have come.
      EXPECT_EQ(records.size(), want_.size() + 2);
      EXPECT_EQ(reads_, 0);
      ++now_;
    }
    now_ = 1800000600;
    first.logSessionEnd();
    second.logSessionEnd();
  }
  want_.push_back({1800000000, 1800000600, "999999999", "admin", "B"});
  want_.push_back({1800000000, 1800000600, "888888888", "admin", "C"});
  EXPECT_EQ(load(), sorted(want_));
  EXPECT_EQ(reads_, 0);
}

TEST_F(NotedRecords, WhatTheLogDoesNotExplainIsFoundByLookingAtEveryFile) {
  const SessionRec other{1750000000, 1750000060, "555555555", "admin", "by hand"};
  const std::string indexPath = recordIndexPath(sessions_).string();
  const auto edit = [&](const std::function<void(std::string&)>& change) {
    std::string bytes;
    {
      std::ifstream in(log_, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    change(bytes);
    std::ofstream(log_, std::ios::binary | std::ios::trunc) << bytes;
  };
  struct Case {
    std::string what;
    // Does the damage after a session has been recorded, and adjusts the expected list where the
    // damage changes which records exist.
    std::function<void(std::vector<SessionRec>&)> happen;
  } cases[] = {
      {"an entry cut short (a recorder killed while appending)",
       [&](auto&) { edit([](std::string& b) { b.resize(b.size() - 3); }); }},
      {"an entry that does not open",
       [&](auto&) { edit([](std::string& b) { b[b.find("sealed:")] = 'S'; }); }},
      {"bytes after the last entry",
       [&](auto&) { edit([](std::string& b) { b += "7\nsealed"; }); }},
      {"a record saved by another program",
       [&](auto& want) {
         // Changes the folder without adding a log entry, which is how a save made by something
         // other than a recorder looks.
         ASSERT_FALSE(save(sessions_ / recordFileName(other), encodeRecord(other)));
         want.push_back(other);
       }},
      {"a record removed by another program",
       [&](auto& want) {
         std::filesystem::remove(sessions_ / recordFileName(want[7]));
         // Position 7 lies behind the witness at 5, which therefore keeps its place.
         want.erase(want.begin() + 7);
       }},
      {"a recorder killed between its save and its entry",
       [&](auto&) { std::filesystem::remove(log_); }},
      {"the index lost", [&](auto&) { stored_.clear(); }},
      {"a report killed between writing the index and emptying the log",
       [&](auto&) {
         std::string bytes;
         {
           std::ifstream in(log_, std::ios::binary);
           bytes.assign(std::istreambuf_iterator<char>(in), {});
         }
         // Makes the next load fold the log into the index and remove it. The saved copy is then
         // put back, so a new index stands beside entries it has already taken in.
         index_.foldAfter = 1;
         load();
         ASSERT_FALSE(std::filesystem::exists(log_));
         std::ofstream(log_, std::ios::binary) << bytes;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fresh();
    // Expects the witness's changed label in every case: it can come only from a look at the
    // files, never from the index or the log.
    std::vector<SessionRec> want = withWitness(want_);
    want.push_back(recordSession("999999999"));
    c.happen(want);
    EXPECT_EQ(load(), sorted(want));
    // A lower bound, since the number differs by case: an index that is still usable spares the
    // unchanged files, a lost one spares none.
    EXPECT_GE(reads_, 1);
    EXPECT_FALSE(std::filesystem::exists(log_));
    // The rewritten index has to give the same records, including the witness as it now is.
    EXPECT_EQ(load(), sorted(want));
  }
}

// The file store the recorder writes to, watched by the test.
class RecordFiles {
 public:
  Error save(const std::filesystem::path& path, std::string_view bytes) {
    std::lock_guard lock(mu_);
    // Keeps the latest bytes for each path, while writes_ below keeps every save in order. Tests
    // need both: the final state and the way to it.
    files_[path.string()] = std::string(bytes);
    writes_.emplace_back(bytes);
    changed_.notify_all();
    return {};
  }
  // Waits until some write satisfies `done`.
  bool waitFor(const std::function<bool(const SessionRec&)>& done) {
    std::unique_lock lock(mu_);
    // Searches all writes so far, so one made before the call counts too. The predicate runs under
    // the lock and must not call back into this object. After 10 s without a match the result is
    // false.
    return changed_.wait_for(lock, 10s, [&] {
      for (const std::string& w : writes_) {
        if (done(*decodeRecord(w))) return true;
      }
      return false;
    });
  }
  std::map<std::string, std::string> files() {
    std::lock_guard lock(mu_);
    return files_;
  }
  std::vector<SessionRec> writes() {
    std::lock_guard lock(mu_);
    std::vector<SessionRec> out;
    for (const std::string& w : writes_) out.push_back(*decodeRecord(w));
    return out;
  }

 private:
  // Guards both containers, which the recorder's thread fills while the test reads them.
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> writes_;
};

class RecorderTest : public ::testing::Test {
 protected:
  SessionRecorder::Deps deps(std::chrono::milliseconds interval) {
    // Serves only as part of the key in RecordFiles; no such folder is created. Without an index
    // the recorder has nothing to note its saves for.
    return {.folder = "/data/Quendo/sessions",
            .save = [this](const std::filesystem::path& p,
                           std::string_view b) { return files_.save(p, b); },
            .now = [this] { return now_.load(); },
            .interval = interval,
            .index = std::nullopt};
  }

  RecordFiles files_;
  std::atomic<std::int64_t> now_{1700000000};
};

TEST_F(RecorderTest, TheFirstGrantCreatesTheOneRecordAndTheEndIsWrittenBeforeReturning) {
  SessionRecorder recorder(deps(1h), "123456789", "admin", "Büro");
  recorder.logSessionEnd();  // before any grant: nothing
  EXPECT_FALSE(recorder.current());

  recorder.logSessionStart();
  now_ = 1700000300;
  recorder.logSessionStart();  // a reconnection keeps the record
  // The end still equals the start: the second grant at 1700000300 neither opened a new record nor
  // moved this one.
  EXPECT_EQ(recorder.current(), (SessionRec{1700000000, 1700000000, "123456789", "admin", "Büro"}));

  now_ = 1700000420;
  recorder.logSessionEnd();
  const SessionRec ended{1700000000, 1700000420, "123456789", "admin", "Büro"};
  // Looked at without waiting, so it holds only if logSessionEnd has finished its save by the time
  // it returns.
  EXPECT_EQ(files_.files(),
            (std::map<std::string, std::string>{
                {"/data/Quendo/sessions/1700000000-123456789.dat", encodeRecord(ended)}}));
  // The first write already came with the grant, so a session cut off early still leaves a record.
  EXPECT_EQ(files_.writes().front().End, 1700000000);
}

TEST_F(RecorderTest, TheWriterMovesTheEndOnWhileTheProcessRuns) {
  SessionRecorder recorder(deps(1ms), "123456789", "admin", "Büro");
  recorder.logSessionStart();
  now_ = 1700000020;
  EXPECT_TRUE(files_.waitFor([](const SessionRec& r) { return r.End == 1700000020; }));
  recorder.logSessionEnd();
  // Also after the end: the closing message may still be on screen.
  now_ = 1700000040;
  EXPECT_TRUE(files_.waitFor([](const SessionRec& r) { return r.End == 1700000040; }));
}

TEST_F(RecorderTest, WritesNeverOvertakeEachOther) {
  std::vector<SessionRec> writes;
  {
    SessionRecorder recorder(deps(1ms), "123456789", "admin", "Büro");
    recorder.logSessionStart();
    // Declared after the recorder and so destroyed first: the jthreads join there, and none can
    // call a recorder that is gone.
    std::vector<std::jthread> enders;
    for (int t = 0; t < 4; ++t) {
      enders.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          // Four threads advance the clock 50 times each, from 1700000000 to 1700000200, competing
          // with the recorder's own writer at 1 ms.
          ++now_;
          recorder.logSessionEnd();
        }
      });
    }
  }
  writes = files_.writes();
  ASSERT_FALSE(writes.empty());
  for (std::size_t i = 1; i < writes.size(); ++i) {
    // Equal ends are allowed, as two writes may fall on the same clock value. A smaller one would
    // mean that an older state had replaced a newer one.
    EXPECT_LE(writes[i - 1].End, writes[i].End) << "write " << i;
  }
  // Whichever thread advanced the clock last also called logSessionEnd after it, so the final
  // value must have reached the store.
  EXPECT_EQ(writes.back().End, now_.load());
}

}  // namespace
}  // namespace quendo::viewer
