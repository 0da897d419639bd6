// The SChannel TLS stream against a real TLS server: the relay, started by
// scripts/test-windows with a certificate for "localhost" from a CA of the
// test's own. The CA goes into this user's trusted roots (the private Wine
// installation's), as an administrator would install a company CA. Skips
// unless QUENDO_TLS_PORT and QUENDO_TLS_CA (the CA's DER file) are set.
#include <windows.h>
// windows.h first: wincrypt.h needs its types.
#include <gtest/gtest.h>
#include <wincrypt.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "ws/conn.h"

namespace quendo::ws {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool TrustCa(const std::string& der_path) {
  std::ifstream in(der_path, std::ios::binary);
  const std::string der((std::istreambuf_iterator<char>(in)), {});
  if (der.empty()) return false;
  HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
  if (root == nullptr) return false;
  const BOOL added = CertAddEncodedCertificateToStore(
      root, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
      static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(root, 0);
  return added != FALSE;
}

class SchannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = Env("QUENDO_TLS_PORT");
    const std::string ca = Env("QUENDO_TLS_CA");
    if (port_.empty() || ca.empty()) GTEST_SKIP() << "run by scripts/test-windows";
    ASSERT_TRUE(TrustCa(ca)) << "the test CA could not be trusted";
  }
  std::string port_;
};

TEST_F(SchannelTest, OpensTheRelayWebSocketWhenTheCertificateNamesTheHost) {
  auto conn = Conn::Dial("wss://localhost:" + port_ + "/ws");
  ASSERT_TRUE(conn.ok()) << conn.error();
  // The handshake's answer came through the TLS stream; a frame goes out
  // through it too.
  EXPECT_FALSE((*conn)->WriteText("{}"));
  (*conn)->Close();
}

TEST_F(SchannelTest, RefusesACertificateForAnotherName) {
  // The certificate names "localhost" only; the address literal is another
  // name for the same server.
  auto conn = Conn::Dial("wss://127.0.0.1:" + port_ + "/ws");
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().message().find("certificate not accepted"), std::string::npos)
      << conn.error();
}

}  // namespace
}  // namespace quendo::ws
