/*
 * Encodes small pictures, decodes them again and allows a small colour difference, since JPEG is
 * lossy. Other tests hand the codec bad views and damaged streams, and check that a refusal leaves
 * the output buffer as it was and that the codec still works afterwards. Pictures of one colour
 * keep the check simple: a single wanted value holds for every pixel.
 */
#include "codec/jpeg.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quendo::codec {
namespace {

struct Rgba {
  std::uint8_t r, g, b;
};

// A width × height RGBA picture of one colour.
std::vector<std::uint8_t> solid(int width, int height, Rgba c) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < px.size(); i += 4) {
    px[i] = c.r;
    px[i + 1] = c.g;
    px[i + 2] = c.b;
    px[i + 3] = 255;
  }
  return px;
}

// The rectangle must lie inside the picture, and width is the picture's row length in pixels, not
// the rectangle's. Alpha keeps its old value.
void fill(std::vector<std::uint8_t>& px, int width, int left, int top, int w, int h, Rgba c) {
  for (int y = top; y < top + h; ++y) {
    for (int x = left; x < left + w; ++x) {
      // Four bytes per pixel: (128, 64) in a picture 320 wide starts at (64 * 320 + 128) * 4 =
      // 82432.
      std::uint8_t* p = &px[(static_cast<std::size_t>(y) * width + x) * 4];
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
    }
  }
}

std::unique_ptr<JpegCodec> codec() {
  auto made = NewJpegCodec();
  EXPECT_TRUE(made.ok()) << made.error().message();
  // Moves the codec out, so the calling test owns it and can use it for several pictures.
  return std::move(made).value();
}

// Largest difference of any colour byte from `want`, over the whole picture.
int maxDeviation(const DecodedPicture& pic, Rgba want) {
  int worst = 0;
  for (std::size_t i = 0; i < pic.pixels.size(); i += 4) {
    // The bytes are widened to int before the subtraction, so abs gets a true negative difference.
    // The wanted colour must be given in the byte order of the decoded picture.
    worst = std::max({worst, std::abs(pic.pixels[i] - want.r), std::abs(pic.pixels[i + 1] - want.g),
                      std::abs(pic.pixels[i + 2] - want.b)});
    // JPEG stores no alpha, so the decoder has to fill in 255 itself.
    EXPECT_EQ(pic.pixels[i + 3], 255);
  }
  return worst;
}

TEST(JpegCodec, EncodesThePieceInsideALargerPictureBehindTheHeader) {
  // A blue 64x32 piece at (128, 64) of a grey 320x200 picture: reading the
  // wrong rows or columns would bring grey into the decoded piece.
  const int width = 320, height = 200;
  auto px = solid(width, height, {128, 128, 128});
  fill(px, width, 128, 64, 64, 32, {0, 0, 255});
  auto jpeg = codec();
  std::string record = "HEADER";
  // The stride is that of the whole picture, 320 * 4 = 1280 bytes, although the piece is only 64
  // pixels wide.
  ASSERT_TRUE(jpeg->EncodeAppend(PieceOf(px.data(), width * 4, PixelOrder::kRGBA, 128, 64, 64, 32),
                                 kStreamQuality, record)
                  .ok());
  ASSERT_GT(record.size(), 10u);
  EXPECT_EQ(record.substr(0, 6), "HEADER");
  // FF D8 opens a JPEG stream and FF D9 closes it, so the picture starts right behind the six
  // header bytes and nothing follows it.
  EXPECT_EQ(record.substr(6, 2), "\xFF\xD8");
  EXPECT_EQ(record.substr(record.size() - 2), "\xFF\xD9");

  DecodedPicture out;
  ASSERT_TRUE(jpeg->Decode(std::string_view(record).substr(6), PixelOrder::kRGBA, out).ok());
  EXPECT_EQ(out.width, 64);
  EXPECT_EQ(out.height, 32);
  EXPECT_LE(maxDeviation(out, {0, 0, 255}), 8);
}

