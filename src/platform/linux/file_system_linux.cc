/*
 * Lists folders, opens, removes and probes files through POSIX calls, and finds a user's desktop
 * folder. FileSystem::System decides whose home and configuration folders apply, and that choice
 * affects only the desktop lookup: the other methods hand their paths to the kernel with this
 * process's own rights. Opened files are returned as objects that own their descriptor.
 */
#include "platform/linux/file_system_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/posix_file.h"
#include "platform/files.h"
#include "platform/folders.h"

namespace quendo::platform {
namespace {

namespace fs = std::filesystem;

Error PathError(std::string_view op, const std::string& path, int code) {
  return Error::System(std::string(op) + " " + path, code);
}

class PosixReadable final : public ReadableFile {
 public:
  PosixReadable(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  Result<std::size_t> Read(std::span<char> buffer) override {
    for (;;) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      // Fewer bytes than the buffer holds is a normal result; 0 for a non-empty buffer means the
      // end of the file.
      if (n >= 0) return static_cast<std::size_t>(n);
      // A signal that arrives before any data was read gives EINTR, which only calls for another
      // try.
      if (errno != EINTR) return PathError("read", path_, errno);
    }
  }

 private:
  UniqueFd fd_;
  const std::string path_;
};

class PosixWritable final : public WritableFile {
 public:
  PosixWritable(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

  Error Write(std::string_view bytes) override {
    if (!fd_.valid()) return PathError("write", path_, EBADF);
    return WriteAll(fd_.get(), bytes, path_);
  }
  Error Close() override {
    // Closing without an open descriptor counts as success. Some write failures surface only at
    // close, so callers need this result as well as that of Write.
    if (!fd_.valid()) return {};
    return fd_.Close(path_);
  }

 private:
  UniqueFd fd_;
  const std::string path_;
};

// One folder entry as readdir gives it, before its details are read.
struct Named {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

class LinuxFileSystem final : public FileSystem {
 public:
  explicit LinuxFileSystem(UserFolders user) : user_(std::move(user)) {}

  std::vector<std::string> Roots() override { return {"/"}; }

  std::string DesktopFolder() override { return DesktopFolderOf(user_).string(); }

  Result<std::vector<FolderEntry>> List(std::string_view folder, std::size_t limit) override {
    const std::string path(folder);
    // Must stay open until the details are read below, since `dfd` is borrowed from it and is not
    // closed separately.
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
    if (!dir) return PathError("open", path, errno);

    // Names first: only the entries that make the cut have their details
    // read, however large the folder.
    std::vector<Named> names;
    for (;;) {
      // readdir returns null both at the end and on failure; only errno tells them apart, so it is
      // cleared before each call.
      errno = 0;
      const dirent* entry = ::readdir(dir.get());
      if (entry == nullptr) {
        if (errno != 0) return PathError("readdir", path, errno);
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // The name is copied because the next readdir may overwrite the entry.
      names.push_back({std::string(name), entry->d_type});
    }
    // std::string compares bytes as unsigned values: byte order.
    const auto byName = [](const Named& a, const Named& b) { return a.name < b.name; };
    if (names.size() > limit) {
      // Orders just the first `limit` names and leaves the rest unsorted to be cut off: with limit
      // 2, "c", "a", "b" becomes "a", "b".
      std::partial_sort(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(limit),
                        names.end(), byName);
      names.resize(limit);
    } else {
      std::sort(names.begin(), names.end(), byName);
    }

    std::vector<FolderEntry> out;
    out.reserve(names.size());
    const int dfd = ::dirfd(dir.get());
    for (Named& named : names) {
      FolderEntry entry{.name = std::move(named.name), .folder = named.type == DT_DIR};
      // Links count as what they point to, so a linked folder opens.
      struct stat info {};
      // Looked up relative to the open folder. If it fails, as for a dangling link, the entry
      // stays in the list with the folder flag from readdir and no time or size set.
      if (::fstatat(dfd, entry.name.c_str(), &info, 0) == 0) {
        entry.folder = S_ISDIR(info.st_mode);
        entry.modified = info.st_mtim.tv_sec;
        if (!entry.folder) entry.size = info.st_size;
      }
      out.push_back(std::move(entry));
    }
    return out;
  }

  Result<std::unique_ptr<ReadableFile>> OpenForReading(std::string_view path) override {
    const std::string name(path);
    // Non-blocking, so that a named pipe without a writer cannot hold the
    // open; only regular files are read.
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return PathError("open", name, errno);
    // Takes ownership before the checks, so each early return below closes the descriptor.
    auto file = std::make_unique<PosixReadable>(fd, name);
    struct stat info {};
    // Asks the descriptor, not the path, so the file checked is the file that will be read even if
    // the name is replaced meanwhile.
    if (::fstat(fd, &info) != 0) return PathError("stat", name, errno);
    if (S_ISDIR(info.st_mode)) return PathError("read", name, EISDIR);
    if (!S_ISREG(info.st_mode)) return Error::New("open " + name + ": not a regular file");
    Blocking(fd);
    return std::unique_ptr<ReadableFile>(std::move(file));
  }

  Result<std::unique_ptr<WritableFile>> CreateTruncated(std::string_view path) override {
    const std::string name(path);
    // Existing content is gone as soon as this succeeds, before the first Write. A new file gets
    // mode 0666 less the process's umask.
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0666);
    if (fd < 0) return PathError("open", name, errno);
    auto file = std::make_unique<PosixWritable>(fd, name);
    Blocking(fd);
    return std::unique_ptr<WritableFile>(std::move(file));
  }

