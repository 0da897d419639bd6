/*
 * Sends small synthetic pictures through TileWriter and TileReader and checks which encoding each
 * tile got and what pixels came back. A test calls Begin with a picture, Add or AddCopy per
 * rectangle, then Finish to get a record; Decode turns it into rectangles over one pixel buffer,
 * and Paint lays them out again for comparison with the source. The last test assembles its
 * records byte by byte instead, to pin the reason the reader gives for each kind of damage.
 */
#include "codec/tiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace quendo::codec {
namespace {

using ::testing::HasSubstr;

// An RGBA picture made pixel by pixel.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> px;
  PixelView view() const {
    return PieceOf(px.data(), static_cast<std::size_t>(width) * 4, PixelOrder::kRGBA, 0, 0, width,
                   height);
  }
};

using Colour = std::array<std::uint8_t, 3>;
Picture Make(int width, int height, const std::function<Colour(int x, int y)>& colour) {
  Picture p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const Colour c = colour(x, y);
      std::uint8_t* at = &p.px[(static_cast<std::size_t>(y) * width + x) * 4];
      at[0] = c[0], at[1] = c[1], at[2] = c[2], at[3] = 255;
    }
  }
  return p;
}

// Odd sizes, so the tiles at the right and bottom edges are 29 pixels.
constexpr int kW = 157, kH = 93;

// Deterministic, so every run draws the same pictures; salt separates patterns that share
// coordinates. Unsigned arithmetic makes overflow wrap instead of being undefined.
std::uint32_t Hash(int x, int y, int salt) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^
                    static_cast<std::uint32_t>(y) * 19349663u ^
                    static_cast<std::uint32_t>(salt) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995;
  return h ^ h >> 15;
}

// Contents that each call for one encoding.
Colour Solid(int, int) { return {30, 90, 200}; }
// Column 8 and rows 14 and 15 of each 9 × 16 cell stay blank. Hashing x / 2 and y / 3 inks blocks
// of up to 2 × 3 pixels, about a third of them.
Colour TwoColourText(int x, int y) {
  // 8 × 14 cells with glyph-like strokes in some of their pixels.
  const bool ink = x % 9 < 8 && y % 16 < 14 && Hash(x / 2, y / 3, 1) % 3 == 0;
  return ink ? Colour{20, 20, 20} : Colour{250, 250, 245};
}
// Paints 20 × 12 blocks, each from one of 16 values of c. At c = 15 the channels are 240, 135 and
// 75, so none leaves the byte range.
Colour SixteenColourUi(int x, int y) {
  const auto c = static_cast<std::uint8_t>(Hash(x / 20, y / 12, 2) % 16);
  return {static_cast<std::uint8_t>(c * 16), static_cast<std::uint8_t>(255 - c * 8),
          static_cast<std::uint8_t>(c * 5)};
}
// Blue rises by one with each step right or down, so no two neighbours are equal and no runs form.
// In a kW × kH picture x + y ends at 156 + 92 = 248, so the remainder never wraps.
Colour Gradient(int x, int y) {
  return {static_cast<std::uint8_t>(x * 255 / kW), static_cast<std::uint8_t>(y * 255 / kH),
          static_cast<std::uint8_t>((x + y) % 256)};
}
// Waves between 28 and 228, shifted per channel, with separate noise of -4 to 4. The clamp matters
// for blue: 228 + 25 + 4 = 257 would wrap to 1 in a byte.
Colour Photo(int x, int y) {
  const double v = 128 + 60 * std::sin(x / 7.0) * std::cos(y / 5.0) + 40 * std::sin((x + y) / 11.0);
  const auto at = [&](double shift, int salt) {
    const int n = static_cast<int>(Hash(x, y, salt) % 9) - 4;  // sensor noise
    return static_cast<std::uint8_t>(std::clamp(static_cast<int>(v + shift) + n, 0, 255));
  };
  return {at(0, 3), at(-20, 6), at(25, 7)};
}
Colour Noise(int x, int y) {
  const std::uint32_t h = Hash(x, y, 4);
  return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
          static_cast<std::uint8_t>(h >> 16)};
}
// Many colours, but in runs along each row, like a toolbar with shaded icons
// or a rendered page with coloured text.
Colour FlatManyColours(int x, int y) {
  // Dividing x by 3 makes runs of three equal pixels. A 64-pixel row meets 22 values of x / 3, so
  // a full tile can hold 22 * 64 = 1408 colours.
  const std::uint32_t h = Hash(x / 3, y, 5);
  return {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8),
          static_cast<std::uint8_t>(h >> 16)};
}

