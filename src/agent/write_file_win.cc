// The agent's small-file helpers on Windows. Files carry no mode bits here:
// the rights of the folders (set by the installer) decide who reads them.
#include <windows.h>

#include <cerrno>

#include "agent/config.h"
#include "agent/write_file.h"
#include "core/windows_error.h"

namespace quendo::agent {
namespace {

// Owns one handle and closes it on every return path; copying is deleted because two owners would
// close it twice. CreateFileW reports failure as INVALID_HANDLE_VALUE, not null, hence the test in
// ok().
class FileHandle {
 public:
  explicit FileHandle(HANDLE h) : h_(h) {}
  ~FileHandle() {
    if (ok()) CloseHandle(h_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

}  // namespace

Error writeFileMode(const std::filesystem::path& path, std::string_view bytes,
                    std::filesystem::perms /*mode*/) {
  // Readers (the agent window) may read while it is replaced.
  FileHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.ok()) return LastWindowsError("open " + path.string());
  while (!bytes.empty()) {
    DWORD written = 0;
    // WriteFile takes a 32-bit length, so one call is given at most 1 GiB: 1.5 GiB is offered as 1
    // GiB first, then the rest.
    const DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    // The Error is built before the destructor closes the file, so CloseHandle cannot disturb the
    // last error.
    if (!WriteFile(file.get(), bytes.data(), piece, &written, nullptr)) {
      return LastWindowsError("write " + path.string());
    }
    bytes.remove_prefix(written);
  }
  return {};
}

Result<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit) {
  // Without FILE_SHARE_WRITE this open would fail while writeFileMode holds the file. A link is
  // opened itself, not its target, so the attribute test below can refuse it.
  FileHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.ok()) return LastWindowsError("open " + path.string());
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER size{};
  if (!GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      !GetFileSizeEx(file.get(), &size) || static_cast<std::uintmax_t>(size.QuadPart) > limit) {
    return Errorf("{}: not a small regular file", path.string());
  }
  std::string out(static_cast<std::size_t>(size.QuadPart), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    DWORD n = 0;
    // A successful read of 0 bytes is the end of the file, reached early if it shrank after the
    // size was taken.
    if (!ReadFile(file.get(), out.data() + got, static_cast<DWORD>(out.size() - got), &n,
                  nullptr) ||
        n == 0) {
      break;
    }
    got += n;
  }
  out.resize(got);
  return out;
}

std::string ExecutablePath() {
  std::wstring buffer(32768, L'\0');
  // A path that does not fit returns the full buffer size, 32768, so that value counts as failure
  // and gives an empty string.
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n == 0 || n >= buffer.size()) return {};
  buffer.resize(n);
  return std::filesystem::path(buffer).string();
}

}  // namespace quendo::agent
