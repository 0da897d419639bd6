// The frame and pointer senders, pass by pass, against the fake desktop.
#include "agent/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "codec/jpeg.h"
#include "codec/tiles.h"
#include "core/log.h"
#include "harness.h"

namespace quendo::agent::testing {
namespace {

using platform::Rect;

// W and H are the size of the whole picture after scaling, X and Y the place of this part in it.
// The JPEG's size is taken from the decoded image and not from the header, so tests can hold the
// two against each other.
struct Piece {
  int monitor, W, H, X, Y;
  int jpegW, jpegH;  // the JPEG's own size
};

class Streaming : public ::testing::Test {
 protected:
  // The order matters: Begin() fills `ch` with the master's channel, resolve() admits the master
  // on it, and only startStreaming() lets the senders put anything out.
  Streaming() {
    master = h.Begin("anna", &ch);
    EXPECT_TRUE(h.s->resolve(ch, true));
    h.s->startStreaming(ch);
  }

  // Pieces and monitor lists the master received since the last call.
  struct Batch {
    std::vector<std::vector<proto::Monitor>> monitors;
    std::vector<Piece> pieces;
  };
  // Received() gives the whole history each time and `seen` marks how far it was read, so a test
  // may look at Received() directly without taking anything away from the next Take(). Messages of
  // other kinds are skipped but count as read.
  Batch Take() {
    Batch batch;
    const auto all = master->Received();
    for (; seen < all.size(); ++seen) {
      const std::string& p = all[seen];
      // Failing to parse as a control message is normal here: the same text is then tried as a
      // picture.
      if (auto m = proto::ParseControl(p); m.ok() && m->Type == "monitors") {
        batch.monitors.push_back(m->Monitors);
        continue;
      }
      auto pic = proto::ParsePicture(p);
      if (!pic) continue;
      auto piece = proto::ParseFramePiece(pic->frame);
      EXPECT_TRUE(piece.has_value());
      codec::DecodedPicture decoded;
      EXPECT_TRUE(jpeg->Decode(piece->jpeg, codec::PixelOrder::kRGBA, decoded).ok());
      batch.pieces.push_back({pic->monitor, piece->width, piece->height, piece->x, piece->y,
                              decoded.width, decoded.height});
    }
    return batch;
  }

