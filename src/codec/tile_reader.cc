/*
 * Turns one tile record body into pixels and a list of tiles. Decode drives three steps whose
 * order matters: plan checks the headers and notes where each tile's data lies, unpack inflates
 * the block that the tiles share, and fill writes one tile's pixels. The plans hold views into the
 * body and offsets into the block, so both must stay unchanged until the last fill. The inflate
 * state and the buffers in Impl are reused from one record to the next.
 */
#include <zlib.h>

#include <cstring>

#include "codec/big_endian.h"
#include "codec/jpeg_size.h"
#include "codec/tiles.h"

namespace quendo::codec {
namespace {

// Three 16-bit numbers and the flags byte: 2 + 2 + 1 + 2 = 7.
constexpr std::size_t kRecordHead = 7;  // W, H, flags, count
constexpr std::size_t kTileHead = 9;    // x, y, w, h, encoding

// Where one tile's data lies: inline in the record (colours, JPEG) and in
// the unpacked block.
struct TilePlan {
  TileRect rect;
  TileEncoding encoding = TileEncoding::kSolid;
  // Points into the body passed to Decode, so it is valid only as long as the caller keeps that
  // body.
  std::string_view inline_data;  // solid colour, palette colours or the JPEG
  int colours = 0;               // palette tiles
  // An offset rather than a pointer, because unpack resizes the block after the plans are made.
  std::size_t blockOffset = 0;   // palette and flat tiles
};

}  // namespace

struct TileReader::Impl {
  PixelOrder order = PixelOrder::kBGRA;
  // Must be set if records may hold JPEG tiles: fill calls it unchecked, and an empty
  // std::function throws.
  JpegDecodeFn jpeg;
  std::vector<TilePlan> plans;
  std::string block;  // the unpacked block
  DecodedPicture jpegOut;
  // Zeroed, so that zlib uses its default allocation functions.
  z_stream inflater{};
  // A constructor cannot return an Error, so a failed inflateInit is remembered here and reported
  // by unpack.
  bool inflaterReady = false;

  Impl() { inflaterReady = inflateInit(&inflater) == Z_OK; }
  ~Impl() {
    if (inflaterReady) inflateEnd(&inflater);
  }

  // Takes the record's red, green, blue and writes one opaque 4-byte pixel; green sits in the
  // middle in both orders, so only red and blue trade places.
  void putPixel(std::uint8_t* out, const char* rgb) const {
    const auto r = static_cast<std::uint8_t>(rgb[0]);
    const auto g = static_cast<std::uint8_t>(rgb[1]);
    const auto b = static_cast<std::uint8_t>(rgb[2]);
    if (order == PixelOrder::kRGBA) {
      out[0] = r, out[2] = b;
    } else {
      out[0] = b, out[2] = r;
    }
    out[1] = g;
    out[3] = 0xFF;
  }

