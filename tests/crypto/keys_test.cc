/*
 * Checks the Ed25519 and X25519 functions in two ways: against published vectors, and through
 * properties that must hold for freshly generated keys. The vector tables hold hex text; a loop
 * decodes the inputs with Unhex, makes the call and compares the HexBytes text of the output with
 * the table. That comparison is of text, so the tables must keep the same letter case as HexBytes.
 * Calls that can fail hand back a Result, which a test asserts to be ok before reading its value.
 * The tests share only constant tables and can run in any order.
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

// One signature vector. Apart from the name, the fields are hex text and must go through Unhex
// before use; they are views into string literals, so nothing here owns memory.
struct Ed25519Case {
  std::string_view name;
  std::string_view seed;
  std::string_view public_key;
  // May be empty: "" stands for the empty message, while "72" is the single byte 0x72.
  std::string_view message;
  std::string_view signature;
};

// RFC 8032 section 7.1.
const Ed25519Case kEd25519Cases[] = {
    {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
    {"test SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "b"
     "bd454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e"
     "0303dca179c138ac17ad9bef1177331a704"},
};

TEST(Ed25519Test, MatchesRfc8032Vectors) {
  for (const Ed25519Case& c : kEd25519Cases) {
    // The cases share the same assertion lines, so the name is what tells them apart in a failure.
    SCOPED_TRACE(c.name);
    Result<Ed25519Keys> keys = Ed25519FromSeed(Unhex(c.seed));
    // ASSERT rather than EXPECT, because the lines below read through the result.
    ASSERT_TRUE(keys.ok()) << keys.error().message();
    EXPECT_EQ(HexBytes(keys->seed), c.seed);
    EXPECT_EQ(HexBytes(keys->public_key), c.public_key);
    // Ed25519 derives its nonce from the key and the message instead of drawing a random one, so
    // the signature can be compared byte for byte.
    Result<std::string> signature = Ed25519Sign(Unhex(c.seed), Unhex(c.message));
    ASSERT_TRUE(signature.ok()) << signature.error().message();
    EXPECT_EQ(HexBytes(*signature), c.signature);
    // Takes the table's key and signature, not the ones computed above, so verification is checked
    // independently of key derivation and signing.
    EXPECT_TRUE(Ed25519Verify(Unhex(c.public_key), Unhex(c.message), Unhex(c.signature)));
  }
}

TEST(Ed25519Test, VerifyRejectsAnyChangeAndMalformedInput) {
  // "test 3" has the two-byte message af 82. The case must have a non-empty message, since byte 0
  // is flipped below.
  const Ed25519Case& c = kEd25519Cases[2];
  const std::string key = Unhex(c.public_key);
  const std::string message = Unhex(c.message);
  const std::string signature = Unhex(c.signature);
  std::string flipped_signature = signature;
  // A signature is 64 bytes, R followed by S; byte 40 lies in S.
  flipped_signature[40] ^= 0x01;
  std::string flipped_message = message;
  // Flips the top bit of the first byte: af becomes 2f.
  flipped_message[0] ^= 0x80;
  std::string other_key = Unhex(kEd25519Cases[0].public_key);

  EXPECT_FALSE(Ed25519Verify(key, message, flipped_signature));
  EXPECT_FALSE(Ed25519Verify(key, flipped_message, signature));
  EXPECT_FALSE(Ed25519Verify(other_key, message, signature));
  // From here on the lengths are wrong: a 31-byte key, then signatures of 63 and 65 bytes. The
  // 65-byte one starts with a complete valid signature, so checking just the first 64 bytes would
  // accept it.
  EXPECT_FALSE(Ed25519Verify(key.substr(1), message, signature));
  EXPECT_FALSE(Ed25519Verify(key, message, signature.substr(0, 63)));
  EXPECT_FALSE(Ed25519Verify(key, message, signature + '\0'));
  EXPECT_FALSE(Ed25519Verify("", message, ""));
}

TEST(Ed25519Test, GeneratedKeysSignAndDifferEachTime) {
  Result<Ed25519Keys> a = Ed25519Generate();
  Result<Ed25519Keys> b = Ed25519Generate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->seed.size(), kEd25519SeedSize);
  EXPECT_EQ(a->public_key.size(), kEd25519PublicSize);
  // Two independent random 32-byte seeds coincide with negligible probability, so equality means
  // that the generator repeats itself.
  EXPECT_NE(a->seed, b->seed);
  // The seed alone must be enough to restore the pair, so a caller can store it and derive the
  // public key again.
  Result<Ed25519Keys> again = Ed25519FromSeed(a->seed);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->public_key, a->public_key);
  Result<std::string> signature = Ed25519Sign(a->seed, "hello");
  ASSERT_TRUE(signature.ok());
  EXPECT_TRUE(Ed25519Verify(a->public_key, "hello", *signature));
  EXPECT_FALSE(Ed25519Verify(b->public_key, "hello", *signature));
}

TEST(Ed25519Test, SeedOfWrongSizeFails) {
  // One byte either side of the 32-byte seed, plus empty and double length. Signing must refuse
  // the same sizes as key derivation, as it takes the seed directly.
  for (std::size_t size : {0, 31, 33, 64}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(Ed25519FromSeed(std::string(size, 'k')).ok());
    EXPECT_FALSE(Ed25519Sign(std::string(size, 'k'), "m").ok());
  }
}

// One call of the X25519 function, in hex: the scalar is the private key, u the peer's public key.
struct X25519Case {
  std::string_view name;
  std::string_view scalar;
  std::string_view u;
  std::string_view result;
};

// RFC 7748 section 5.2.
const X25519Case kX25519Cases[] = {
    {"vector 1", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
     "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
     "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
    {"vector 2", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
     "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
     "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
};

TEST(X25519Test, MatchesRfc7748FunctionVectors) {
  for (const X25519Case& c : kX25519Cases) {
    SCOPED_TRACE(c.name);
    // The raw vectors also exercise input decoding. In vector 1 the scalar's first byte a5 is
    // clamped to a0 (low three bits cleared) and its last byte c4 to 44; in vector 2 the last byte
    // of u, 93, has its top bit ignored.
    Result<std::string> secret = X25519SharedSecret(Unhex(c.scalar), Unhex(c.u));
    ASSERT_TRUE(secret.ok()) << secret.error().message();
    EXPECT_EQ(HexBytes(*secret), c.result);
  }
}

TEST(X25519Test, MatchesRfc7748DiffieHellmanExample) {
  const std::string alice_private =
      Unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  const std::string bob_private =
      Unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // Derives the public halves from fixed private keys, so they can be checked before they feed the
  // exchange below.
  Result<X25519Keys> alice = X25519FromPrivate(alice_private);
  Result<X25519Keys> bob = X25519FromPrivate(bob_private);
  ASSERT_TRUE(alice.ok() && bob.ok());
  EXPECT_EQ(HexBytes(alice->public_key),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(HexBytes(bob->public_key),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const std::string_view shared =
      "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  // Each side combines its own private key with the other's public key; both must reach the same
  // 32 bytes.
  Result<std::string> at_alice = X25519SharedSecret(alice_private, bob->public_key);
  Result<std::string> at_bob = X25519SharedSecret(bob_private, alice->public_key);
  ASSERT_TRUE(at_alice.ok() && at_bob.ok());
  EXPECT_EQ(HexBytes(*at_alice), shared);
  EXPECT_EQ(HexBytes(*at_bob), shared);
}

TEST(X25519Test, LowOrderPeerKeysAreRejected) {
  // Any private key will do: clamping makes the scalar a multiple of 8, which takes each point
  // below to zero.
  Result<X25519Keys> own = X25519Generate();
  ASSERT_TRUE(own.ok());
  // u = 0, u = 1 and a point of order 8: each forces an all-zero result.
  const std::string_view low_order[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  for (std::string_view u : low_order) {
    SCOPED_TRACE(u);
    EXPECT_FALSE(X25519SharedSecret(own->private_key, Unhex(u)).ok());
  }
}

TEST(X25519Test, GeneratedPairsAgreeAndWrongSizesFail) {
  Result<X25519Keys> a = X25519Generate();
  Result<X25519Keys> b = X25519Generate();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->private_key, b->private_key);
  Result<std::string> ab = X25519SharedSecret(a->private_key, b->public_key);
  Result<std::string> ba = X25519SharedSecret(b->private_key, a->public_key);
  ASSERT_TRUE(ab.ok() && ba.ok());
  EXPECT_EQ(*ab, *ba);
  // Both arguments are length-checked: 31 bytes fail as the peer key and as the private key, and
  // 33 bytes fail when deriving a pair.
  EXPECT_FALSE(X25519SharedSecret(a->private_key, b->public_key.substr(1)).ok());
  EXPECT_FALSE(X25519SharedSecret(a->private_key.substr(1), b->public_key).ok());
  EXPECT_FALSE(X25519FromPrivate(std::string(33, 'k')).ok());
}

}  // namespace
}  // namespace quendo::crypto
