#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <tuple>

#include "codec/big_endian.h"
#include "codec/tiles.h"

namespace quendo::codec {
namespace {

// The compression level of the packed block. Level 1 keeps the encoder
// fast enough for a screen that changes at 20 pictures a second; higher
// levels gained little on screen content (see docs/performance.md).
constexpr int kDeflateLevel = 1;

// Tiles with more colours than a palette holds count as photographic when
// more than this share of their pixels differ from the pixel to their left
// (out of 8): text, window frames and toolbars repeat colours along a row;
// photos, gradients and noise do not.
constexpr int kPhotographicEighths = 4;

// A tile's colours, up to kMaxPaletteColours, found through a small open
// hash table. Colours are pixel words with the alpha byte cleared.
class ColourTable {
 public:
  void clear() {
    keys_.fill(kEmpty);
    count_ = 0;
  }
  // The colour's index; -1 when the table is full and the colour new.
  int indexOf(std::uint32_t colour) {
    std::size_t slot = hash(colour);
    for (;;) {
      if (keys_[slot] == colour) return slots_[slot];
      if (keys_[slot] == kEmpty) break;
      slot = (slot + 1) & (kSlots - 1);
    }
    if (count_ == kMaxPaletteColours) return -1;
    keys_[slot] = colour;
    slots_[slot] = static_cast<std::uint16_t>(count_);
    colours_[static_cast<std::size_t>(count_)] = colour;
    return count_++;
  }
  int count() const { return count_; }
  std::uint32_t colour(int i) const { return colours_[static_cast<std::size_t>(i)]; }

 private:
  static constexpr std::size_t kSlots = 1024;          // four times the palette: short probes
  static constexpr std::uint32_t kEmpty = 0xFFFFFFFF;  // alpha is cleared in every key
  static std::size_t hash(std::uint32_t colour) {
    return (colour * 2654435761u >> 22) & (kSlots - 1);
  }
  std::array<std::uint32_t, kSlots> keys_{};
  std::array<std::uint16_t, kSlots> slots_{};
  std::array<std::uint32_t, kMaxPaletteColours> colours_{};
  int count_ = 0;
};

constexpr std::uint32_t kColourMask = 0x00FFFFFF;

std::uint32_t pixelAt(const std::uint8_t* row, int x) {
  std::uint32_t word;
  std::memcpy(&word, row + static_cast<std::size_t>(x) * 4, 4);
  return word & kColourMask;
}

// Red, green, blue of a pixel word in the picture's byte order.
void appendColour(std::string& out, std::uint32_t word, PixelOrder order) {
  const auto b0 = static_cast<char>(word & 0xFF);
  const auto b1 = static_cast<char>(word >> 8 & 0xFF);
  const auto b2 = static_cast<char>(word >> 16 & 0xFF);
  if (order == PixelOrder::kRGBA) {
    out += {b0, b1, b2};
  } else {
    out += {b2, b1, b0};
  }
}

}  // namespace

struct TileWriter::Impl {
  JpegCodec* jpeg = nullptr;
  PixelView picture;
  bool startsPicture = false;
  std::string tiles;  // tile headers with their inline data
  std::string block;  // palette indices and flat pixels, before compression
  int count = 0;
  std::vector<TileRect> lossy;  // JPEG tiles, merged and encoded at Finish
  ColourTable table;
  // The last solid tile's header, which the next solid tile of the same
  // colour right of it extends instead of adding one of its own.
  std::size_t lastSolidAt = std::string::npos;
  TileRect lastSolid;
  std::uint32_t lastSolidColour = 0;
  z_stream deflater{};
  bool deflaterReady = false;
  std::string compressed;

  Impl() { deflaterReady = deflateInit(&deflater, kDeflateLevel) == Z_OK; }
  ~Impl() {
    if (deflaterReady) deflateEnd(&deflater);
  }

  const std::uint8_t* row(int y) const {
    return picture.pixels + static_cast<std::size_t>(y) * picture.stride;
  }

  void reset() {
    tiles.clear();
    block.clear();
    count = 0;
    lossy.clear();
    lastSolidAt = std::string::npos;
  }

  void header(const TileRect& r, TileEncoding encoding) {
    be::AppendU16(tiles, static_cast<std::uint16_t>(r.x));
    be::AppendU16(tiles, static_cast<std::uint16_t>(r.y));
    be::AppendU16(tiles, static_cast<std::uint16_t>(r.w));
    be::AppendU16(tiles, static_cast<std::uint16_t>(r.h));
    tiles.push_back(static_cast<char>(encoding));
    ++count;
  }

