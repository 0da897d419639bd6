/*
 * Tests Ed25519 identities from three sides: values built in memory, their base64 text form, and
 * the protected file that keeps the seed. The fixture tests go through OpenKeyCodec, which reads
 * the key file or, when its flag allows, creates a missing one, passing the text through the codec
 * it is given. What it wrote is then read back by another route, LoadProtected or a raw file read,
 * so a mistake shared by its own writing and reading would still show. A ProtectedMachine must
 * exist before anything is sealed, because its keys are the ones in use while it lives.
 */
#include "secure/identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "crypto/crypto.h"
#include "crypto/hex.h"
#include "platform/files.h"
#include "secure/protect.h"
#include "support/file_mode.h"
#include "support/protected_machine.h"
#include "support/temp_folder.h"

namespace quendo::secure {
namespace {

namespace fs = std::filesystem;
using quendo::testutil::ProtectedMachine;
using quendo::testutil::TempFolder;
using quendo::testutil::Unhex;

constexpr auto kOwnerOnlyFile = fs::perms::owner_read | fs::perms::owner_write;

// Removes any old file first, so the new one gets its content and owner-only bits from creation. A
// failed ASSERT leaves only this helper, not the test that called it.
void WriteFile(const fs::path& path, std::string_view content) {
  platform::RemoveFileIfPresent(path);
  ASSERT_FALSE(platform::MakeFolders(path.parent_path(), fs::perms::owner_all));
  ASSERT_FALSE(platform::CreateNewFile(path, content, kOwnerOnlyFile));
}

TEST(IdentityTest, KeepsSeedAndPublicKeyAndSignsLikeEd25519) {
  // RFC 8032 test 1.
  Result<Identity> id =
      Identity::FromSeed(Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  ASSERT_TRUE(id.ok()) << id.error().message();
  const std::string public_key =
      Unhex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  EXPECT_EQ(id->Public(), public_key);
  // The private key is the 32-byte seed followed by the 32-byte public key, so the seed can be cut
  // from its front.
  EXPECT_EQ(id->priv(), std::string(id->Seed()) + public_key);
  EXPECT_EQ(id->PublicString(), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  // The vector signs an empty message. Ed25519 signatures are deterministic, so the result can be
  // compared byte for byte.
  Result<std::string> signature = id->Sign("");
  ASSERT_TRUE(signature.ok());
  EXPECT_EQ(*signature,
            Unhex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33b"
                  "acc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"));
}

TEST(IdentityTest, GeneratedIdentitiesAreFreshAndVerifiable) {
  Result<Identity> a = GenerateIdentity();
  Result<Identity> b = GenerateIdentity();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->priv().size(), 64u);
  EXPECT_NE(a->priv(), b->priv());
  // Base64 turns 3 bytes into 4 characters: 32 bytes make ten full groups and one padded group, 11
  // * 4 = 44.
  EXPECT_EQ(a->PublicString().size(), 44u);
  EXPECT_EQ(*ParsePublic(a->PublicString()), a->Public());
  Result<std::string> signature = a->Sign("lindenpost-auth-v1\nchallenge");
  ASSERT_TRUE(signature.ok());
  EXPECT_TRUE(crypto::Ed25519Verify(a->Public(), "lindenpost-auth-v1\nchallenge", *signature));
  // The same signature must fail under the other key, or a verifier that accepts everything would
  // pass this test.
  EXPECT_FALSE(crypto::Ed25519Verify(b->Public(), "lindenpost-auth-v1\nchallenge", *signature));
}

TEST(ParsePublicTest, AcceptsTheTextFormWithSurroundingWhiteSpaceOnly) {
  const std::string key(32, '\x5a');
  const std::string text = B64(key);
  ASSERT_EQ(text.size(), 44u);
  struct Case {
    std::string input;
    bool ok;
  };
  // Text length alone cannot settle validity: 31, 32 and 33 bytes all encode to 44 characters,
  // differing only in padding, so the decoded size has to be checked too. Cutting off the last or
  // the first character leaves 43, which is no whole number of groups. White space is accepted at
  // the ends but not inside the key.
  const Case cases[] = {
      {text, true},
      {text + "\n", true},
      {"  " + text + " \r\n", true},
      {"\t" + text, true},
      {text.substr(0, 43), false},
      {text.substr(1), false},
      {B64(std::string(31, 'k')), false},
      {B64(std::string(33, 'k')), false},
      {text.substr(0, 20) + " " + text.substr(20), false},
      {"not a key at all", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Result<std::string> parsed = ParsePublic(c.input);
    EXPECT_EQ(parsed.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*parsed, key);
    } else {
      EXPECT_TRUE(Is(parsed.error(), kErrInvalidPublicKey));
      EXPECT_EQ(parsed.error().message(), "invalid public key");
    }
  }
}

TEST(B64Test, RoundTripsAndRefusesNonStandardText) {
  // The length is given because the first byte is zero; without it the string would end there and
  // be empty.
  const std::string bytes("\x00\xfb\xff\x3e", 4);
  EXPECT_EQ(B64(bytes), "APv/Pg==");
  EXPECT_EQ(*UnB64("APv/Pg=="), bytes);
  // An underscore belongs to the URL-safe alphabet, which is refused. The next line drops the
  // padding, which is required.
  EXPECT_FALSE(UnB64("APv_Pg==").ok());
  EXPECT_FALSE(UnB64("APv/Pg").ok());
}

class OpenKeyCodecTest : public ::testing::Test {
 protected:
  // Declared before machine_, which keeps its files in this folder: members are built in this
  // order and destroyed in reverse.
  TempFolder temp_;
  ProtectedMachine machine_{temp_ / "pc"};
  // Neither "data" nor "Quendo" exists at the start, so a test can see whether OpenKeyCodec made
  // them.
  const fs::path key_path_ = temp_ / "data" / "Quendo" / "device.dat";
};

TEST_F(OpenKeyCodecTest, FirstStartCreatesAMachineProtectedFileOf45Bytes) {
  Result<Identity> created = OpenKeyCodec(key_path_, true, MachineCodec());
  ASSERT_TRUE(created.ok()) << created.error().message();
  testutil::ExpectMode(key_path_.parent_path(), 0700u);
  testutil::ExpectMode(key_path_.parent_path().parent_path(), 0700u);
  testutil::ExpectMode(key_path_, 0600u);

  Result<std::string> text = LoadProtected(key_path_);
  ASSERT_TRUE(text.ok()) << text.error().message();
  // 44 base64 characters for the 32-byte seed plus one line feed. The public key is not stored,
  // since it follows from the seed.
  ASSERT_EQ(text->size(), 45u);
  EXPECT_EQ(text->back(), '\n');
  EXPECT_EQ(*UnB64(text->substr(0, 44)), created->Seed());

  // Creating is still allowed here, so getting the same private key shows that an existing file is
  // read and not replaced.
  Result<Identity> reopened = OpenKeyCodec(key_path_, true, MachineCodec());
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(reopened->priv(), created->priv());
}

TEST_F(OpenKeyCodecTest, WithoutCodecTheFileHoldsThePlainText) {
  Result<Identity> created = OpenKeyCodec(key_path_, true, nullptr, nullptr);
  ASSERT_TRUE(created.ok()) << created.error().message();
  EXPECT_EQ(*platform::ReadWholeFile(key_path_), B64(created->Seed()) + "\n");
}

TEST_F(OpenKeyCodecTest, MissingFileWithoutCreateFailsAndCreatesNothing) {
  Result<Identity> opened = OpenKeyCodec(key_path_, false, MachineCodec());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().message(), "key file " + key_path_.string() + " not found");
  // Checks the parent folder and not just the file: a refused open must not leave empty folders
  // behind.
  EXPECT_FALSE(fs::exists(key_path_.parent_path()));
}

TEST_F(OpenKeyCodecTest, KeyFileTextsAreAcceptedOrRefusedAsValid) {
  const std::string seed(32, '\x11');
  const std::string b64 = B64(seed);
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"plain", b64 + "\n", true},
      {"no line feed", b64, true},
      {"spaces around", "   " + b64 + "  \n", true},
      {"carriage return", b64 + "\r\n", true},
      {"31 bytes", B64(std::string(31, '\x11')) + "\n", false},
      {"33 bytes", B64(std::string(33, '\x11')) + "\n", false},
      {"not base64", "this is no key file\n", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text is sealed properly, so decryption succeeds and only the check of the decrypted text
    // decides the case.
    Result<std::string> blob = Protect(c.text, true);
    ASSERT_TRUE(blob.ok());
    WriteFile(key_path_, *blob);
    Result<Identity> opened = OpenKeyCodec(key_path_, true, MachineCodec());
    EXPECT_EQ(opened.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(opened->Seed(), seed);
    } else {
      EXPECT_EQ(opened.error().message(), key_path_.string() + " is not a valid key file");
      // A broken key file is reported, never replaced.
      EXPECT_EQ(*platform::ReadWholeFile(key_path_), *blob);
    }
  }
}