  Harness h;
  std::shared_ptr<secure::Channel> ch;
  std::unique_ptr<TestMaster> master;
  std::size_t seen = 0;
  std::unique_ptr<codec::JpegCodec> jpeg = std::move(codec::NewJpegCodec()).value();
};

TEST_F(Streaming, FirstPassSendsMonitorsThenAWholePicture) {
  frameSender frames(h.env, *h.s);
  ASSERT_TRUE(frames.pass());
  const auto all = master->Received();
  // The monitor list has to come before the picture, so that the master knows the layout a picture
  // belongs to.
  ASSERT_EQ(all.size(), 2u);
  auto first = proto::ParseControl(all[0]);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Type, "monitors");
  EXPECT_EQ(first->Monitors, (std::vector<proto::Monitor>{{0, 0, 1920, 1080}}));
  const Batch b = Take();
  ASSERT_EQ(b.pieces.size(), 1u);
  const Piece p = b.pieces[0];
  EXPECT_EQ(p.monitor, 0);
  EXPECT_EQ(std::tie(p.W, p.H, p.X, p.Y, p.jpegW, p.jpegH),
            std::make_tuple(1920, 1080, 0, 0, 1920, 1080));
  // Pictures travel as stream records.
  const auto frames_on_wire = h.conn->Frames();
  // The first byte of a payload is the record's class. The last frame on the wire is the picture,
  // the first one a control record.
  EXPECT_EQ(static_cast<unsigned char>(frames_on_wire.back().payload[0]),
            secure::kRecordClassStream);
  EXPECT_EQ(static_cast<unsigned char>(frames_on_wire.front().payload[0]),
            secure::kRecordClassControl);
}

TEST_F(Streaming, OneChangedTileSendsThatTileOnly) {
  frameSender frames(h.env, *h.s);
  ASSERT_TRUE(frames.pass());
  Take();
  // Rectangles are left, top, right, bottom, with the last two exclusive. 1300 / 64 gives column
  // 20 and 700 / 64 row 10, so the tile starts at 1280, 640; all of the small rectangle lies
  // inside it.
  h.desktop.FillRect(Rect{1300, 700, 1303, 702}, 255, 255, 255);
  ASSERT_TRUE(frames.pass());
  const Batch b = Take();
  EXPECT_TRUE(b.monitors.empty());
  ASSERT_EQ(b.pieces.size(), 1u);
  const Piece p = b.pieces[0];
  EXPECT_EQ(std::tie(p.W, p.H, p.X, p.Y, p.jpegW, p.jpegH),
            std::make_tuple(1920, 1080, 1280, 640, 64, 64));
  // At the bottom edge the tile is shorter: 1080 = 16 · 64 + 56.
  h.desktop.FillRect(Rect{5, 1079, 6, 1080}, 1, 2, 3);
  ASSERT_TRUE(frames.pass());
  const Batch edge = Take();
  ASSERT_EQ(edge.pieces.size(), 1u);
  EXPECT_EQ(
      std::tie(edge.pieces[0].X, edge.pieces[0].Y, edge.pieces[0].jpegW, edge.pieces[0].jpegH),
      std::make_tuple(0, 1024, 64, 56));
}

// Three steps of 1 s and one of 2 s add up to exactly 5 s. The limit must be exceeded and not just
// reached, so the whole picture comes one millisecond later.
TEST_F(Streaming, UnchangedScreenSendsNothingUntilTheFiveSecondPicture) {
  frameSender frames(h.env, *h.s);
  ASSERT_TRUE(frames.pass());
  Take();
  for (int i = 0; i < 3; ++i) {
    h.clock.Advance(std::chrono::milliseconds(1000));
    ASSERT_TRUE(frames.pass());
  }
  h.clock.Advance(std::chrono::milliseconds(2000));  // exactly 5 s: not yet
  ASSERT_TRUE(frames.pass());
  EXPECT_TRUE(Take().pieces.empty());
  h.clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(frames.pass());
  const Batch b = Take();
  ASSERT_EQ(b.pieces.size(), 1u);
  EXPECT_EQ(std::tie(b.pieces[0].X, b.pieces[0].Y, b.pieces[0].jpegW), std::make_tuple(0, 0, 1920));
}

TEST_F(Streaming, StillScreenIsNotCapturedUntilItChangesOrAWholePictureIsDue) {
  frameSender frames(h.env, *h.s);
  ASSERT_TRUE(frames.pass());
  Take();
  ASSERT_EQ(h.desktop.capture_count(), 1);
  for (int i = 0; i < 5; ++i) {
    h.clock.Advance(std::chrono::milliseconds(1000));
    ASSERT_TRUE(frames.pass());
  }
  // Passes over a still screen do not even capture it: the count stays at the one from the first
  // pass until a change is reported or the whole picture is due.
  EXPECT_EQ(h.desktop.capture_count(), 1);
  EXPECT_TRUE(Take().pieces.empty());
  h.clock.Advance(std::chrono::milliseconds(1));  // the 5-s picture is due
  ASSERT_TRUE(frames.pass());
  EXPECT_EQ(h.desktop.capture_count(), 2);
  ASSERT_EQ(Take().pieces.size(), 1u);
  // The clock stands still from here on, so it is the change alone that brings the third capture.
  h.desktop.FillRect(Rect{10, 10, 11, 11}, 1, 1, 1);
  ASSERT_TRUE(frames.pass());
  EXPECT_EQ(h.desktop.capture_count(), 3);
  const Batch b = Take();
  ASSERT_EQ(b.pieces.size(), 1u);
  EXPECT_EQ(std::tie(b.pieces[0].X, b.pieces[0].Y, b.pieces[0].jpegW), std::make_tuple(0, 0, 64));
}

TEST_F(Streaming, ChangeRightAfterTheCaptureIsSentAtTheNextPass) {
  frameSender frames(h.env, *h.s);
  ASSERT_TRUE(frames.pass());
  Take();
  h.desktop.FillRect(Rect{10, 10, 11, 11}, 1, 1, 1);
  // The second change lands after the pixels were read but before the pass is over. If the pass
  // then marked the screen as seen up to its end, this change would be lost until the next whole
  // picture.
  h.desktop.AfterNextCapture([&] { h.desktop.FillRect(Rect{1900, 1070, 1901, 1071}, 2, 2, 2); });
  ASSERT_TRUE(frames.pass());
  Batch b = Take();
  ASSERT_EQ(b.pieces.size(), 1u);
  EXPECT_EQ(std::tie(b.pieces[0].X, b.pieces[0].Y), std::make_tuple(0, 0));
  ASSERT_TRUE(frames.pass());
  b = Take();
  ASSERT_EQ(b.pieces.size(), 1u);
  // 1900 / 64 gives column 29 and 1070 / 64 row 16, hence 1856 and 1024.
  EXPECT_EQ(std::tie(b.pieces[0].X, b.pieces[0].Y), std::make_tuple(1856, 1024));
  const int captures = h.desktop.capture_count();
  // One more pass shows that the late change was used up and does not cause captures for ever.
  ASSERT_TRUE(frames.pass());
  EXPECT_EQ(h.desktop.capture_count(), captures);
  EXPECT_TRUE(Take().pieces.empty());
}

TEST_F(Streaming, ExactlySixtyPercentIsAPieceMoreIsWhole) {
  // A 640 × 64 monitor is one band of ten tiles, sent unscaled.
  h.desktop.SetMonitors({Rect{0, 0, 640, 64}});
  h.s->setRes(0, 0);
  frameSender frames(h.env, *h.s);
  ASSERT_TRUE(frames.pass());
  Take();
  // 384 / 64 = 6 of 10 tiles is exactly 60 percent and still goes out as one piece, 384 pixels
  // wide.
  h.desktop.FillRect(Rect{0, 0, 384, 1}, 9, 9, 9);  // tiles 0-5
  ASSERT_TRUE(frames.pass());
  Batch b = Take();
  ASSERT_EQ(b.pieces.size(), 1u);
  EXPECT_EQ(std::tie(b.pieces[0].X, b.pieces[0].jpegW), std::make_tuple(0, 384));
  // Pixel 384 is the first of tile 6, so 385 columns touch 7 of 10 tiles. The fill uses row 1
  // because row 0 already has this colour in tiles 0-5: painting it again would change only tile
  // 6.
  h.desktop.FillRect(Rect{0, 1, 385, 2}, 9, 9, 9);  // tiles 0-6
  ASSERT_TRUE(frames.pass());
  b = Take();
  ASSERT_EQ(b.pieces.size(), 1u);
  EXPECT_EQ(std::tie(b.pieces[0].X, b.pieces[0].jpegW), std::make_tuple(0, 640));
  // The whole picture renewed the 5-s clock: 5 s later nothing is due yet.
  h.clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(frames.pass());
  EXPECT_TRUE(Take().pieces.empty());
}

TEST_F(Streaming, WatchAndResDecideWhatIsSentAndHowLarge) {
  // Primary 2560 × 1440, a second monitor 1280 × 1024 to its right.
  h.desktop.SetMonitors({Rect{0, 0, 2560, 1440}, Rect{2560, 0, 3840, 1024}});
  h.s->setWatch(0, false);  // monitor 0 streams anyway
  h.s->setWatch(1, true);
  h.s->setWatch(2, true);   // does not exist
  h.s->setWatch(16, true);  // beyond the watchable numbers
  frameSender frames(h.env, *h.s);
  ASSERT_TRUE(frames.pass());
  Batch b = Take();
  ASSERT_EQ(b.monitors.size(), 1u);
  // The list holds left, top, width and height in the desktop's own pixels, not scaled: the second
  // monitor's width is 3840 - 2560 = 1280.
  EXPECT_EQ(b.monitors[0],
            (std::vector<proto::Monitor>{{0, 0, 2560, 1440}, {2560, 0, 1280, 1024}}));
  ASSERT_EQ(b.pieces.size(), 2u);
  // Without a setRes() the picture is fitted to 1920 × 1080: 2560 × 1440 shrinks by a factor of
  // 0.75 on both sides, while the second monitor fits as it is.
  EXPECT_EQ(std::tie(b.pieces[0].monitor, b.pieces[0].W, b.pieces[0].H),
            std::make_tuple(0, 1920, 1080));
  EXPECT_EQ(std::tie(b.pieces[1].monitor, b.pieces[1].W, b.pieces[1].H),
            std::make_tuple(1, 1280, 1024));  // never enlarged

  // Width 0: the monitor's own size; the size change forces a whole picture.
  h.s->setRes(0, 0);
  h.s->setWatch(1, false);
  ASSERT_TRUE(frames.pass());
  b = Take();
  ASSERT_EQ(b.pieces.size(), 1u);
  EXPECT_EQ(std::tie(b.pieces[0].monitor, b.pieces[0].W, b.pieces[0].H, b.pieces[0].jpegW),
            std::make_tuple(0, 2560, 1440, 2560));
}

TEST_F(Streaming, NewMonitorLayoutIsAnnouncedBeforeTheNextPicture) {
  frameSender frames(h.env, *h.s);
  ASSERT_TRUE(frames.pass());
  Take();
  h.desktop.SetMonitors({Rect{0, 0, 1280, 1024}});
  // The sender reads the monitors again only once its cached list is older than a second, so the
  // new layout would go unnoticed without this step.
  h.clock.Advance(std::chrono::milliseconds(1001));  // the monitor cache is 1 s old
  ASSERT_TRUE(frames.pass());
  const auto all = master->Received();
  ASSERT_GE(all.size(), 2u);
  // The last message is the picture and the one before it the new list. Received() leaves `seen`
  // alone, so Take() below still finds both.
  auto announced = proto::ParseControl(all[all.size() - 2]);
  ASSERT_TRUE(announced.ok());
  EXPECT_EQ(announced->Monitors, (std::vector<proto::Monitor>{{0, 0, 1280, 1024}}));
  const Batch b = Take();
  ASSERT_EQ(b.pieces.size(), 1u);
  EXPECT_EQ(std::tie(b.pieces[0].W, b.pieces[0].H), std::make_tuple(1280, 1024));
}

// Uses a harness of its own because the fixture's session is already streaming. Having nobody to
// send to is no failure: pass() still returns true.
TEST_F(Streaming, IdleOrDecidingSessionsGetNothing) {
  Harness idle;
  frameSender frames(idle.env, *idle.s);
  ASSERT_TRUE(frames.pass());
  auto deciding = idle.Begin("bert");
  ASSERT_TRUE(frames.pass());
  EXPECT_TRUE(deciding->Received().empty());
}

TEST_F(Streaming, CaptureErrorsAreLoggedOncePerTenSeconds) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::SetSinkForTest([&](std::string_view line) {
    std::lock_guard lock(mu);
    if (line.find("capture: ") != std::string_view::npos) lines.emplace_back(line);
  });
  h.desktop.FailCapture(Error::New("XShmGetImage: failed"));
  frameSender frames(h.env, *h.s);
  // The passes run at 0, 2, 4, 6 and 8 s and once more at 11 s. The first is logged, the next four
  // fall within its ten seconds, and the last is logged again: two lines. pass() stays true
  // throughout, so the sender keeps trying.
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(frames.pass());
    h.clock.Advance(std::chrono::seconds(2));
  }
  h.clock.Advance(std::chrono::seconds(1));  // 11 s after the first
  ASSERT_TRUE(frames.pass());
  // The sink refers to `lines` and `mu`, so it is removed before the first ASSERT that could leave
  // the function and destroy them.
  log::SetSinkForTest(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("capture: XShmGetImage: failed\n"));
  EXPECT_TRUE(Take().pieces.empty());
}

