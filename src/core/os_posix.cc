#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/os.h"
#include "core/posix_file.h"

namespace quendo::internal {

std::string ErrnoText(int code) {
  char buffer[256];
  // GNU strerror_r returns the message pointer, which may not be `buffer`.
  return strerror_r(code, buffer, sizeof buffer);
}

bool IsNotFoundCode(int code) noexcept { return code == ENOENT; }

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  return local;
}

Result<int> OpenForAppend(const std::filesystem::path& path, std::filesystem::perms mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC,
                        static_cast<mode_t>(mode) & 07777);
  if (fd < 0) return Error::System("open " + path.string(), errno);
  return fd;
}

}  // namespace quendo::internal

namespace quendo {

Result<int> OpenForReading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::System("open " + path.string(), errno);
  return fd;
}

Result<int> OpenReplacing(const std::filesystem::path& path, std::filesystem::perms mode) {
  const auto bits = static_cast<mode_t>(mode) & 07777;
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, bits));
  if (fd.get() < 0) return Error::System("open " + path.string(), errno);
  // The mode of open applies only to a new file; a leftover from an
  // earlier attempt must not keep other rights.
  if (::fchmod(fd.get(), bits) < 0) return Error::System("chmod " + path.string(), errno);
  return fd.Release();
}

}  // namespace quendo
