// Permission bits of files in tests. Windows files have no mode bits (the
// folder's rights decide), so mode assertions apply on POSIX systems only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

namespace quendo::testutil {

#ifdef _WIN32
inline constexpr bool kPosixModes = false;
#else
inline constexpr bool kPosixModes = true;
#endif

// The permission bits of `path` (0 when it cannot be read).
inline unsigned ModeOf(const std::filesystem::path& path) {
  std::error_code ec;
  const auto perms = std::filesystem::status(path, ec).permissions();
  return ec ? 0u : static_cast<unsigned>(perms) & 07777u;
}

// Expects `path` to have the permission bits `expected` where files have
// mode bits at all.
inline void ExpectMode(const std::filesystem::path& path, unsigned expected) {
  if (kPosixModes) {
    EXPECT_EQ(ModeOf(path), expected) << path;
  }
}

}  // namespace quendo::testutil
