#include "viewer/picture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "codec/jpeg_size.h"
#include "core/log.h"

namespace quendo::viewer {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Stands in for JPEG: a start-of-image marker and a frame header that
// announce w × h, then one byte v; it decodes to a w × h piece whose pixels
// all have the value v in blue, green and red.
std::string FakeJpeg(int w, int h, char value) {
  std::string jpeg = "\xFF\xD8\xFF\xC0";
  for (int n : {11, 8 << 8 | (h >> 8), (h & 0xff) << 8 | (w >> 8), (w & 0xff) << 8 | 1}) {
    jpeg.push_back(static_cast<char>(n >> 8));
    jpeg.push_back(static_cast<char>(n & 0xff));
  }
  jpeg += std::string("\x01\x11\x00", 3);
  return jpeg + value;
}

Error FakeDecode(std::string_view data, codec::DecodedPicture& image) {
  const auto size = codec::ReadJpegSize(data);
  if (!size.ok() || data.size() != FakeJpeg(1, 1, 0).size()) return Error::New("corrupt data");
  image.width = size->width;
  image.height = size->height;
  const auto v = static_cast<std::uint8_t>(data.back());
  image.pixels.clear();
  for (int i = 0; i < image.width * image.height; ++i)
    image.pixels.insert(image.pixels.end(), {v, v, v, 0xff});
  return {};
}

std::string Piece(int w, int h, int x, int y, int pw, int ph, char value) {
  std::string record;
  for (int n : {w, h, x, y}) {
    record.push_back(static_cast<char>(n >> 8));
    record.push_back(static_cast<char>(n & 0xff));
  }
  return record + FakeJpeg(pw, ph, value);
}

class PictureStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSinkForTest(
        [this](std::string_view line) { lines_.emplace_back(line.substr(log::Prefix(0).size())); });
    store_.addView(0, kMain);
  }
  void TearDown() override { log::SetSinkForTest({}); }

  // Blue values of the frame of `window`, row by row; empty without frame.
  std::vector<std::string> Rows(WindowId window) {
    std::vector<std::string> rows;
    store_.paintWith(window, [&](const PaintScene& scene) {
      if (scene.view == nullptr || !scene.view->f) return;
      const Frame& f = *scene.view->f;
      for (int y = 0; y < f.h; ++y) {
        std::string row;
        for (int x = 0; x < f.w; ++x) row.push_back(f.bgra[(y * f.w + x) * 4]);
        rows.push_back(row);
      }
    });
    return rows;
  }

  static constexpr WindowId kMain = 11;
  std::vector<std::string> lines_;
  PictureStore store_{FakeDecode};
};

// A tile record for a 4 × 2 picture whose pixels have the blue values
// `blues` (row by row), each tile given as (x, y, w, h); copies as
// (x, y, w, h, from x, from y).
std::string TileRecord(const std::string& blues, std::vector<codec::TileRect> tiles,
                       std::vector<std::array<int, 6>> copies, bool starts) {
  std::vector<std::uint8_t> rgba;
  for (char b : blues) rgba.insert(rgba.end(), {0, 0, static_cast<std::uint8_t>(b), 255});
  codec::TileWriter writer(nullptr);
  writer.Begin(codec::PieceOf(rgba.data(), 16, codec::PixelOrder::kRGBA, 0, 0, 4, 2), starts);
  for (const auto& c : copies) writer.AddCopy({c[0], c[1], c[2], c[3]}, c[4], c[5]);
  for (const auto& t : tiles) writer.Add(t, codec::Fidelity::kLossless);
  std::string body;
  EXPECT_FALSE(writer.Finish(body));
  return body;
}

