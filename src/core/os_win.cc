#include <windows.h>
// windows.h first: the C runtime headers below need its types.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "core/os.h"
#include "core/windows_error.h"

namespace quendo::internal {

std::string ErrnoText(int code) {
  char buffer[256] = {};
  if (strerror_s(buffer, sizeof buffer, code) != 0) return "error " + std::to_string(code);
  return buffer;
}

// ENOENT and ERROR_FILE_NOT_FOUND are both 2; a missing folder on the way
// is ERROR_PATH_NOT_FOUND (3).
bool IsNotFoundCode(int code) noexcept { return code == ENOENT || code == 3; }

std::tm LocalTime(std::time_t when) {
  std::tm local{};
  localtime_s(&local, &when);
  return local;
}

// Windows files have no mode bits; the folder's rights decide who reads the
// log. Other processes may read it while it is open (the agent window shows
// it) and the installer may replace it.
Result<int> OpenForAppend(const std::filesystem::path& path, std::filesystem::perms /*mode*/) {
  int fd = -1;
  const errno_t code =
      _wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (code != 0) return Error::System("open " + path.string(), code);
  return fd;
}

}  // namespace quendo::internal

namespace quendo {

Result<int> OpenForReading(const std::filesystem::path& path) {
  int fd = -1;
  const errno_t code =
      _wsopen_s(&fd, path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYNO, _S_IREAD);
  if (code != 0) return Error::System("open " + path.string(), code);
  return fd;
}

Result<int> OpenReplacing(const std::filesystem::path& path, std::filesystem::perms /*mode*/) {
  int fd = -1;
  const errno_t code =
      _wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT,
                _SH_DENYWR, _S_IREAD | _S_IWRITE);
  if (code != 0) return Error::System("open " + path.string(), code);
  return fd;
}

}  // namespace quendo

namespace quendo {

Error WindowsError(std::string_view op, unsigned long code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0,
                                          nullptr, nullptr);
    text.resize(static_cast<std::size_t>(bytes > 0 ? bytes : 0));
    if (bytes > 0) {
      WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), text.data(), bytes, nullptr,
                          nullptr);
    }
  }
  if (buffer != nullptr) LocalFree(buffer);
  // System messages end with a full stop and a line break.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = fmt::format("error {:#x}", code);
  return Error::System(op, static_cast<int>(code), std::move(text));
}

Error LastWindowsError(std::string_view op) { return WindowsError(op, GetLastError()); }

}  // namespace quendo