  // Reads the tile headers into `plans`; the size the block must unpack
  // to in `blockSize`, the packed block itself in `packed`.
  Error plan(std::string_view body, DecodedTiles& out, std::size_t& blockSize,
             std::string_view& packed) {
    if (body.size() < kRecordHead) return Error::New("tiles: record too short");
    out.width = be::ReadU16(body, 0);
    out.height = be::ReadU16(body, 2);
    out.startsPicture = (static_cast<std::uint8_t>(body[4]) & kTilesStartPicture) != 0;
    const std::size_t count = be::ReadU16(body, 5);
    // In 64 bits, since 65535 × 65535 is 4,294,836,225 and would overflow a 32-bit int.
    const std::int64_t area = std::int64_t{out.width} * out.height;
    if (area == 0 || area > kMaxPicturePixels) {
      return Errorf("tiles: picture of {}x{} refused", out.width, out.height);
    }
    plans.clear();
    blockSize = 0;
    std::int64_t covered = 0;
    // `at` never passes the end of the body, because each step forward follows a size check. The
    // subtractions body.size() - at rely on this: they are unsigned and would wrap to a huge
    // number.
    std::size_t at = kRecordHead;
    for (std::size_t i = 0; i < count; ++i) {
      if (body.size() - at < kTileHead) return Error::New("tiles: tile header cut short");
      TilePlan p;
      p.rect = {be::ReadU16(body, at), be::ReadU16(body, at + 2), be::ReadU16(body, at + 4),
                be::ReadU16(body, at + 6)};
      const auto encoding = static_cast<std::uint8_t>(body[at + 8]);
      at += kTileHead;
      const TileRect& r = p.rect;
      if (r.w == 0 || r.h == 0 || r.x + r.w > out.width || r.y + r.h > out.height) {
        return Errorf("tiles: tile {}x{} at {},{} outside the picture", r.w, r.h, r.x, r.y);
      }
      // Tiles never overlap, so together they cover at most the picture;
      // this also bounds the memory a record can make the reader take.
      covered += std::int64_t{r.w} * r.h;
      if (covered > area) return Error::New("tiles: tiles cover more than the picture");
      std::size_t inlineSize = 0;
      switch (encoding) {
        case static_cast<std::uint8_t>(TileEncoding::kSolid):
          inlineSize = 3;
          break;
        case static_cast<std::uint8_t>(TileEncoding::kPalette):
          if (at >= body.size()) return Error::New("tiles: palette cut short");
          // The byte holds the number of colours less one, so that 256 fits: 255 means 256
          // colours, 0 means one, which is refused.
          p.colours = static_cast<std::uint8_t>(body[at]) + 1;
          ++at;
          if (p.colours < 2) return Error::New("tiles: palette of one colour");
          inlineSize = static_cast<std::size_t>(p.colours) * 3;
          // Offsets are handed out in tile order, the order in which the block holds the data. A
          // flat tile of 64 × 64 takes 12288 bytes, so if it comes first, the next palette or flat
          // tile starts at 12288.
          p.blockOffset = blockSize;
          blockSize += be::PaletteRowBytes(r.w, p.colours) * static_cast<std::size_t>(r.h);
          break;
        case static_cast<std::uint8_t>(TileEncoding::kFlat):
          p.blockOffset = blockSize;
          blockSize += static_cast<std::size_t>(r.w) * static_cast<std::size_t>(r.h) * 3;
          break;
        case static_cast<std::uint8_t>(TileEncoding::kJpeg):
          if (body.size() - at < 4) return Error::New("tiles: JPEG length cut short");
          // May be any 32-bit value; it is compared with what is left of the body before use.
          inlineSize = be::ReadU32(body, at);
          at += 4;
          break;
        case static_cast<std::uint8_t>(TileEncoding::kCopy): {
          inlineSize = 4;
          if (body.size() - at < inlineSize) break;  // refused below
          const int fromX = be::ReadU16(body, at);
          const int fromY = be::ReadU16(body, at + 2);
          if (fromX + r.w > out.width || fromY + r.h > out.height) {
            return Errorf("tiles: copy from {},{} outside the picture", fromX, fromY);
          }
          break;
        }
        default:
          return Errorf("tiles: unknown encoding {}", encoding);
      }
      p.encoding = static_cast<TileEncoding>(encoding);
      if (body.size() - at < inlineSize) return Error::New("tiles: tile data cut short");
      p.inline_data = body.substr(at, inlineSize);
      at += inlineSize;
      plans.push_back(p);
    }
    if (body.size() - at < 4) return Error::New("tiles: block length missing");
    const std::size_t packedSize = be::ReadU32(body, at);
    at += 4;
    // The block must end exactly where the body does, so trailing bytes are refused too.
    if (body.size() - at != packedSize) return Error::New("tiles: block length does not match");
    packed = body.substr(at);
    // Copy tiles carry no pixels and get no room. Decode must skip the same tiles when it advances
    // its offset, or fill would write past the end.
    std::size_t pixels = 0;
    for (const TilePlan& p : plans) {
      if (p.encoding == TileEncoding::kCopy) continue;
      pixels += static_cast<std::size_t>(p.rect.w) * static_cast<std::size_t>(p.rect.h);
    }
    out.pixels.resize(pixels * 4);
    return {};
  }

