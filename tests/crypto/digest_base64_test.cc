/*
 * Checks the digests, Base64, random bytes and constant-time comparison against published vectors
 * and edge cases. The digest table serves both the one-shot functions and the stream, so the two
 * must agree with the same values. Base64 is tested in both directions, then with malformed text
 * that a lenient decoder would accept.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/format.h"
#include "crypto/crypto.h"
#include "crypto/hex.h"

namespace quendo::crypto {
namespace {

// Must stay above kDigestCases, which copies it: objects in one file are initialised in the order
// of their definitions.
const std::string kMillionA(1000000, 'a');
// 56 bytes long: with the padding byte and the 8-byte length that SHA adds it comes to 65, one
// more than a 64-byte block, so a second block is needed.
constexpr std::string_view kTwoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

struct DigestCase {
  std::string_view name;
  std::string input;
  std::string_view sha256;
  std::string_view sha1;
};

// FIPS 180 example messages.
const DigestCase kDigestCases[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"two blocks", std::string(kTwoBlocks),
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"million a", kMillionA, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
     "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

TEST(DigestTest, MatchesPublishedVectors) {
  for (const DigestCase& c : kDigestCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HexBytes(Sha256(c.input)), c.sha256);
    EXPECT_EQ(HexBytes(Sha1(c.input)), c.sha1);
  }
}

TEST(DigestTest, StreamInUnevenPiecesEqualsOneShotAndResetsAfterFinal) {
  for (const DigestCase& c : kDigestCases) {
    SCOPED_TRACE(c.name);
    Sha256Stream stream;
    // Piece sizes that straddle the 64-byte block boundary in many ways.
    std::string_view rest = c.input;
    // Pieces grow as 1, 4, 13, 40, 121, so the running totals 1, 5, 18, 58, 179 miss the block
    // boundaries. For the empty input the loop does not run, and Final is tested without any
    // Update.
    for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 1) {
      const std::size_t n = std::min(piece, rest.size());
      stream.Update(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    EXPECT_EQ(HexBytes(stream.Final()), c.sha256);
    // No reset call comes between: Final itself must leave the stream ready for a new message.
    // Entry 1 of the table has to remain \"abc\".
    stream.Update("abc");
    EXPECT_EQ(HexBytes(stream.Final()), kDigestCases[1].sha256);
  }
}

// RFC 4648 section 10.
struct Base64Case {
  std::string_view bytes;
  std::string_view text;
};
const Base64Case kBase64Cases[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64Test, RfcVectorsBothWays) {
  for (const Base64Case& c : kBase64Cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Base64Encode(c.bytes), c.text);
    Result<std::string> decoded = Base64Decode(c.text);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(*decoded, c.bytes);
  }
}

TEST(Base64Test, AllByteValuesRoundTripUsingBothSpecialCharacters) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // The three lengths cover each padding form: 256 bytes leave one over and end in \"==\", 255
  // divide evenly by three, and 254 leave two and end in \"=\".
  for (std::size_t len : {bytes.size(), bytes.size() - 1, bytes.size() - 2}) {
    const std::string text = Base64Encode(bytes.substr(0, len));
    EXPECT_NE(text.find('+'), std::string::npos);
    EXPECT_NE(text.find('/'), std::string::npos);
    Result<std::string> decoded = Base64Decode(text);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(*decoded, bytes.substr(0, len));
  }
}

TEST(Base64Test, RejectsEverythingButTheStrictForm) {
  // The two cases with non-zero spare bits: \"h\" is 33, binary 100001, and its low four bits
  // belong to no byte, so only \"Zg==\" is valid for \"f\". Likewise \"9\" is 61, with low bits
  // 01, where \"Zm8=\" has 00.
  const std::string_view bad[] = {
      "Zg",                          // padding missing
      "Zg=",                         // padding short
      "Zg===",                       // padding long
      "Z===",                        // three padding characters
      "====",                        // padding only
      "Zm9v=",                       // padding after a whole quad
      "Zg==Zg==",                    // padding in the middle
      "Zm=v",                        // padding inside a quad
      " Zm9v",                       // leading space
      "Zm9v\n",                      // trailing line feed
      "Zm9v\r\n",                    // trailing CR LF
      "Zm 9v",                       // inner space
      "Zm9\tv",                      // tab
      "Zm9v-_==",                    // URL-safe alphabet
      "Zm9v*A==",                    // garbage character
      std::string_view("Zm9\0", 4),  // NUL byte
      "Zh==",                        // non-zero bits beyond the last byte (1 byte)
      "Zm9=",                        // non-zero bits beyond the last byte (2 bytes)
      "Z",                           // lone character
  };
  for (std::string_view text : bad) {
    // Quote makes the control characters and the NUL visible in a failure message.
    SCOPED_TRACE(Quote(text));
    EXPECT_FALSE(Base64Decode(text).ok());
  }
}

TEST(RandomTest, FillsBuffersOfAnySizeWithDifferentBytes) {
  Result<std::string> a = RandomBytes(64);
  Result<std::string> b = RandomBytes(64);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 64u);
  // Two honest draws of 64 bytes agree with a chance of 1 in 2^512, so a match means a broken
  // generator.
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, std::string(64, '\0'));
  Result<std::string> none = RandomBytes(0);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST(ConstantTimeEqualTest, ComparesWholeContentAndLength) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(ConstantTimeEqual("Secret", "secret"));
  // The length of 7 includes the NUL, so a comparison that stopped there would wrongly report
  // equality.
  EXPECT_FALSE(ConstantTimeEqual("secret", std::string_view("secret\0", 7)));
}

}  // namespace
}  // namespace quendo::crypto
