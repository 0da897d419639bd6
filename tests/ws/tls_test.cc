// The TLS path of Dial against a server with certificates made by a test CA,
// which the client trusts through SSL_CERT_FILE.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "ws/conn.h"
#include "ws/test_peer.h"

namespace quendo::ws {
namespace {

using namespace std::chrono_literals;
using testing::PeerIo;

// Lets unique_ptr release OpenSSL's C objects through their own free functions.
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};

struct Credentials {
  std::unique_ptr<EVP_PKEY, KeyFree> key;
  std::unique_ptr<X509, CertFree> cert;
};

// Returns void because ASSERT_NE needs that. The context tells OpenSSL where to find values such
// as "hash" (the subject's key) and "keyid" (the issuer's key identifier).
void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(extension, nullptr) << value;
  X509_add_ext(cert, extension, -1);
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

// A certificate for `common_name`, signed by `issuer` (self-signed without).
Credentials MakeCertificate(const char* common_name, const Credentials* issuer,
                            const char* subject_alt_names) {
  Credentials made;
  made.key.reset(EVP_EC_gen("P-256"));
  made.cert.reset(X509_new());
  X509* cert = made.cert.get();
  // Shared by all calls, so that no two certificates of one issuer carry the same serial number.
  static long serial = 1;
  // The field counts from zero: 2 means version 3, the one that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
  // Offsets in seconds from now: valid since an hour ago and for another day.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* issuer_cert = issuer != nullptr ? issuer->cert.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  X509_set_pubkey(cert, made.key.get());
  // Must come after X509_set_pubkey, since "hash" is computed from the public key. A CA gets this
  // identifier here too, and the "keyid" of the certificates it issues is taken from it.
  AddExtension(cert, issuer_cert, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExtension(cert, issuer_cert, NID_authority_key_identifier, "keyid");
    AddExtension(cert, issuer_cert, NID_basic_constraints, "CA:FALSE");
    AddExtension(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
    AddExtension(cert, issuer_cert, NID_subject_alt_name, subject_alt_names);
  }
  EVP_PKEY* signer = issuer != nullptr ? issuer->key.get() : made.key.get();
  // Signing comes last because the signature covers all fields and extensions set above. X509_sign
  // returns the signature's size, or zero on failure.
  EXPECT_GT(X509_sign(cert, signer, EVP_sha256()), 0);
  return made;
}

// Borrows the SSL object; the TlsPeer thread that created it also frees it.
class SslIo final : public PeerIo {
 public:
  explicit SslIo(SSL* ssl) : ssl_(ssl) {}
  bool SendAll(std::string_view data) override {
    std::size_t written = 0;
    // Partial writes are not enabled on the context, so success means that all the data was taken.
    // Empty data skips the call and counts as sent.
    return data.empty() || SSL_write_ex(ssl_, data.data(), data.size(), &written) == 1;
  }
  // Ends the connection without a goodbye, as a crashed relay would.
  void HangUp() { shutdown(SSL_get_fd(ssl_), SHUT_RDWR); }
  std::string RecvSome(std::size_t max) override {
    std::string out(max, '\0');
    std::size_t count = 0;
    // A failed read and a closed connection both become an empty string, the end signal PeerIo
    // promises.
    if (SSL_read_ex(ssl_, out.data(), max, &count) != 1) count = 0;
    out.resize(count);
    return out;
  }

 private:
  SSL* ssl_;
};

// A WebSocket server behind TLS, for one connection.
class TlsPeer {
 public:
  TlsPeer(const Credentials& server, std::function<void(PeerIo&)> script) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    // The context takes its own references to certificate and key, so it does not depend on the
    // lifetime of `server`.
    SSL_CTX_use_certificate(ctx_, server.cert.get());
    SSL_CTX_use_PrivateKey(ctx_, server.key.get());
    // Started last: the thread uses ctx_ and listener_, and both are ready by now.
    thread_ = std::jthread([this, script = std::move(script)] {
      // The server side writes with OpenSSL's plain socket writes; a client
      // that is gone must not end the test run with SIGPIPE. Blocked here
      // only, so the client's threads still show such a fault.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      const int fd = listener_.Accept();
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // Fails when the client rejects the certificate, as several rows of the name test expect;
      // the script is then skipped and only the cleanup runs.
      if (SSL_accept(ssl) == 1) {
        SslIo io(ssl);
        const std::string request = io.RecvHead();
        if (io.SendAll(testing::AcceptRequest(request))) {
          if (script) script(io);
          io.DrainUntilEnd();
        }
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      // SSL_set_fd does not hand over ownership, so SSL_free leaves the descriptor open.
      close(fd);
    });
  }
  ~TlsPeer() {
    // Stop wakes a thread to which no client ever connected; otherwise the join would wait
    // forever. The context is freed only after the join because the thread may use it until then.
    listener_.Stop();
    thread_.join();
    SSL_CTX_free(ctx_);
  }
  std::string Url(const char* host) const {
    return fmt::format("wss://{}:{}/ws", host, listener_.port());
  }

 private:
  testing::Listener listener_;
  SSL_CTX* ctx_ = nullptr;
  std::jthread thread_;
};

class TlsDial : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/quendo-tls-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = new std::filesystem::path(pattern);
    ca_ = new Credentials(MakeCertificate("Quendo Test CA", nullptr, nullptr));
    const std::filesystem::path ca_file = *folder_ / "ca.pem";
    FILE* out = std::fopen(ca_file.c_str(), "w");
    ASSERT_NE(out, nullptr);
    PEM_write_X509(out, ca_->cert.get());
    std::fclose(out);
    // The test CA is the only trusted root: nothing of the system's store.
    setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    // Replaces any inherited directory as well. OpenSSL looks up files there by a hash of the
    // subject name, and "ca.pem" has no such name, so the CA is found through SSL_CERT_FILE.
    setenv("SSL_CERT_DIR", folder_->c_str(), 1);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*folder_);
    delete folder_;
    delete ca_;
  }

  static inline std::filesystem::path* folder_ = nullptr;
  static inline Credentials* ca_ = nullptr;
};

