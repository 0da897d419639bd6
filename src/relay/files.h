// Small file helpers for the data folder.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quendo::relay {

// Creates `dir` (and missing parents) with mode 0700 when it does not exist.
Error EnsurePrivateDir(const std::filesystem::path& dir);

// The whole file; fails when it is larger than `limit` bytes.
Result<std::string> ReadSmallFile(const std::filesystem::path& path, std::size_t limit);

// Writes `data` to a fresh temporary file beside `path` with `mode`, syncs
// it, and renames it over `path`, so readers see the old or the new content,
// never a part.
Error WriteFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode);

// Flushes a folder's entries (after a rename into it).
Error SyncDir(const std::filesystem::path& dir);

}  // namespace quendo::relay
