/*
 * Signs an administrator in at the relay, keeps that account and its address book in memory, and
 * starts viewer processes with it. Login and TryRemembered both prove the credentials over a
 * short-lived connection, then meet in finishLogin, which loads the book and switches the state.
 * Relay and file work runs without the lock: methods copy what they need under it, release it, and
 * compare the generation counter afterwards where the account may have changed. Book changes are
 * made in memory first and then written by saveBook, whose failure is only logged.
 */
#include "viewer/admin.h"

#include <utility>

#include "core/log.h"
#include "secure/auth.h"
#include "secure/identity.h"
#include "viewer/errors.h"
#include "viewer/stored_json.h"
#include "viewer/text.h"

namespace quendo::viewer {
namespace {

constexpr const char* kLoginFile = "login.dat";
constexpr const char* kBookFile = "addressbook.dat";

// The refusal is recognised by this word anywhere in the error's text. Sign-in and password change
// both depend on it to tell wrong credentials from other failures.
bool saysUnauthorized(const Error& err) {
  return err.message().find("unauthorized") != std::string::npos;
}

// Closes the relay connection on every way out of a scope.
class ConnectionCloser {
 public:
  // Holds only a reference, so the connection's owner must be declared before the closer; it is
  // then destroyed after it.
  explicit ConnectionCloser(ws::MessageConn& conn) : conn_(conn) {}
  ~ConnectionCloser() { (void)conn_.Close(); }
  ConnectionCloser(const ConnectionCloser&) = delete;
  ConnectionCloser& operator=(const ConnectionCloser&) = delete;

