/*
 * Carries one invocation of the program from its arguments to an exit status. RunCommand parses
 * the arguments, then either hands over to Serve or opens the store in the data folder and lets a
 * Commands object match the words to one administration step. Steps that need a password get it
 * through ReadNewPassword, and those that name a token go through ResolveToken. Failures travel
 * back as Error values for RunCommand to print, apart from the list DeviceDel prints itself. The
 * status is 0 for success, 1 for a failed operation and 2 for a wrong command line.
 */
#include "relay/cli.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <istream>
#include <memory>
#include <ostream>

#include "relay/enrollment.h"
#include "relay/files.h"
#include "relay/options.h"
#include "relay/password.h"
#include "relay/serve.h"
#include "relay/store.h"

namespace quendo::relay {
namespace {

constexpr std::string_view kUsage =
    "usage:\n"
    "  quendo-relay serve --listen ADDR:PORT [--tls-cert FILE --tls-key FILE] --data DIR\n"
    "  quendo-relay serve --config FILE\n"
    "  quendo-relay --data DIR user add|passwd|del NAME\n"
    "  quendo-relay --data DIR user list\n"
    "  quendo-relay --data DIR token add [LABEL] [--value HEX]\n"
    "  quendo-relay --data DIR token list\n"
    "  quendo-relay --data DIR token revoke ID\n"
    "  quendo-relay --data DIR grant USER TOKEN\n"
    "  quendo-relay --data DIR device list\n"
    "  quendo-relay --data DIR device del ID [ID...]\n"
    "(--config FILE may replace --data DIR everywhere)\n";

// Turns echo off on standard input for its lifetime.
class EchoOff {
 public:
  // active_ stays false when standard input is no terminal or the change fails, so the destructor
  // restores only settings that were saved and really changed.
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // TCSAFLUSH also discards typed but unread input, so keys pressed before echo went off do
      // not end up in the password.
      active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

// Prompts and hides the typing only on an interactive console; other input is read as a plain
// line, so a script can pipe the password in.
Result<std::string> ReadLine(Console& c, std::string_view prompt) {
  std::string line;
  if (c.interactive) {
    c.err << prompt << std::flush;
    // The guard lives to the end of this block, so echo comes back on every way out, an exception
    // included.
    EchoOff quiet;
    std::getline(c.in, line);
    // The Enter key was not echoed, so the cursor is moved to the next line here.
    c.err << "\n";
  } else {
    std::getline(c.in, line);
  }
  // A last line without a newline still counts, because getline fails only when it extracted
  // nothing. An empty line passes here too; ReadNewPassword refuses it.
  if (!c.in && line.empty()) return Errorf("no password given");
  // Input with CRLF line ends leaves the '\r' in place: "abc\r\n" arrives as "abc\r" and becomes
  // "abc".
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

Result<std::string> ReadNewPassword(Console& c) {
  auto first = ReadLine(c, "Password: ");
  if (!first.ok()) return first.error();
  if (first->empty()) return Errorf("the password must not be empty");
  // Without a terminal nobody can mistype unseen, so a single line is read and no repetition is
  // expected in the input.
  if (c.interactive) {
    auto again = ReadLine(c, "Repeat password: ");
    if (!again.ok()) return again.error();
    if (*again != *first) return Errorf("the passwords differ");
  }
  return first;
}

std::string TimeText(std::int64_t when) {
  std::time_t t = static_cast<std::time_t>(when);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // A four-digit year needs 20 characters and the closing zero; when = 0 gives "1970-01-01
  // 00:00:00Z".
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%SZ", &tm);
  return buf;
}

// True for empty text as well, so a caller that needs digits must check the length itself.
bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); });
}

// A token named by its id or by a label that only one token carries.
Result<std::int64_t> ResolveToken(Store& store, std::string_view name) {
  auto tokens = store.ListTokens();
  if (!tokens.ok()) return tokens.error();
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  // The whole name must be a number to count as an id: "12" is looked up by id only, even if some
  // label reads "12", while "12a" stops the parse early and is looked up as a label.
  bool numeric = ec == std::errc() && end == name.data() + name.size();
  std::int64_t found = 0;
  int matches = 0;
  // The loop runs to the end to count matches, so a shared label is reported instead of silently
  // picking one token. Revoked tokens are counted like active ones.
  for (const TokenInfo& t : *tokens) {
    if ((numeric && t.id == id) || (!numeric && t.label == name)) {
      found = t.id;
      ++matches;
    }
  }
  if (matches == 0) return Errorf("no token {}", name);
  if (matches > 1) return Errorf("several tokens are labelled {}; use the id", name);
  return found;
}

