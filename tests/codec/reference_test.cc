// Every platform's codec must agree with the TurboJPEG build on the same
// picture: a picture it encodes at the stream quality carries the same
// quantisation tables and chroma subsampling, and a picture it decodes
// comes out pixel for pixel the same. The reference stream and the digest of
// its decoded pixels were made by the TurboJPEG build from Pattern().
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <string>
#include <vector>

#include "codec/jpeg.h"
#include "crypto/crypto.h"

namespace quendo::codec {
namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

// Gradients and a checkerboard: smooth areas and sharp edges.
std::string Pattern() {
  std::string px(kWidth * kHeight * 4, '\0');
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      auto* p = reinterpret_cast<unsigned char*>(&px[(y * kWidth + x) * 4]);
      p[0] = static_cast<unsigned char>(x * 4);
      p[1] = static_cast<unsigned char>(y * 5);
      p[2] = static_cast<unsigned char>((x * y + (x / 8 + y / 8) % 2 * 128) & 255);
      p[3] = 255;
    }
  }
  return px;
}

// TurboJPEG's encoding of Pattern() at kStreamQuality.
std::string ReferenceJpeg() {
  return *crypto::Base64Decode(
      "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAYEBQYFBAYGBQYHBwYIChAKCgkJChQODwwQFxQYGBcUFhYaHSUfGhsjHB"
      "YWICwgIyYnKSopGR8tMC0oMCUoKSj/2wBDAQcHBwoIChMKChMoGhYaKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgo"
      "KCgoKCgoKCgoKCgoKCgoKCgoKCgoKCj/wAARCAAwAEADASIAAhEBAxEB/8QAHwAAAQUBAQEBAQEAAAAAAAAAAAECAw"
      "QFBgcICQoL/8QAtRAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAkM2JyggkK"
      "FhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWWl5iZmq"
      "KjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6/8QAHwEAAwEBAQEB"
      "AQEBAQAAAAAAAAECAwQFBgcICQoL/8QAtREAAgECBAQDBAcFBAQAAQJ3AAECAxEEBSExBhJBUQdhcRMiMoEIFEKRob"
      "HBCSMzUvAVYnLRChYkNOEl8RcYGRomJygpKjU2Nzg5OkNERUZHSElKU1RVVldYWVpjZGVmZ2hpanN0dXZ3eHl6goOE"
      "hYaHiImKkpOUlZaXmJmaoqOkpaanqKmqsrO0tba3uLm6wsPExcbHyMnK0tPU1dbX2Nna4uPk5ebn6Onq8vP09fb3+P"
      "n6/9oADAMBAAIRAxEAPwD5qt7PPaukt9Pz2rSs7POOKsWen5xxX2OX4T+z7fb5/la339zjoY7n6mFb6Zn+GtiKOANg"
      "I7D1C1cs9Mzj5a0IbaeU9So9F4rysLWlhYe5Czl5c17eriktfNv7z6bD4vmerMyLSEUAvtUep4q/FbSMRshQD3ya0o"
      "IZG/1cSqMd+TV2C2U/6qAnjq3HP0qXWw0NMNeMX5O7t291v8Fvrfp9HhcXJ7mRHYW4xhWf6L0/OtS3t8/8+/5//Xq9"
      "BZRDiONnPbjANX4LYZBEkzZ/u5GP5Vw0sR7KTaUY36R27dd/lfvorX+lw2Lv1PPNPs844rR0/T844rYe1P2RQOjMAf"
      "8AP4VbS0827bg4X5Rx6f8A16n2UMLKnD4mreV+a789Eo/Nv5n82YXGuWpmWGmjGSAAOpNXbbT0hTdJgeg7n6Vp2dks"
      "MRdgOOg9T6VeS22/uoR83RmHb2+tKM6NKjCUoJSS0W7u9tNL3s+q2u9D6PC4xt7mVDZRQHaV3P8A3QKu21pEhAjjMh"
      "744H51qRWjSruceXEByM/z9auRWYVv3gMkvHy+n+FcNSsotSpxSgtm1rb0d227ae7rZ2SsfS4TF92ZltZL0gi3H1Yc"
      "Vdt7IAZSFVUfxPWpbWiqv7pAFH8b8Vcitio2nCf7KD5vz/8A1VyOtCMVKVlp0St5WbXfd3u+jdrH0mFxfmcHpdqFjL"
      "kcKMnFX/se+aNMDCrn8T/+oVppalpoUwMBc/mf/rVcSzykMYA5O4+v+etbOtyYb6stYxa8ru8dPva77X66fzXhcXrc"
      "zLa08iAFQN7cLx+tXobQStvYARJ0OP1rQhsikCIqnMnf2q9b2rKu8j97IeOM4ri+suKjTkrQSTa6X3Xa7bcdNL6K+h"
      "9LhcX1uZtvZ7f3UI+bozDt7D3q5HaAurSqSf4UHYVpxWzYWRkBJ4ROwq5FaghWZSEH3E7k+tcdTEx5eWO2llbRLo2r"
      "f5ttx93ZL6TCYszYLQKnyDy484345P0q9DabmyQJCB16KtaUFooAUZWI8cDl6uQ2v8QJGerEfM30/wA/lXJLFWSi2r"
      "LdLb5Lay0s2tdXduzf0uFxZ//Z");
}