TEST_F(PictureStoreTest, TileRecordsStartPicturesAndCopiesReadThePictureBeforeThem) {
  // Tiles that do not start a picture wait for one that does.
  EXPECT_FALSE(store_.applyTiles(0, TileRecord("abcdefgh", {{0, 0, 4, 2}}, {}, false)));
  EXPECT_TRUE(store_.applyTiles(0, TileRecord("abcdefgh", {{0, 0, 4, 2}}, {}, true)));
  EXPECT_THAT(Rows(kMain), ElementsAre("abcd", "efgh"));
  // The right half of the top row comes from the bottom row's left half;
  // the bottom row's left half changes in the same record.
  EXPECT_TRUE(
      store_.applyTiles(0, TileRecord("xxxxzzgh", {{0, 1, 2, 1}}, {{2, 0, 2, 1, 0, 1}}, false)));
  EXPECT_THAT(Rows(kMain), ElementsAre("abef", "zzgh"));
  EXPECT_THAT(lines_, ElementsAre("first picture of monitor 0: 4x2\n"));
  // A record the reader refuses leaves the frame as it was.
  EXPECT_FALSE(store_.applyTiles(0, std::string("\x00\x04\x00\x02\x00\x00\x01", 7)));
  EXPECT_THAT(Rows(kMain), ElementsAre("abef", "zzgh"));
  ASSERT_EQ(lines_.size(), 2u);
  EXPECT_THAT(lines_[1], HasSubstr("tiles rejected: tiles: tile header cut short"));
}

TEST_F(PictureStoreTest, WindowsRepaintWhatRecordsChanged) {
  // A 4 × 2 picture below the 40-pixel toolbar, unscaled in a 4 × 42
  // client area and 101 times in a 404 × 242 one; the margin of two
  // client pixels stops at the picture's edges.
  const auto changed = [&] { return store_.takeChanged(kMain, 4, 42); };
  EXPECT_EQ(changed(), std::nullopt);
  // A new frame: the whole area below the toolbar, once.
  ASSERT_TRUE(store_.applyTiles(0, TileRecord("abcdefgh", {{0, 0, 4, 2}}, {}, true)));
  EXPECT_EQ(changed(), (Rect{0, 40, 4, 2}));
  EXPECT_EQ(changed(), std::nullopt);
  // Records until the window asks: their tiles together, copies included.
  ASSERT_TRUE(store_.applyTiles(0, TileRecord("abcdefgh", {{3, 1, 1, 1}}, {}, false)));
  EXPECT_EQ(store_.takeChanged(kMain, 404, 242), (Rect{301, 139, 103, 103}));
  ASSERT_TRUE(store_.applyTiles(0, TileRecord("abcdefgh", {{0, 0, 1, 1}}, {}, false)));
  ASSERT_TRUE(store_.applyTiles(0, TileRecord("xxxxxxxx", {}, {{1, 1, 1, 1, 0, 0}}, false)));
  EXPECT_EQ(store_.takeChanged(kMain, 404, 242), (Rect{0, 40, 204, 202}));
  // JPEG pieces count too; a window without a view has nothing to repaint.
  ASSERT_TRUE(store_.applyFrame(0, Piece(4, 2, 2, 0, 2, 1, 'z')));
  EXPECT_EQ(changed(), (Rect{0, 40, 4, 2}));
  EXPECT_EQ(store_.takeChanged(kMain + 1, 4, 42), std::nullopt);
}