// Keeps references to the console, the command line and the store, so all three must outlive it.
// The time is taken once, at construction.
class Commands {
 public:
  Commands(Console& c, const CommandLine& cl, Store& store)
      : c_(c), cl_(cl), store_(store), now_(static_cast<std::int64_t>(std::time(nullptr))) {}

  Error Run(const std::vector<std::string>& w) {
    // Matches commands made of fixed words only; those with a free argument compare the leading
    // words and the count by hand.
    auto is = [&](std::initializer_list<std::string_view> want) {
      return w.size() == want.size() && std::equal(want.begin(), want.end(), w.begin());
    };
    if (w.size() == 3 && w[0] == "user" && w[1] == "add") return UserAdd(w[2]);
    if (w.size() == 3 && w[0] == "user" && w[1] == "passwd") return UserPasswd(w[2]);
    if (w.size() == 3 && w[0] == "user" && w[1] == "del") return UserDel(w[2]);
    if (is({"user", "list"})) return UserList();
    if ((w.size() == 2 || w.size() == 3) && w[0] == "token" && w[1] == "add") {
      return TokenAdd(w.size() == 3 ? w[2] : "");
    }
    if (is({"token", "list"})) return TokenList();
    if (w.size() == 3 && w[0] == "token" && w[1] == "revoke") return TokenRevoke(w[2]);
    if (w.size() == 3 && w[0] == "grant") return Grant(w[1], w[2]);
    if (is({"device", "list"})) return DeviceList();
    if (w.size() >= 3 && w[0] == "device" && w[1] == "del") {
      return DeviceDel(std::vector<std::string>(w.begin() + 2, w.end()));
    }
    // Reached for unknown commands and for known ones with a wrong number of words. RunCommand
    // recognises this value and prints the usage text instead of a message.
    return kErrUsage;
  }

  inline static const Error kErrUsage = Error::Fixed("usage");

 private:
  std::uint32_t Iterations() const { return cl_.kdf_iterations.value_or(kDefaultKdfIterations); }

  Error UserAdd(const std::string& name) {
    auto password = ReadNewPassword(c_);
    if (!password.ok()) return password.error();
    auto hash = HashPassword(*password, Iterations());
    if (!hash.ok()) return hash.error();
    // The name is not looked up beforehand, so a user who exists already is noticed only here,
    // after the password was read and hashed.
    if (Error err = store_.AddAccount(name, *hash)) {
      return Is(err, kErrRecordExists) ? Errorf("user {} exists already", name) : err;
    }
    c_.out << "user " << name << " added\n";
    return {};
  }

  Error UserPasswd(const std::string& name) {
    // Looks the user up first, so that an unknown name fails before anybody is asked for a
    // password. The write below still maps a missing record, in case the user was deleted in the
    // meantime.
    if (auto old = store_.PasswordHash(name); !old.ok()) return NoUser(old.error(), name);
    auto password = ReadNewPassword(c_);
    if (!password.ok()) return password.error();
    auto hash = HashPassword(*password, Iterations());
    if (!hash.ok()) return hash.error();
    if (Error err = store_.SetPasswordHash(name, *hash)) return NoUser(err, name);
    c_.out << "password of " << name << " changed\n";
    return {};
  }

  Error UserDel(const std::string& name) {
    if (Error err = store_.DeleteAccount(name)) return NoUser(err, name);
    c_.out << "user " << name << " deleted\n";
    return {};
  }

  Error UserList() {
    auto names = store_.ListAccounts();
    if (!names.ok()) return names.error();
    for (const auto& n : *names) c_.out << n << "\n";
    return {};
  }

  Error TokenAdd(const std::string& label) {
    std::string token;
    if (cl_.token_value) {
      token = *cl_.token_value;
      // A supplied token may be longer than the 32 digits GenerateToken makes, but not shorter.
      // Upper-case digits are refused because the digest is taken over the text, where "AB" and
      // "ab" differ.
      if (token.size() < 32 || !IsLowerHex(token)) {
        return Errorf("--value must be at least 32 lower-case hexadecimal digits");
      }
    } else {
      auto fresh = GenerateToken();
      if (!fresh.ok()) return fresh.error();
      token = std::move(*fresh);
    }
    auto id = store_.AddToken(DigestToken(token), label, now_);
    if (!id.ok()) {
      // Registering the same supplied token again counts as success, so a setup script can be
      // repeated. A duplicate of a generated token remains an error.
      if (cl_.token_value && Is(id.error(), kErrRecordExists)) {
        c_.out << "token already registered\n";
        return {};
      }
      return id.error();
    }
    c_.out << "token " << *id << " added\n";
    if (!cl_.token_value) {
      // The only time the token is ever shown: the store keeps its digest.
      c_.out << token << "\n";
      // The reminder goes to the error stream, so redirected output holds just the "added" line
      // and the token.
      c_.err << "Keep this token now; it cannot be shown again.\n";
    }
    return {};
  }

