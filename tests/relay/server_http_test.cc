// The relay's HTTP side: the update endpoints with the real update client,
// refusals with hand-made requests, and TLS.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "core/format.h"
#include "crypto/crypto.h"
#include "relay/files.h"
#include "relay/password.h"
#include "relay/server.h"
#include "relay/update_store.h"
#include "relay_client.h"
#include "support/temp_folder.h"
#include "update/http_client.h"
#include "update/update.h"

namespace quendo::relay {
namespace {

std::string Body(std::size_t size, char fill) { return std::string(size, fill); }

class UpdateEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerConfig config;
    // Port 0 lets the system pick a free port; the URLs below read the real one back from the
    // running server.
    config.listen = "127.0.0.1:0";
    config.data_dir = dir_.path() / "data";
    config.threads = 1;
    // A low iteration count keeps each password check cheap; the account below is hashed with the
    // same 1000.
    config.sign_in.kdf_iterations = 1000;
    // Many sign-ins from one address in a short time: the rates are not
    // what these tests are about.
    config.checks.address = config.checks.overall = {1e6, 1e6};
    config.sign_in.enroll_per_address = config.sign_in.enroll_per_token = {1e6, 1e6};
    server_ = Server::Start(config).value();
    // A true result here means an error, so ASSERT_FALSE demands success; the same holds for the
    // Upload and Download calls below.
    ASSERT_FALSE(server_->store().AddAccount("anna", HashPassword("richtig", 1000).value()));
  }

  std::string Relay() const { return fmt::format("ws://127.0.0.1:{}", server_->port()); }
  std::string Base() const { return fmt::format("http://127.0.0.1:{}", server_->port()); }

  // The stream is a temporary, closed at the end of its statement, so the data is written out
  // before the path is returned.
  std::filesystem::path WriteFile(const std::string& name, const std::string& data) {
    auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << data;
    return path;
  }

  // A PUT /update with the given headers; returns the status.
  int Put(const std::string& body, const std::string& build, const std::string& sha,
          const std::string& user = "anna", const std::string& password = "richtig",
          std::optional<std::uint64_t> length = std::nullopt) {
    http::Request req;
    req.method = "PUT";
    req.url = Base() + "/update";
    // An empty user leaves the header out altogether, which is how the "no credentials" case is
    // made.
    if (!user.empty()) req.headers.push_back({"Authorization", http::BasicAuth(user, password)});
    req.headers.push_back({"X-Build", build});
    req.headers.push_back({"X-Sha256", sha});
    req.content_length = length.value_or(body.size());
    std::size_t at = 0;
    // The callback hands out the body piece by piece and returns 0 once `at` reaches the end. It
    // holds `body` and `at` by reference, so both must outlive the request.
    req.body = [&](std::span<char> out) -> Result<std::size_t> {
      std::size_t n = std::min(out.size(), body.size() - at);
      std::copy_n(body.data() + at, n, out.data());
      at += n;
      return n;
    };
    auto res = http::Do(req, std::chrono::seconds(60));
    return res.ok() ? (*res)->status_code() : -1;
  }

  // Sends only the head of an upload (the relay must answer before the
  // body) and returns the status of the answer.
  int HeadOnly(const std::string& framing) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(server_->port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    // The credentials are valid and the digest has the right form, leaving `framing` as the reason
    // to refuse. `framing` brings its own line end; the "\r\n" after it is the empty line that
    // closes the head.
    std::string head = "PUT /update HTTP/1.1\r\nHost: relay\r\nAuthorization: " +
                       http::BasicAuth("anna", "richtig") +
                       "\r\nX-Build: 202602010000\r\nX-Sha256: " + std::string(64, 'a') + "\r\n" +
                       framing + "\r\n";
    (void)!::write(fd, head.data(), head.size());
    // Zero-filled and read one byte short, so the text stays terminated for atoi.
    char buf[64] = {};
    // "HTTP/1.1 " takes nine characters, so the status sits at offsets 9 to 11 and atoi stops at
    // the space behind it.
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    // "HTTP/1.1 413 ..."
    return n > 12 ? std::atoi(buf + 9) : -1;
  }

  int Get(const std::string& path) {
    http::Request req;
    req.url = Base() + path;
    auto res = http::Do(req, std::chrono::seconds(10));
    return res.ok() ? (*res)->status_code() : -1;
  }

  // Declared before the server and therefore destroyed after it: the relay is gone before its data
  // folder is.
  testutil::TempFolder dir_;
  std::unique_ptr<Server> server_;
};

TEST_F(UpdateEndpointTest, UploadInfoDownloadRoundTrip) {
  // With nothing uploaded yet both endpoints answer 404, while the 200 from the health check shows
  // that the relay itself is up.
  EXPECT_EQ(Get("/update/info"), 404);
  EXPECT_EQ(Get("/update/file"), 404);
  EXPECT_EQ(Get("/healthz"), 200);
  std::string program = Body(static_cast<std::size_t>(kMinBuildSize) + 12345, 'q');
  auto exe = WriteFile("quendo", program);
  // The blanks around the name are deliberate: the upload must still count as one by "anna".
  ASSERT_FALSE(update::Upload(Relay(), " anna ", "richtig", exe, "202601010000"));

  auto info = update::Check(Relay());
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->build, "202601010000");
  EXPECT_EQ(info->sha256, HexBytes(crypto::Sha256(program)));
  EXPECT_EQ(info->size, static_cast<std::int64_t>(program.size()));
  auto dest = dir_.path() / "downloaded";
  // Build, digest and size come from the relay's own info answer, the way a client would chain the
  // two calls.
  ASSERT_FALSE(update::Download(Relay(), info->build, info->sha256, info->size, dest));
  EXPECT_EQ(ReadSmallFile(dest, static_cast<std::size_t>(kMaxBuildSize)).value(), program);

  // The client uploads only what is newer; a relay holding the same build
  // takes nothing and keeps its build.
  ASSERT_FALSE(update::Upload(Relay(), "anna", "richtig", exe, "202601010000"));
  EXPECT_EQ(update::Check(Relay())->build, "202601010000");
}

