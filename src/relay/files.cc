/*
 * Wraps POSIX file calls for small files and folders and reports failures as Error values.
 * WriteFileAtomically builds on the others: WriteAll fills a temporary file, a rename puts it in
 * place, and SyncDir makes the new name durable.
 */
#include "relay/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/format.h"
#include "crypto/crypto.h"

namespace quendo::relay {
namespace {

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::System("write " + path, errno);
    }
    // write may take fewer bytes than offered, so the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Error EnsurePrivateDir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    // A failure here is not checked, since mkdir below then fails and reports it. Mode 0700
    // applies to the last folder only.
    std::filesystem::create_directories(dir.parent_path(), ec);
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::System("mkdir " + dir.string(), errno);
  }
  return {};
}

Result<std::string> ReadSmallFile(const std::filesystem::path& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::System("open " + path.string(), errno);
  std::string data;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int code = errno;
      ::close(fd);
      return Error::System("read " + path.string(), code);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Checked after each block, so at most 4096 bytes beyond the limit are held; a file of exactly
    // `limit` bytes passes.
    if (data.size() > limit) {
      ::close(fd);
      return Errorf("{}: file too large", path.string());
    }
  }
  ::close(fd);
  return data;
}

Error WriteFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode) {
  auto suffix = crypto::RandomBytes(6);
  if (!suffix.ok()) return suffix.error();
  std::string tmp = path.string() + ".tmp-" + HexBytes(*suffix);
  // O_EXCL refuses a name that exists already, so no other file is overwritten or followed through
  // a link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return Error::System("open " + tmp, errno);
  Error err = WriteAll(fd, data, tmp);
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
  if (!err && ::fsync(fd) != 0) err = Error::System("fsync " + tmp, errno);
  if (::close(fd) != 0 && !err) err = Error::System("close " + tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = Error::System("rename " + tmp, errno);
  }
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  return SyncDir(path.parent_path().empty() ? "." : path.parent_path());
}

Error SyncDir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error::System("open " + dir.string(), errno);
  Error err;
  if (::fsync(fd) != 0) err = Error::System("fsync " + dir.string(), errno);
  ::close(fd);
  return err;
}

}  // namespace quendo::relay