TEST_F(PictureStoreTest, ShortRecordsAreIgnoredSilently) {
  EXPECT_FALSE(store_.applyFrame(0, std::string(7, '\0')));
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(PictureStoreTest, BadSizesAndUndecodablePiecesAreLogged) {
  EXPECT_FALSE(store_.applyFrame(0, Piece(0, 1080, 0, 0, 4, 2, 'a')));
  EXPECT_FALSE(store_.applyFrame(0, Piece(4, 2, 0, 0, 4, 2, 'a') + "x"));
  EXPECT_THAT(lines_, ElementsAre("frame rejected: size 0x1080, decode error: <nil>\n",
                                  "frame rejected: size 4x2, decode error: corrupt data\n"));
  EXPECT_THAT(Rows(kMain), IsEmpty());
}

TEST_F(PictureStoreTest, PiecesWaitForAWholePicture) {
  EXPECT_FALSE(store_.applyFrame(0, Piece(4, 2, 2, 0, 2, 2, 'b')));
  EXPECT_THAT(lines_, IsEmpty());

  EXPECT_TRUE(store_.applyFrame(0, Piece(4, 2, 0, 0, 4, 2, 'a')));
  EXPECT_THAT(lines_, ElementsAre("first picture of monitor 0: 4x2\n"));
  EXPECT_TRUE(store_.applyFrame(0, Piece(4, 2, 2, 1, 2, 1, 'b')));
  EXPECT_TRUE(store_.applyFrame(0, Piece(4, 2, 1, 0, 1, 1, 'c')));
  EXPECT_THAT(Rows(kMain), ElementsAre("acaa", "aabb"));
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(PictureStoreTest, PiecesThatDoNotFitAreDropped) {
  ASSERT_TRUE(store_.applyFrame(0, Piece(4, 2, 0, 0, 4, 2, 'a')));
  EXPECT_FALSE(store_.applyFrame(0, Piece(4, 2, 3, 0, 2, 1, 'b')));  // right edge
  EXPECT_FALSE(store_.applyFrame(0, Piece(4, 2, 0, 1, 1, 2, 'b')));  // bottom edge
  EXPECT_THAT(Rows(kMain), ElementsAre("aaaa", "aaaa"));
}

TEST_F(PictureStoreTest, ANewSizeNeedsAWholePictureOfThatSize) {
  ASSERT_TRUE(store_.applyFrame(0, Piece(4, 2, 0, 0, 4, 2, 'a')));
  EXPECT_FALSE(store_.applyFrame(0, Piece(2, 2, 0, 0, 1, 1, 'b')));
  EXPECT_THAT(Rows(kMain), ElementsAre("aaaa", "aaaa"));  // the old frame stays
  EXPECT_TRUE(store_.applyFrame(0, Piece(2, 2, 0, 0, 2, 2, 'c')));
  EXPECT_THAT(Rows(kMain), ElementsAre("cc", "cc"));
  EXPECT_THAT(lines_.back(), "first picture of monitor 0: 2x2\n");
}

TEST_F(PictureStoreTest, OnlyMonitorsWithAViewTakePictures) {
  EXPECT_FALSE(store_.applyFrame(1, Piece(4, 2, 0, 0, 4, 2, 'a')));
  store_.addView(1, 12);
  EXPECT_TRUE(store_.applyFrame(1, Piece(4, 2, 0, 0, 4, 2, 'a')));
  EXPECT_THAT(Rows(12), ElementsAre("aaaa", "aaaa"));
  EXPECT_THAT(Rows(kMain), IsEmpty());
  EXPECT_EQ(store_.removeView(12), 1);
  EXPECT_EQ(store_.removeView(12), std::nullopt);
  EXPECT_FALSE(store_.applyFrame(1, Piece(4, 2, 0, 0, 4, 2, 'a')));
}

TEST_F(PictureStoreTest, ClearPictureDropsEveryFrame) {
  store_.addView(1, 12);
  ASSERT_TRUE(store_.applyFrame(0, Piece(4, 2, 0, 0, 4, 2, 'a')));
  ASSERT_TRUE(store_.applyFrame(1, Piece(4, 2, 0, 0, 4, 2, 'a')));
  store_.clearPicture();
  EXPECT_THAT(Rows(kMain), IsEmpty());
  EXPECT_THAT(Rows(12), IsEmpty());
  EXPECT_FALSE(store_.applyFrame(0, Piece(4, 2, 2, 0, 2, 2, 'b')));
}

TEST_F(PictureStoreTest, MouseMessagesNeedAPictureAndAPointBelowTheToolbar) {
  EXPECT_FALSE(store_.mouseMessage(kMain, 1000, 640, {10, 100}, "left", true));
  store_.addView(2, 12);
  ASSERT_TRUE(store_.applyFrame(2, Piece(16, 9, 0, 0, 16, 9, 'a')));
  // 1000 × 600 area below the toolbar: the picture is 1000 × 562 at (0, 59).
  EXPECT_FALSE(store_.mouseMessage(12, 1000, 640, {10, 39}, "left", true));
  const auto band = store_.mouseMessage(12, 1000, 640, {250, 45}, "right", false);
  ASSERT_TRUE(band);
  EXPECT_EQ(band->Type, "mouse");
  EXPECT_DOUBLE_EQ(band->X, 0.25);
  EXPECT_DOUBLE_EQ(band->Y, 0.0);
  EXPECT_EQ(band->Button, "right");
  EXPECT_FALSE(band->Down);
  EXPECT_EQ(band->Mon, 2);
  EXPECT_FALSE(store_.mouseMessage(99, 1000, 640, {250, 300}, "", false));
}

TEST_F(PictureStoreTest, AWindowShowsOneMonitorAndAMonitorOneWindow) {
  store_.addView(1, 12);
  store_.addView(1, 13);  // a new window for monitor 1 replaces the old view
  EXPECT_FALSE(store_.viewOf(12));
  store_.addView(2, 13);  // the window moves to monitor 2
  EXPECT_EQ(store_.openMonitors(), (std::set<int>{0, 2}));
  EXPECT_EQ(store_.views().size(), 2u);
}

}  // namespace
}  // namespace quendo::viewer