  Error unpack(std::string_view packed, std::size_t size) {
    // Without palette or flat tiles there is nothing to inflate, and the packed block must be
    // empty as well.
    if (size == 0) {
      block.clear();
      return packed.empty() ? Error() : Error::New("tiles: block without tiles that use it");
    }
    // The reset starts a fresh stream but keeps zlib's memory, so records do not depend on each
    // other.
    if (!inflaterReady || inflateReset(&inflater) != Z_OK) return Error::New("tiles: no inflate");
    // One byte more than the tiles take: a stream that fills it is longer
    // than announced, and one that ends within it has had its check sum
    // read.
    block.resize(size + 1);
    inflater.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    inflater.avail_in = static_cast<uInt>(packed.size());
    inflater.next_out = reinterpret_cast<Bytef*>(block.data());
    inflater.avail_out = static_cast<uInt>(block.size());
    // All input and the whole output buffer are given at once, so a good stream ends in this
    // single call.
    const int rc = inflate(&inflater, Z_FINISH);
    // Taken before the resize below, which drops the spare byte. With size 100, produced is 101
    // for a stream that is too long.
    const std::size_t produced = block.size() - inflater.avail_out;
    block.resize(size);
    if (rc == Z_STREAM_END && produced == size && inflater.avail_in == 0) return {};
    if (produced > size) return Error::New("tiles: block longer than its tiles");
    if (rc == Z_STREAM_END && produced < size)
      return Error::New("tiles: block shorter than its tiles");
    if (rc == Z_STREAM_END) return Error::New("tiles: data after the block's end");
    return Errorf("tiles: block damaged ({})",
                  inflater.msg != nullptr ? inflater.msg : "cut short");
  }

