#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

#include "core/error.h"
#include "core/posix_file.h"

namespace quendo::platform {
namespace {

namespace fs = std::filesystem;

mode_t Mode(fs::perms perms) { return static_cast<mode_t>(perms) & 07777; }

Error PathError(std::string_view op, const fs::path& path, int code) {
  return Error::System(std::string(op) + " " + path.string(), code);
}

// Writes a complete, flushed file at a name nobody else uses.
Error WritePrivateFile(const fs::path& path, std::string_view bytes, fs::perms mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Mode(mode)));
  if (fd.get() < 0) return PathError("open", path, errno);
  Error err = WriteAll(fd.get(), bytes, path.string());
  if (!err && ::fsync(fd.get()) != 0) err = PathError("sync", path, errno);
  if (Error closed = fd.Close(path.string()); closed && !err) err = closed;
  if (err) ::unlink(path.c_str());
  return err;
}

// A name beside `path` that no other thread or process of ours picks.
fs::path PrivateName(const fs::path& path) {
  static std::atomic<unsigned> counter{0};
  fs::path name = path;
  name += ".new-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  return name;
}

}  // namespace

Result<std::string> ReadWholeFile(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return PathError("open", path, errno);
  std::string out;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", path, errno);
    }
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

Error MakeFolders(const fs::path& folder, fs::perms mode) {
  fs::path partial;
  for (const fs::path& part : folder) {
    partial /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(partial.c_str(), Mode(mode)) == 0) continue;
    const int code = errno;
    struct stat info {};
    if (code == EEXIST && ::stat(partial.c_str(), &info) == 0) {
      if (S_ISDIR(info.st_mode)) continue;
      return PathError("mkdir", partial, ENOTDIR);
    }
    return PathError("mkdir", partial, code);
  }
  return {};
}

Error CreateNewFile(const fs::path& path, std::string_view bytes, fs::perms mode) {
  const fs::path private_name = PrivateName(path);
  if (Error err = WritePrivateFile(private_name, bytes, mode); err) return err;
  // link() publishes the finished file and, unlike rename(), refuses to
  // replace an existing one.
  const int rc = ::link(private_name.c_str(), path.c_str());
  const int code = errno;
  ::unlink(private_name.c_str());
  if (rc == 0) return {};
  if (code != EPERM && code != EOPNOTSUPP && code != ENOSYS) return PathError("link", path, code);
  // File systems without hard links: create the file in place instead.
  return WritePrivateFile(path, bytes, mode);
}

Error RemoveFileIfPresent(const fs::path& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return PathError("remove", path, errno);
}

Error RenameReplacing(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error::System("rename " + from.string() + " " + to.string(), errno);
  }
  // Flushing the folder makes the new name survive a power loss. The rename
  // itself has happened; a folder that cannot be flushed changes nothing.
  fs::path folder = to.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace quendo::platform