// The grant's message goes out between the decision and the first picture;
// the pointer and picture tasks wait for it, and a master's stale channel
// cannot start them for the next one.
TEST_F(Streaming, NothingOfTheScreenGoesOutBeforeTheGrantsMessage) {
  // Begin() overwrites `ch`, so Anna's channel is kept here to play the stale one.
  const std::shared_ptr<secure::Channel> annas = ch;
  master = h.Begin("bert", &ch);
  // The new master starts its own history, so reading begins at the front again.
  seen = 0;
  ASSERT_TRUE(h.s->resolve(ch, true));
  // This channel no longer belongs to the current session, so the call must not open the way for
  // Bert.
  h.s->startStreaming(annas);
  frameSender frames(h.env, *h.s);
  cursorSender cursor(h.env, *h.s);
  h.desktop.SetCursor({.x = 10, .y = 20, .shape = platform::kCursorText, .known = true});
  ASSERT_TRUE(frames.pass());
  ASSERT_TRUE(cursor.pass());
  EXPECT_THAT(master->Received(), ::testing::IsEmpty());

  h.s->startStreaming(ch);
  ASSERT_TRUE(frames.pass());
  ASSERT_TRUE(cursor.pass());
  const Batch b = Take();
  EXPECT_EQ(b.monitors.size(), 1u);
  EXPECT_EQ(b.pieces.size(), 1u);
  // One monitor list, one picture and one pointer record.
  EXPECT_EQ(master->Received().size(), 3u);  // with the pointer's record
}