// Goes row by row from the top left. A 157 × 93 picture gives columns of 64, 64 and 29 and rows of
// 64 and 29, six tiles in all.
std::vector<TileRect> Grid(int width, int height) {
  std::vector<TileRect> tiles;
  for (int y = 0; y < height; y += 64) {
    for (int x = 0; x < width; x += 64) {
      tiles.push_back({x, y, std::min(64, width - x), std::min(64, height - y)});
    }
  }
  return tiles;
}

class Tiles : public ::testing::Test {
 protected:
  Tiles() {
    jpeg_ = std::move(NewJpegCodec()).value();
    reader_ = std::make_unique<TileReader>(PixelOrder::kRGBA,
                                           [this](std::string_view data, DecodedPicture& out) {
                                             return jpeg_->Decode(data, PixelOrder::kRGBA, out);
                                           });
  }

  // Encodes every grid tile of `p`; the encodings the writer chose.
  std::vector<TileEncoding> Encode(const Picture& p, Fidelity fidelity, std::string& body) {
    TileWriter writer(jpeg_.get());
    writer.Begin(p.view(), true);
    std::vector<TileEncoding> chosen;
    for (const TileRect& r : Grid(p.width, p.height)) chosen.push_back(writer.Add(r, fidelity));
    body.clear();
    EXPECT_FALSE(writer.Finish(body));
    return chosen;
  }

  // The picture the decoded tiles paint over a black one.
  Picture Paint(const DecodedTiles& tiles) {
    // The buffer starts at zero, alpha included, while Make sets alpha to 255, so a pixel that no
    // tile covers shows up as a difference.
    Picture out{
        tiles.width, tiles.height,
        std::vector<std::uint8_t>(static_cast<std::size_t>(tiles.width) * tiles.height * 4)};
    // Tile rows are packed at t.offset and spread out to the picture's stride here. Pass records
    // without copies only: a copy has no pixels in the buffer.
    for (const DecodedTile& t : tiles.tiles) {
      for (int y = 0; y < t.rect.h; ++y) {
        std::memcpy(&out.px[(static_cast<std::size_t>(t.rect.y + y) * tiles.width + t.rect.x) * 4],
                    &tiles.pixels[t.offset + static_cast<std::size_t>(y) * t.rect.w * 4],
                    static_cast<std::size_t>(t.rect.w) * 4);
      }
    }
    return out;
  }

  // Averages over bytes, so equal alpha lowers the result to three quarters of the mean colour
  // error. Both pictures must have the same size, and an empty one would divide zero by zero.
  static double MeanError(const Picture& a, const Picture& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.px.size(); ++i) sum += std::abs(a.px[i] - b.px[i]);
    return sum / static_cast<double>(a.px.size());
  }

  // Declared before reader_, whose callback uses it: members are destroyed in reverse order, so
  // the codec outlives the reader.
  std::unique_ptr<JpegCodec> jpeg_;
  std::unique_ptr<TileReader> reader_;
};

struct Content {
  const char* name;
  Colour (*colour)(int, int);
  TileEncoding chosen;  // for every tile, the right and bottom edges included
};

