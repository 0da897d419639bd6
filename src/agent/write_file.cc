/*
 * Rewrites a file in place with POSIX calls, in the order open, mode, bytes, close, and turns the
 * first step that fails into an Error carrying its errno.
 */
#include "agent/write_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quendo::agent {

Error writeFileMode(const std::filesystem::path& path, std::string_view bytes,
                    std::filesystem::perms mode) {
  const auto bits = static_cast<mode_t>(mode);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, bits);
  if (fd < 0) return Error::System("open " + path.string(), errno);
  // The mode given to open counts only for a new file and is cut by the umask: with umask 077,
  // 0644 would end up as 0600.
  if (::fchmod(fd, bits) != 0) {
    const int code = errno;
    ::close(fd);
    return Error::System("chmod " + path.string(), code);
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return Error::System("write " + path.string(), code);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return Error::System("close " + path.string(), errno);
  return {};
}

}  // namespace quendo::agent
