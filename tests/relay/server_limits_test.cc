// The relay's own limits end to end on loopback, with raw peers from chosen
// source addresses (127.0.0.x): what a stranger may send before signing in,
// how many strangers may wait, the password-check queue, the lockout per
// name and address (sign-in and upload alike) and the accept back-off when
// descriptors run out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include "core/log.h"
#include "crypto/crypto.h"
#include "raw_peer.h"
#include "relay/enrollment.h"
#include "relay/password.h"
#include "relay/server.h"
#include "relay_client.h"
#include "secure/msg.h"
#include "support/temp_folder.h"

namespace quendo::relay {
namespace {

using namespace std::chrono_literals;
using testing::Identity;
using testing::RawPeer;

constexpr const char* kToken = "00112233445566778899aabbccddeeff";
constexpr Rate kUnlimited{1e6, 1e6};
const std::string kWrong = "unauthorized: wrong user name or password";

std::unique_ptr<Server> StartRelay(const testutil::TempFolder& dir,
                                   const std::function<void(ServerConfig&)>& configure = {}) {
  ServerConfig config;
  config.listen = "127.0.0.1:0";
  config.data_dir = dir.path();
  config.threads = 2;
  config.sign_in.kdf_iterations = 1000;
  config.checks.address = kUnlimited;
  config.checks.overall = kUnlimited;
  if (configure) configure(config);
  auto server = Server::Start(config);
  EXPECT_TRUE(server.ok()) << server.error().message();
  if (!server.ok()) return nullptr;
  Store& store = (*server)->store();
  auto token = store.AddToken(DigestToken(kToken), "test", 1);
  EXPECT_TRUE(token.ok());
  EXPECT_FALSE(store.AddAccount("anna", HashPassword("richtig", 1000).value()));
  EXPECT_FALSE(store.GrantToken("anna", *token));
  return std::move(server).value();
}

// The sign-in messages as the text a raw peer writes.
std::string AgentAuthText(const Identity& id, const std::string& nonce,
                          const std::string& host = "pc") {
  return secure::EncodeMsg(testing::AgentAuth(id, kToken, nonce, host));
}

std::string MasterAuthText(const std::string& nonce, const std::string& name,
                           const std::string& password) {
  return secure::EncodeMsg(testing::MasterAuth(Identity{}, name, password, nonce));
}

// A peer that has read its challenge.
struct Stranger {
  std::unique_ptr<RawPeer> peer;
  std::string nonce;
};

Stranger Arrive(int port, const char* source) {
  Stranger s{RawPeer::Connect(port, source), {}};
  EXPECT_TRUE(s.peer) << source;
  if (!s.peer) return s;
  auto nonce = testing::ReadChallenge(*s.peer, 10s);
  EXPECT_TRUE(nonce) << source;
  if (nonce) s.nonce = *nonce;
  return s;
}

// The relay's answer to a sign-in: its "type" and "error", or "" when the
// relay ended the connection without a text message.
std::pair<std::string, std::string> Answer(RawPeer& peer) {
  auto text = peer.ReadText(20s);
  if (!text) return {"", ""};
  auto msg = secure::DecodeMsg(*text);
  if (!msg.ok()) return {"?", *text};
  return {msg->type, msg->error};
}

// True when a ping is answered (the relay still reads this connection).
bool Alive(RawPeer& peer) {
  if (!peer.WriteFrame(RawPeer::kPing, "alive?")) return false;
  for (;;) {
    auto frame = peer.ReadFrame(10s);
    if (!frame || frame->opcode == RawPeer::kClose) return false;
    if (frame->opcode == RawPeer::kPong && frame->payload == "alive?") return true;
  }
}

// One HTTP request from `source`; the status code, 0 when none came.
int Http(int port, const char* source, const std::string& request) {
  std::string response = testing::HttpExchange(port, request, source, 20s);
  std::smatch m;
  if (!std::regex_search(response, m, std::regex("^HTTP/1\\.1 (\\d{3})"))) return 0;
  return std::stoi(m[1]);
}

int Healthz(int port, const char* source = "127.0.0.1") {
  return Http(port, source, "GET /healthz HTTP/1.1\r\nHost: relay\r\nConnection: close\r\n\r\n");
}

int Upload(int port, const char* source, const std::string& user, const std::string& password) {
  return Http(port, source,
              "PUT /update HTTP/1.1\r\nHost: relay\r\nConnection: close\r\nAuthorization: Basic " +
                  crypto::Base64Encode(user + ":" + password) +
                  "\r\nX-Build: 209901010000\r\nContent-Length: 0\r\n\r\n");
}

TEST(ServerLimitsTest, BeforeSignInAMessageIsNoLongerThanASignInNeeds) {
  testutil::TempFolder dir;
  constexpr std::size_t kLimit = 8 << 10;
  auto server = StartRelay(dir, [](ServerConfig& c) {
    c.max_auth_message = kLimit;
    c.auth_timeout = 60s;  // an end comes from the size, not from the time
  });
  ASSERT_TRUE(server);
  const int port = server->port();
  struct Case {
    const char* name;
    std::size_t size;   // of the sign-in message; 0: only a header announcing 16 MiB
    const char* reply;  // "" for an end without an answer
  } cases[] = {
      {"sign-in padded to the limit", kLimit, "ok"},
      {"sign-in one byte over the limit", kLimit + 1, ""},
      {"16 MiB announced, nothing sent", 0, ""},
  };
  for (const auto& c : cases) {
    Stranger s = Arrive(port, "127.0.0.2");
    ASSERT_TRUE(s.peer) << c.name;
    if (c.size == 0) {
      s.peer->WriteHeader(RawPeer::kText, 16 << 20);
    } else {
      Identity id;
      std::string auth = AgentAuthText(id, s.nonce);
      auth = AgentAuthText(id, s.nonce, std::string(c.size - auth.size() + 2, 'h'));
      ASSERT_EQ(auth.size(), c.size) << c.name;
      s.peer->WriteText(auth);
    }
    EXPECT_EQ(Answer(*s.peer).first, c.reply) << c.name;
  }

  // Once signed in, the full size applies.
  Stranger agent = Arrive(port, "127.0.0.3");
  Identity id;
  agent.peer->WriteText(AgentAuthText(id, agent.nonce));
  ASSERT_EQ(Answer(*agent.peer).first, "ok");
  agent.peer->WriteBinary(std::string(1 << 20, 'x'));
  EXPECT_TRUE(Alive(*agent.peer));
}

TEST(ServerLimitsTest, TheOldestStrangerMakesRoomAndSignedInPeersDoNotCount) {
  testutil::TempFolder dir;
  auto server = StartRelay(dir, [](ServerConfig& c) {
    c.max_unauthenticated = 4;
    c.max_unauthenticated_per_address = 2;
    c.auth_timeout = 60s;
  });
  ASSERT_TRUE(server);
  const int port = server->port();

  // Per address: the third from 127.0.0.2 closes the first.
  Stranger p1 = Arrive(port, "127.0.0.2");
  Stranger p2 = Arrive(port, "127.0.0.2");
  Stranger p3 = Arrive(port, "127.0.0.2");
  EXPECT_TRUE(p1.peer->AwaitEnd(10s));
  EXPECT_TRUE(Alive(*p2.peer));

  // Overall: four wait (p2, p3, q1, q2); a fifth closes the oldest, p2.
  Stranger q1 = Arrive(port, "127.0.0.3");
  Stranger q2 = Arrive(port, "127.0.0.3");
  Stranger agent = Arrive(port, "127.0.0.4");
  EXPECT_TRUE(p2.peer->AwaitEnd(10s));
  Identity id;
  agent.peer->WriteText(AgentAuthText(id, agent.nonce));
  ASSERT_EQ(Answer(*agent.peer).first, "ok");

  // A flood of strangers afterwards: the signed-in agent stays, every
  // newcomer gets its challenge, and the health check answers.
  std::vector<Stranger> flood;
  for (int i = 0; i < 12; ++i) {
    flood.push_back(Arrive(port, i % 2 ? "127.0.0.5" : "127.0.0.6"));
    ASSERT_TRUE(flood.back().peer);
    ASSERT_FALSE(flood.back().nonce.empty());
  }
  EXPECT_TRUE(Alive(*agent.peer));
  EXPECT_EQ(Healthz(port, "127.0.0.7"), 200);
  EXPECT_TRUE(Alive(*flood.back().peer));
  EXPECT_TRUE(flood.front().peer->AwaitEnd(10s));
}

// Sends a master sign-in and a ping behind it. The relay takes the sign-in
// first: refused at once, its answer comes before the pong; queued, the
// relay keeps reading meanwhile and the pong comes first.
std::string Queue(int port, const char* source) {
  Stranger s = Arrive(port, source);
  if (!s.peer) return "no connection";
  s.peer->WriteText(MasterAuthText(s.nonce, "anna", "richtig"));
  s.peer->WriteFrame(RawPeer::kPing, "probe");
  for (;;) {
    auto frame = s.peer->ReadFrame(20s);
    if (!frame || frame->opcode == RawPeer::kClose) return "ended";
    if (frame->opcode == RawPeer::kPong) return "queued";
    if (frame->opcode == RawPeer::kText) {
      auto msg = secure::DecodeMsg(frame->payload);
      return msg.ok() && msg->error.find("busy") != std::string::npos ? "busy" : frame->payload;
    }
  }
}

TEST(ServerLimitsTest, PasswordChecksQueueApartFromAgentsAndForgetTheDeparted) {
  testutil::TempFolder dir;
  auto server = StartRelay(dir, [](ServerConfig& c) {
    c.checks.threads = 1;
    c.checks.max_waiting_per_address = 1;
    c.checks.address = {1e-9, 0};  // no password check ever runs
    c.auth_timeout = 60s;
    c.busy_delay = 0ms;
  });
  ASSERT_TRUE(server);
  const int port = server->port();

  Stranger waiting = Arrive(port, "127.0.0.2");
  waiting.peer->WriteText(MasterAuthText(waiting.nonce, "anna", "richtig"));
  ASSERT_TRUE(Alive(*waiting.peer));  // taken in and still read

  // The address's one place is taken: the next master is refused at once;
  // another address has a place of its own.
  EXPECT_EQ(Queue(port, "127.0.0.2"), "busy");
  EXPECT_EQ(Queue(port, "127.0.0.3"), "queued");

  // An agent from the same address signs in although no password check
  // can run.
  Stranger agent = Arrive(port, "127.0.0.2");
  Identity id;
  agent.peer->WriteText(AgentAuthText(id, agent.nonce));
  EXPECT_EQ(Answer(*agent.peer).first, "ok");

  // The waiting master leaves: its check is dropped and its place freed.
  // The relay notices the departure on its own thread, hence a few tries.
  waiting.peer->Close();
  std::string outcome = "busy";
  for (int attempt = 0; attempt < 100 && outcome == "busy"; ++attempt) {
    outcome = Queue(port, "127.0.0.2");
  }
  EXPECT_EQ(outcome, "queued");
}

TEST(ServerLimitsTest, ABusyRefusalAlsoComesWhenItIsDelayed) {
  testutil::TempFolder dir;
  auto server = StartRelay(dir, [](ServerConfig& c) {
    c.checks.max_waiting_per_address = 1;
    c.checks.address = {1e-9, 0};
    c.auth_timeout = 60s;
    c.busy_delay = 300ms;
  });
  ASSERT_TRUE(server);
  const int port = server->port();
  Stranger waiting = Arrive(port, "127.0.0.2");
  waiting.peer->WriteText(MasterAuthText(waiting.nonce, "anna", "richtig"));
  ASSERT_TRUE(Alive(*waiting.peer));
  Stranger busy = Arrive(port, "127.0.0.2");
  busy.peer->WriteText(MasterAuthText(busy.nonce, "anna", "richtig"));
  auto [type, error] = Answer(*busy.peer);
  EXPECT_EQ(type, "error");
  EXPECT_NE(error.find("busy"), std::string::npos) << error;
}

TEST(ServerLimitsTest, LockoutHoldsPerNameAndAddressForSignInAndUploadAlike) {
  testutil::TempFolder dir;
  auto server = StartRelay(dir);
  ASSERT_TRUE(server);
  const int port = server->port();
  auto sign_in = [&](const char* source, const std::string& name, const std::string& password) {
    Stranger s = Arrive(port, source);
    if (!s.peer) return std::pair<std::string, std::string>{"no connection", ""};
    s.peer->WriteText(MasterAuthText(s.nonce, name, password));
    return Answer(*s.peer);
  };
  using Reply = std::pair<std::string, std::string>;
  const Reply refused{"error", kWrong}, ok{"ok", ""};
  // Five wrong guesses from 127.0.0.2 for anna and for a name that does not
  // exist; each answer is the same.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(sign_in("127.0.0.2", "anna", "falsch"), refused);
    EXPECT_EQ(sign_in("127.0.0.2", "niemand", "falsch"), refused);
  }
  struct Step {
    const char* name;
    const char* source;
    bool upload;
    const char* user;
    const char* password;
    bool admitted;
  } steps[] = {
      {"locked pair, right password", "127.0.0.2", false, "anna", "richtig", false},
      {"locked pair, upload", "127.0.0.2", true, "anna", "richtig", false},
      {"another address signs in", "127.0.0.3", false, "anna", "richtig", true},
      {"another address uploads", "127.0.0.3", true, "anna", "richtig", true},
  };
  for (const auto& s : steps) {
    if (s.upload) {
      int status = Upload(port, s.source, s.user, s.password);
      EXPECT_NE(status, 0) << s.name;
      EXPECT_EQ(status == 401, !s.admitted) << s.name << ": " << status;
    } else {
      EXPECT_EQ(sign_in(s.source, s.user, s.password), s.admitted ? ok : refused) << s.name;
    }
  }
  // Wrong uploads count towards the same lock as sign-ins.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Upload(port, "127.0.0.4", "anna", "falsch"), 401);
  EXPECT_EQ(sign_in("127.0.0.4", "anna", "richtig"), refused);
}

// Collects the log's lines and lets a test wait for one.
class LogCapture {
 public:
  LogCapture() {
    log::SetSinkForTest([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  ~LogCapture() { log::SetSinkForTest({}); }
  // Waits for the n-th line containing `part`; false after 20 s.
  bool Await(const std::string& part, std::size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return CountLocked(part) >= n; });
  }
  std::vector<std::string> Matching(const std::string& part) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(part) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::size_t CountLocked(const std::string& part) {
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) {
      return l.find(part) != std::string::npos;
    }));
  }
  std::mutex mu_;  // guards lines_ (the relay logs from its threads)
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