  Error RemoveFile(std::string_view path) override {
    return RemoveFileIfPresent(fs::path(std::string(path)));
  }

  bool Exists(std::string_view path) override {
    struct stat info {};
    // lstat does not follow links, so a dangling link counts as existing: its name is taken. A
    // failed lookup for any reason gives false.
    return ::lstat(std::string(path).c_str(), &info) == 0;
  }

  bool IsSeparator(char c) const override { return c == '/'; }
  std::string SameFileKey(std::string_view path) const override { return std::string(path); }

 private:
  // Regular files ignore the flag; anything else opened without waiting
  // now waits like a file.
  static void Blocking(int fd) {
    // The current flags are read first so that only O_NONBLOCK is cleared and the others survive.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }

  const UserFolders user_;
};

bool IsFolder(const fs::path& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

fs::path DesktopFolderOf(const UserFolders& user) {
  if (user.home.empty()) return {};
  const fs::path config = user.config.empty() ? user.home / ".config" : user.config;
  // An unreadable or missing file is not an error here; the lookup goes on to the default folder.
  if (Result<std::string> dirs = ReadWholeFile(config / "user-dirs.dirs"); dirs.ok()) {
    fs::path named = DesktopFromUserDirs(*dirs, user.home).lexically_normal();
    // Drops a trailing slash: with home /home/u, "$HOME/Desk/" gives /home/u/Desk/ and then
    // /home/u/Desk. The root is left out because it is its own parent.
    if (!named.has_filename() && named != named.root_path()) named = named.parent_path();
    if (IsFolder(named)) return named;
  }
  if (IsFolder(user.home / "Desktop")) return user.home / "Desktop";
  return {};
}

std::unique_ptr<FileSystem> NewLinuxFileSystem(UserFolders user) {
  return std::make_unique<LinuxFileSystem>(std::move(user));
}

std::unique_ptr<FileSystem> FileSystem::System(const std::string& sessionUser) {
  UserFolders own{.home = FolderPath(KnownFolder::kUserProfile),
                  .config = FolderPath(KnownFolder::kAppData)};
  if (sessionUser.empty()) return NewLinuxFileSystem(std::move(own));
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  // An unknown name can return 0 with `found` null, so the return code alone is not enough.
  if (::getpwnam_r(sessionUser.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr) {
    return NewLinuxFileSystem({});  // an account we cannot see has no desktop for us
  }
  // Compared by user number: when the session belongs to this process's own account, the folders
  // from our environment apply.
  if (found->pw_uid == ::geteuid()) return NewLinuxFileSystem(std::move(own));
  // Another account: its own variables are out of reach, so the defaults.
  const fs::path home = found->pw_dir;
  return NewLinuxFileSystem({.home = home, .config = home / ".config"});
}

}  // namespace quendo::platform
