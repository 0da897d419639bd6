/*
 * Sends log lines to one process-wide target: the test sink if set, else the log file, else
 * standard error. Line() builds the whole text first and holds sink_mutex while sending it, so
 * lines from different threads do not mix. OpenLogFile() and UseStandardError() swap the
 * descriptor under the same lock, so it is not closed in the middle of a line.
 */
#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

#include "core/os.h"

namespace quendo::log {
namespace {

// The sink lock has one purpose: one output target and whole lines on it.
std::mutex sink_mutex;
int log_fd = -1;  // -1: standard error
std::function<void(std::string_view)> test_sink;

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any other error drops the rest of the line, and the caller is not told.
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string Prefix(std::time_t when) {
  const std::tm local = internal::LocalTime(when);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y/%m/%d %H:%M:%S ", &local);
  return buffer;
}

void Line(std::string_view text) {
  std::string line = Prefix(std::time(nullptr));
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  std::lock_guard lock(sink_mutex);
  if (test_sink) {
    // Runs with sink_mutex held, so the sink must not log or replace itself: the mutex is not
    // recursive.
    test_sink(line);
    return;
  }
  WriteAll(log_fd >= 0 ? log_fd : STDERR_FILENO, line);
}

Error OpenLogFile(const std::filesystem::path& path, std::uintmax_t rotate_above,
                  std::filesystem::perms folder_mode, std::filesystem::perms file_mode) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // A failed file_size returns the largest value, which can pass the comparison, so ec is tested
  // after it.
  if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) > rotate_above && !ec) {
    fs::path old = path;
    old += ".old";
    fs::remove(old, ec);
    fs::rename(path, old, ec);
  }
  if (path.has_parent_path()) {
    const fs::path folder = path.parent_path();
    if (!fs::exists(folder, ec)) {
      fs::create_directories(folder, ec);
      if (!ec) fs::permissions(folder, folder_mode, ec);
    }
  }
  // Opened before the current descriptor is touched, so after a failure logging goes on where it
  // was.
  Result<int> opened = internal::OpenForAppend(path, file_mode);
  if (!opened) return opened.error();
  const int fd = *opened;
  std::lock_guard lock(sink_mutex);
  if (log_fd >= 0) ::close(log_fd);
  log_fd = fd;
  return {};
}

void UseStandardError() {
  std::lock_guard lock(sink_mutex);
  if (log_fd >= 0) ::close(log_fd);
  log_fd = -1;
}

void SetSinkForTest(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(sink_mutex);
  test_sink = std::move(sink);
}

}  // namespace quendo::log