// After the type byte come x and y as signed 16-bit numbers, high byte first. -1200 is 65536 -
// 1200 = 64336, or FB 50, and 300 is 01 2C; one pixel to the right turns x into FB 51. The second
// pass finds the same pointer and adds no record, which leaves two.
TEST_F(Streaming, PointerIsSentOnChangeOnlyWithSixteenBitCoordinates) {
  cursorSender cursor(h.env, *h.s);
  h.desktop.SetCursor({.x = -1200, .y = 300, .shape = platform::kCursorText, .known = true});
  ASSERT_TRUE(cursor.pass());
  ASSERT_TRUE(cursor.pass());  // standing still
  h.desktop.SetCursor({.x = -1199, .y = 300, .shape = platform::kCursorText, .known = true});
  ASSERT_TRUE(cursor.pass());
  const auto all = master->Received();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], std::string("\x03\xFB\x50\x01\x2C\x01\x01", 7));
  EXPECT_EQ(all[1], std::string("\x03\xFB\x51\x01\x2C\x01\x01", 7));
  EXPECT_EQ(static_cast<unsigned char>(h.conn->Frames().back().payload[0]),
            secure::kRecordClassStream);
}

// ---- tile records ------------------------------------------------------------

// A master that agreed on tile records and paints what it receives, the
// JPEG pieces of the base protocol included.
class TileStreaming : public Streaming {
 protected:
  // The base constructor has run by now, so the agreement meets a session that is already
  // streaming but has not had a pass.
  TileStreaming() { h.s->agreeTiles(); }

