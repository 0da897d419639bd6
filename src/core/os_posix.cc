#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/os.h"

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