  Error TokenList() {
    auto tokens = store_.ListTokens();
    if (!tokens.ok()) return tokens.error();
    for (const auto& t : *tokens) {
      c_.out << fmt::format("{:>4}  {:<8}  {}  {}\n", t.id, t.revoked ? "revoked" : "active",
                            TimeText(t.created), t.label);
    }
    return {};
  }

  Error TokenRevoke(const std::string& name) {
    auto id = ResolveToken(store_, name);
    if (!id.ok()) return id.error();
    if (Error err = store_.RevokeToken(*id)) return err;
    c_.out << "token " << *id << " revoked\n";
    return {};
  }

  Error Grant(const std::string& user, const std::string& token) {
    auto id = ResolveToken(store_, token);
    if (!id.ok()) return id.error();
    // The token was resolved above, so a missing record at this point is reported as a missing
    // user.
    if (Error err = store_.GrantToken(user, *id)) return NoUser(err, user);
    c_.out << "user " << user << " may reach the devices of token " << *id << "\n";
    return {};
  }

  Error DeviceList() {
    auto devices = store_.ListDevices();
    if (!devices.ok()) return devices.error();
    for (const auto& d : *devices) {
      c_.out << fmt::format("{}  token {:<4}  first {}  last {}  {}\n", d.id, d.token_id,
                            TimeText(d.first_seen), TimeText(d.last_seen), d.host);
    }
    return {};
  }

  // Every ID is tried; a single failure is the command's error, several
  // are listed and counted.
  Error DeviceDel(const std::vector<std::string>& ids) {
    std::vector<Error> failures;
    for (const auto& id : ids) {
      Error err = store_.DeleteDevice(id);
      if (!err) {
        c_.out << "device " << id << " deleted\n";
      } else {
        failures.push_back(Is(err, kErrNoSuchRecord) ? Errorf("no device {}", id) : err);
      }
    }
    if (failures.empty()) return {};
    if (failures.size() == 1) return failures.front();
    // With three IDs of which two fail, both messages are printed here and the returned error
    // reads "2 of 3 devices not deleted", which RunCommand prints last.
    for (const auto& err : failures) c_.err << "quendo-relay: " << err.message() << "\n";
    return Errorf("{} of {} devices not deleted", failures.size(), ids.size());
  }

  // Turns the store's general "no such record" into a message with the user's name; other errors
  // pass through unchanged.
  static Error NoUser(const Error& err, const std::string& name) {
    return Is(err, kErrNoSuchRecord) ? Errorf("no user {}", name) : err;
  }

  Console& c_;
  const CommandLine& cl_;
  Store& store_;
  std::int64_t now_;
};

}  // namespace

int RunCommand(const std::vector<std::string>& args, Console& console) {
  auto cl = ParseCommandLine(args);
  if (!cl.ok()) {
    console.err << "quendo-relay: " << cl.error().message() << "\n" << kUsage;
    return 2;
  }
  if (cl->words.empty()) {
    console.err << kUsage;
    return 2;
  }
  // The folder may come from --data or from the configuration file; ParseCommandLine has merged
  // the two by now.
  if (cl->serve.data_dir.empty()) {
    console.err << "quendo-relay: --data DIR (or --config FILE) is required\n";
    return 2;
  }
  // Only the single word "serve" starts the server. With extra words it falls through to Commands,
  // which answers with the usage text.
  if (cl->words == std::vector<std::string>{"serve"}) {
    Error err = Serve(cl->serve);
    if (err) {
      console.err << "quendo-relay: " << err.message() << "\n";
      return 1;
    }
    return 0;
  }
  // The folder has to exist before the store is opened in it, so a first command such as "user
  // add" works on a fresh machine.
  if (Error err = EnsurePrivateDir(cl->serve.data_dir)) {
    console.err << "quendo-relay: " << err.message() << "\n";
    return 1;
  }
  auto store = OpenSqliteStore(cl->serve.data_dir);
  if (!store.ok()) {
    console.err << "quendo-relay: " << store.error().message() << "\n";
    return 1;
  }
  Commands commands(console, *cl, **store);
  Error err = commands.Run(cl->words);
  // Tested before the general error case, which would print the bare word "usage" and return 1
  // instead of 2.
  if (Is(err, Commands::kErrUsage)) {
    console.err << kUsage;
    return 2;
  }
  if (err) {
    console.err << "quendo-relay: " << err.message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace quendo::relay