TEST_F(OpenKeyCodecTest, FileFromAnotherMachineCannotBeDecryptedAndIsKept) {
  if (!testutil::kSimulatedMachines) GTEST_SKIP() << "no second PC to make the file on";
  // Lives outside the block because it is compared after the other machine is gone.
  std::string foreign_blob;
  {
    // Stands in for the fixture's machine until the closing brace. The file made inside is
    // therefore sealed with another machine identity than the one in force when it is reopened.
    ProtectedMachine other(temp_ / "other-pc", "ffeeddccbbaa99887766554433221100\n");
    ASSERT_TRUE(OpenKeyCodec(key_path_, true, MachineCodec()).ok());
    foreign_blob = *platform::ReadWholeFile(key_path_);
  }
  Result<Identity> opened = OpenKeyCodec(key_path_, true, MachineCodec());
  ASSERT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error().message().starts_with(key_path_.string() +
                                                   " cannot be decrypted: Unprotect: "))
      << opened.error().message();
  // The cause is still found although the message now carries the path and the failed step in
  // front.
  EXPECT_TRUE(Is(opened.error(), platform::kErrProtectedDataForeign));
  EXPECT_EQ(*platform::ReadWholeFile(key_path_), foreign_blob);
}

TEST_F(OpenKeyCodecTest, ErrorsOfSealingAndReadingAreReturned) {
  const Error seal_failed = Error::Fixed("seal failed");
  // Captures seal_failed by reference, so that error must outlive the codec function.
  CodecFunc failing_seal = [&](std::string_view) -> Result<std::string> { return seal_failed; };
  Result<Identity> created = OpenKeyCodec(key_path_, true, failing_seal, nullptr);
  ASSERT_FALSE(created.ok());
  EXPECT_TRUE(Is(created.error(), seal_failed));
  EXPECT_FALSE(fs::exists(key_path_));

  // A folder where the file should be: reading fails with something other
  // than "does not exist", which must not lead to a new key.
  ASSERT_FALSE(platform::MakeFolders(key_path_, fs::perms::owner_all));
  Result<Identity> opened = OpenKeyCodec(key_path_, true, MachineCodec());
  ASSERT_FALSE(opened.ok());
  EXPECT_FALSE(IsNotFound(opened.error())) << opened.error();
  EXPECT_FALSE(fs::is_regular_file(key_path_));
#ifndef _WIN32
  // POSIX reports EISDIR when a folder is read as a file; the system code must survive up to the
  // caller.
  EXPECT_EQ(opened.error().system_code(), EISDIR);
#endif
}

}  // namespace
}  // namespace quendo::secure
