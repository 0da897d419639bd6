/*
 * Keeps files and folders in one map from path key to shared node and serves the FileSystem
 * interface from it. Keys drop trailing slashes and, with ignoreCase_, fold ASCII letters, while
 * nodes keep the name as created. Readers work on a copy of the content taken at opening; writers
 * share the node and lock the file system's mutex, so they must not outlive the file system. The
 * map starts empty: even "/" is missing until a folder or file is added.
 */
#include "platform/fake/fake_file_system.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quendo::platform::fake {
namespace {

Error PathError(std::string_view op, std::string_view path, int code) {
  return Error::System(std::string(op) + " " + std::string(path), code);
}

// "/a/b/" -> "/a/b"; the root stays "/".
std::string Trimmed(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// "/a/b" gives "/a" and "/a" gives "/". Both "/" and a name without a slash give an empty string,
// which is where AddFolderLocked stops climbing.
std::string ParentOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || path == "/") return {};
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

class FakeReadable final : public ReadableFile {
 public:
  FakeReadable(std::string content, std::optional<std::size_t> failAfter, std::string path)
      : content_(std::move(content)), failAfter_(failAfter), path_(std::move(path)) {}

  Result<std::size_t> Read(std::span<char> buffer) override {
    std::size_t end = content_.size();
    if (failAfter_) {
      // With 10 bytes of content and a limit of 4, a 3-byte buffer gets 3 bytes, then 1, then EIO.
      // A limit of 12 is never reached, so reading ends normally with 0; a limit of exactly 10
      // gives EIO in place of that 0.
      if (pos_ >= *failAfter_) return PathError("read", path_, EIO);
      end = std::min(end, *failAfter_);
    }
    // pos_ never passes end, so the subtraction cannot wrap around.
    const std::size_t n = std::min(buffer.size(), end - pos_);
    std::memcpy(buffer.data(), content_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const std::string content_;
  const std::optional<std::size_t> failAfter_;
  const std::string path_;
  std::size_t pos_ = 0;
};

// Stays outside the unnamed namespace because the header befriends the class of this name in fake;
// that gives it access to mu_, writeLimits_ and closeFailures_.
class FakeWritable final : public WritableFile {
 public:
  FakeWritable(FakeFileSystem& files, std::shared_ptr<FakeFileSystem::Node> node, std::string key,
               std::string path)
      : files_(files), node_(std::move(node)), key_(std::move(key)), path_(std::move(path)) {}

  Error Write(std::string_view bytes) override {
    std::lock_guard lock(files_.mu_);
    if (closed_) return PathError("write", path_, EBADF);
    const auto limit = files_.writeLimits_.find(key_);
    // All or nothing: with 8 bytes stored and a limit of 10, writing 2 succeeds and writing 3
    // stores none of them. The limit is looked up at each write, so it can also be set after the
    // file was opened.
    if (limit != files_.writeLimits_.end() &&
        node_->content.size() + bytes.size() > limit->second) {
      return PathError("write", path_, ENOSPC);
    }
    node_->content.append(bytes);
    return {};
  }
  Error Close() override {
    std::lock_guard lock(files_.mu_);
    if (closed_) return {};
    // Set before the failure check, so only the first Close reports the error and a repeated one
    // succeeds.
    closed_ = true;
    if (files_.closeFailures_.contains(key_)) return PathError("close", path_, EIO);
    return {};
  }

 private:
  FakeFileSystem& files_;
  // Stays writable after the file was removed, as an unlinked file does.
  const std::shared_ptr<FakeFileSystem::Node> node_;
  const std::string key_;
  const std::string path_;
  bool closed_ = false;
};

std::string FakeFileSystem::SameFileKey(std::string_view path) const {
  std::string key(path);
  if (ignoreCase_) {
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return key;
}

// Trims first, so "/a/" and "/a" share a key; SameFileKey alone would keep them apart.
std::string FakeFileSystem::KeyLocked(std::string_view path) const {
  return SameFileKey(Trimmed(path));
}

void FakeFileSystem::AddFolderLocked(const std::string& path, std::int64_t modified) {
  const std::string trimmed = Trimmed(path);
  if (trimmed.empty()) return;
  const std::string parent = ParentOf(trimmed);
  // Parents come first: "/a/b" adds "/", then "/a", then itself. Parents added this way get the
  // time 0.
  if (!parent.empty()) AddFolderLocked(parent, 0);
  auto& node = nodes_[KeyLocked(trimmed)];
  // An existing folder keeps its name and time; a file at this path is replaced by the folder.
  if (node && node->folder) return;
  const auto slash = trimmed.rfind('/');
  node = std::make_shared<Node>(Node{.name = trimmed == "/" ? "/" : trimmed.substr(slash + 1),
                                     .folder = true,
                                     .content = {},
                                     .modified = modified});
}

void FakeFileSystem::AddFolder(const std::string& path, std::int64_t modified) {
  std::lock_guard lock(mu_);
  AddFolderLocked(path, modified);
}

void FakeFileSystem::AddFile(const std::string& path, std::string content, std::int64_t modified) {
  std::lock_guard lock(mu_);
  const std::string trimmed = Trimmed(path);
  AddFolderLocked(ParentOf(trimmed), 0);
  // A new node takes the place of an old one, so a writer still open on the old file no longer
  // affects this path.
  nodes_[KeyLocked(trimmed)] =
      std::make_shared<Node>(Node{.name = trimmed.substr(trimmed.rfind('/') + 1),
                                  .content = std::move(content),
                                  .modified = modified});
}

std::optional<std::string> FakeFileSystem::Content(const std::string& path) {
  std::lock_guard lock(mu_);
  const auto it = nodes_.find(KeyLocked(path));
  if (it == nodes_.end() || it->second->folder) return std::nullopt;
  return it->second->content;
}

void FakeFileSystem::SetDesktop(std::string path) {
  std::lock_guard lock(mu_);
  desktop_ = std::move(path);
}

void FakeFileSystem::SetRoots(std::vector<std::string> roots) {
  std::lock_guard lock(mu_);
  roots_ = std::move(roots);
}

void FakeFileSystem::FailWritesBeyond(const std::string& path, std::size_t bytes) {
  std::lock_guard lock(mu_);
  // Kept by path and not in the node, so it can be set before the file exists and still holds
  // after the file is removed.
  writeLimits_[KeyLocked(path)] = bytes;
}

void FakeFileSystem::FailReadsAfter(const std::string& path, std::size_t bytes) {
  std::lock_guard lock(mu_);
  // Copied into the reader at opening, so it only affects files opened afterwards.
  readLimits_[KeyLocked(path)] = bytes;
}

void FakeFileSystem::FailClose(const std::string& path) {
  std::lock_guard lock(mu_);
  closeFailures_[KeyLocked(path)] = true;
}

std::vector<std::string> FakeFileSystem::Roots() {
  std::lock_guard lock(mu_);
  return roots_;
}

std::string FakeFileSystem::DesktopFolder() {
  std::lock_guard lock(mu_);
  return desktop_;
}

Result<std::vector<FolderEntry>> FakeFileSystem::List(std::string_view folder, std::size_t limit) {
  std::lock_guard lock(mu_);
  const std::string key = KeyLocked(folder);
  const auto it = nodes_.find(key);
  if (it == nodes_.end()) return PathError("open", folder, ENOENT);
  if (!it->second->folder) return PathError("open", folder, ENOTDIR);
  std::vector<FolderEntry> out;
  for (const auto& [path, node] : nodes_) {
    // Takes direct children only: for "/a", "/a/b" is listed and "/a/b/c" is not.
    if (path == key || ParentOf(path) != key) continue;
    out.push_back({.name = node->name,
                   .folder = node->folder,
                   .size = node->folder ? 0 : static_cast<std::int64_t>(node->content.size()),
                   .modified = node->modified});
  }
  // Sorted before the cut, so a limit of 2 on "c", "a" and "b" gives "a" and "b". The map is
  // ordered by key, which can differ from the order of the names when case is ignored.
  std::sort(out.begin(), out.end(),
            [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

Result<std::unique_ptr<ReadableFile>> FakeFileSystem::OpenForReading(std::string_view path) {
  std::lock_guard lock(mu_);
  const std::string key = KeyLocked(path);
  const auto it = nodes_.find(key);
  if (it == nodes_.end()) return PathError("open", path, ENOENT);
  if (it->second->folder) return PathError("read", path, EISDIR);
  std::optional<std::size_t> failAfter;
  if (const auto limit = readLimits_.find(key); limit != readLimits_.end()) {
    failAfter = limit->second;
  }
  return std::unique_ptr<ReadableFile>(
      new FakeReadable(it->second->content, failAfter, std::string(path)));
}

Result<std::unique_ptr<WritableFile>> FakeFileSystem::CreateTruncated(std::string_view path) {
  std::lock_guard lock(mu_);
  const std::string trimmed = Trimmed(path);
  const std::string key = KeyLocked(trimmed);
  // Checked before nodes_[key], which inserts an empty pointer for a new key; returning with that
  // left in the map would break the methods that dereference nodes.
  const auto parent = nodes_.find(KeyLocked(ParentOf(trimmed)));
  if (parent == nodes_.end() || !parent->second->folder) return PathError("open", path, ENOENT);
  auto& node = nodes_[key];
  if (node && node->folder) return PathError("open", path, EISDIR);
  if (node) {
    // The node is reused, so writers opened earlier go on in the same file, and the name keeps the
    // spelling it was first created with.
    node->content.clear();
  } else {
    node = std::make_shared<Node>();
    node->name = trimmed.substr(trimmed.rfind('/') + 1);
  }
  return std::unique_ptr<WritableFile>(new FakeWritable(*this, node, key, std::string(path)));
}

Error FakeFileSystem::RemoveFile(std::string_view path) {
  std::lock_guard lock(mu_);
  const auto it = nodes_.find(KeyLocked(path));
  // Removing a file that is not there counts as success.
  if (it == nodes_.end()) return {};
  if (it->second->folder) return PathError("remove", path, EISDIR);
  nodes_.erase(it);
  return {};
}

bool FakeFileSystem::Exists(std::string_view path) {
  std::lock_guard lock(mu_);
  return nodes_.contains(KeyLocked(path));
}

}  // namespace quendo::platform::fake