const Content kContents[] = {
    {"solid", Solid, TileEncoding::kSolid},
    {"two-colour text", TwoColourText, TileEncoding::kPalette},
    {"16-colour UI", SixteenColourUi, TileEncoding::kPalette},
    {"many colours in runs", FlatManyColours, TileEncoding::kFlat},
    {"gradient", Gradient, TileEncoding::kJpeg},
    {"photo", Photo, TileEncoding::kJpeg},
    {"noise", Noise, TileEncoding::kJpeg},
};

TEST_F(Tiles, EachContentGetsItsEncodingAndLosslessOnesComeBackExactly) {
  for (const Content& c : kContents) {
    SCOPED_TRACE(c.name);
    const Picture p = Make(kW, kH, c.colour);
    std::string body;
    const std::vector<TileEncoding> chosen = Encode(p, Fidelity::kChoose, body);
    EXPECT_THAT(chosen, ::testing::Each(c.chosen));
    DecodedTiles decoded;
    ASSERT_FALSE(reader_->Decode(body, decoded));
    EXPECT_EQ(std::tie(decoded.width, decoded.height, decoded.startsPicture),
              std::make_tuple(kW, kH, true));
    const Picture back = Paint(decoded);
    if (c.chosen == TileEncoding::kJpeg) {
      // JPEG is lossy, so only a bound is checked. Noise gets a wide one because its neighbouring
      // pixels have nothing in common.
      EXPECT_LT(MeanError(p, back), c.colour == Noise ? 60.0 : 6.0);
    } else {
      EXPECT_EQ(back.px, p.px);
    }
  }
}

TEST_F(Tiles, LosslessFidelityGivesBackEveryPixel) {
  for (const Content& c : kContents) {
    SCOPED_TRACE(c.name);
    const Picture p = Make(kW, kH, c.colour);
    std::string body;
    const std::vector<TileEncoding> chosen = Encode(p, Fidelity::kLossless, body);
    EXPECT_THAT(chosen, ::testing::Not(::testing::Contains(TileEncoding::kJpeg)));
    DecodedTiles decoded;
    ASSERT_FALSE(reader_->Decode(body, decoded));
    EXPECT_EQ(Paint(decoded).px, p.px);
  }
}

TEST_F(Tiles, MotionSendsManyColoursAsJpegButKeepsFewColoursLossless) {
  std::string body;
  // The same picture gets kFlat under kChoose, so the JPEG here comes from the fidelity alone.
  EXPECT_THAT(Encode(Make(kW, kH, FlatManyColours), Fidelity::kMotion, body),
              ::testing::Each(TileEncoding::kJpeg));
  EXPECT_THAT(Encode(Make(kW, kH, TwoColourText), Fidelity::kMotion, body),
              ::testing::Each(TileEncoding::kPalette));
}

TEST_F(Tiles, NeighbouringTilesOfOneKindShareOneRectangle) {
  std::string body;
  DecodedTiles decoded;
  // Two tile rows of one colour: one solid rectangle per row.
  Encode(Make(kW, kH, Solid), Fidelity::kChoose, body);
  ASSERT_FALSE(reader_->Decode(body, decoded));
  EXPECT_EQ(decoded.tiles.size(), 2u);
  // All JPEG tiles: one JPEG for the whole picture.
  Encode(Make(kW, kH, Photo), Fidelity::kChoose, body);
  ASSERT_FALSE(reader_->Decode(body, decoded));
  ASSERT_EQ(decoded.tiles.size(), 1u);
  EXPECT_EQ(decoded.tiles[0].rect, (TileRect{0, 0, kW, kH}));
}