  struct TileRecord {
    bool startsPicture = false;
    std::size_t tiles = 0;
    std::size_t bytes = 0;  // the whole plaintext
  };
  // Tile records since the last call, painted onto `shown`.
  std::vector<TileRecord> TakeTiles() {
    std::vector<TileRecord> out;
    const auto all = master->Received();
    for (; seen < all.size(); ++seen) {
      const std::string& p = all[seen];
      if (auto pic = proto::ParsePicture(p)) {
        auto piece = proto::ParseFramePiece(pic->frame);
        codec::DecodedPicture decoded;
        EXPECT_FALSE(jpeg->Decode(piece->jpeg, codec::PixelOrder::kRGBA, decoded));
        // A JPEG piece is painted like a tile whose pixels begin at offset 0 of the buffer.
        Paint(piece->width, piece->height, {{piece->x, piece->y, decoded.width, decoded.height}, 0},
              decoded.pixels.data());
        continue;
      }
      auto tiles = proto::ParseTiles(p);
      if (!tiles) continue;
      EXPECT_EQ(tiles->monitor, 0);
      codec::DecodedTiles decoded;
      EXPECT_FALSE(reader.Decode(tiles->body, decoded));
      // Copies read from the picture as it was before this record. Reading from `shown` would go
      // wrong as soon as an earlier tile of the same record had painted over the source of a later
      // one.
      const std::string before = shown.pixels;
      for (const codec::DecodedTile& t : decoded.tiles) {
        if (!t.copy) {
          Paint(decoded.width, decoded.height, t, decoded.pixels.data());
          continue;
        }
        ++copies;
        for (int y = 0; y < t.rect.h; ++y) {
          // Pixels take 4 bytes, so column x of row y starts at (y * width + x) * 4. Source and
          // target use the same width because both are whole pictures.
          std::memcpy(
              &shown.pixels[(static_cast<std::size_t>(t.rect.y + y) * shown.width + t.rect.x) * 4],
              &before[(static_cast<std::size_t>(t.fromY + y) * shown.width + t.fromX) * 4],
              static_cast<std::size_t>(t.rect.w) * 4);
        }
      }
      out.push_back({decoded.startsPicture, decoded.tiles.size(), p.size()});
    }
    return out;
  }
  // A new picture size starts from an empty picture, since pixels of the old size could not be
  // placed in it.
  void Paint(int w, int h, const codec::DecodedTile& t, const std::uint8_t* pixels) {
    if (shown.width != w || shown.height != h) {
      shown = {w, h, std::string(static_cast<std::size_t>(w) * h * 4, '\0')};
    }
    for (int y = 0; y < t.rect.h; ++y) {
      // A tile's rows lie packed in the decoded buffer from its offset on, each w * 4 bytes long,
      // while rows of the target are a whole picture width apart.
      std::memcpy(&shown.pixels[(static_cast<std::size_t>(t.rect.y + y) * w + t.rect.x) * 4],
                  pixels + t.offset + static_cast<std::size_t>(y) * t.rect.w * 4,
                  static_cast<std::size_t>(t.rect.w) * 4);
    }
  }
  // The PC's screen as the agent captures it.
  std::string Screen() {
    return h.env.desktop->screen().CaptureRect(Rect{0, 0, 1920, 1080})->pixels;
  }
  // Noise over a rectangle: photographic content, sent as JPEG.
  void PaintNoise(Rect r) {
    // The fixed seed makes the noise the same in every run. The fourth byte of a pixel is left as
    // it is.
    std::mt19937 random(5);
    h.desktop.PaintCanvas([&](platform::RgbaPicture& canvas) {
      for (int y = r.top; y < r.bottom; ++y) {
        for (int x = r.left; x < r.right; ++x) {
          auto* p = &canvas.pixels[(static_cast<std::size_t>(y) * canvas.width + x) * 4];
          p[0] = static_cast<char>(random()), p[1] = static_cast<char>(random());
          p[2] = static_cast<char>(random());
        }
      }
    });
  }