namespace quendo::viewer {
namespace {

// The real codec end to end: an encoded red/blue picture arrives as blue,
// green, red, 255.
TEST(PictureStoreWithCodec, DecodesJpegPiecesIntoBgra) {
  auto codec = codec::NewJpegCodec();
  ASSERT_TRUE(codec.ok()) << codec.error().message();
  std::shared_ptr<codec::JpegCodec> shared(std::move(*codec));
  std::vector<std::uint8_t> rgba;
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 32; ++x) {
      if (x < 16) {
        rgba.insert(rgba.end(), {255, 0, 0, 255});
      } else {
        rgba.insert(rgba.end(), {0, 0, 255, 255});
      }
    }
  }
  std::string record = Piece(32, 16, 0, 0, 0, 0, 0).substr(0, 8);
  ASSERT_FALSE(shared->EncodeAppend(
      codec::PieceOf(rgba.data(), 32 * 4, codec::PixelOrder::kRGBA, 0, 0, 32, 16), 90, record));

  PictureStore store(bgraDecoder(shared));
  store.addView(0, 1);
  ASSERT_TRUE(store.applyFrame(0, record));
  store.paintWith(1, [](const PaintScene& scene) {
    ASSERT_TRUE(scene.view && scene.view->f);
    const std::string& px = scene.view->f->bgra;
    const auto at = [&](int x, int y, int c) {
      return static_cast<unsigned char>(px[(y * 32 + x) * 4 + c]);
    };
    EXPECT_GT(at(4, 8, 2), 200);  // red on the left
    EXPECT_LT(at(4, 8, 0), 60);
    EXPECT_GT(at(28, 8, 0), 200);  // blue on the right
    EXPECT_LT(at(28, 8, 2), 60);
    EXPECT_EQ(at(28, 8, 3), 255);
  });
}

}  // namespace
}  // namespace quendo::viewer

namespace quendo::viewer {
namespace {

// A compromised PC's pictures against the real decoder: whatever the record
// and the JPEG header claim, the store holds at most one frame and one
// decoding buffer of a sane size, and a refused or failed picture leaves no
// memory behind.
class HostilePictures : public ::testing::Test {
 protected:
  HostilePictures()
      : codec_(std::move(codec::NewJpegCodec()).value()), store_(bgraDecoder(codec_)) {
    store_.addView(0, kMain);
  }

  // A real JPEG of w × h, its record header claiming W × H at (0, 0).
  std::string Record(int record_w, int record_h, int w, int h) {
    std::vector<std::uint8_t> rgba(static_cast<std::size_t>(w) * h * 4, 90);
    std::string record = Piece(record_w, record_h, 0, 0, 0, 0, 0).substr(0, 8);
    EXPECT_FALSE(codec_->EncodeAppend(
        codec::PieceOf(rgba.data(), std::size_t(w) * 4, codec::PixelOrder::kRGBA, 0, 0, w, h), 80,
        record));
    return record;
  }

  // `record` with the JPEG's frame header claiming w × h.
  static std::string Claiming(std::string record, int w, int h) {
    const std::size_t sof = record.find("\xFF\xC0", 8);
    record[sof + 5] = static_cast<char>(h >> 8);
    record[sof + 6] = static_cast<char>(h & 0xff);
    record[sof + 7] = static_cast<char>(w >> 8);
    record[sof + 8] = static_cast<char>(w & 0xff);
    return record;
  }

