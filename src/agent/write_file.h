// Writing small state files in place with a given mode.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/error.h"

namespace quendo::agent {

inline constexpr auto kPublicFolderMode =
    std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
    std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
    std::filesystem::perms::others_exec;  // 0755
inline constexpr auto kPublicFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
    std::filesystem::perms::group_read | std::filesystem::perms::others_read;  // 0644
inline constexpr auto kOwnerOnlyFileMode =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;  // 0600

// Creates or truncates `path` and writes `bytes`; the file ends up with
// exactly `mode`, also when it existed with another one. A symbolic link at
// `path` is refused.
Error writeFileMode(const std::filesystem::path& path, std::string_view bytes,
                    std::filesystem::perms mode);

// Reads a regular file of at most `limit` bytes; a symbolic link, another
// kind of file or a larger file is refused.
Result<std::string> readSmallFile(const std::filesystem::path& path, std::size_t limit);

}  // namespace quendo::agent