  // The reader is handed the way to decode JPEG tiles; the function uses the base class's `jpeg`,
  // which exists before this member is built.
  codec::TileReader reader{codec::PixelOrder::kRGBA,
                           [this](std::string_view data, codec::DecodedPicture& out) {
                             return jpeg->Decode(data, codec::PixelOrder::kRGBA, out);
                           }};
  platform::RgbaPicture shown;
  // Keeps counting over all calls, so a test sets it to 0 before the pass it wants to measure.
  int copies = 0;  // copy tiles painted
};

TEST_F(TileStreaming, TypedCharactersTravelLosslesslyInAFewBytes) {
  frameSender frames(h.env, *h.s);
  ASSERT_TRUE(frames.pass());
  auto records = TakeTiles();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].startsPicture);
  EXPECT_EQ(shown.pixels, Screen());
  // A glyph: a white cell with a dark stroke, 8 × 14 pixels.
  h.desktop.FillRect(Rect{711, 301, 719, 315}, 250, 250, 250);
  h.desktop.FillRect(Rect{713, 303, 715, 313}, 20, 20, 30);
  ASSERT_TRUE(frames.pass());
  records = TakeTiles();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_FALSE(records[0].startsPicture);
  EXPECT_EQ(records[0].tiles, 1u);
  EXPECT_LE(records[0].bytes, 60u);
  EXPECT_EQ(shown.pixels, Screen());
}

TEST_F(TileStreaming, PhotographicTilesAreSentAgainLosslesslyOnceStill) {
  frameSender frames(h.env, *h.s);
  ASSERT_TRUE(frames.pass());
  TakeTiles();
  PaintNoise(Rect{100, 100, 356, 228});
  ASSERT_TRUE(frames.pass());
  ASSERT_EQ(TakeTiles().size(), 1u);
  EXPECT_NE(shown.pixels, Screen());  // JPEG
  // Taken after the Screen() call above, which captures too, and compared before the next one, so
  // that only passes can change the count.
  const int captures = h.desktop.capture_count();
  h.clock.Advance(kLosslessRefreshAfter - std::chrono::milliseconds(1));
  ASSERT_TRUE(frames.pass());
  EXPECT_TRUE(TakeTiles().empty());
  // The refresh is due as soon as the wait is reached, whereas the five-second picture needs its
  // limit exceeded.
  h.clock.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(frames.pass());
  ASSERT_EQ(TakeTiles().size(), 1u);
  // The still screen was not captured again: the refresh came from the
  // picture the agent kept.
  EXPECT_EQ(h.desktop.capture_count(), captures);
  EXPECT_EQ(shown.pixels, Screen());
  // After the lossless tiles nothing is owed any more: however long the screen stays still, they
  // are not sent again.
  h.clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(frames.pass());
  EXPECT_TRUE(TakeTiles().empty());
}

