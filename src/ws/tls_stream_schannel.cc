// TLS client on Windows: SChannel through SSPI over our own non-blocking
// socket, so deadlines and Close from another thread behave as with the
// plain TCP stream. The peer's certificate is checked by the system's
// chain engine against the machine's and the user's trusted roots, with the
// SSL policy for the server name; TLS 1.2 is the lowest version offered.
#include <windows.h>
#include <winsock2.h>
// The security headers need windows.h first.
#define SECURITY_WIN32
#include <schannel.h>
#include <security.h>
#include <wincrypt.h>

#include <cstring>
#include <mutex>
#include <string>

#include "core/windows_error.h"
#include "ws/socket.h"
#include "ws/tls_stream.h"

namespace quendo::net {
namespace {

constexpr DWORD kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT |
                                  ISC_REQ_CONFIDENTIALITY | ISC_REQ_EXTENDED_ERROR |
                                  ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;

// Largest TLS record with its header: what the incoming buffer must hold.
constexpr std::size_t kMaxRecord = 16384 + 2048 + 5;

Error SecurityError(std::string_view op, SECURITY_STATUS status) {
  return WindowsError(op, static_cast<unsigned long>(status));
}

std::wstring Wide(const std::string& text) {
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) {
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  }
  return out;
}

// Client credentials: TLS 1.2 and newer, strong ciphers only, no client
// certificate, and the certificate check left to VerifyPeer (which names
// the server explicitly). Systems that do not know TLS 1.3 get 1.2 alone.
Result<CredHandle> AcquireCredentials() {
  for (DWORD protocols : {static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT),
                          static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT)}) {
    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.grbitEnabledProtocols = protocols;
    cred.dwFlags =
        SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    CredHandle handle{};
    TimeStamp expiry{};
    wchar_t package[] = UNISP_NAME_W;
    const SECURITY_STATUS status = AcquireCredentialsHandleW(
        nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &cred, nullptr, nullptr, &handle, &expiry);
    if (status == SEC_E_OK) return handle;
    if (protocols == SP_PROT_TLS1_2_CLIENT)
      return SecurityError("AcquireCredentialsHandle", status);
  }
  return Error::New("tls: no credentials");
}

// The server's certificate chain must end in a trusted root and the leaf
// must name `server_name` (a DNS name or an address literal).
Error VerifyPeer(CtxtHandle* context, const std::string& server_name) {
  PCCERT_CONTEXT cert = nullptr;
  SECURITY_STATUS status = QueryContextAttributesW(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
  if (status != SEC_E_OK || cert == nullptr) {
    return Annotate("tls: certificate not accepted",
                    SecurityError("no server certificate", status));
  }
  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA chain_para{};
  chain_para.cbSize = sizeof chain_para;
  chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
  chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, cert, nullptr, cert->hCertStore, &chain_para, 0, nullptr,
                               &chain)) {
    Error err = LastWindowsError("CertGetCertificateChain");
    CertFreeCertificateContext(cert);
    return Annotate("tls: certificate not accepted", err);
  }
  std::wstring name = Wide(server_name);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl_para{};
  ssl_para.cbSize = sizeof ssl_para;
  ssl_para.dwAuthType = AUTHTYPE_SERVER;
  ssl_para.pwszServerName = name.data();
  CERT_CHAIN_POLICY_PARA policy_para{};
  policy_para.cbSize = sizeof policy_para;
  policy_para.pvExtraPolicyPara = &ssl_para;
  CERT_CHAIN_POLICY_STATUS policy_status{};
  policy_status.cbSize = sizeof policy_status;
  const BOOL checked =
      CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy_para, &policy_status);
  CertFreeCertificateChain(chain);
  CertFreeCertificateContext(cert);
  if (!checked) {
    return Annotate("tls: certificate not accepted",
                    LastWindowsError("CertVerifyCertificateChainPolicy"));
  }
  if (policy_status.dwError != 0) {
    return Annotate("tls: certificate not accepted",
                    WindowsError("certificate", policy_status.dwError));
  }
  return {};
}

// Calls into the security context are serialised by `ssl_mu_`, which is
// never held while waiting for the socket (as with the OpenSSL stream).
// Only the reader touches `incoming_` and `plain_`; the writer only
// encrypts into its own buffer.
class SchannelStream final : public Stream {
 public:
  SchannelStream(std::unique_ptr<Socket> socket, CredHandle credentials)
      : socket_(std::move(socket)), credentials_(credentials) {}