TEST_F(UpdateEndpointTest, RefusedUploads) {
  // Exactly the minimum size is accepted with 204; the "too small" case below sends one byte less
  // and gets 400.
  std::string good = Body(static_cast<std::size_t>(kMinBuildSize), 'g');
  std::string sha = HexBytes(crypto::Sha256(good));
  ASSERT_EQ(Put(good, "202601010000", sha), 204);
  // A different fill gives a different digest, so a refused body that was stored after all would
  // show in the final check.
  std::string body = Body(static_cast<std::size_t>(kMinBuildSize), 'n');
  std::string body_sha = HexBytes(crypto::Sha256(body));
  // The requests run while this array is initialised, in the order listed, so all of them are done
  // before the first status is compared.
  struct Case {
    const char* name;
    int status;
  } cases[] = {
      {"wrong password", Put(body, "202602010000", body_sha, "anna", "falsch")},
      {"no credentials", Put(body, "202602010000", body_sha, "")},
      {"unknown user", Put(body, "202602010000", body_sha, "carl", "richtig")},
      {"digest of another body", Put(body, "202602010000", sha)},
      {"upper-case digest",
       Put(body, "202602010000", HexBytes(crypto::Sha256(body)).replace(0, 1, "A"))},
      {"too small",
       Put(Body(static_cast<std::size_t>(kMinBuildSize) - 1, 's'), "202602010000",
           HexBytes(crypto::Sha256(Body(static_cast<std::size_t>(kMinBuildSize) - 1, 's'))))},
      {"bad build", Put(body, "2026020100", body_sha)},
      {"same build", Put(body, "202601010000", body_sha)},
      {"older build", Put(body, "202512010000", body_sha)},
      {"too large", HeadOnly("Content-Length: 104857601\r\n")},
      {"no length", HeadOnly("Transfer-Encoding: chunked\r\n")},
  };
  // Looked up with at(), which throws for a name missing here, so a case cannot go unchecked. The
  // "too large" length, 104857601, is 100 MiB plus one byte.
  const std::map<std::string, int> want = {
      {"wrong password", 401},    {"no credentials", 401},
      {"unknown user", 401},      {"digest of another body", 400},
      {"upper-case digest", 400}, {"too small", 400},
      {"bad build", 400},         {"same build", 409},
      {"older build", 409},       {"too large", 413},
      {"no length", 411}};
  for (const auto& c : cases) EXPECT_EQ(c.status, want.at(c.name)) << c.name;
  // None of the refusals may have touched the stored build: number and digest are still those of
  // the first upload.
  auto info = update::Check(Relay());
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->build, "202601010000");
  EXPECT_EQ(info->sha256, sha);
}

TEST(TlsServerTest, ServesWebSocketOverTlsWithAGeneratedCertificate) {
  testutil::TempFolder dir;
  std::string cert = (dir.path() / "cert.pem").string();
  std::string key = (dir.path() / "key.pem").string();
  // The certificate is self-signed, so clients accept it only because SSL_CERT_FILE names it as a
  // trusted root before they connect. It covers localhost, the name dialled below, and -nodes
  // leaves the key readable without a passphrase.
  std::string cmd = fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 "
      "-keyout {} -out {} 2>/dev/null",
      key, cert);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);

  ServerConfig config;
  config.listen = "127.0.0.1:0";
  config.data_dir = dir.path() / "data";
  config.tls_cert = cert;
  config.tls_key = key;
  config.threads = 1;
  config.sign_in.kdf_iterations = 1000;
  auto server = Server::Start(config);
  ASSERT_TRUE(server.ok()) << server.error().message();
  EXPECT_TRUE((*server)->tls());
  auto conn = testing::Dial(fmt::format("wss://localhost:{}/ws", (*server)->port()));
  ASSERT_TRUE(conn);
  auto challenge = secure::ReadMsg(*conn);
  ASSERT_TRUE(challenge.ok()) << challenge.error().message();
  EXPECT_EQ(challenge->type, "challenge");

  // The same port must serve plain HTTPS requests beside the WebSocket.
  http::Request req;
  req.url = fmt::format("https://localhost:{}/healthz", (*server)->port());
  auto res = http::Do(req, std::chrono::seconds(10));
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ((*res)->status_code(), 200);
}

// No peer signs in here, so the limit counts bare connections. `a` and `b` hold both places while
// the third dial is refused.
TEST(ServerLimitTest, ConnectionsPerAddressAreLimited) {
  testutil::TempFolder dir;
  ServerConfig config;
  config.listen = "127.0.0.1:0";
  config.data_dir = dir.path();
  config.threads = 1;
  config.max_connections_per_address = 2;
  config.sign_in.kdf_iterations = 1000;
  auto server = Server::Start(config).value();
  std::string url = fmt::format("ws://127.0.0.1:{}/ws", server->port());
  auto a = ws::Conn::Dial(url);
  auto b = ws::Conn::Dial(url);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(ws::Conn::Dial(url).ok());
  (*a)->Close();
  // The slot comes back once the relay has seen the end of the connection.
  bool again = false;
  // At most 50 tries with 20 ms between them, about a second of waiting; the loop ends at the
  // first dial that succeeds.
  for (int i = 0; i < 50 && !again; ++i) {
    again = ws::Conn::Dial(url).ok();
    if (!again) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(again);
}

}  // namespace
}  // namespace quendo::relay
