/*
 * Checks that the size read from a JPEG header is right and that broken headers are refused. One
 * real stream is encoded, then patched, cut or rearranged to make the cases. Small pictures also
 * go through the full decoder as a cross-check.
 */
#include "codec/jpeg_size.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "codec/jpeg.h"

namespace quendo::codec {
namespace {

// A real stream from the codec: SOI, APP0, DQT, SOF0, DHT …, SOS.
std::string Encoded(int width, int height) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(width) * height * 4, 200);
  std::string out;
  auto codec = NewJpegCodec().value();
  EXPECT_FALSE(codec->EncodeAppend({px.data(), width, height, std::size_t(width) * 4}, 80, out));
  return out;
}

// Returns the offset of the FF byte of the first FF C0 pair, the marker that opens a baseline
// frame header.
std::size_t FrameHeaderAt(const std::string& jpeg) {
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) {
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF &&
        static_cast<unsigned char>(jpeg[i + 1]) == 0xC0) {
      return i;
    }
  }
  return std::string::npos;
}

// The stream with its frame header claiming width × height.
std::string Claiming(std::string jpeg, int width, int height) {
  // Behind the marker come two length bytes and one precision byte, so the height is at offsets 5
  // and 6 and the width at 7 and 8, high byte first. 16384 becomes 40 00.
  std::size_t sof = FrameHeaderAt(jpeg);
  jpeg[sof + 5] = static_cast<char>(height >> 8);
  jpeg[sof + 6] = static_cast<char>(height & 0xff);
  jpeg[sof + 7] = static_cast<char>(width >> 8);
  jpeg[sof + 8] = static_cast<char>(width & 0xff);
  return jpeg;
}

TEST(ReadJpegSize, AgreesWithTheDecoderOnRealAndForgedHeaders) {
  const std::string real = Encoded(48, 20);
  const std::string sof = real.substr(FrameHeaderAt(real));
  const std::string soi = real.substr(0, 2);
  // Cutting at marker + 9 keeps the last width byte, while + 6 ends halfway through the height.
  // Literals with a zero byte need an explicit length, or the string would end there.
  struct Case {
    const char* name;
    std::string jpeg;
    int width, height;  // 0: refused
  } cases[] = {
      {"encoded picture", real, 48, 20},
      {"header claiming 16384 x 16384", Claiming(real, 16384, 16384), 16384, 16384},
      {"stream cut right behind the frame header", real.substr(0, FrameHeaderAt(real) + 9), 48, 20},
      {"fill bytes before the frame header", soi + "\xFF\xFF\xFF" + sof, 48, 20},
      {"empty", "", 0, 0},
      {"no start of image", real.substr(2), 0, 0},
      {"cut inside the frame header", real.substr(0, FrameHeaderAt(real) + 6), 0, 0},
      {"stray byte between segments", soi + "x" + sof, 0, 0},
      {"scan before any frame header", soi + std::string("\xFF\xDA\x00\x02", 4) + sof, 0, 0},
      {"segment length below 2", soi + std::string("\xFF\xE0\x00\x01", 4) + sof, 0, 0},
      {"height 0", Claiming(real, 48, 0), 0, 0},
  };
  auto codec = NewJpegCodec().value();
  for (const Case& c : cases) {
    auto size = ReadJpegSize(c.jpeg);
    if (c.width == 0) {
      EXPECT_FALSE(size.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(size.ok()) << c.name << ": " << size.error().message();
    EXPECT_EQ(size->width, c.width) << c.name;
    EXPECT_EQ(size->height, c.height) << c.name;
    // Keeps the forged 16384 x 16384 header away from the decoder.
    if (c.width <= 48) {
      DecodedPicture decoded;
      // Decode returns an error that is true on failure, so a stream the decoder rejects is judged
      // by its header alone.
      if (!codec->Decode(c.jpeg, PixelOrder::kBGRA, decoded)) {
        EXPECT_EQ(decoded.width, size->width) << c.name;
        EXPECT_EQ(decoded.height, size->height) << c.name;
      }
    }
  }
}

}  // namespace
}  // namespace quendo::codec
