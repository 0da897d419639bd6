/*
 * Checks HKDF, PBKDF2 and AES-GCM against published vectors, then at the edges of the inputs they
 * accept. The key derivation tables hold raw input bytes and hex output, while the GCM table is
 * hex throughout and is decoded with Unhex at each call. For GCM an object is made once from a key
 * and then used for several seal and open calls, so the tests also cover what one call leaves
 * behind for the next. Sealed text is the ciphertext followed directly by the tag.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/format.h"
#include "crypto/crypto.h"
#include "crypto/hex.h"

namespace quendo::crypto {
namespace {

using quendo::testutil::Unhex;

// The bytes from first up to but not including end: Range(0xf0, 0xfa) gives the ten bytes f0 to
// f9. Counting in int lets end be 0x100, so that ff can be included; a one-byte counter would wrap
// before reaching it.
std::string Range(int first, int end) {
  std::string out;
  for (int i = first; i < end; ++i) out.push_back(static_cast<char>(i));
  return out;
}

// Key material, salt and info are raw bytes and may contain NUL, hence std::string; only okm is
// hex.
struct HkdfCase {
  std::string_view name;
  std::string key_material;
  std::string salt;
  std::string info;
  // In bytes, so okm has twice as many digits. SHA-256 yields 32 bytes per block: 42 takes one
  // block and 10 bytes of a second, 82 reaches into a third.
  std::size_t length;
  std::string_view okm;
};

// RFC 5869 appendix A, cases 1-3 (SHA-256).
const HkdfCase kHkdfCases[] = {
    {"basic", std::string(22, '\x0b'), Range(0x00, 0x0d), Range(0xf0, 0xfa), 42,
     "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
    {"longer inputs", Range(0x00, 0x50), Range(0x60, 0xb0), Range(0xb0, 0x100), 82,
     "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e59"
     "0e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
    {"empty salt and info", std::string(22, '\x0b'), "", "", 42,
     "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
};

TEST(HkdfTest, MatchesRfc5869Vectors) {
  for (const HkdfCase& c : kHkdfCases) {
    SCOPED_TRACE(c.name);
    Result<std::string> okm = HkdfSha256(c.key_material, c.salt, c.info, c.length);
    ASSERT_TRUE(okm.ok()) << okm.error().message();
    EXPECT_EQ(HexBytes(*okm), c.okm);
  }
}

TEST(HkdfTest, LengthOutsideTheDefinedRangeFails) {
  EXPECT_FALSE(HkdfSha256("ikm", "salt", "info", 0).ok());
  // HKDF numbers its blocks with a single byte starting at 1, so 255 blocks of 32 bytes are the
  // limit: 8160 bytes succeed and 8161 fail.
  EXPECT_FALSE(HkdfSha256("ikm", "salt", "info", 255 * 32 + 1).ok());
  EXPECT_TRUE(HkdfSha256("ikm", "salt", "info", 255 * 32).ok());
}

// Password and salt are raw bytes that own their storage. The "embedded NUL" case passes explicit
// lengths, because building a string from the bare literal would stop at the NUL.
struct Pbkdf2Case {
  std::string_view name;
  std::string password;
  std::string salt;
  std::uint32_t iterations;
  // Lengths other than 32 test how blocks are joined and cut: 40 needs 8 bytes of a second block,
  // 16 keeps half of the first.
  std::size_t length;
  std::string_view key;
};

// The widely published PBKDF2-HMAC-SHA256 counterparts of the RFC 6070 cases.
const Pbkdf2Case kPbkdf2Cases[] = {
    {"c=1", "password", "salt", 1, 32,
     "120fb6cffcf8b32c43e7225256c4f837a86548c92ccc35480805987cb70be17b"},
    {"c=2", "password", "salt", 2, 32,
     "ae4d0c95af6b46d32d0adff928f06dd02a303f8ef3c251dfd6e2d85a95474c43"},
    {"c=4096", "password", "salt", 4096, 32,
     "c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"},
    {"long, dkLen 40", "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 40,
     "348c89dbcbd32b2f32d814b8116e84cf2b17347ebc1800181c4e2a1fb8dd53e1c635518c7dac47e9"},
    {"embedded NUL", std::string("pass\0word", 9), std::string("sa\0lt", 5), 4096, 16,
     "89b69d0516f829893c696226650a8687"},
};

TEST(Pbkdf2Test, MatchesPublishedVectors) {
  for (const Pbkdf2Case& c : kPbkdf2Cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> key = Pbkdf2Sha256(c.password, c.salt, c.iterations, c.length);
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(HexBytes(*key), c.key);
  }
}

TEST(Pbkdf2Test, ZeroIterationsOrLengthFail) {
  // A count of zero must be reported as an error rather than yield a key.
  EXPECT_FALSE(Pbkdf2Sha256("password", "salt", 0, 32).ok());
  EXPECT_FALSE(Pbkdf2Sha256("password", "salt", 1, 0).ok());
}

// One encryption, all fields but the name in hex. Ciphertext and tag are separate here and have to
// be joined before they are compared with sealed output.
struct GcmCase {
  std::string_view name;
  std::string_view key;
  std::string_view nonce;
  std::string_view plaintext;
  std::string_view additional_data;
  std::string_view ciphertext;
  std::string_view tag;
};

// A 32-byte key, that is AES-256, shared with the nonce below by cases 15 and 16.
constexpr std::string_view kGcmKey =
    "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
constexpr std::string_view kGcmNonce = "cafebabefacedbaddecaf888";

// McGrew and Viega, "The Galois/Counter Mode of Operation", test cases 13-16.
const GcmCase kGcmCases[] = {
    {"13: empty", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"14: one zero block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "00000000000000000000000000000000", "",
     "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
    {"15: four blocks", kGcmKey, kGcmNonce,
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
     "b525b16aedf5aa0de657ba637b391aafd255",
     "",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b105682"
     "8838c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"16: partial block and additional data", kGcmKey, kGcmNonce,
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6"
     "b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b105682"
     "8838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(AesGcmTest, MatchesPublishedVectorsWithOneObjectPerKey) {
  for (const GcmCase& c : kGcmCases) {
    SCOPED_TRACE(c.name);
    Result<AesGcm> gcm = AesGcm::New(Unhex(c.key));
    ASSERT_TRUE(gcm.ok()) << gcm.error().message();
    // Seal returns one string with the tag at the end, so the expected text is joined in the same
    // order.
    const std::string expected = std::string(c.ciphertext) + std::string(c.tag);
    // Seal, open, seal again: the object must reset fully between calls.
    for (int round = 0; round < 2; ++round) {
      Result<std::string> sealed =
          gcm->Seal(Unhex(c.nonce), Unhex(c.additional_data), Unhex(c.plaintext));
      ASSERT_TRUE(sealed.ok()) << sealed.error().message();
      EXPECT_EQ(HexBytes(*sealed), expected);
      // Opens the output of this round's Seal, which has just been compared with the vector.
      Result<std::string> opened = gcm->Open(Unhex(c.nonce), Unhex(c.additional_data), *sealed);
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      EXPECT_EQ(HexBytes(*opened), c.plaintext);
    }
  }
}

TEST(AesGcmTest, SealIntoWritesCiphertextAndTagIntoTheCallersBuffer) {
  // Case 16 has 60 bytes of plaintext, not a multiple of the 16-byte block, and additional data,
  // so partial blocks are covered too.
  const GcmCase& c = kGcmCases[3];
  Result<AesGcm> gcm = AesGcm::New(Unhex(c.key));
  ASSERT_TRUE(gcm.ok());
  const std::string plaintext = Unhex(c.plaintext);
  // A frame with a header before and spare room after the sealed part.
  std::string frame(4 + plaintext.size() + kGcmTagSize + 3, '#');
  // The span starts after the 4-byte header and runs to the end of the frame: 79 bytes, of which
  // 60 + 16 = 76 are to be written.
  std::span<char> body(frame.data() + 4, frame.size() - 4);
  // SealInto reports failure through a value that tests true, the reverse of ok() on a Result, so
  // false is success here and true is a refusal further down.
  ASSERT_FALSE(gcm->SealInto(Unhex(c.nonce), Unhex(c.additional_data), plaintext, body));
  EXPECT_EQ(frame.substr(0, 4), "####");
  EXPECT_EQ(HexBytes(frame.substr(4, plaintext.size() + kGcmTagSize)),
            std::string(c.ciphertext) + std::string(c.tag));
  // The buffer may be larger than needed, but the bytes past the tag must stay untouched.
  EXPECT_EQ(frame.substr(frame.size() - 3), "###");

  // One byte short of the 76 that ciphertext and tag need.
  std::string too_small(plaintext.size() + kGcmTagSize - 1, '\0');
  EXPECT_TRUE(gcm->SealInto(Unhex(c.nonce), "", plaintext, too_small));
  // This buffer is exactly large enough, but the plaintext is a view of its own first 60 bytes:
  // input and output must not overlap.
  std::string in_place = plaintext + std::string(kGcmTagSize, '\0');
  EXPECT_TRUE(gcm->SealInto(Unhex(c.nonce), "",
                            std::string_view(in_place).substr(0, plaintext.size()), in_place));
}

TEST(AesGcmTest, OpenRejectsEveryTamperingWithTheAuthenticationError) {
  const GcmCase& c = kGcmCases[3];
  Result<AesGcm> gcm = AesGcm::New(Unhex(c.key));
  ASSERT_TRUE(gcm.ok());
  const std::string nonce = Unhex(c.nonce);
  const std::string aad = Unhex(c.additional_data);
  const std::string sealed = Unhex(std::string(c.ciphertext) + std::string(c.tag));

  // Holds full copies of the inputs, so each case can alter one of them and leave the others
  // valid.
  struct Tampered {
    std::string_view name;
    std::string nonce, aad, sealed;
  };
  std::vector<Tampered> cases;
  // With 76 sealed bytes these are positions 0, 38 and 75: the first two fall in the ciphertext (0
  // to 59), the last in the tag.
  for (std::size_t i : {std::size_t{0}, sealed.size() / 2, sealed.size() - 1}) {
    std::string s = sealed;
    s[i] ^= 0x01;
    cases.push_back({"flipped sealed byte", nonce, aad, s});
  }
  std::string other_nonce = nonce;
  // The last of the nonce's 12 bytes: 88 becomes 89.
  other_nonce[11] ^= 0x01;
  cases.push_back({"other nonce", other_nonce, aad, sealed});
  cases.push_back({"other additional data", nonce, aad + "x", sealed});
  cases.push_back({"no additional data", nonce, "", sealed});
  // Still longer than a tag, but its last 16 bytes are no longer the real one.
  cases.push_back({"tag cut short", nonce, aad, sealed.substr(0, sealed.size() - 1)});
  // Fifteen bytes cannot hold even a tag, so the length has to be checked before the tag is split
  // off; the empty input is the extreme of the same case.
  cases.push_back({"tag only part", nonce, aad, sealed.substr(sealed.size() - 15)});
  cases.push_back({"empty", nonce, aad, ""});

  for (const Tampered& t : cases) {
    SCOPED_TRACE(t.name);
    Result<std::string> opened = gcm->Open(t.nonce, t.aad, t.sealed);
    ASSERT_FALSE(opened.ok());
    // Callers see the same error whatever was altered, and input too short to hold a tag is no
    // exception.
    EXPECT_TRUE(Is(opened.error(), kErrMessageAuthentication)) << opened.error().message();
  }
  // A failed open leaves the object usable.
  EXPECT_TRUE(gcm->Open(nonce, aad, sealed).ok());
}

TEST(AesGcmTest, WrongKeyOrNonceSizeFails) {
  // 16 bytes would be a valid AES-128 key, but New takes only 32-byte keys.
  EXPECT_FALSE(AesGcm::New(std::string(16, 'k')).ok());
  EXPECT_FALSE(AesGcm::New(std::string(33, 'k')).ok());
  Result<AesGcm> gcm = AesGcm::New(std::string(32, 'k'));
  ASSERT_TRUE(gcm.ok());
  // GCM as a standard allows other nonce lengths; this interface accepts 12 bytes, so 11 and 16
  // are both refused.
  EXPECT_FALSE(gcm->Seal(std::string(11, 'n'), "", "data").ok());
  EXPECT_FALSE(gcm->Seal(std::string(16, 'n'), "", "data").ok());
  EXPECT_FALSE(gcm->Open(std::string(8, 'n'), "", std::string(32, 'x')).ok());
}

}  // namespace
}  // namespace quendo::crypto