TEST_F(TileStreaming, WholePicturesComeOnRequestInsteadOfEveryFiveSeconds) {
  frameSender frames(h.env, *h.s);
  ASSERT_TRUE(frames.pass());
  TakeTiles();
  // Six seconds would have brought a whole picture under the base protocol; with tiles agreed it
  // takes a request.
  h.clock.Advance(std::chrono::seconds(6));
  ASSERT_TRUE(frames.pass());
  EXPECT_TRUE(TakeTiles().empty());
  h.s->requestWhole(std::nullopt);
  ASSERT_TRUE(frames.pass());
  const auto records = TakeTiles();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].startsPicture);
  // The request is used up by the one pass that answered it.
  ASSERT_TRUE(frames.pass());
  EXPECT_TRUE(TakeTiles().empty());
}

TEST_F(TileStreaming, APictureSentBeforeTheAgreementEndsUpLossless) {
  // A new session streams JPEG until the master's "caps" arrives.
  master = h.Begin("bert", &ch);
  seen = 0;
  ASSERT_TRUE(h.s->resolve(ch, true));
  h.s->startStreaming(ch);
  // Noise over the full screen makes every tile suffer from JPEG, so each one needs its lossless
  // refresh.
  PaintNoise(Rect{0, 0, 1920, 1080});
  frameSender frames(h.env, *h.s);
  ASSERT_TRUE(frames.pass());
  EXPECT_TRUE(TakeTiles().empty());
  EXPECT_EQ(shown.width, 1920);  // the JPEG whole picture
  h.s->agreeTiles();
  ASSERT_TRUE(frames.pass());
  EXPECT_TRUE(TakeTiles().empty());  // nothing changed
  h.clock.Advance(kLosslessRefreshAfter);
  // 510 tiles, refreshed a bounded number per pass.
  std::size_t passes = 0;
  // The bound of 10 ends the loop if the pictures never become equal; the count below then tells.
  while (shown.pixels != Screen() && passes < 10) {
    ASSERT_TRUE(frames.pass());
    TakeTiles();
    ++passes;
  }
  // 1920 × 1080 makes 30 columns and 17 rows, 510 tiles. The division rounds up, so a last pass
  // that is not full counts too: with 100 tiles a pass it would give 609 / 100 = 6.
  EXPECT_EQ(passes, (510 + kRefreshTilesPerPass - 1) / kRefreshTilesPerPass);
}

// due() answers whether a pass would have anything to do, without doing it. Each reason is raised
// alone and used up by a pass before the next one, so that every true has a single cause.
TEST_F(TileStreaming, APassIsDueOnChangeOnRequestAndWhenARefreshFallsDue) {
  frameSender frames(h.env, *h.s);
  EXPECT_TRUE(frames.due());  // a new session
  ASSERT_TRUE(frames.pass());
  EXPECT_FALSE(frames.due());
  h.desktop.FillRect(Rect{10, 10, 20, 20}, 1, 2, 3);
  EXPECT_TRUE(frames.due());
  ASSERT_TRUE(frames.pass());
  EXPECT_FALSE(frames.due());
  h.s->requestWhole(0);
  EXPECT_TRUE(frames.due());
  ASSERT_TRUE(frames.pass());
  PaintNoise(Rect{500, 500, 564, 564});
  ASSERT_TRUE(frames.pass());
  // The noise went out as JPEG just now; its refresh is owed but not yet due, and only the clock
  // makes it so.
  EXPECT_FALSE(frames.due());
  h.clock.Advance(kLosslessRefreshAfter);
  EXPECT_TRUE(frames.due());
  h.s->finish();
  EXPECT_TRUE(frames.due());  // once, to forget the session
  ASSERT_TRUE(frames.pass());
  EXPECT_FALSE(frames.due());
}

