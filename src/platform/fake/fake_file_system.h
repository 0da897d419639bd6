// In-memory files and folders for tests, with "/"-separated paths below
// "/", failures on demand (a disk that fills up, a file that cannot be read
// to its end) and a choice of letter-case rules.
//
// Thread-safe: the program under test and the test may use it at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/file_system.h"

namespace quendo::platform::fake {

class FakeFileSystem final : public FileSystem {
 public:
  // `ignoreCase`: names that differ only in ASCII letter case name the same
  // file (as on Windows).
  explicit FakeFileSystem(bool ignoreCase = false) : ignoreCase_(ignoreCase) {}

  // Adds a folder and its missing parents.
  void AddFolder(const std::string& path, std::int64_t modified = 0);
  // Adds (or replaces) a file; missing parent folders are added.
  void AddFile(const std::string& path, std::string content, std::int64_t modified = 0);
  // The content of a file, or nothing when there is no file at `path`.
  std::optional<std::string> Content(const std::string& path);
  void SetDesktop(std::string path);
  void SetRoots(std::vector<std::string> roots);
  // Writes to files created at `path` fail with "no space left" once the
  // file would grow beyond `bytes`.
  void FailWritesBeyond(const std::string& path, std::size_t bytes);
  // Reads of `path` fail with an I/O error after `bytes` bytes.
  void FailReadsAfter(const std::string& path, std::size_t bytes);
  // Closing files written at `path` fails (data that never reached the disk).
  void FailClose(const std::string& path);

  std::vector<std::string> Roots() override;
  std::string DesktopFolder() override;
  Result<std::vector<FolderEntry>> List(std::string_view folder, std::size_t limit) override;
  Result<std::unique_ptr<ReadableFile>> OpenForReading(std::string_view path) override;
  Result<std::unique_ptr<WritableFile>> CreateTruncated(std::string_view path) override;
  Error RemoveFile(std::string_view path) override;
  bool Exists(std::string_view path) override;
  bool IsSeparator(char c) const override { return c == '/'; }
  std::string SameFileKey(std::string_view path) const override;

  struct Node {
    std::string name;  // as created
    bool folder = false;
    std::string content;
    std::int64_t modified = 0;
  };

 private:
  std::string KeyLocked(std::string_view path) const;
  void AddFolderLocked(const std::string& path, std::int64_t modified);

  const bool ignoreCase_;
  std::mutex mu_;  // guards every member below and the content of every node
  std::map<std::string, std::shared_ptr<Node>> nodes_;  // by key of the whole path
  std::vector<std::string> roots_{"/"};
  std::string desktop_;
  std::map<std::string, std::size_t> writeLimits_;  // by key
  std::map<std::string, std::size_t> readLimits_;   // by key
  std::map<std::string, bool> closeFailures_;       // by key

  friend class FakeWritable;
  friend class FakeReadable;
};

}  // namespace quendo::platform::fake
