// Opening the monthly report over ten years of a busy firm's sessions:
// 50,000 protected record files (40 customers, 150 PCs, 5 minutes to
// 3 hours each) known through the record index, or read and decrypted
// with the user's key where it has no word for them, the month list, one
// month's figures and both CSV texts. BM_OpenReport is the whole of what
// the report window does before it shows; the others are its parts and
// the openings without a usable index or after sessions.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "platform/linux/file_key_protector.h"
#include "secure/protect.h"
#include "viewer/monthly_report.h"
#include "viewer/report.h"
#include "viewer/session_records.h"

namespace quendo::viewer {
namespace {

namespace fs = std::filesystem;

constexpr int kRecords = 50000;
constexpr int kCustomers = 40;
constexpr int kPCs = 150;
constexpr std::int64_t kTenYearsAgo = 1483228800;  // 2017-01-01 UTC
constexpr std::int64_t kTenYears = 3652LL * 86400;

// The records, the address book and the protected files, made once.
struct Firm {
  fs::path root;
  platform::FileKeyProtector protector;
  platform::ScopedDataProtectorOverride use;
  std::vector<SessionRec> records;
  std::vector<Entry> book;

  Firm() : root(makeRoot()), protector({root / "machine-id", root / "user.key"}), use(protector) {
    std::ofstream(root / "machine-id") << "00112233445566778899aabbccddeeff\n";
    std::mt19937_64 random(12);
    for (int pc = 0; pc < kPCs; ++pc) {
      book.push_back({"Kunde " + std::to_string(pc % kCustomers), "PC " + std::to_string(pc),
                      std::to_string(100000000 + pc), 0});
    }
    fs::create_directories(sessions());
    for (int i = 0; i < kRecords; ++i) {
      const std::int64_t start =
          kTenYearsAgo +
          static_cast<std::int64_t>(random() % static_cast<std::uint64_t>(kTenYears));
      const std::int64_t length = 300 + static_cast<std::int64_t>(random() % 10500);
      // A few devices are not in the book.
      const int pc = static_cast<int>(random() % (kPCs + 5));
      SessionRec record{start, start + length, std::to_string(100000000 + pc), "admin",
                        "Kunde - PC"};
      // Written directly: the benchmark reads the files, and SaveProtected's
      // flush per file would only slow the preparation down.
      std::ofstream(sessions() / recordFileName(record), std::ios::binary)
          << *secure::Protect(encodeRecord(record), /*machine=*/false);
      records.push_back(std::move(record));
    }
  }
  ~Firm() { fs::remove_all(root); }

  fs::path sessions() const { return root / "sessions"; }
  Month busiest() const { return Months(records)[3]; }