TEST_F(Tiles, ABgraPictureComesBackInEitherOrder) {
  // The writer reads the viewer's order too; the colours on the wire are
  // red, green, blue either way.
  const Picture rgba = Make(kW, kH, SixteenColourUi);
  Picture bgra = rgba;
  for (std::size_t i = 0; i < bgra.px.size(); i += 4) std::swap(bgra.px[i], bgra.px[i + 2]);
  // No codec is needed, because a picture of 16 colours is sent as palette tiles and not as JPEG.
  TileWriter writer(nullptr);
  writer.Begin(PieceOf(bgra.px.data(), kW * 4, PixelOrder::kBGRA, 0, 0, kW, kH), false);
  for (const TileRect& r : Grid(kW, kH)) writer.Add(r, Fidelity::kChoose);
  std::string body;
  ASSERT_FALSE(writer.Finish(body));
  DecodedTiles decoded;
  ASSERT_FALSE(reader_->Decode(body, decoded));
  EXPECT_FALSE(decoded.startsPicture);
  EXPECT_EQ(Paint(decoded).px, rgba.px);
}

TEST_F(Tiles, CopiesNameWhereTheirPixelsWere) {
  const Picture p = Make(kW, kH, TwoColourText);
  TileWriter writer(jpeg_.get());
  writer.Begin(p.view(), false);
  writer.AddCopy({0, 0, 64, 64}, 0, 17);
  writer.Add({64, 0, 64, 64}, Fidelity::kChoose);
  std::string body;
  ASSERT_FALSE(writer.Finish(body));
  DecodedTiles decoded;
  ASSERT_FALSE(reader_->Decode(body, decoded));
  ASSERT_EQ(decoded.tiles.size(), 2u);
  EXPECT_TRUE(decoded.tiles[0].copy);
  EXPECT_EQ(std::tie(decoded.tiles[0].fromX, decoded.tiles[0].fromY), std::make_tuple(0, 17));
  EXPECT_FALSE(decoded.tiles[1].copy);
  EXPECT_EQ(decoded.pixels.size(), 64u * 64 * 4);  // the copy takes no pixels

  TileWriter outside(nullptr);
  outside.Begin(p.view(), false);
  outside.AddCopy({0, 0, 64, 64}, 0, 30);  // rows 30..93 of a 93-row picture
  body.clear();
  // 30 + 64 = 94 is one row too many; 29 is the last start that fits. The writer lets this pass,
  // and the bound is enforced on decoding.
  ASSERT_FALSE(outside.Finish(body));
  EXPECT_THAT(reader_->Decode(body, decoded).message(), HasSubstr("copy from 0,30 outside"));
}

// ---- hostile records -------------------------------------------------------