  // Fills the colour table (until it overflows) and counts the pixels that
  // differ from their left neighbour.
  struct Look {
    bool fewColours = false;
    int changes = 0;
  };
  Look look(const TileRect& r) {
    table.clear();
    Look result;
    bool overflow = false;
    for (int y = r.y; y < r.y + r.h; ++y) {
      const std::uint8_t* line = row(y);
      std::uint32_t left = pixelAt(line, r.x);
      if (!overflow && table.indexOf(left) < 0) overflow = true;
      for (int x = r.x + 1; x < r.x + r.w; ++x) {
        const std::uint32_t colour = pixelAt(line, x);
        if (colour == left) continue;
        ++result.changes;
        left = colour;
        if (!overflow && table.indexOf(colour) < 0) overflow = true;
      }
    }
    result.fewColours = !overflow;
    return result;
  }

  void addSolid(const TileRect& r, std::uint32_t colour) {
    if (lastSolidAt != std::string::npos && colour == lastSolidColour && r.y == lastSolid.y &&
        r.h == lastSolid.h && r.x == lastSolid.x + lastSolid.w && lastSolid.w + r.w <= 0xFFFF) {
      lastSolid.w += r.w;
      tiles[lastSolidAt + 4] = static_cast<char>(lastSolid.w >> 8);
      tiles[lastSolidAt + 5] = static_cast<char>(lastSolid.w & 0xFF);
      return;
    }
    lastSolidAt = tiles.size();
    lastSolid = r;
    lastSolidColour = colour;
    header(r, TileEncoding::kSolid);
    appendColour(tiles, colour, picture.order);
  }

  void addPalette(const TileRect& r) {
    const int colours = table.count();
    header(r, TileEncoding::kPalette);
    tiles.push_back(static_cast<char>(colours - 1));
    for (int i = 0; i < colours; ++i) appendColour(tiles, table.colour(i), picture.order);
    const int bits = be::PaletteBits(colours);
    for (int y = r.y; y < r.y + r.h; ++y) {
      const std::uint8_t* line = row(y);
      unsigned acc = 0;
      int filled = 0;
      std::uint32_t lastColour = pixelAt(line, r.x);
      int lastIndex = table.indexOf(lastColour);
      for (int x = r.x; x < r.x + r.w; ++x) {
        const std::uint32_t colour = pixelAt(line, x);
        if (colour != lastColour) {
          lastColour = colour;
          lastIndex = table.indexOf(colour);
        }
        acc = acc << bits | static_cast<unsigned>(lastIndex);
        filled += bits;
        if (filled == 8) {
          block.push_back(static_cast<char>(acc));
          acc = 0;
          filled = 0;
        }
      }
      if (filled > 0) block.push_back(static_cast<char>(acc << (8 - filled)));
    }
  }

  void addFlat(const TileRect& r) {
    header(r, TileEncoding::kFlat);
    const bool rgba = picture.order == PixelOrder::kRGBA;
    const std::size_t start = block.size();
    block.resize(start + static_cast<std::size_t>(r.w) * static_cast<std::size_t>(r.h) * 3);
    char* out = block.data() + start;
    for (int y = r.y; y < r.y + r.h; ++y) {
      const std::uint8_t* p = row(y) + static_cast<std::size_t>(r.x) * 4;
      for (int x = 0; x < r.w; ++x, p += 4, out += 3) {
        out[0] = static_cast<char>(rgba ? p[0] : p[2]);
        out[1] = static_cast<char>(p[1]);
        out[2] = static_cast<char>(rgba ? p[2] : p[0]);
      }
    }
  }

  // Neighbouring JPEG tiles become one JPEG: every JPEG carries some
  // hundred bytes of tables, which would outweigh a 64 × 64 tile's data.
  std::vector<TileRect> mergedLossy() const {
    std::vector<TileRect> rows = lossy;
    std::sort(rows.begin(), rows.end(), [](const TileRect& a, const TileRect& b) {
      return std::tie(a.y, a.x) < std::tie(b.y, b.x);
    });
    std::vector<TileRect> runs;
    for (const TileRect& r : rows) {
      if (!runs.empty()) {
        TileRect& last = runs.back();
        if (last.y == r.y && last.h == r.h && last.x + last.w == r.x && last.w + r.w <= kMaxSide) {
          last.w += r.w;
          continue;
        }
      }
      runs.push_back(r);
    }
    // Runs with the same columns stack into one rectangle.
    std::vector<TileRect> merged;
    std::map<std::tuple<int, int, int>, std::size_t> openByBottom;  // x, w, bottom → index
    for (const TileRect& r : runs) {
      const auto above = openByBottom.find({r.x, r.w, r.y});
      if (above != openByBottom.end() && merged[above->second].h + r.h <= kMaxSide) {
        const std::size_t at = above->second;
        openByBottom.erase(above);
        merged[at].h += r.h;
        openByBottom[{r.x, r.w, r.y + r.h}] = at;
        continue;
      }
      openByBottom[{r.x, r.w, r.y + r.h}] = merged.size();
      merged.push_back(r);
    }
    return merged;
  }

