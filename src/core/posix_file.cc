/*
 * Closes descriptors and writes whole byte ranges; the destructor ignores a failed close, which
 * Close() reports.
 */
#include "core/posix_file.h"

#include <unistd.h>

#include <cerrno>

namespace quendo {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Error UniqueFd::Close(const std::string& what) {
  const int fd = fd_;
  // Cleared before closing, so the destructor does not close the same number again, even when this
  // close fails.
  fd_ = -1;
  if (::close(fd) < 0) return Error::System("close " + what, errno);
  return {};
}

Error WriteAll(int fd, std::string_view bytes, const std::string& what) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::System("write " + what, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace quendo