void U16(std::string& out, int v) {
  // Big-endian: 157 becomes the bytes 0x00 0x9D.
  out.push_back(static_cast<char>(v >> 8 & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}
void U32(std::string& out, std::uint32_t v) {
  U16(out, static_cast<int>(v >> 16));
  U16(out, static_cast<int>(v & 0xFFFF));
}
// compressBound gives the worst-case size to allocate; compress then stores the real length in
// size, and the string is cut to it.
std::string Deflate(const std::string& raw) {
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  out.resize(size);
  return out;
}
// A record of one 8 × 2 palette tile of two colours, with `indices` (two
// bytes expected) as its block.
std::string PaletteRecord(const std::string& indices, int colours = 2, int w = 8, int h = 2) {
  // Bytes 0 to 6 are width, height, a zero byte and the tile count; bytes 7 to 14 the tile's
  // rectangle; byte 15 the encoding, 1 for a palette. The truncation cases and the patched byte in
  // the test below rely on these offsets.
  std::string r;
  U16(r, 16), U16(r, 16), r.push_back(0), U16(r, 1);
  U16(r, 0), U16(r, 0), U16(r, w), U16(r, h), r.push_back(1);
  // The count is stored less one, so two colours are written as 1; three bytes per colour follow.
  r.push_back(static_cast<char>(colours - 1));
  for (int i = 0; i < colours; ++i) r += {'\x10', static_cast<char>(i), '\x30'};
  const std::string packed = Deflate(indices);
  U32(r, static_cast<std::uint32_t>(packed.size()));
  return r + packed;
}

TEST_F(Tiles, MalformedRecordsAreRefusedWithAReason) {
  DecodedTiles decoded;
  // The undamaged record must decode first; otherwise the refusals below would prove nothing.
  ASSERT_FALSE(reader_->Decode(PaletteRecord("\xF0\x0F"), decoded));

  std::string solidOutside;  // a solid tile reaching past the picture's right edge
  U16(solidOutside, 16), U16(solidOutside, 16), solidOutside.push_back(0), U16(solidOutside, 1);
  U16(solidOutside, 10), U16(solidOutside, 0), U16(solidOutside, 7), U16(solidOutside, 4);
  // The explicit length keeps the leading zero byte, which is the solid encoding and would
  // otherwise end the literal.
  solidOutside += std::string("\0\1\2\3", 4);
  U32(solidOutside, 0);

  std::string overlapping;  // two 16 × 16 tiles on a 16 × 16 picture
  U16(overlapping, 16), U16(overlapping, 16), overlapping.push_back(0), U16(overlapping, 2);
  // Each tile fits the picture on its own; together they claim 512 pixels of 256.
  for (int i = 0; i < 2; ++i) {
    U16(overlapping, 0), U16(overlapping, 0), U16(overlapping, 16), U16(overlapping, 16);
    overlapping += std::string("\0\1\2\3", 4);
  }
  U32(overlapping, 0);

  std::string badJpeg;  // a "JPEG" tile that holds no JPEG
  U16(badJpeg, 16), U16(badJpeg, 16), badJpeg.push_back(0), U16(badJpeg, 1);
  U16(badJpeg, 0), U16(badJpeg, 0), U16(badJpeg, 4), U16(badJpeg, 4), badJpeg.push_back(3);
  U32(badJpeg, 3), badJpeg += "abc";
  U32(badJpeg, 0);

  std::string hugePicture;
  // There are no tiles, so the size alone must cause the refusal: at four bytes a pixel it would
  // take about 17 GB.
  U16(hugePicture, 0xFFFF), U16(hugePicture, 0xFFFF), hugePicture.push_back(0), U16(hugePicture, 0);
  U32(hugePicture, 0);

  const std::string valid = PaletteRecord("\xF0\x0F");
  // The cuts follow the layout in PaletteRecord: 6 bytes end inside the 7-byte header, 12 inside
  // the rectangle, 18 inside the palette that starts at byte 17. With three colours an index takes
  // two bits, so 0xFF bytes hold index 3, above the highest valid 2. Replacing the last three
  // bytes damages the zlib checksum.
  const struct {
    const char* name;
    std::string record;
    const char* reason;
  } cases[] = {
      {"too short", valid.substr(0, 6), "record too short"},
      {"header cut", valid.substr(0, 12), "tile header cut short"},
      {"palette cut", valid.substr(0, 18), "tile data cut short"},
      {"trailing byte", valid + "x", "block length does not match"},
      {"tile outside", solidOutside, "outside the picture"},
      {"tiles overlap", overlapping, "cover more than the picture"},
      {"block expands beyond the tile", PaletteRecord(std::string(4096, '\0')),
       "longer than its tiles"},
      {"block too short", PaletteRecord("\xF0"), "shorter than its tiles"},
      {"block not zlib", valid.substr(0, valid.size() - 3) + "zzz", "damaged"},
      {"index beyond palette", PaletteRecord(std::string(4, '\xFF'), 3),
       "palette index out of range"},
      {"one-colour palette", PaletteRecord("\0\0", 1), "palette of one colour"},
      {"JPEG", badJpeg, "jpeg: no start of image"},
      {"picture too large", hugePicture, "refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = reader_->Decode(c.record, decoded);
    EXPECT_THAT(err.message(), HasSubstr(c.reason));
  }
  std::string unknown = valid;
  unknown[15] = 9;  // the encoding byte
  EXPECT_THAT(reader_->Decode(unknown, decoded).message(), HasSubstr("unknown encoding 9"));
}

}  // namespace
}  // namespace quendo::codec