  ~SchannelStream() override {
    if (have_context_) DeleteSecurityContext(&context_);
    FreeCredentialsHandle(&credentials_);
  }

  Error Handshake(const std::string& server_name, Deadline deadline) {
    std::wstring target = Wide(server_name);
    bool first = true;
    for (;;) {
      SecBuffer in_buffers[2] = {
          {static_cast<unsigned long>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_buffers};
      SecBuffer out_buffer{0, SECBUFFER_TOKEN, nullptr};
      SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out_buffer};
      DWORD attributes = 0;
      SECURITY_STATUS status;
      {
        std::lock_guard lock(ssl_mu_);
        status = InitializeSecurityContextW(
            &credentials_, first ? nullptr : &context_, target.data(), kContextRequest, 0, 0,
            first ? nullptr : &in_desc, 0, &context_, &out_desc, &attributes, nullptr);
      }
      if (first && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) have_context_ = true;
      first = false;
      if (out_buffer.cbBuffer > 0 && out_buffer.pvBuffer != nullptr) {
        std::string token(static_cast<const char*>(out_buffer.pvBuffer), out_buffer.cbBuffer);
        FreeContextBuffer(out_buffer.pvBuffer);
        if (Error err = socket_->WriteAll(token, deadline)) return Annotate("tls handshake", err);
      }
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        if (Error err = ReadMore(deadline)) return Annotate("tls handshake", err);
        continue;
      }
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
        return Annotate("tls handshake", SecurityError("InitializeSecurityContext", status));
      }
      KeepExtra(in_buffers[1]);
      if (status == SEC_E_OK) break;
      if (incoming_.empty()) {
        if (Error err = ReadMore(deadline)) return Annotate("tls handshake", err);
      }
    }
    if (Error err = VerifyPeer(&context_, server_name)) return err;
    const SECURITY_STATUS status =
        QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (status != SEC_E_OK) return SecurityError("QueryContextAttributes", status);
    return {};
  }

  Result<std::size_t> Read(std::span<char> out, Deadline deadline) override {
    if (out.empty()) return std::size_t{0};
    for (;;) {
      if (socket_->closed()) return kErrClosed;
      if (plain_offset_ < plain_.size()) {
        const std::size_t n = std::min(out.size(), plain_.size() - plain_offset_);
        std::memcpy(out.data(), plain_.data() + plain_offset_, n);
        plain_offset_ += n;
        return n;
      }
      if (ended_) return kErrEndOfStream;
      if (incoming_.empty()) {
        if (Error err = ReadMore(deadline)) return err;
      }
      if (Error err = DecryptOne(deadline)) return err;
    }
  }

  Error Write(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      if (socket_->closed()) return kErrClosed;
      const std::size_t piece = std::min<std::size_t>(data.size(), sizes_.cbMaximumMessage);
      std::string record(sizes_.cbHeader + piece + sizes_.cbTrailer, '\0');
      std::memcpy(record.data() + sizes_.cbHeader, data.data(), piece);
      SecBuffer buffers[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<unsigned long>(piece), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + piece},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      SECURITY_STATUS status;
      {
        std::lock_guard lock(ssl_mu_);
        status = EncryptMessage(&context_, 0, &desc, 0);
      }
      if (status != SEC_E_OK) return SecurityError("EncryptMessage", status);
      record.resize(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
      if (Error err = socket_->WriteAll(record, deadline)) return err;
      data.remove_prefix(piece);
    }
    return {};
  }

  Error Close() override {
    if (socket_->closed()) return kErrClosed;
    // Ending the socket wakes a blocked reader; a close_notify would need
    // the context while the reader may be using it, and the relay does not
    // wait for one.
    return socket_->Close();
  }

 private:
  // Appends what the socket has to the encrypted bytes not yet used.
  Error ReadMore(Deadline deadline) {
    if (incoming_.size() >= kMaxRecord * 2) return Error::New("tls: record too large");
    char buffer[16384];
    Result<std::size_t> n = socket_->Read(buffer, deadline);
    if (!n.ok()) {
      if (Is(n.error(), kErrEndOfStream)) return kErrUnexpectedEnd;
      return n.error();
    }
    incoming_.append(buffer, *n);
    return {};
  }

  // Keeps the bytes SSPI did not consume (marked SECBUFFER_EXTRA, at the
  // end of the input); drops everything else.
  void KeepExtra(const SecBuffer& buffer) {
    if (buffer.BufferType == SECBUFFER_EXTRA && buffer.cbBuffer > 0) {
      incoming_.erase(0, incoming_.size() - buffer.cbBuffer);
    } else {
      incoming_.clear();
    }
  }

  // Decrypts the first whole record of `incoming_` into `plain_`, reading
  // more when it is not whole yet.
  Error DecryptOne(Deadline deadline) {
    for (;;) {
      SecBuffer buffers[4] = {
          {static_cast<unsigned long>(incoming_.size()), SECBUFFER_DATA, incoming_.data()},
          {0, SECBUFFER_EMPTY, nullptr},
          {0, SECBUFFER_EMPTY, nullptr},
          {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
      SECURITY_STATUS status;
      {
        std::lock_guard lock(ssl_mu_);
        status = DecryptMessage(&context_, &desc, 0, nullptr);
      }
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        if (Error err = ReadMore(deadline)) return err;
        continue;
      }
      if (status == SEC_I_CONTEXT_EXPIRED) {
        ended_ = true;
        incoming_.clear();
        return {};
      }
      if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
        return SecurityError("DecryptMessage", status);
      }
      plain_.clear();
      plain_offset_ = 0;
      const SecBuffer* extra = nullptr;
      for (const SecBuffer& b : buffers) {
        if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) {
          plain_.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
        } else if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) {
          extra = &b;
        }
      }
      std::string rest =
          extra != nullptr ? incoming_.substr(incoming_.size() - extra->cbBuffer) : std::string();
      incoming_ = std::move(rest);
      if (status == SEC_I_RENEGOTIATE) {
        // TLS 1.3 sends handshake messages after the handshake (session
        // tickets, key updates); SSPI hands them back to be fed through
        // InitializeSecurityContext. A real renegotiation is not offered.
        if (Error err = PostHandshake(deadline)) return err;
      }
      return {};
    }
  }

  Error PostHandshake(Deadline deadline) {
    SecBuffer in_buffers[2] = {
        {static_cast<unsigned long>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()},
        {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc in_desc{SECBUFFER_VERSION, 2, in_buffers};
    SecBuffer out_buffer{0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out_buffer};
    DWORD attributes = 0;
    SECURITY_STATUS status;
    {
      std::lock_guard lock(ssl_mu_);
      status = InitializeSecurityContextW(&credentials_, &context_, nullptr, kContextRequest, 0, 0,
                                          &in_desc, 0, nullptr, &out_desc, &attributes, nullptr);
    }
    if (out_buffer.cbBuffer > 0 && out_buffer.pvBuffer != nullptr) {
      std::string token(static_cast<const char*>(out_buffer.pvBuffer), out_buffer.cbBuffer);
      FreeContextBuffer(out_buffer.pvBuffer);
      if (Error err = socket_->WriteAll(token, deadline)) return err;
    }
    if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED &&
        status != SEC_E_INCOMPLETE_MESSAGE) {
      return SecurityError("InitializeSecurityContext", status);
    }
    if (status != SEC_E_INCOMPLETE_MESSAGE) KeepExtra(in_buffers[1]);
    return {};
  }

  std::unique_ptr<Socket> socket_;
  CredHandle credentials_;
  CtxtHandle context_{};
  bool have_context_ = false;
  SecPkgContext_StreamSizes sizes_{};
  std::mutex ssl_mu_;     // serialises calls into context_
  std::string incoming_;  // encrypted bytes not yet decrypted (reader only)
  std::string plain_;     // decrypted bytes not yet returned (reader only)
  std::size_t plain_offset_ = 0;
  bool ended_ = false;  // the peer sent close_notify
};

}  // namespace

Result<std::unique_ptr<Stream>> DialTls(const std::string& host, const std::string& port,
                                        const std::string& server_name, Deadline deadline,
                                        std::stop_token stop) {
  if (server_name.empty()) return Error::New("tls: no server name to check");
  Result<CredHandle> credentials = AcquireCredentials();
  if (!credentials.ok()) return Annotate("tls", credentials.error());
  auto socket = ConnectTcp(host, port, deadline, stop);
  if (!socket.ok()) {
    FreeCredentialsHandle(&credentials.value());
    return socket.error();
  }
  Socket& raw = *socket.value();
  auto stream = std::make_unique<SchannelStream>(std::move(socket.value()), *credentials);
  {
    // Closing the socket (not the stream: no TLS goodbye in the middle of
    // the handshake) wakes the handshake's waits.
    std::stop_callback cancel(stop, [&raw] { raw.Close(); });
    if (Error err = stream->Handshake(server_name, deadline)) return err;
  }
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace quendo::net
