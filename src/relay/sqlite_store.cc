// The SQLite store. One connection opened in serialized mode is shared by
// all threads: SQLite then guards it itself, each call prepares its own
// statement, and every change is a single statement, so no transaction ever
// spans two threads' calls. Error texts come from sqlite3_errstr (fixed per
// code) because the connection's last-error text may belong to another
// thread's call.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "relay/store.h"

namespace quendo::relay {
namespace {

// Runs at each open, so it must be harmless on an existing database. IF NOT EXISTS leaves a table
// as it is: a column changed here does not reach existing files. AUTOINCREMENT never reuses a
// token ID, and the check on slot holds current_build to one row.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  name TEXT PRIMARY KEY NOT NULL,
  password_hash TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tokens (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  digest BLOB NOT NULL UNIQUE,
  label TEXT NOT NULL,
  created INTEGER NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS grants (
  account TEXT NOT NULL REFERENCES accounts(name) ON DELETE CASCADE,
  token_id INTEGER NOT NULL REFERENCES tokens(id),
  PRIMARY KEY (account, token_id)
);
CREATE TABLE IF NOT EXISTS devices (
  id TEXT PRIMARY KEY NOT NULL,
  public_key BLOB NOT NULL UNIQUE,
  host TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  token_id INTEGER NOT NULL REFERENCES tokens(id)
);
CREATE TABLE IF NOT EXISTS current_build (
  slot INTEGER PRIMARY KEY CHECK (slot = 1),
  build TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL
);
)sql";

Error SqlError(std::string_view op, int code) {
  return Errorf("sqlite {}: {}", op, sqlite3_errstr(code));
}

// One prepared statement with bound parameters; finalized on destruction.
class Statement {
 public:
  // A failed prepare leaves stmt_ null and its code in code_. Step reports it, so callers can
  // chain binds without looking, and finalizing null does nothing.
  Statement(sqlite3* db, std::string_view sql) {
    code_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Each bind takes the next parameter, counted from 1, so the calls must follow the order of the
  // question marks. SQLITE_TRANSIENT makes SQLite copy the bytes, so value need not outlive the
  // call.
  Statement& Text(std::string_view value) {
    Check(sqlite3_bind_text(stmt_, ++next_, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& Blob(std::string_view value) {
    Check(sqlite3_bind_blob(stmt_, ++next_, value.data(), static_cast<int>(value.size()),
                            SQLITE_TRANSIENT));
    return *this;
  }
  Statement& Int(std::int64_t value) {
    Check(sqlite3_bind_int64(stmt_, ++next_, value));
    return *this;
  }

  // Steps once: true with a row, false when done.
  Result<bool> Step() {
    if (code_ != SQLITE_OK) return SqlError("prepare", code_);
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The low byte is the primary code: the extended codes 2067 (unique) and 1555 (primary key)
    // both give 19, SQLITE_CONSTRAINT.
    if ((rc & 0xff) == SQLITE_CONSTRAINT) return Wrapf(kErrRecordExists, "{}", kErrRecordExists);
    return SqlError("step", rc);
  }
  // Runs a statement that returns no rows.
  Error Run() {
    auto row = Step();
    return row.error();
  }

  // The length is asked for after the text, because sqlite3_column_text may convert the value.
  // Going by length keeps zero bytes inside the text; NULL becomes an empty string.
  std::string ColumnText(int i) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
             : std::string();
  }
  std::string ColumnBlob(int i) const {
    auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
             : std::string();
  }
  std::int64_t ColumnInt(int i) const { return sqlite3_column_int64(stmt_, i); }

 private:
  // The first failure wins: after a failed prepare the binds on the null statement fail too, and
  // their codes would hide the cause.
  void Check(int rc) {
    if (code_ == SQLITE_OK && rc != SQLITE_OK) code_ = rc;
  }
  sqlite3_stmt* stmt_ = nullptr;
  int code_ = SQLITE_OK;
  int next_ = 0;
};

// Reads by position, so the indexes must match the order in kDeviceColumns, and the last Step must
// have returned a row.
Device ReadDevice(const Statement& s) {
  Device d;
  d.id = s.ColumnText(0);
  d.public_key = s.ColumnBlob(1);
  d.host = s.ColumnText(2);
  d.first_seen = s.ColumnInt(3);
  d.last_seen = s.ColumnInt(4);
  d.token_id = s.ColumnInt(5);
  return d;
}

// The trailing space separates it from the WHERE or ORDER BY that callers append.
constexpr std::string_view kDeviceColumns =
    "SELECT id, public_key, host, first_seen, last_seen, token_id FROM devices ";

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(sqlite3* db) : db_(db) {}
  ~SqliteStore() override { sqlite3_close_v2(db_); }

  // The temporary Statement lives to the end of the full expression, so the chained references
  // stay valid through Run. A taken name gives kErrRecordExists.
  Error AddAccount(std::string_view name, std::string_view hash) override {
    return Statement(db_, "INSERT INTO accounts(name, password_hash) VALUES(?, ?)")
        .Text(name)
        .Text(hash)
        .Run();
  }

  // RETURNING gives a row only if the WHERE matched, which tells a missing account from a changed
  // one without a second query. SQLite makes all of a statement's changes before it hands out the
  // first row, so one Step is enough. The other updates and deletes rely on the same.
  Error SetPasswordHash(std::string_view name, std::string_view hash) override {
    Statement s(db_, "UPDATE accounts SET password_hash = ? WHERE name = ? RETURNING name");
    return ExpectRow(s.Text(hash).Text(name).Step());
  }

  // The account's grants go with it through ON DELETE CASCADE, which takes effect only because
  // foreign_keys is switched on at open.
  Error DeleteAccount(std::string_view name) override {
    Statement s(db_, "DELETE FROM accounts WHERE name = ? RETURNING name");
    return ExpectRow(s.Text(name).Step());
  }

  Result<std::string> PasswordHash(std::string_view name) override {
    Statement s(db_, "SELECT password_hash FROM accounts WHERE name = ?");
    if (Error err = ExpectRow(s.Text(name).Step())) return err;
    return s.ColumnText(0);
  }

  Result<std::vector<std::string>> ListAccounts() override {
    Statement s(db_, "SELECT name FROM accounts ORDER BY name");
    std::vector<std::string> names;
    for (;;) {
      auto row = s.Step();
      if (!row.ok()) return row.error();
      if (!*row) return names;
      names.push_back(s.ColumnText(0));
    }
  }

  // The insert itself returns the new ID. Asking the shared connection for its last row ID could
  // give that of another thread's insert.
  Result<std::int64_t> AddToken(std::string_view digest, std::string_view label,
                                std::int64_t now) override {
    Statement s(db_, "INSERT INTO tokens(digest, label, created) VALUES(?, ?, ?) RETURNING id");
    if (Error err = ExpectRow(s.Blob(digest).Text(label).Int(now).Step())) return err;
    return s.ColumnInt(0);
  }

  Result<std::vector<TokenInfo>> ListTokens() override {
    Statement s(db_, "SELECT id, label, created, revoked FROM tokens ORDER BY id");
    std::vector<TokenInfo> tokens;
    for (;;) {
      auto row = s.Step();
      if (!row.ok()) return row.error();
      if (!*row) return tokens;
      tokens.push_back(
          TokenInfo{s.ColumnInt(0), s.ColumnText(1), s.ColumnInt(2), s.ColumnInt(3) != 0});
    }
  }

  // The row stays, as devices and grants refer to it; ActiveTokenDigests just stops listing it.
  // Revoking a token twice succeeds, since the update still matches the row.
  Error RevokeToken(std::int64_t id) override {
    Statement s(db_, "UPDATE tokens SET revoked = 1 WHERE id = ? RETURNING id");
    return ExpectRow(s.Int(id).Step());
  }

  Result<std::vector<TokenDigest>> ActiveTokenDigests() override {
    Statement s(db_, "SELECT id, digest FROM tokens WHERE revoked = 0");
    std::vector<TokenDigest> digests;
    for (;;) {
      auto row = s.Step();
      if (!row.ok()) return row.error();
      if (!*row) return digests;
      digests.push_back(TokenDigest{s.ColumnInt(0), s.ColumnBlob(1)});
    }
  }

  Error GrantToken(std::string_view account, std::int64_t token_id) override {
    // Both ends must exist; the insert of a second identical grant is a
    // harmless no-op.
    Statement s(db_,
                "INSERT INTO grants(account, token_id) "
                "SELECT a.name, t.id FROM accounts a, tokens t WHERE a.name = ? AND t.id = ? "
                "ON CONFLICT DO NOTHING RETURNING account");
    // No row can mean two things: the grant was there already, or the account or token is missing
    // and the SELECT gave nothing to insert. The IsGranted lookup tells them apart.
    auto row = s.Text(account).Int(token_id).Step();
    if (!row.ok()) return row.error();
    if (*row) return {};
    auto granted = IsGranted(account, token_id);
    if (!granted.ok()) return granted.error();
    return *granted ? Error() : kErrNoSuchRecord;
  }

  Result<bool> IsGranted(std::string_view account, std::int64_t token_id) override {
    Statement s(db_, "SELECT 1 FROM grants WHERE account = ? AND token_id = ?");
    return s.Text(account).Int(token_id).Step();
  }

  Result<Device> DeviceByKey(std::string_view public_key) override {
    Statement s(db_, std::string(kDeviceColumns) + "WHERE public_key = ?");
    // A missing row becomes kErrNoSuchRecord, which Enroll takes as the sign of a new device;
    // other errors end the enrollment.
    if (Error err = ExpectRow(s.Blob(public_key).Step())) return err;
    return ReadDevice(s);
  }

  Result<Device> DeviceByID(std::string_view id) override {
    Statement s(db_, std::string(kDeviceColumns) + "WHERE id = ?");
    if (Error err = ExpectRow(s.Text(id).Step())) return err;
    return ReadDevice(s);
  }

  // A taken ID and a known key fail alike with kErrRecordExists, as both columns are unique.
  Error AddDevice(const Device& d) override {
    return Statement(db_,
                     "INSERT INTO devices(id, public_key, host, first_seen, last_seen, token_id) "
                     "VALUES(?, ?, ?, ?, ?, ?)")
        .Text(d.id)
        .Blob(d.public_key)
        .Text(d.host)
        .Int(d.first_seen)
        .Int(d.last_seen)
        .Int(d.token_id)
        .Run();
  }

  Error TouchDevice(std::string_view id, std::string_view host, std::int64_t now) override {
    Statement s(db_, "UPDATE devices SET host = ?, last_seen = ? WHERE id = ? RETURNING id");
    return ExpectRow(s.Text(host).Int(now).Text(id).Step());
  }

  Result<std::vector<Device>> ListDevices() override {
    Statement s(db_, std::string(kDeviceColumns) + "ORDER BY id");
    std::vector<Device> devices;
    for (;;) {
      auto row = s.Step();
      if (!row.ok()) return row.error();
      if (!*row) return devices;
      devices.push_back(ReadDevice(s));
    }
  }

  // The key is forgotten with the row, so an agent that signs in with it again is enrolled as a
  // new device with a new ID, under the enrollment limits.
  Error DeleteDevice(std::string_view id) override {
    Statement s(db_, "DELETE FROM devices WHERE id = ? RETURNING id");
    return ExpectRow(s.Text(id).Step());
  }

  Result<BuildInfo> CurrentBuild() override {
    Statement s(db_, "SELECT build, sha256, size FROM current_build WHERE slot = 1");
    if (Error err = ExpectRow(s.Step())) return err;
    return BuildInfo{s.ColumnText(0), s.ColumnText(1), s.ColumnInt(2)};
  }

  Result<bool> ReplaceBuildIfNewer(const BuildInfo& b) override {
    // Text comparison in SQLite's default collation is memcmp: byte-wise.
    Statement s(db_,
                "INSERT INTO current_build(slot, build, sha256, size) VALUES(1, ?, ?, ?) "
                "ON CONFLICT(slot) DO UPDATE SET build = excluded.build, "
                "sha256 = excluded.sha256, size = excluded.size "
                "WHERE excluded.build > current_build.build RETURNING slot");
    // True when the slot was empty or b.build is greater; an equal or lower build changes nothing
    // and gives false. Bytes decide, not numbers: "10" does not replace "9", because "1" sorts
    // below "9". Comparison and write are one statement, so two uploads at once cannot leave the
    // lower build in place.
    return s.Text(b.build).Text(b.sha256).Int(b.size).Step();
  }

 private:
  static Error ExpectRow(const Result<bool>& row) {
    if (!row.ok()) return row.error();
    return *row ? Error() : kErrNoSuchRecord;
  }

  sqlite3* db_;
};

// sqlite3_exec runs all the statements in a string, which kSchema needs; a prepare compiles only
// the first.
Error Exec(sqlite3* db, const char* sql) {
  int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  return rc == SQLITE_OK ? Error() : SqlError("setup", rc);
}

}  // namespace

Result<std::unique_ptr<Store>> OpenSqliteStore(const std::filesystem::path& data_dir) {
  std::filesystem::path path = data_dir / "relay.db";
  // The database holds password hashes: owner-only from the first byte.
  // SQLite gives its journal files the permissions of the database file.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::System("open " + path.string(), errno);
  ::close(fd);
  // The descriptor has to be closed before SQLite opens the file: closing any descriptor of a file
  // drops the process's POSIX locks on it, SQLite's included.
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  Error err;
  if (rc != SQLITE_OK) {
    err = Errorf("open {}: {}", path.string(), sqlite3_errstr(rc));
  } else {
    sqlite3_busy_timeout(db, 5000);
    // foreign_keys belongs to the connection, not to the file, so it has to be set at each open;
    // otherwise the REFERENCES clauses may go unenforced.
    for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                            "PRAGMA foreign_keys=ON", kSchema}) {
      if ((err = Exec(db, sql))) break;
    }
  }
  if (err) {
    // SQLite usually hands out a handle even when opening fails, and it must be closed; with null
    // the call does nothing.
    sqlite3_close_v2(db);
    return err;
  }
  return std::unique_ptr<Store>(std::make_unique<SqliteStore>(db));
}

}  // namespace quendo::relay
