/*
 * Exercises pinDevice through a UserStore whose load and save callbacks work on an in-memory map,
 * so a test can plant stored text, or read back exactly what was written. An Error that tests
 * false means success, which is why ASSERT_FALSE stands for an accepted key. Pins carry over
 * between calls within one test but not between tests, as each gets a new fixture.
 */
#include "viewer/known_devices.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <map>

#include "viewer/errors.h"

namespace quendo::viewer {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class PinDeviceTest : public ::testing::Test {
 protected:
  // The callbacks capture only this and use members declared further down, so they must not run
  // before the fixture is fully constructed.
  UserStore store_{[this](const std::filesystem::path& path) -> Result<std::string> {
                     if (load_error_) return load_error_;
                     const auto found = files_.find(path.string());
                     // ENOENT is how a list that does not exist yet looks; the first pin of a test
                     // starts from it and has to succeed.
                     if (found == files_.end())
                       return Error::System("open " + path.string(), ENOENT);
                     return found->second;
                   },
                   [this](const std::filesystem::path& path, std::string_view bytes) {
                     files_[path.string()] = std::string(bytes);
                     return Error{};
                   }};
  std::map<std::string, std::string> files_;
  Error load_error_;
  const std::string key_a_ = std::string(32, 'a');
  const std::string key_b_ = std::string(32, 'b');
  const std::filesystem::path path_ = "/data/known.dat";
};

TEST_F(PinDeviceTest, TheFirstKeyIsPinnedAndTheSameKeyPassesLater) {
  ASSERT_FALSE(pinDevice(store_, path_, "123456789", key_a_));
  // The key is stored as Base64: ten groups "aaa" give "YWFh" each, and the last two of the 32
  // bytes give "YWE=".
  EXPECT_EQ(files_[path_.string()],
            R"({"123456789":"YWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWE="})");
  EXPECT_FALSE(pinDevice(store_, path_, "123456789", key_a_));
  ASSERT_FALSE(pinDevice(store_, path_, "987654321", key_b_));
  EXPECT_THAT(files_[path_.string()], HasSubstr("\"987654321\":"));
}

TEST_F(PinDeviceTest, AnotherKeyForAKnownDeviceIsRefused) {
  ASSERT_FALSE(pinDevice(store_, path_, "123456789", key_a_));
  const std::string before = files_[path_.string()];
  const Error err = pinDevice(store_, path_, "123456789", key_b_);
  EXPECT_TRUE(Is(err, kErrDeviceKeyChanged));
  EXPECT_EQ(err.message(),
            "the device key changed: ID 123456789 now reports a different key; if the PC was "
            "reinstalled delete /data/known.dat");
  EXPECT_EQ(files_[path_.string()], before);
}

TEST_F(PinDeviceTest, UnreadableListsAreErrorsThatKeepTheFile) {
  files_[path_.string()] = "[1,2]";
  Error err = pinDevice(store_, path_, "123456789", key_a_);
  EXPECT_THAT(err.message(), StartsWith("device list unreadable: "));
  // Here the list is an object, but the entry is a number where a Base64 string belongs.
  files_[path_.string()] = R"({"123456789": 5})";
  err = pinDevice(store_, path_, "123456789", key_a_);
  EXPECT_THAT(err.message(), StartsWith("device list unreadable: "));
  EXPECT_FALSE(Is(err, kErrDeviceKeyChanged));

  load_error_ = Error::New("unprotect: wrong user");
  err = pinDevice(store_, path_, "123456789", key_a_);
  EXPECT_EQ(err.message(), "device list cannot be decrypted: unprotect: wrong user");
  // The added prefix must not hide the cause: Is still finds the load error inside the wrapped
  // one.
  EXPECT_TRUE(Is(err, load_error_));
}

}  // namespace
}  // namespace quendo::viewer