TEST_F(TileStreaming, ScrolledContentTravelsAsCopies) {
  struct Case {
    // The last tile row cannot be copied whole, as its lowest lines come from below the old
    // picture. That leaves 16 rows: 30 * 16 = 480 tiles for the full width and 6 * 16 = 96 for 384
    // pixels, a little above the numbers asked for.
    int textWidth;  // the rest of each row is the page's flat background
    int minCopies;
  };
  // The whole screen; and text over a fifth of its width, as in an editor
  // whose lines are short: under a quarter of the tiles change.
  for (const Case c : {Case{1920, 400}, Case{384, 90}}) {
    SCOPED_TRACE(c.textWidth);
    // Lines of noise-free "text", each row distinct.
    const auto paintLines = [&](int first) {
      h.desktop.PaintCanvas([&](platform::RgbaPicture& canvas) {
        for (int y = 0; y < canvas.height; ++y) {
          for (int x = 0; x < canvas.width; ++x) {
            auto* p = &canvas.pixels[(static_cast<std::size_t>(y) * canvas.width + x) * 4];
            // `first` shifts the pattern up: after a scroll by 17, row 0 starts with 17 * 31 % 251
            // = 25, the value row 17 had before. The content of a tile is therefore found 17 rows
            // further down in the old picture.
            p[0] = x < c.textWidth ? static_cast<char>(((y + first) * 31 + x / 16 * 7) % 251)
                                   : static_cast<char>(250);
            p[1] = p[2] = static_cast<char>(200);
          }
        }
      });
    };
    paintLines(0);
    // A new sender for each case knows nothing of the last one, so its first pass sends a whole
    // picture to start from.
    frameSender frames(h.env, *h.s);
    ASSERT_TRUE(frames.pass());
    TakeTiles();
    copies = 0;
    paintLines(17);  // scrolled by one line
    ASSERT_TRUE(frames.pass());
    const auto records = TakeTiles();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_GT(copies, c.minCopies);  // all but the last tile row
    EXPECT_EQ(shown.pixels, Screen());
    EXPECT_LT(records[0].bytes, 40000u);
  }
}

TEST_F(TileStreaming, AWindowDraggedSidewaysTravelsMostlyAsCopies) {
  // A 640 × 480 window of "text" over a striped wallpaper, at `x`.
  const auto paint = [&](int x) {
    h.desktop.PaintCanvas([&](platform::RgbaPicture& canvas) {
      for (int y = 0; y < canvas.height; ++y) {
        for (int col = 0; col < canvas.width; ++col) {
          auto* p = &canvas.pixels[(static_cast<std::size_t>(y) * canvas.width + col) * 4];
          const bool inWindow = col >= x && col < x + 640 && y >= 200 && y < 680;
          // The text depends on col - x and moves with the window, while the wallpaper depends on
          // col alone and stays. The wallpaper repeats every 12 columns, so a shift by 8 does not
          // map it onto itself.
          p[0] = inWindow ? static_cast<char>((y * 31 + (col - x) / 16 * 7) % 251)
                          : static_cast<char>((col / 3 + y / 5) % 4 * 60);
          p[1] = static_cast<char>(inWindow ? 230 : 90);
          p[2] = static_cast<char>(200);
        }
      }
    });
  };
  paint(400);
  frameSender frames(h.env, *h.s);
  ASSERT_TRUE(frames.pass());
  TakeTiles();
  copies = 0;
  // The window now spans columns 408 to 1047. Its content is found 8 pixels to the left in the old
  // picture, and columns 400 to 407 show wallpaper that was covered before.
  paint(408);  // dragged 8 pixels to the right
  ASSERT_TRUE(frames.pass());
  std::size_t bytes = 0;
  // The pass may answer with more than one record, so their sizes are added up.
  for (const TileRecord& record : TakeTiles()) bytes += record.bytes;
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both pictures, some 8 million bytes
  // each, on a mismatch.
  EXPECT_TRUE(shown.pixels == Screen()) << "the master's picture differs from the screen";
  // The window's inner tiles and the inner rows of its top and bottom
  // tiles are copies.
  EXPECT_GE(copies, 9 * 8);
  EXPECT_LT(bytes, 40000u);
}

}  // namespace
}  // namespace quendo::agent::testing
