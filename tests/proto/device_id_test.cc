#include "proto/device_id.h"

#include <gtest/gtest.h>

namespace quendo::proto {
namespace {

TEST(DeviceIdTest, NormalizeRemovesOnlySeparators) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"123 456-789.", "123456789"},
      {"ab 12 cd", "ab12cd"},
      {"12_34", "12_34"},    // underscore is no separator
      {"\t1\r2\n3", "123"},  // white space the address book may paste
      {"\v12\f", "\v12\f"},  // other white space stays
      {"AbC", "AbC"},        // no case change
      {"", ""},
      {" -.", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizeID(c.in), c.want) << "input: " << c.in;
}

TEST(DeviceIdTest, FormatGroupsExactlyNineBytes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"123456789", "123 456 789"}, {"12345678", "12345678"},
      {"1234567890", "1234567890"}, {"", ""},
      {"abcdefghi", "abc def ghi"},  // no validation, only the length counts
  };
  for (const Case& c : cases) EXPECT_EQ(FormatID(c.in), c.want) << "input: " << c.in;
}

}  // namespace
}  // namespace quendo::proto