  void addJpegs() {
    for (const TileRect& r : mergedLossy()) {
      const std::size_t at = tiles.size();
      header(r, TileEncoding::kJpeg);
      be::AppendU32(tiles, 0);  // length, filled in below
      const std::size_t start = tiles.size();
      const Error err = jpeg->EncodeAppend(
          PieceOf(picture.pixels, picture.stride, picture.order, r.x, r.y, r.w, r.h),
          kStreamQuality, tiles);
      if (err) {
        // Sent losslessly instead: larger, never wrong.
        tiles.resize(at);
        --count;
        addFlat(r);
        continue;
      }
      const auto length = static_cast<std::uint32_t>(tiles.size() - start);
      for (int i = 0; i < 4; ++i) {
        tiles[start - 4 + static_cast<std::size_t>(i)] =
            static_cast<char>(length >> (24 - 8 * i) & 0xFF);
      }
    }
  }

  Error compressBlock() {
    compressed.clear();
    if (block.empty()) return {};
    if (!deflaterReady || deflateReset(&deflater) != Z_OK) return Error::New("tiles: no deflate");
    compressed.resize(deflateBound(&deflater, static_cast<uLong>(block.size())));
    deflater.next_in = reinterpret_cast<Bytef*>(block.data());
    deflater.avail_in = static_cast<uInt>(block.size());
    deflater.next_out = reinterpret_cast<Bytef*>(compressed.data());
    deflater.avail_out = static_cast<uInt>(compressed.size());
    if (deflate(&deflater, Z_FINISH) != Z_STREAM_END) return Error::New("tiles: deflate failed");
    compressed.resize(compressed.size() - deflater.avail_out);
    return {};
  }
};

TileWriter::TileWriter(JpegCodec* jpeg) : impl_(std::make_unique<Impl>()) { impl_->jpeg = jpeg; }
TileWriter::~TileWriter() = default;

void TileWriter::Begin(const PixelView& picture, bool startsPicture) {
  impl_->reset();
  impl_->picture = picture;
  impl_->startsPicture = startsPicture;
}

TileEncoding TileWriter::Add(const TileRect& r, Fidelity fidelity) {
  Impl& w = *impl_;
  const Impl::Look look = w.look(r);
  if (look.fewColours && w.table.count() == 1) {
    w.addSolid(r, w.table.colour(0));
    return TileEncoding::kSolid;
  }
  if (look.fewColours) {
    w.addPalette(r);
    return TileEncoding::kPalette;
  }
  const std::int64_t pixels = std::int64_t{r.w} * r.h;
  const bool photographic = std::int64_t{look.changes} * 8 > pixels * kPhotographicEighths;
  const bool lossy = w.jpeg != nullptr && (fidelity == Fidelity::kMotion ||
                                           (fidelity == Fidelity::kChoose && photographic));
  if (lossy) {
    w.lossy.push_back(r);
    return TileEncoding::kJpeg;
  }
  w.addFlat(r);
  return TileEncoding::kFlat;
}

void TileWriter::AddCopy(const TileRect& r, int fromX, int fromY) {
  Impl& w = *impl_;
  w.header(r, TileEncoding::kCopy);
  be::AppendU16(w.tiles, static_cast<std::uint16_t>(fromX));
  be::AppendU16(w.tiles, static_cast<std::uint16_t>(fromY));
}

std::size_t TileWriter::PendingBytes() const {
  std::size_t bytes = impl_->tiles.size() + impl_->block.size();
  // A JPEG tile comes to a few bits per pixel.
  for (const TileRect& r : impl_->lossy) bytes += static_cast<std::size_t>(r.w) * r.h / 2;
  return bytes;
}

bool TileWriter::Empty() const { return impl_->count == 0 && impl_->lossy.empty(); }

Error TileWriter::Finish(std::string& out) {
  Impl& w = *impl_;
  if (!w.lossy.empty()) w.addJpegs();
  Error err = w.count > 0xFFFF ? Error::New("tiles: too many tiles") : w.compressBlock();
  if (!err) {
    be::AppendU16(out, static_cast<std::uint16_t>(w.picture.width));
    be::AppendU16(out, static_cast<std::uint16_t>(w.picture.height));
    out.push_back(static_cast<char>(w.startsPicture ? kTilesStartPicture : 0));
    be::AppendU16(out, static_cast<std::uint16_t>(w.count));
    out += w.tiles;
    be::AppendU32(out, static_cast<std::uint32_t>(w.compressed.size()));
    out += w.compressed;
  }
  w.reset();
  return err;
}

}  // namespace quendo::codec