  // Writes w × h × 4 bytes at `out`, rows packed. Needs the block already unpacked for palette and
  // flat tiles.
  Error fill(const TilePlan& p, std::uint8_t* out) {
    const TileRect& r = p.rect;
    const std::size_t pixels = static_cast<std::size_t>(r.w) * static_cast<std::size_t>(r.h);
    switch (p.encoding) {
      case TileEncoding::kSolid: {
        std::uint8_t first[4];
        putPixel(first, p.inline_data.data());
        for (std::size_t i = 0; i < pixels; ++i) std::memcpy(out + i * 4, first, 4);
        return {};
      }
      case TileEncoding::kPalette: {
        std::uint8_t colours[kMaxPaletteColours][4];
        for (int i = 0; i < p.colours; ++i) {
          putPixel(colours[i], p.inline_data.data() + static_cast<std::size_t>(i) * 3);
        }
        const int bits = be::PaletteBits(p.colours);
        const unsigned mask = (1u << bits) - 1;
        // Must be the same calculation as in plan, since blockOffset and the block's size were
        // derived from it.
        const std::size_t rowBytes = be::PaletteRowBytes(r.w, p.colours);
        for (int y = 0; y < r.h; ++y) {
          const auto* indices = reinterpret_cast<const std::uint8_t*>(
              block.data() + p.blockOffset + rowBytes * static_cast<std::size_t>(y));
          for (int x = 0; x < r.w; ++x) {
            const std::size_t bit = static_cast<std::size_t>(x) * static_cast<std::size_t>(bits);
            // The leftmost pixel sits in the highest bits. With 2 bits per pixel, x = 5 starts at
            // bit 10: byte 1, shifted right by 8 - 2 - 2 = 4.
            const unsigned index =
                indices[bit / 8] >> (8 - bits - static_cast<int>(bit % 8)) & mask;
            // The bits can name more entries than the palette has: three colours at 2 bits leave
            // index 3, whose entry in `colours` was never filled.
            if (index >= static_cast<unsigned>(p.colours)) {
              return Error::New("tiles: palette index out of range");
            }
            std::memcpy(out, colours[index], 4);
            out += 4;
          }
        }
        return {};
      }
      case TileEncoding::kFlat: {
        const char* rgb = block.data() + p.blockOffset;
        for (std::size_t i = 0; i < pixels; ++i) putPixel(out + i * 4, rgb + i * 3);
        return {};
      }
      case TileEncoding::kCopy:
        return {};  // the receiver has the pixels
      case TileEncoding::kJpeg: {
        // The header is checked before decoding, so that a forged one
        // cannot make the decoder allocate far more than the tile.
        const Result<JpegSize> announced = ReadJpegSize(p.inline_data);
        if (!announced.ok()) return announced.error();
        if (announced->width != r.w || announced->height != r.h) {
          return Errorf("tiles: JPEG of {}x{} in a tile of {}x{}", announced->width,
                        announced->height, r.w, r.h);
        }
        if (Error err = jpeg(p.inline_data, jpegOut)) return err;
        // The decoder's own result is checked as well, because the copy below reads exactly pixels
        // * 4 bytes from it.
        if (jpegOut.width != r.w || jpegOut.height != r.h || jpegOut.pixels.size() != pixels * 4) {
          return Errorf("tiles: JPEG of {}x{} in a tile of {}x{}", jpegOut.width, jpegOut.height,
                        r.w, r.h);
        }
        // Copied as it is, so the decode function must already deliver the reader's pixel order.
        std::memcpy(out, jpegOut.pixels.data(), pixels * 4);
        return {};
      }
    }
    return Error::New("tiles: unknown encoding");
  }
};

TileReader::TileReader(PixelOrder order, JpegDecodeFn jpeg) : impl_(std::make_unique<Impl>()) {
  impl_->order = order;
  impl_->jpeg = std::move(jpeg);
}
// Defined here, where Impl is complete, as unique_ptr needs to delete it.
TileReader::~TileReader() = default;

void TileReader::ReleaseBuffers() {
  // Swapped with an empty string because clear() would keep the capacity. The inflate state stays,
  // so the next Decode works as usual and grows the buffers again.
  std::string().swap(impl_->block);
  impl_->jpegOut = DecodedPicture{};
}

std::size_t TileReader::BufferBytes() const {
  // An empty block keeps a few bytes inside itself, none elsewhere.
  const std::size_t block = impl_->block.capacity();
  return (block > std::string().capacity() ? block : 0) + impl_->jpegOut.pixels.capacity();
}

Error TileReader::Decode(std::string_view body, DecodedTiles& out) {
  Impl& r = *impl_;
  std::size_t blockSize = 0;
  std::string_view packed;
  if (Error err = r.plan(body, out, blockSize, packed)) return err;
  if (Error err = r.unpack(packed, blockSize)) return err;
  out.tiles.clear();
  // Runs through out.pixels in plan order. After a first tile of 64 × 64 with pixels, the next
  // such tile starts at byte 16384.
  std::size_t offset = 0;
  for (const TilePlan& p : r.plans) {
    if (p.encoding == TileEncoding::kCopy) {
      // The offset is left alone here; the receiver takes these pixels from the picture it held
      // before this record.
      out.tiles.push_back(
          {p.rect, 0, true, be::ReadU16(p.inline_data, 0), be::ReadU16(p.inline_data, 2)});
      continue;
    }
    if (Error err = r.fill(p, out.pixels.data() + offset)) return err;
    out.tiles.push_back({p.rect, offset});
    offset += static_cast<std::size_t>(p.rect.w) * static_cast<std::size_t>(p.rect.h) * 4;
  }
  return {};
}

}  // namespace quendo::codec