  static fs::path makeRoot() {
    std::string pattern = (fs::temp_directory_path() / "quendo-report-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    return pattern;
  }
};

Firm& TheFirm() {
  static Firm firm;
  return firm;
}

std::vector<SessionRec> load() { return loadRecords(TheFirm().sessions(), protectedRecordLoader); }

const RecordIndex& Index() {
  static const RecordIndex index = protectedRecordIndex();
  return index;
}

// What the report window does: the records through the index, the month
// list, the newest month's text and both CSV texts.
void OpenReport(const Firm& firm, const RecordIndex& index = Index()) {
  MonthlyReport report;
  report.reload(loadRecords(firm.sessions(), protectedRecordLoader, &index),
                namesFromBook(firm.book));
  const Month newest = *report.month(0);
  benchmark::DoNotOptimize(report.text(newest));
  benchmark::DoNotOptimize(report.csvExport(newest, false));
  benchmark::DoNotOptimize(report.csvExport(newest, true));
}

// Every opening after the first: the index vouches for every file.
void BM_OpenReport(benchmark::State& state) {
  Firm& firm = TheFirm();
  OpenReport(firm);  // writes the index
  for (auto _ : state) OpenReport(firm);
  state.counters["records"] = kRecords;
}
BENCHMARK(BM_OpenReport)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The first opening: no index yet, every file is read and the index
// written.
void BM_OpenReportFirstTime(benchmark::State& state) {
  Firm& firm = TheFirm();
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove(recordIndexPath(firm.sessions()));
    state.ResumeTiming();
    OpenReport(firm);
  }
}
BENCHMARK(BM_OpenReportFirstTime)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The same opening when a record changed since the last: one file read,
// the index written anew.
void BM_OpenReportOneChanged(benchmark::State& state) {
  Firm& firm = TheFirm();
  OpenReport(firm);
  SessionRec record = firm.records.front();
  for (auto _ : state) {
    state.PauseTiming();
    ++record.End;
    if (secure::SaveProtected(firm.sessions() / recordFileName(record), encodeRecord(record),
                              /*machine=*/false)) {
      state.SkipWithError("the record could not be written");
    }
    state.ResumeTiming();
    OpenReport(firm);
  }
}
BENCHMARK(BM_OpenReportOneChanged)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Without the index: every file opened, read and decrypted.
void BM_LoadRecords(benchmark::State& state) {
  TheFirm();
  for (auto _ : state) {
    std::vector<SessionRec> records = load();
    if (records.size() != kRecords) state.SkipWithError("records missing");
  }
}
BENCHMARK(BM_LoadRecords)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// The floor the file system sets: the same files opened and read by a
// bare loop (openat, one read, close), not decrypted, one thread.
void BM_ReadFilesOnly(benchmark::State& state) {
  const fs::path folder = TheFirm().sessions();
  for (auto _ : state) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
      names.push_back(item.path().filename().string());
    }
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::size_t bytes = 0;
    char buffer[4096];
    for (const std::string& name : names) {
      const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      bytes += n > 0 ? static_cast<std::size_t>(n) : 0;
      ::close(fd);
    }
    ::close(dir);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadFilesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeRecords(benchmark::State& state) {
  std::vector<std::string> texts;
  for (const SessionRec& record : TheFirm().records) texts.push_back(encodeRecord(record));
  for (auto _ : state) {
    for (const std::string& text : texts) benchmark::DoNotOptimize(decodeRecord(text));
  }
}
BENCHMARK(BM_DecodeRecords)->Unit(benchmark::kMillisecond);

void BM_Months(benchmark::State& state) {
  const Firm& firm = TheFirm();
  for (auto _ : state) benchmark::DoNotOptimize(Months(firm.records));
}
BENCHMARK(BM_Months)->Unit(benchmark::kMillisecond);

void BM_AggregateAndCsv(benchmark::State& state) {
  const Firm& firm = TheFirm();
  const Names names = namesFromBook(firm.book);
  const Month month = firm.busiest();
  for (auto _ : state) {
    const std::vector<CustRow> rows = Aggregate(firm.records, month, names);
    benchmark::DoNotOptimize(SummaryCSV(rows));
    benchmark::DoNotOptimize(DetailCSV(firm.records, month, names));
  }
}
BENCHMARK(BM_AggregateAndCsv)->Unit(benchmark::kMillisecond);

// The opening after sessions written by the program's own recorder: the
// first argument is how many saves (one every 20 s of a session, sessions
// of 30 minutes), the second whether this opening folds the log into the
// index (else the log is folded before, untimed). The record index's log
// says what changed, so no file is looked at. Last: it adds records.
void BM_OpenReportAfterOwnSessions(benchmark::State& state) {
  Firm& firm = TheFirm();
  // Still for a while, as the folder is between one day's sessions and
  // the next: the index vouches for it.
  fs::last_write_time(firm.sessions(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  RecordIndex foldNow = Index();
  foldNow.foldAfter = 1;
  OpenReport(firm, foldNow);
  std::int64_t now = 1700000000;
  const auto saves = static_cast<int>(state.range(0));
  const bool fold = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int done = 0; done < saves;) {
      SessionRecorder recorder(
          {.folder = firm.sessions(),
           .save = [](const fs::path& path,
                      std::string_view bytes) { return secure::SaveProtected(path, bytes, false); },
           .now = [&now] { return now; },
           .interval = std::chrono::hours(1)},
          "100000007", "admin", "Kunde - PC");
      recorder.logSessionStart();
      ++done;
      for (int i = 1; i < 90 && done < saves; ++i, ++done) {
        now += 20;
        recorder.logSessionEnd();
      }
      now += 3600;
    }
    state.ResumeTiming();
    OpenReport(firm, fold ? foldNow : Index());
    state.PauseTiming();
    if (!fs::exists(recordLogPath(firm.sessions())) != fold) {
      state.SkipWithError("the log was not used as expected");
    }
    OpenReport(firm, foldNow);
    state.ResumeTiming();
  }
  state.counters["saves"] = static_cast<double>(saves);
}
BENCHMARK(BM_OpenReportAfterOwnSessions)
    ->Args({3, 0})
    ->Args({1800, 0})
    ->Args({3, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace
}  // namespace quendo::viewer
