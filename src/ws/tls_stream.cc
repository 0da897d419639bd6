#include "ws/tls_stream.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "ws/socket.h"

namespace quendo::net {
namespace {

struct CtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, CtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;

// The text of the oldest queued OpenSSL error (the queue is per thread).
std::string QueuedErrorText() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buffer[256];
  ERR_error_string_n(code, buffer, sizeof buffer);
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : buffer;
}

// OpenSSL's own socket BIO writes with write(), which raises SIGPIPE when
// the peer has gone and ends the process. This one sends with MSG_NOSIGNAL;
// the descriptor stays owned by the Socket.
int NoSignalWrite(BIO* bio, const char* data, std::size_t length, std::size_t* written) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t n = send(fd, data, length, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<std::size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
  return 0;
}

int SocketRead(BIO* bio, char* data, std::size_t length, std::size_t* read) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t n = recv(fd, data, length, 0);
  if (n > 0) {
    *read = static_cast<std::size_t>(n);
    return 1;
  }
  if (n == 0) {
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
  } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    BIO_set_retry_read(bio);
  }
  return 0;
}

long SocketCtrl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
    default:
      return 0;
  }
}

const BIO_METHOD* SocketMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quendo socket");
    if (m != nullptr) {
      BIO_meth_set_write_ex(m, NoSignalWrite);
      BIO_meth_set_read_ex(m, SocketRead);
      BIO_meth_set_ctrl(m, SocketCtrl);
    }
    return m;
  }();
  return method;
}

// Connects `ssl` to the socket through the BIO above.
Error AttachSocket(SSL* ssl, int fd) {
  const BIO_METHOD* method = SocketMethod();
  BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio == nullptr) return Errorf("tls: {}", QueuedErrorText());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl, bio, bio);
  return {};
}

bool IsAddressLiteral(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

Result<CtxPtr> NewClientContext() {
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Errorf("tls: {}", QueuedErrorText());
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A renegotiation would let a writer's SSL_write read from the socket
  // behind the reader's back; the relay never needs one.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return Errorf("tls: trusted roots: {}", QueuedErrorText());
  }
  return ctx;
}

// Calls into one SSL object are serialised by `ssl_mu_`, which is never held
// while waiting for the socket: the reader and a writer take turns on the
// object and wait for the socket side by side.
class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<Socket> socket, CtxPtr ctx, SslPtr ssl)
      : socket_(std::move(socket)), ctx_(std::move(ctx)), ssl_(std::move(ssl)) {}

  // Runs the client handshake; afterwards the stream is ready.
  Error Handshake(Deadline deadline) {
    for (;;) {
      int result = 0;
      int code = 0;
      int call_errno = 0;
      {
        std::lock_guard lock(ssl_mu_);
        ERR_clear_error();
        errno = 0;
        result = SSL_connect(ssl_.get());
        code = SSL_get_error(ssl_.get(), result);
        call_errno = errno;
      }
      if (result == 1) return {};
      if (Error err = WaitFor(code, call_errno, deadline)) {
        if (err == kErrTimeout || err == kErrClosed) return Annotate("tls handshake", err);
        const long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK) {
          return Errorf("tls: certificate not accepted: {}", X509_verify_cert_error_string(verify));
        }
        return Annotate("tls handshake", err);
      }
    }
  }

  Result<std::size_t> Read(std::span<char> out, Deadline deadline) override {
    if (out.empty()) return std::size_t{0};
    for (;;) {
      if (socket_->closed()) return kErrClosed;
      std::size_t count = 0;
      int code = 0;
      int call_errno = 0;
      {
        std::lock_guard lock(ssl_mu_);
        ERR_clear_error();
        errno = 0;
        const int result = SSL_read_ex(ssl_.get(), out.data(), out.size(), &count);
        code = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
        call_errno = errno;
      }
      if (code == SSL_ERROR_NONE) return count;
      if (code == SSL_ERROR_ZERO_RETURN) return kErrEndOfStream;
      if (Error err = WaitFor(code, call_errno, deadline)) return err;
    }
  }

  Error Write(std::string_view data, Deadline deadline) override {
    while (!data.empty()) {
      if (socket_->closed()) return kErrClosed;
      std::size_t count = 0;
      int code = 0;
      int call_errno = 0;
      {
        std::lock_guard lock(ssl_mu_);
        ERR_clear_error();
        errno = 0;
        const int result = SSL_write_ex(ssl_.get(), data.data(), data.size(), &count);
        code = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), result);
        call_errno = errno;
      }
      if (code == SSL_ERROR_NONE) {
        data.remove_prefix(count);
        continue;
      }
      if (Error err = WaitFor(code, call_errno, deadline)) return err;
    }
    return {};
  }

  Error Close() override {
    if (socket_->closed()) return kErrClosed;
    {
      // One attempt to say goodbye; the socket is shut down right after, so
      // a peer that is not reading must not hold us up.
      std::lock_guard lock(ssl_mu_);
      ERR_clear_error();
      SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
    return socket_->Close();
  }

 private:
  // Turns an SSL_get_error code into a wait for the socket (empty error:
  // try again) or into the error that ends the call.
  Error WaitFor(int code, int call_errno, Deadline deadline) {
    if (socket_->closed()) return kErrClosed;
    switch (code) {
      case SSL_ERROR_WANT_READ:
        return socket_->Wait(POLLIN, deadline);
      case SSL_ERROR_WANT_WRITE:
        return socket_->Wait(POLLOUT, deadline);
      case SSL_ERROR_SYSCALL:
        if (call_errno != 0) return Error::System("tls", call_errno);
        return kErrUnexpectedEnd;
      case SSL_ERROR_SSL:
        if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          ERR_clear_error();
          return kErrUnexpectedEnd;
        }
        return Errorf("tls: {}", QueuedErrorText());
      default:
        return Errorf("tls: error {}", code);
    }
  }

  std::unique_ptr<Socket> socket_;
  CtxPtr ctx_;
  SslPtr ssl_;
  std::mutex ssl_mu_;  // serialises calls into ssl_
};

}  // namespace

Result<std::unique_ptr<Stream>> DialTls(const std::string& host, const std::string& port,
                                        const std::string& server_name, Deadline deadline,
                                        std::stop_token stop) {
  if (server_name.empty()) return Error::New("tls: no server name to check");
  auto ctx = NewClientContext();
  if (!ctx.ok()) return ctx.error();
  SslPtr ssl(SSL_new(ctx->get()));
  if (!ssl) return Errorf("tls: {}", QueuedErrorText());

  if (IsAddressLiteral(server_name)) {
    // SNI carries names only; an address is checked against the IP entries.
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), server_name.c_str()) != 1) {
      return Errorf("tls: {}", QueuedErrorText());
    }
  } else {
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl.get(), server_name.c_str()) != 1 ||
        SSL_set1_host(ssl.get(), server_name.c_str()) != 1) {
      return Errorf("tls: {}", QueuedErrorText());
    }
  }

  auto socket = ConnectTcp(host, port, deadline, stop);
  if (!socket.ok()) return socket.error();
  if (Error err = AttachSocket(ssl.get(), socket.value()->fd())) return err;
  Socket& raw = *socket.value();
  auto stream = std::make_unique<TlsStream>(std::move(socket.value()), std::move(ctx.value()),
                                            std::move(ssl));
  {
    // Closing the socket (not the stream: no TLS goodbye in the middle of
    // the handshake) wakes the handshake's waits.
    std::stop_callback cancel(stop, [&raw] { raw.Close(); });
    if (Error err = stream->Handshake(deadline)) return err;
  }
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace quendo::net