TEST_F(TlsDial, ChecksTheServerNameAndTheIssuer) {
  // Built just like the test CA but never written to ca.pem, so a client has no way to find it as
  // an issuer.
  const Credentials other_ca = MakeCertificate("Unknown CA", nullptr, nullptr);
  struct Case {
    const char* name;
    const Credentials* issuer;
    const char* alt_names;
    const char* host;
    const char* error;  // nullptr: connects
  };
  const Case cases[] = {
      {"matching name", ca_, "DNS:localhost", "localhost", nullptr},
      {"matching address", ca_, "IP:127.0.0.1", "127.0.0.1", nullptr},
      {"other name", ca_, "DNS:relay.example", "localhost", "hostname mismatch"},
      {"name for an address", ca_, "DNS:localhost", "127.0.0.1", "IP address mismatch"},
      {"unknown issuer", &other_ca, "DNS:localhost", "localhost",
       "unable to get local issuer certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The common name is "relay" in every row, and no row dials that host: whether a row matches
    // depends on its alternative names alone.
    const Credentials server = MakeCertificate("relay", c.issuer, c.alt_names);
    // A new peer for each row, since a TlsPeer serves one connection. The null script makes it
    // answer the handshake and then just drain.
    TlsPeer peer(server, nullptr);
    auto conn = Conn::Dial(peer.Url(c.host));
    if (c.error == nullptr) {
      EXPECT_TRUE(conn.ok()) << conn.error().message();
    } else {
      ASSERT_FALSE(conn.ok());
      EXPECT_NE(conn.error().message().find(c.error), std::string::npos) << conn.error().message();
    }
  }
}

TEST_F(TlsDial, CarriesFramesBothWaysAndCloseUnblocksTheReader) {
  const Credentials server = MakeCertificate("relay", ca_, "DNS:localhost");
  // Declared before the peer whose script refers to it: the peer is destroyed first and joins its
  // thread, so the promise outlives its use there.
  std::promise<std::string> echoed;
  TlsPeer peer(server, [&](PeerIo& io) {
    // 0x81 is the final-fragment bit 0x80 plus opcode 1, a complete text message.
    io.SendAll(testing::ServerFrame(0x81, "hello"));
    echoed.set_value(testing::ReadClientFrame(io).payload);
  });
  auto conn = Conn::Dial(peer.Url("localhost"));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto hello = (*conn)->ReadMessage();
  ASSERT_TRUE(hello.ok()) << hello.error().message();
  EXPECT_EQ(hello->payload, "hello");

  // The script sends a single frame, already consumed above, so this read finds no further message
  // and stays pending while the main thread writes on the same connection.
  auto reader = std::async(std::launch::async, [&] { return (*conn)->ReadMessage(); });
  // Above 65535, so the frame needs the 8-byte length form. A TLS record carries at most 16384
  // bytes of data, so the payload also spans at least 19 records.
  const std::string large(300000, 'z');
  ASSERT_TRUE((*conn)->WriteBinary(large).ok());
  auto future = echoed.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  // Compared inside EXPECT_TRUE so that a mismatch does not print both 300000-byte strings.
  EXPECT_TRUE(future.get() == large);

  EXPECT_TRUE((*conn)->Close().ok());
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  // The pending read must come back with an error, not with a message.
  EXPECT_FALSE(reader.get().ok());
}

}  // namespace
}  // namespace quendo::ws

namespace quendo::ws {
namespace {

TEST_F(TlsDial, WritingToAPeerThatHungUpFailsWithoutASignal) {
  const Credentials server = MakeCertificate("relay", ca_, "DNS:localhost");
  std::promise<void> hung_up;
  TlsPeer peer(server, [&](PeerIo& io) {
    // The cast holds because TlsPeer passes its script an SslIo; HangUp is not part of PeerIo.
    static_cast<SslIo&>(io).HangUp();
    hung_up.set_value();
  });
  auto conn = Conn::Dial(peer.Url("localhost"));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  // Waits until the socket is shut down, so that every write below goes to a peer that has already
  // gone.
  hung_up.get_future().wait();
  // The first writes may still be taken by the kernel; the peer's reset
  // makes a later one fail, which must be an error and not SIGPIPE.
  Error err;
  // Stops at the first error, after at most 1000 writes or 1,000,000 payload bytes.
  for (int i = 0; i < 1000 && err.ok(); ++i) err = (*conn)->WriteBinary(std::string(1000, 'x'));
  EXPECT_FALSE(err.ok());
}

}  // namespace
}  // namespace quendo::ws