 private:
  ws::MessageConn& conn_;
};

}  // namespace

Admin::Admin(AdminDeps deps) : deps_(std::move(deps)) {}

std::filesystem::path Admin::file(const char* name) const { return deps_.folder() / name; }

bool Admin::LoggedIn() const {
  std::lock_guard lock(mu_);
  return in_;
}

std::string Admin::User() const {
  std::lock_guard lock(mu_);
  return me_.User;
}

std::string Admin::SavedUser() const {
  const std::optional<Creds> saved = loadSavedLogin();
  return saved ? saved->User : std::string();
}

std::vector<Entry> Admin::Book() const {
  std::lock_guard lock(mu_);
  return book_;
}

// A file that is missing, unreadable, malformed or without a user name gives the same empty
// result, so callers cannot tell these cases apart.
std::optional<Creds> Admin::loadSavedLogin() const {
  Result<std::string> bytes = deps_.store.load(file(kLoginFile));
  if (!bytes.ok()) return std::nullopt;
  const stored::Json object = stored::parse(*bytes);
  Creds creds;
  if (!object.is_object() || !stored::readText(object, "User", creds.User) ||
      !stored::readText(object, "Password", creds.Password) || creds.User.empty()) {
    return std::nullopt;
  }
  return creds;
}

// The member names must stay the ones loadSavedLogin reads, or a remembered sign-in would no
// longer be found.
void Admin::storeLogin(const Creds& creds) const {
  const stored::Json object{{"User", creds.User}, {"Password", creds.Password}};
  // A sign-in that cannot be remembered still counts; the administrator
  // simply types it again next time.
  (void)deps_.store.save(file(kLoginFile), stored::dump(object));
}

Error Admin::checkLogin(const Creds& creds) const {
  Result<std::shared_ptr<ws::MessageConn>> conn = deps_.dial(deps_.server + "/ws");
  if (!conn.ok()) return conn.error();
  ConnectionCloser closer(**conn);
  // Each attempt gets its own new identity and connection. The grant is not kept: obtaining it is
  // the whole proof, and the connection closes on return.
  Result<secure::Identity> identity = secure::GenerateIdentity();
  if (!identity.ok()) return identity.error();
  Result<secure::Grant> grant =
      secure::AuthMaster(**conn, *identity, creds.User, creds.Password, /*target=*/"");
  // Refusals get a fixed error so that Login can tell them from a relay that cannot be reached;
  // other errors pass through unchanged.
  if (!grant.ok()) return saysUnauthorized(grant.error()) ? kErrLoginRefused : grant.error();
  return {};
}

bool Admin::TryRemembered() {
  std::uint64_t started_at = 0;
  {
    std::lock_guard lock(mu_);
    // Taken before the file and the relay are touched, so any sign-in or sign-out during that time
    // is noticed. If it is 3 here and a manual sign-in raises it to 4, finishLogin finds 3 != 4
    // and drops this result.
    started_at = generation_;
  }
  const std::optional<Creds> saved = loadSavedLogin();
  if (!saved) return false;
  if (checkLogin(*saved)) return false;
  return finishLogin(*saved, started_at);
}

Error Admin::Login(std::string_view user, std::string_view password, bool remember) {
  // Only the user name is trimmed; spaces may belong to the password.
  const Creds creds{trimSpace(user), std::string(password)};
  if (creds.User.empty() || creds.Password.empty()) return Error::New(kTextEnterLogin);
  if (Error err = checkLogin(creds)) {
    if (Is(err, kErrLoginRefused)) return Error::New(kTextLoginRefused);
    return Errorf("{}{}", kTextServerUnreachable, err);
  }
  // The file changes only after the relay accepted the credentials, so a failed attempt leaves the
  // previous remembered sign-in alone.
  if (remember) {
    storeLogin(creds);
  } else {
    (void)deps_.remove(file(kLoginFile));
  }
  // Without a generation the sign-in is applied unconditionally, so the result is true and need
  // not be tested.
  finishLogin(creds, std::nullopt);
  return {};
}

bool Admin::finishLogin(const Creds& creds, std::optional<std::uint64_t> started_at) {
  // Loaded before the lock is taken, because it reads and may rename files.
  std::vector<Entry> book = loadBook();
  {
    std::lock_guard lock(mu_);
    // Comparison, new state and increment share one lock, so no other sign-in or sign-out can slip
    // in between them.
    if (started_at && *started_at != generation_) return false;
    me_ = creds;
    in_ = true;
    book_ = std::move(book);
    ++generation_;
  }
  Result<std::filesystem::path> executable = deps_.executable();
  if (!executable.ok()) {
    // The sign-in is already in force here; a missing executable path costs only the upload.
    log::Printf("program upload: {}", executable.error());
    return true;
  }
  // The task works on its own copies; the account may be gone when it ends.
  deps_.background(
      [upload = deps_.upload, server = deps_.server, creds, path = std::move(*executable)] {
        if (Error err = upload(server, creds, path)) log::Printf("program upload: {}", err);
      });
  return true;
}

void Admin::Logout() {
  (void)deps_.remove(file(kLoginFile));
  std::lock_guard lock(mu_);
  me_ = {};
  in_ = false;
  book_.clear();
  // Counted even when nobody is signed in, so signing out also cancels a remembered sign-in still
  // waiting for the relay.
  ++generation_;
}

Error Admin::ChangePassword(std::string_view old_password, std::string_view new_password) {
  Creds creds;
  std::uint64_t started_at = 0;
  {
    std::lock_guard lock(mu_);
    if (!in_) return Error::New(kTextNotSignedIn);
    // The whole operation works on this copy, so it stays with one account even if another signs
    // in meanwhile.
    creds = me_;
    started_at = generation_;
  }
  if (countCharacters(new_password) < kMinPasswordCharacters) {
    return Error::New(kTextPasswordTooShort);
  }
  Result<std::shared_ptr<ws::MessageConn>> conn = deps_.dial(deps_.server + "/ws");
  if (!conn.ok()) return Errorf("{}{}", kTextServerUnreachable, conn.error());
  {
    // The inner scope closes the connection before the new password is recorded in memory and on
    // disk.
    ConnectionCloser closer(**conn);
    Result<secure::Identity> identity = secure::GenerateIdentity();
    if (!identity.ok()) return identity.error();
    if (Error err =
            secure::ChangePassword(**conn, *identity, creds.User, old_password, new_password)) {
      return saysUnauthorized(err) ? Error::New(kTextOldPasswordWrong) : err;
    }
  }
  {
    std::lock_guard lock(mu_);
    // If somebody signed out or in during the exchange, me_ is empty or belongs to a later sign-in
    // and must not receive this password.
    if (generation_ == started_at) me_.Password = std::string(new_password);
  }
  // The remembered sign-in follows, so the next start signs in by itself.
  // Only the same account's: another user's remembered sign-in is theirs.
  if (const std::optional<Creds> saved = loadSavedLogin(); saved && saved->User == creds.User) {
    storeLogin({creds.User, std::string(new_password)});
  }
  return {};
}

std::vector<Entry> Admin::loadBook() const {
  const std::filesystem::path path = file(kBookFile);
  Result<std::string> bytes = deps_.store.load(path);
  Error damage;
  if (bytes.ok()) {
    Result<std::vector<Entry>> book = decodeBook(*bytes);
    if (book.ok()) {
      // The stored order is not relied on; the book in memory starts out sorted whatever the file
      // holds.
      sortBook(*book);
      return std::move(*book);
    }
    damage = book.error();
  } else if (IsNotFound(bytes.error())) {
    // No file yet is the normal first start: nothing is logged and nothing is moved aside.
    return {};
  } else {
    damage = bytes.error();
  }
  // The book starts empty, and its next save would replace the file: move
  // it aside first, so a book from another PC or user can still be
  // recovered.
  const std::filesystem::path aside = file(kDamagedBookFile);
  if (Error err = deps_.rename(path, aside)) {
    log::Printf("address book unreadable: {}; keeping it aside failed: {}", damage, err);
  } else {
    log::Printf("address book unreadable, kept as {}: {}", aside.string(), damage);
  }
  return {};
}

// Takes the lock itself, so callers must have released it; the mutex is not recursive. Sorting
// here lets Save and Connect append entries or change LastUsed without minding the order.
void Admin::saveBook() {
  std::string encoded;
  {
    std::lock_guard lock(mu_);
    sortBook(book_);
    encoded = encodeBook(book_);
  }
  // The protected write replaces the file in one step: a failure leaves
  // the previous book intact, and the one in memory stays as it is.
  if (Error err = deps_.store.save(file(kBookFile), encoded)) {
    log::Printf("address book: {}", err);
  }
}

// The caller must hold the lock, and the index is good only until it is released, as saveBook may
// reorder the book. The ID must be in its stored form, digits without separators.
int Admin::findLocked(std::string_view id) const {
  for (std::size_t i = 0; i < book_.size(); ++i) {
    if (book_[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

int Admin::find(std::string_view id) const {
  std::lock_guard lock(mu_);
  return findLocked(id);
}

Result<Entry> Admin::Save(const Entry& fields) {
  Normalized normalized = Normalize(fields.Customer, fields.Device, fields.ID, fields.LastUsed);
  if (normalized.error) return normalized.error;
  Entry stored;
  {
    std::lock_guard lock(mu_);
    if (const int at = findLocked(normalized.entry.ID); at >= 0) {
      // Only the names are replaced, so the LastUsed passed in counts just for an entry that is
      // new.
      book_[at].Customer = normalized.entry.Customer;
      book_[at].Device = normalized.entry.Device;
      // Copied before saveBook sorts, after which the index may point to another entry.
      stored = book_[at];
    } else {
      book_.push_back(normalized.entry);
      stored = normalized.entry;
    }
  }
  saveBook();
  return stored;
}

void Admin::Delete(std::string_view id) {
  {
    std::lock_guard lock(mu_);
    const int at = findLocked(id);
    // An unknown ID leaves without rewriting the file.
    if (at < 0) return;
    book_.erase(book_.begin() + at);
  }
  saveBook();
}

Error Admin::Connect(const Entry& fields) {
  Normalized normalized = Normalize(fields.Customer, fields.Device, fields.ID, fields.LastUsed);
  if (normalized.error) return normalized.error;
  Entry entry = std::move(normalized.entry);
  Creds creds;
  {
    std::lock_guard lock(mu_);
    const int at = findLocked(entry.ID);
    // An ID given alone takes over the names already stored. As soon as one name is given, both
    // count as typed: over a stored "Shop" / "Till", the input "Store" with no device leaves
    // "Store" and an empty device.
    if (at >= 0 && entry.Customer.empty() && entry.Device.empty()) {
      entry.Customer = book_[at].Customer;
      entry.Device = book_[at].Device;
    }
    entry.LastUsed = deps_.now();
    if (at >= 0) {
      book_[at] = entry;
    } else {
      book_.push_back(entry);
    }
    creds = me_;
  }
  // Written before the process is started, so the entry stays marked as used even if the start
  // fails.
  saveBook();

  Result<std::filesystem::path> executable = deps_.executable();
  if (!executable.ok()) return executable.error();
  // Separate arguments, no shell: the label reaches the window title as
  // it is, whatever quotes or semicolons it holds.
  const std::vector<std::string> args{"-viewer", "-connect", entry.ID, "-label",
                                      cleanLabel(entry.Label())};
  // User name and password go as two lines on standard input, because command-line arguments can
  // be visible to other processes.
  return deps_.start(*executable, args, creds.User + "\n" + creds.Password + "\n");
}

}  // namespace quendo::viewer