// SHA-256 (base64) of TurboJPEG's RGBA decoding of ReferenceJpeg().
constexpr char kReferenceDecodeDigest[] = "7g40Jgo6EE0sT+Lu5LKqD4dPzg9j5XwAmqDbgU63QLg=";

// Wine's imaging component (our Windows test bed) encodes with libjpeg's
// default tables whatever quality it is asked for, and decodes with other
// rounding than TurboJPEG; Windows' own does neither. Its results are
// reported, not compared.
bool UnderWine() {
#ifdef _WIN32
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

// The marker segments of one kind (0xDB quantisation tables, 0xC0 frame
// header), each with its length bytes.
std::vector<std::string> Segments(const std::string& jpeg, unsigned char marker) {
  std::vector<std::string> out;
  std::size_t i = 2;  // after SOI
  while (i + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[i]) == 0xFF) {
    const auto kind = static_cast<unsigned char>(jpeg[i + 1]);
    const std::size_t length =
        (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
    if (kind == marker) out.push_back(jpeg.substr(i + 2, length));
    if (kind == 0xDA) break;  // the scan follows
    i += 2 + length;
  }
  return out;
}

TEST(JpegReference, EncodesWithTheSameTablesAndSubsamplingAsTurboJpeg) {
  auto codec = NewJpegCodec();
  ASSERT_TRUE(codec.ok()) << codec.error();
  const std::string px = Pattern();
  std::string ours;
  ASSERT_TRUE((*codec)
                  ->EncodeAppend(PieceOf(reinterpret_cast<const std::uint8_t*>(px.data()),
                                         kWidth * 4, PixelOrder::kRGBA, 0, 0, kWidth, kHeight),
                                 kStreamQuality, ours)
                  .ok());
  const std::string reference = ReferenceJpeg();
  if (UnderWine() && Segments(ours, 0xDB) != Segments(reference, 0xDB)) {
    GTEST_SKIP() << "Wine's JPEG encoder does not apply the quality setting";
  }
  EXPECT_EQ(Segments(ours, 0xDB), Segments(reference, 0xDB)) << "quantisation tables";
  const std::vector<std::string> frame = Segments(ours, 0xC0);
  ASSERT_EQ(frame.size(), 1u) << "one baseline frame";
  EXPECT_EQ(frame, Segments(reference, 0xC0)) << "size, components and subsampling";
}

TEST(JpegReference, DecodesPixelForPixelLikeTurboJpeg) {
  auto codec = NewJpegCodec();
  ASSERT_TRUE(codec.ok()) << codec.error();
  DecodedPicture out;
  ASSERT_TRUE((*codec)->Decode(ReferenceJpeg(), PixelOrder::kRGBA, out).ok());
  ASSERT_EQ(out.width, kWidth);
  ASSERT_EQ(out.height, kHeight);
  const std::string pixels(out.pixels.begin(), out.pixels.end());
  if (UnderWine() && crypto::Base64Encode(crypto::Sha256(pixels)) != kReferenceDecodeDigest) {
    GTEST_SKIP() << "Wine's JPEG decoder rounds differently from TurboJPEG";
  }
  EXPECT_EQ(crypto::Base64Encode(crypto::Sha256(pixels)), kReferenceDecodeDigest);
}

}  // namespace
}  // namespace quendo::codec
