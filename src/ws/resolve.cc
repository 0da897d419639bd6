#include "ws/resolve.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

namespace quendo::net {
namespace {

Addresses Lookup(const std::string& host, const std::string& port, int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* list = nullptr;
  Addresses result;
  result.status = getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    sockaddr_storage storage{};
    std::memcpy(&storage, a->ai_addr, a->ai_addrlen);
    result.addresses.push_back(storage);
    result.lengths.push_back(static_cast<socklen_t>(a->ai_addrlen));
  }
  if (list != nullptr) freeaddrinfo(list);
  return result;
}

std::string LookupErrorText(int status) {
#ifdef _WIN32
  // The wide variant is what the macro picks in a UNICODE build.
  return gai_strerrorA(status);
#else
  return gai_strerror(status);
#endif
}

// The resolver has no time limit of its own, so a name lookup runs on a
// thread of its own and the caller waits for it only until the deadline. The
// thread owns everything it touches (the shared state), so leaving it behind
// after a time-out is safe.
struct PendingLookup {
  std::mutex mu;  // guards done and result
  std::condition_variable_any done_cv;
  bool done = false;
  Addresses result;
};

}  // namespace

Result<Addresses> Resolve(const std::string& host, const std::string& port, Deadline deadline,
                          std::stop_token stop) {
  Addresses literal = Lookup(host, port, AI_NUMERICHOST | AI_NUMERICSERV);
  if (literal.status == 0) return literal;

  auto pending = std::make_shared<PendingLookup>();
  std::thread([pending, host, port] {
    Addresses result = Lookup(host, port, AI_ADDRCONFIG);
    std::lock_guard lock(pending->mu);
    pending->result = std::move(result);
    pending->done = true;
    pending->done_cv.notify_all();
  }).detach();

  std::unique_lock lock(pending->mu);
  const auto finished = [&] { return pending->done; };
  const bool found = deadline == kNoDeadline
                         ? pending->done_cv.wait(lock, stop, finished)
                         : pending->done_cv.wait_until(lock, stop, deadline, finished);
  if (!found && stop.stop_requested()) return Wrapf(kErrClosed, "lookup {}: {}", host, kErrClosed);
  if (!found) return Wrapf(kErrTimeout, "lookup {}: {}", host, kErrTimeout);
  Addresses result = std::move(pending->result);
  if (result.status != 0) return Errorf("lookup {}: {}", host, LookupErrorText(result.status));
  if (result.addresses.empty()) return Errorf("lookup {}: no such host", host);
  return result;
}

}  // namespace quendo::net