  static constexpr WindowId kMain = 1;
  std::shared_ptr<codec::JpegCodec> codec_;
  PictureStore store_;
};

TEST_F(HostilePictures, APictureBombIsRefusedBeforeDecoding) {
  // 16384 × 16384 in the record and the header: 1 GiB once decoded.
  const std::string bomb = Claiming(Record(16384, 16384, 64, 64), 16384, 16384);
  EXPECT_FALSE(store_.applyFrame(0, bomb));
  EXPECT_EQ(store_.pictureBytes(), 0u);
  // The same within the pixel cap but beyond the monitor the PC announced.
  store_.setMonitors({proto::Monitor{.X = 0, .Y = 0, .W = 1280, .H = 720}});
  EXPECT_FALSE(store_.applyFrame(0, Claiming(Record(1920, 1080, 64, 64), 1920, 1080)));
  EXPECT_EQ(store_.pictureBytes(), 0u);
  EXPECT_TRUE(store_.applyFrame(0, Record(1280, 720, 1280, 720)));
}

TEST_F(HostilePictures, TruncatedHeadersKeepTheStoreWithinOneFrameAndOneBuffer) {
  const std::string whole = Record(1920, 1080, 1920, 1080);
  const std::size_t bound = 2 * std::size_t{1920} * 1080 * 4;
  for (int i = 0; i < 20; ++i) {
    // A header claiming the monitor's size, cut after 186 bytes, and one
    // claiming far more.
    store_.applyFrame(0, whole.substr(0, 8 + 186));
    store_.applyFrame(0, Claiming(whole, 16384, 16384).substr(0, 8 + 186));
    EXPECT_LE(store_.pictureBytes(), bound) << i;
  }
  // The decoder is still fit for the pictures that follow.
  EXPECT_TRUE(store_.applyFrame(0, whole));
  // A whole picture whose header reads well but whose first component
  // names a quantisation table the stream lacks: the decoder has allocated
  // the pixels when it fails, and nothing of that may stay.
  store_.clearPicture();
  std::string broken = whole;
  broken[broken.find("\xFF\xC0", 8) + 12] = 3;
  EXPECT_FALSE(store_.applyFrame(0, broken));
  EXPECT_EQ(store_.pictureBytes(), 0u);
}

// A tile record starting a picture of w × h with one tile over all of it:
// solid (its colour inline) or flat (its pixels in a packed block that is
// `packed`, whatever that holds).
std::string WholeTileRecord(int w, int h, codec::TileEncoding encoding, std::string packed = {}) {
  const auto u16 = [](int v) { return std::string{char(v >> 8 & 0xff), char(v & 0xff)}; };
  const auto u32 = [](std::size_t v) {
    return std::string{char(v >> 24 & 0xff), char(v >> 16 & 0xff), char(v >> 8 & 0xff),
                       char(v & 0xff)};
  };
  std::string body = u16(w) + u16(h) + std::string(1, char(codec::kTilesStartPicture)) + u16(1);
  body += u16(0) + u16(0) + u16(w) + u16(h) + std::string(1, char(encoding));
  if (encoding == codec::TileEncoding::kSolid) body += "\x10\x20\x30";
  return body + u32(packed.size()) + packed;
}

TEST_F(HostilePictures, TileRecordsAreHeldToTheMonitorBeforeDecodingAndFailuresKeepNothing) {
  store_.setMonitors({proto::Monitor{.X = 0, .Y = 0, .W = 1280, .H = 720}});
  // Within the reader's 8K cap but far beyond the announced monitor: 132 MB
  // of pixels if it were decoded first.
  EXPECT_FALSE(store_.applyTiles(0, WholeTileRecord(7680, 4320, codec::TileEncoding::kSolid)));
  EXPECT_EQ(store_.pictureBytes(), 0u);
  // The monitor's size, but the packed block is no zlib stream: the reader
  // has made room for the unpacked block when it fails, and nothing stays.
  EXPECT_FALSE(
      store_.applyTiles(0, WholeTileRecord(1280, 720, codec::TileEncoding::kFlat, "no zlib")));
  EXPECT_EQ(store_.pictureBytes(), 0u);
  // A sound record of the monitor's size holds its frame and the buffers of
  // one record, nothing more.
  EXPECT_TRUE(store_.applyTiles(0, WholeTileRecord(1280, 720, codec::TileEncoding::kSolid)));
  EXPECT_LE(store_.pictureBytes(), std::size_t{1280} * 720 * 4 * 2);
}

}  // namespace
}  // namespace quendo::viewer