TEST(JpegCodec, DecodesIntoEitherByteOrder) {
  auto px = solid(48, 40, {250, 20, 10});
  auto jpeg = codec();
  std::string data;
  ASSERT_TRUE(
      jpeg->EncodeAppend(PieceOf(px.data(), 48 * 4, PixelOrder::kRGBA, 0, 0, 48, 40), 80, data)
          .ok());
  DecodedPicture out;
  ASSERT_TRUE(jpeg->Decode(data, PixelOrder::kRGBA, out).ok());
  EXPECT_LE(maxDeviation(out, {250, 20, 10}), 8);
  ASSERT_TRUE(jpeg->Decode(data, PixelOrder::kBGRA, out).ok());
  // Blue now comes first, so the wanted colour is written in reverse. The same picture object is
  // reused, and its old pixels must be replaced.
  EXPECT_LE(maxDeviation(out, {10, 20, 250}), 8);
}

TEST(JpegCodec, RefusesBadPiecesAndLeavesTheBufferAlone) {
  auto px = solid(16, 16, {1, 2, 3});
  auto jpeg = codec();
  struct Case {
    const char* name;
    PixelView view;
    int quality;
  };
  // Each row breaks one rule. A row of 16 pixels needs 64 bytes, so a stride of 60 is too short.
  // The too wide view has to be refused by its numbers, because only a 16 x 16 buffer stands
  // behind it.
  const Case cases[] = {
      {"no pixels", {nullptr, 16, 16, 64, PixelOrder::kRGBA}, 80},
      {"zero width", {px.data(), 0, 16, 64, PixelOrder::kRGBA}, 80},
      {"stride shorter than a row", {px.data(), 16, 16, 60, PixelOrder::kRGBA}, 80},
      {"too wide", {px.data(), kMaxSide + 1, 1, 4 * (kMaxSide + 1), PixelOrder::kRGBA}, 80},
      {"quality 0", {px.data(), 16, 16, 64, PixelOrder::kRGBA}, 0},
  };
  for (const auto& c : cases) {
    std::string out = "keep";
    EXPECT_FALSE(jpeg->EncodeAppend(c.view, c.quality, out).ok()) << c.name;
    EXPECT_EQ(out, "keep") << c.name;
  }
}

TEST(JpegCodec, RefusesDamagedAndOversizedStreams) {
  auto jpeg = codec();
  DecodedPicture out;
  EXPECT_FALSE(jpeg->Decode("", PixelOrder::kRGBA, out).ok());
  EXPECT_FALSE(jpeg->Decode("not a jpeg at all", PixelOrder::kRGBA, out).ok());

  // A valid stream whose frame header claims 20000 rows must be refused
  // before anything is allocated for it.
  auto px = solid(16, 16, {9, 9, 9});
  std::string data;
  ASSERT_TRUE(
      jpeg->EncodeAppend(PieceOf(px.data(), 64, PixelOrder::kRGBA, 0, 0, 16, 16), 80, data).ok());
  const auto sof = data.find("\xFF\xC0");
  ASSERT_NE(sof, std::string::npos);
  // The height sits five bytes behind the start of the marker, high byte first: 20000 is 78 * 256
  // + 32.
  data[sof + 5] = static_cast<char>(20000 >> 8);
  data[sof + 6] = static_cast<char>(20000 & 0xFF);
  EXPECT_FALSE(jpeg->Decode(data, PixelOrder::kRGBA, out).ok());
}

// One codec gets the cut and the whole stream in turn, so anything left over from the broken
// header would show in the next picture. The cut keeps 20 bytes from the table's marker on, which
// ends within its 16 code counts.
TEST(JpegCodec, AStreamCutInsideItsHeaderDoesNotSpoilLaterPictures) {
  auto jpeg = codec();
  auto px = solid(64, 32, {40, 80, 120});
  std::string whole;
  ASSERT_FALSE(
      jpeg->EncodeAppend(PieceOf(px.data(), 256, PixelOrder::kRGBA, 0, 0, 64, 32), 80, whole));
  // Cut inside the first Huffman table.
  const std::string cut = whole.substr(0, whole.find("\xFF\xC4") + 20);
  DecodedPicture out;
  // Repeating the pair also puts a cut stream behind a good one.
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(jpeg->Decode(cut, PixelOrder::kRGBA, out).ok());
    Error err = jpeg->Decode(whole, PixelOrder::kRGBA, out);
    ASSERT_FALSE(err) << i << ": " << err.message();
    EXPECT_EQ(out.width, 64);
  }
}

}  // namespace
}  // namespace quendo::codec
