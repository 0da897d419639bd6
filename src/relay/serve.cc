#include "relay/serve.h"

#include <signal.h>

#include "core/log.h"
#include "relay/server.h"

namespace quendo::relay {

Error Serve(const ServeOptions& options) {
  // The network threads inherit this mask, so the signals wait here.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  ServerConfig config;
  config.listen = options.listen;
  config.tls_cert = options.tls_cert;
  config.tls_key = options.tls_key;
  config.data_dir = options.data_dir;
  auto server = Server::Start(config);
  if (!server.ok()) return server.error();
  int received = 0;
  sigwait(&signals, &received);
  log::Printf("relay: signal {} received, stopping", received);
  (*server)->Stop();
  return {};
}

}  // namespace quendo::relay
