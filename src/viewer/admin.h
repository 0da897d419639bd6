// The administrator's account: signing in at the relay (and staying signed
// in, encrypted, in "login.dat"), changing the relay password, the address
// book in "addressbook.dat", and starting a viewer process for one of its
// entries. The administrator page of the agent's window and the tests use
// this one object; it knows no toolkit.
//
// Threads. The account lock guards the sign-in state and the book and is
// held for memory work only, never across the relay or a file, so any
// thread may call any method. The window runs Login, TryRemembered and
// ChangePassword in background tasks and everything else on its own thread.
// Changes of the book (Save, Delete, Connect) come from one thread at a
// time, which keeps the writes of "addressbook.dat" in order.
//
// A start-up TryRemembered that is still at the relay when the
// administrator signs in or out by hand does not wait and is not waited
// for: whatever the administrator did since it started wins, and its late
// result is dropped (it then reports false). So the window may offer its
// sign-in page at once and never shows a remembered account replacing the
// one just typed in.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "viewer/address_book.h"
#include "viewer/known_devices.h"
#include "ws/message_conn.h"

namespace quendo::viewer {

// A user name and password; stored in "login.dat" as
// {"User": ..., "Password": ...}.
struct Creds {
  std::string User;
  std::string Password;
  friend bool operator==(const Creds&, const Creds&) = default;
};

// The texts the administrator reads.
inline constexpr const char* kTextEnterLogin = "Bitte Benutzer und Passwort eingeben.";
inline constexpr const char* kTextLoginRefused =
    "Benutzer oder Passwort falsch (oder kurz gesperrt)";
inline constexpr const char* kTextNotSignedIn = "Nicht angemeldet.";
inline constexpr const char* kTextPasswordTooShort =
    "Das neue Passwort braucht mindestens 10 Zeichen.";
inline constexpr const char* kTextOldPasswordWrong =
    "Das alte Passwort ist falsch (oder die Anmeldung ist kurz gesperrt).";
// "Server nicht erreichbar: " and the reason.
inline constexpr const char* kTextServerUnreachable = "Server nicht erreichbar: ";

// A new relay password has at least this many characters.
inline constexpr std::size_t kMinPasswordCharacters = 10;

// What the account needs from the world; NewAdmin fills in the program's
// own, tests their fakes.
struct AdminDeps {
  std::string server;  // the relay's address, without "/ws"
  // The viewer's data folder, looked up anew for every file.
  std::function<std::filesystem::path()> folder;
  std::function<Result<std::shared_ptr<ws::MessageConn>>(const std::string& url)> dial;
  UserStore store;  // protected storage in user scope
  // Deletes a file; a missing one is no error.
  std::function<Error(const std::filesystem::path&)> remove;
  // Renames a file, replacing the target.
  std::function<Error(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<Result<std::filesystem::path>()> executable;  // the running program's file
  // Starts `program` with `args`, hands it `input` on standard input and
  // reaps it in the background.
  std::function<Error(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::string input)>
      start;
  // Hands the program to the relay's update store (see update::Upload).
  std::function<Error(const std::string& server, const Creds& creds,
                      const std::filesystem::path& executable)>
      upload;
  // Runs a task in the background; the task owns everything it uses.
  std::function<void(std::function<void()>)> background;
  std::function<std::int64_t()> now;  // seconds since 1970-01-01 UTC
};

class Admin {
 public:
  explicit Admin(AdminDeps deps);
  Admin(const Admin&) = delete;
  Admin& operator=(const Admin&) = delete;

  bool LoggedIn() const;
  std::string User() const;
  // The user name in "login.dat", or empty.
  std::string SavedUser() const;
  // A copy of the book, in book order.
  std::vector<Entry> Book() const;

  // The remembered sign-in: found only when "login.dat" exists, decrypts,
  // parses and names a user.
  std::optional<Creds> loadSavedLogin() const;

  // Signs in with the remembered sign-in; false when there is none, the
  // relay does not accept it (the file stays) or the administrator signed
  // in or out meanwhile.
  bool TryRemembered();
  // Signs in; `remember` keeps the sign-in in "login.dat", otherwise that
  // file is deleted. Errors are the texts above.
  Error Login(std::string_view user, std::string_view password, bool remember);
  // Signs out and forgets the remembered sign-in; the book file stays.
  void Logout();
  // Changes the relay password of the signed-in user; a remembered sign-in
  // follows the new password.
  Error ChangePassword(std::string_view old_password, std::string_view new_password);

  // Stores an entry (an existing one with that ID keeps its LastUsed).
  Result<Entry> Save(const Entry& fields);
  // Removes the entry with exactly this ID; none: nothing happens.
  void Delete(std::string_view id);
  // Stores the entry, marks it used now, and starts a viewer process for
  // it with the signed-in user's login on its standard input.
  Error Connect(const Entry& fields);

  // Where an address book that could not be read is kept, so that the
  // next save does not destroy what may still be recovered.
  static constexpr const char* kDamagedBookFile = "addressbook.dat.damaged";

  // Position of the entry with exactly this ID, or -1.
  int find(std::string_view id) const;

 private:
  std::filesystem::path file(const char* name) const;
  // Signs in at the relay and out again; kErrLoginRefused when the relay
  // refuses the user name or password.
  Error checkLogin(const Creds& creds) const;
  // Applies a successful sign-in. With `started_at`, only when no sign-in
  // or sign-out happened since that generation.
  bool finishLogin(const Creds& creds, std::optional<std::uint64_t> started_at);
  std::vector<Entry> loadBook() const;
  void saveBook();
  void storeLogin(const Creds& creds) const;
  int findLocked(std::string_view id) const;

  const AdminDeps deps_;

  mutable std::mutex mu_;  // the account lock: me_, in_, book_, generation_
  Creds me_;
  bool in_ = false;
  std::vector<Entry> book_;  // kept in book order
  // Counts sign-ins and sign-outs, so a late remembered sign-in can tell
  // that the administrator acted meanwhile.
  std::uint64_t generation_ = 0;
};

// The program's own folders, protected storage, process start and update
// upload, for the relay at `server`.
AdminDeps programAdminDeps(std::string server);

// The account with the built-in relay and programAdminDeps. Fails when no
// relay is built in.
Result<std::unique_ptr<Admin>> NewAdmin();

}  // namespace quendo::viewer
