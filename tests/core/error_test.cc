/*
 * Checks that an Error keeps its identity and system code while layers of text are wrapped around
 * it, and that Result holds either a value or such an error. Identity belongs to the error made by
 * Fixed, not to its wording.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace quendo {
namespace {

const Error kLoginRefused = Error::Fixed("login refused");

TEST(ErrorTest, EmptyErrorIsNilAndOk) {
  Error err;
  EXPECT_TRUE(err.ok());
  EXPECT_FALSE(err);
  EXPECT_EQ(err.message(), "<nil>");
  EXPECT_EQ(fmt::format("{}", err), "<nil>");
}

TEST(ErrorTest, IsSeesThroughWrappingButNotText) {
  // Wrapf's text replaces the message of the error it wraps, which lives on only as the cause. So
  // \"auth\" is missing from the final text, yet Is still finds kLoginRefused two levels down.
  Error wrapped = Wrapf(Wrapf(kLoginRefused, "auth: {}", kLoginRefused), "session: {}",
                        Error::New("x"));
  EXPECT_TRUE(Is(wrapped, kLoginRefused));
  EXPECT_EQ(wrapped.message(), "session: x");

  // Same text, different identity.
  Error lookalike = Error::Fixed("login refused");
  EXPECT_FALSE(Is(lookalike, kLoginRefused));
  EXPECT_FALSE(Is(Error(), kLoginRefused));
  EXPECT_TRUE(Is(kLoginRefused, kLoginRefused));
}

TEST(ErrorTest, AnnotatePutsStepInFront) {
  Error err = Annotate("OpenService", kLoginRefused);
  EXPECT_EQ(err.message(), "OpenService: login refused");
  EXPECT_TRUE(Is(err, kLoginRefused));
  EXPECT_EQ(err.cause(), kLoginRefused);
}

TEST(ErrorTest, SystemErrorKeepsCodeThroughWrapping) {
  Error err = Annotate("load", Error::System("open x", ENOENT));
  EXPECT_TRUE(IsNotFound(err));
  EXPECT_EQ(err.system_code(), ENOENT);
  EXPECT_EQ(err.message(), "load: open x: No such file or directory");
  EXPECT_FALSE(IsNotFound(Error::System("open", EACCES)));
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good = 7;
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad = Error::New("nope");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
}

}  // namespace
}  // namespace quendo