TEST(ServerLimitsTest, AcceptWithoutDescriptorsBacksOffReportsRarelyAndRecovers) {
  LogCapture log;
  testutil::TempFolder dir;
  auto server = StartRelay(dir, [](ServerConfig& c) {
    c.accept_backoff = 10ms;
    c.accept_backoff_max = 40ms;
    c.accept_report_interval = 200ms;
  });
  ASSERT_TRUE(server);
  const int port = server->port();

  // Client sockets first; then no descriptor is left for the relay's
  // accept (connecting needs none).
  std::vector<int> clients;
  for (int i = 0; i < 4; ++i) clients.push_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  int lowest_free = ::dup(0);
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  for (int fd : clients) {
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote), 0);
  }

  // The second report counts the failures since the first: with at least
  // 10 ms between tries and 200 ms between reports, a handful, not the
  // thousands of a retry loop.
  ASSERT_TRUE(log.Await("accept: ", 2));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  auto reports = log.Matching("accept: ");
  ASSERT_GE(reports.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(reports[1], m, std::regex("\\((\\d+) times since the last")))
      << reports[1];
  EXPECT_LE(std::stoi(m[1]), 40) << reports[1];

  // With descriptors back the waiting connections are taken and the health
  // check answers.
  EXPECT_EQ(Healthz(port), 200);
  for (int fd : clients) ::close(fd);
}

}  // namespace
}  // namespace quendo::relay
