// The relay server: one port for the WebSocket protocol ("/ws"), the update
// endpoints and a health check. The network code lives behind this
// interface; everything it decides is delegated to the plain parts
// (Authenticator, Hub, OutQueue, UpdateStore).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "core/error.h"
#include "relay/check_queue.h"
#include "relay/out_queue.h"
#include "relay/sign_in.h"
#include "relay/sign_in_limiter.h"
#include "relay/store.h"

namespace quendo::relay {

struct ServerConfig {
  std::string listen = "127.0.0.1:8470";  // port 0: any free port
  std::filesystem::path tls_cert;         // empty: plain ws, loopback only
  std::filesystem::path tls_key;
  std::filesystem::path data_dir;

  unsigned threads = 0;                // network threads (one io_context each); 0: one per core
  std::size_t max_message = 16 << 20;  // after sign-in
  // Before sign-in nothing longer than a sign-in needs.
  std::size_t max_auth_message = 8 << 10;
  std::size_t max_connections_per_address = 64;
  // Connections that have not signed in (yet), and HTTP requests still
  // being read: overall (lowered at start to fit the descriptor limit) and
  // per address. Over either, the oldest of them is closed to make room, so
  // that strangers can neither hold the relay's memory and descriptors nor
  // keep a newcomer out.
  // Per address as many as the address may have connections: a flood's
  // connections closed to make room for its own newer ones would only
  // reconnect at once, and each new one costs a handshake.
  std::size_t max_unauthenticated = 1024;
  std::size_t max_unauthenticated_per_address = 64;
  // Password checks (master sign-ins, the upload's authentication).
  CheckQueue::Limits checks{};
  // A master sign-in whose check cannot be queued is refused after this
  // long (0: at once).
  std::chrono::milliseconds busy_delay{1000};
  // When accept fails for want of descriptors or memory it waits this long,
  // doubling up to the maximum, and reports at most once per interval.
  std::chrono::milliseconds accept_backoff{100};
  std::chrono::milliseconds accept_backoff_max{1000};
  std::chrono::milliseconds accept_report_interval = std::chrono::seconds(10);
  std::chrono::milliseconds auth_timeout = std::chrono::seconds(20);
  std::chrono::milliseconds ping_interval = std::chrono::seconds(25);
  // Nothing at all received for this long (no data, no ping or pong) after
  // sign-in: closed.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(60);
  std::chrono::seconds hello_timeout{60};
  OutQueue::Limits queue{};
  Authenticator::Settings sign_in{};
  SignInLimiter::Limits lock{};
};

class Server {
 public:
  // Opens the data folder (store, CA key, builds), binds and starts serving.
  static Result<std::unique_ptr<Server>> Start(const ServerConfig& config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  bool tls() const;
  Store& store();
  // The CA public key (32 raw bytes) that agents pin.
  const std::string& ca_public_key() const;

  // Stops accepting, ends every connection and joins the threads.
  void Stop();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendo::relay
