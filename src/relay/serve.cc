#include "relay/serve.h"

#include <signal.h>
#include <sys/resource.h>

#include "core/log.h"
#include "relay/server.h"

namespace quendo::relay {
namespace {

// Every connection is a descriptor; a service manager's usual soft limit
// (1024) would cap the relay at about a thousand agents although the hard
// limit allows far more.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur == limit.rlim_max) {
    log::Printf("descriptor limit {}", limit.rlim_cur);
    return;
  }
  rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log::Printf("descriptor limit {}; raising it to {} failed", before, limit.rlim_max);
    return;
  }
  log::Printf("descriptor limit raised from {} to {}", before, limit.rlim_max);
}

}  // namespace

Error Serve(const ServeOptions& options) {
  // The network threads inherit this mask, so the signals wait here.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();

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
