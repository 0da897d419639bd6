// Tile records: a picture piece sent as a set of rectangles, each in the
// encoding that suits its content. Flat screen content (text, window
// frames, toolbars) travels losslessly and small; photographic content
// stays JPEG.
//
// Body layout (everything after the payload kind and monitor bytes; numbers
// big-endian):
//
//   W u16, H u16        the whole picture's size after scaling
//   flags u8            bit 0: the record starts a new picture of W × H
//   count u16           number of tiles
//   count × tile        x u16, y u16, w u16, h u16, encoding u8, then
//                         solid:   red, green, blue
//                         palette: colours − 1 (u8), colours × red, green, blue
//                         flat:    nothing (pixels are in the packed block)
//                         jpeg:    length u32, one baseline JPEG of w × h
//                         copy:    x u16, y u16 of the w × h pixels, in
//                                  the picture as it stood before this
//                                  record, that the tile shows now
//   length u32, block   one zlib stream holding, tile after tile, the
//                       palette indices (rows packed at 1, 2, 4 or 8 bits
//                       per pixel, each row starting on a byte) of palette
//                       tiles and the red, green, blue bytes of flat tiles
//
// The block is compressed once per record rather than per tile, so small
// tiles share the stream's header and history. Each record stands alone:
// records of this kind may be dropped on the way, so no compression state
// carries over from one record to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "codec/jpeg.h"
#include "core/error.h"

namespace quendo::codec {

enum class TileEncoding : std::uint8_t {
  kSolid = 0,    // one colour
  kPalette = 1,  // 2 to 256 colours, indices in the packed block
  kFlat = 2,     // every pixel's colour in the packed block
  kJpeg = 3,     // lossy, for photographic content
  kCopy = 4,     // pixels the receiver has already, elsewhere (scrolling)
};

// The names both sides announce when they agree on tile records.
inline constexpr std::string_view kTileEncodingNames = "solid palette flat jpeg copy";

// Largest palette; a tile with more colours is flat or JPEG.
inline constexpr int kMaxPaletteColours = 256;

// Largest whole picture a reader accepts, in pixels: an 8K monitor sent
// unscaled (7680 × 4320, 132.7 MB as 4-byte pixels). The viewer holds no
// frame and no decoding buffer larger than this.
inline constexpr std::int64_t kMaxPicturePixels = std::int64_t{7680} * 4320;

// Flag bit of a record that starts a new picture.
inline constexpr std::uint8_t kTilesStartPicture = 1;

// How much quality may be traded for speed when a tile with many colours is
// encoded. Tiles with one colour or few colours are always lossless.
enum class Fidelity {
  kChoose,    // JPEG for photographic tiles, lossless for the rest
  kMotion,    // JPEG for every tile with many colours (the screen is moving)
  kLossless,  // never JPEG
};

struct TileRect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  friend bool operator==(const TileRect&, const TileRect&) = default;
};

// Writes the body of one tile record. Keeps its buffers between records;
// one writer per sending task.
class TileWriter {
 public:
  // `jpeg` encodes the lossy tiles; without it every tile is lossless.
  explicit TileWriter(JpegCodec* jpeg);
  ~TileWriter();
  TileWriter(const TileWriter&) = delete;
  TileWriter& operator=(const TileWriter&) = delete;

  // Starts a record for pieces of `picture` (the whole picture, RGBA or
  // BGRA); the pixels must stay valid until Finish.
  void Begin(const PixelView& picture, bool startsPicture);
  // Adds the rectangle `r` of the picture and says how it will travel.
  TileEncoding Add(const TileRect& r, Fidelity fidelity);
  // Adds `r` as a copy of the pixels at (fromX, fromY) of the picture the
  // receiver held before this record.
  void AddCopy(const TileRect& r, int fromX, int fromY);
  // Bytes the record holds before compression, to keep records small.
  std::size_t PendingBytes() const;
  bool Empty() const;
  // Appends the record body to `out`. On error `out` is as it was; either
  // way the writer is ready for the next Begin.
  Error Finish(std::string& out);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One decoded tile; its pixels are w × h × 4 bytes at `offset` in
// DecodedTiles::pixels, rows packed; a copy tile has none and names where
// its pixels were in the picture before the record instead.
struct DecodedTile {
  TileRect rect;
  std::size_t offset = 0;
  bool copy = false;
  int fromX = 0;
  int fromY = 0;
};

struct DecodedTiles {
  int width = 0;  // W
  int height = 0;
  bool startsPicture = false;
  std::vector<DecodedTile> tiles;
  std::vector<std::uint8_t> pixels;  // kept between records by the reader's caller
};

// Decodes a JPEG into pixels of the reader's order.
using JpegDecodeFn = std::function<Error(std::string_view jpeg, DecodedPicture& out)>;

// Reads tile record bodies from a peer: every length, count, palette index
// and decompressed size is checked against the record's own header, and a
// record that breaks any of them is refused as a whole.
class TileReader {
 public:
  TileReader(PixelOrder order, JpegDecodeFn jpeg);
  ~TileReader();
  TileReader(const TileReader&) = delete;
  TileReader& operator=(const TileReader&) = delete;

  // Decodes `body` into `out` (its buffers reused). On error `out` is
  // unspecified.
  Error Decode(std::string_view body, DecodedTiles& out);

  // Gives back the memory the reader keeps between records (the unpacked
  // block and the JPEG buffer), after a record that was refused.
  void ReleaseBuffers();
  // Bytes the reader keeps between records.
  std::size_t BufferBytes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendo::codec
