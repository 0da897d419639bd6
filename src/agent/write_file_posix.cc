/*
 * Rewrites files in place, reads small ones whole and finds the running program's path through
 * /proc. Both file functions check or change the opened descriptor, not the path, so a rename in
 * between cannot swap the file.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/config.h"
#include "agent/write_file.h"

namespace quendo::agent {

Error writeFileMode(const std::filesystem::path& path, std::string_view bytes,
                    std::filesystem::perms mode) {
  const auto bits = static_cast<mode_t>(mode);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, bits);
  if (fd < 0) return Error::System("open " + path.string(), errno);
  if (::fchmod(fd, bits) != 0) {
    // close may overwrite errno, so it is saved first.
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
  // close can still report a write that failed late.
  if (::close(fd) != 0) return Error::System("close " + path.string(), errno);
  return {};
}

Result<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer before fstat could refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return Error::System("open " + path.string(), errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uintmax_t>(st.st_size) > limit) {
    ::close(fd);
    return Errorf("{}: not a small regular file", path.string());
  }
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  // The size is a snapshot: if fstat saw 100 bytes and the file shrinks to 60, read returns 0 and
  // 60 are kept.
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

std::string ExecutablePath() {
  char buffer[4096];
  // readlink adds no terminator, so the length comes from n.
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace quendo::agent
