/*
 * Checks the binary records for control messages, pictures, tiles, the pointer and file data,
 * whose first byte names the kind. Expected bytes are spelled out, so a mistake made alike in
 * building and parsing still shows. The Start functions reset a reusable buffer to a bare header
 * for the caller to append to, while the Build functions return a finished record.
 */
#include "proto/payload.h"

#include <gtest/gtest.h>

using namespace std::string_literals;

namespace quendo::proto {
namespace {

TEST(PayloadTest, KindOfIgnoresShortAndUnknownPlaintexts) {
  struct Case {
    std::string plaintext;
    std::optional<PayloadKind> want;
  };
  // Rows with a zero byte need the s suffix: without it the string would end at the zero, and the
  // picture row would shrink to a single byte, which is dropped.
  const Case cases[] = {
      {"", std::nullopt},
      {"\x01", std::nullopt},  // one byte: dropped whatever the kind
      {"\x01{", PayloadKind::kControl},
      {"\x02\x00"s, PayloadKind::kPicture},
      {"\x03\x00"s, PayloadKind::kPointer},
      {"\x04\x00"s, PayloadKind::kFileData},
      {"\x05\x00"s, PayloadKind::kTiles},
      {"\x00x"s, std::nullopt},
      {"\x06x", std::nullopt},
      {"\xFFx", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KindOf(c.plaintext), c.want) << testing::PrintToString(c.plaintext);
}

TEST(PayloadTest, TilesRecordSplitsIntoMonitorAndBody) {
  std::string record = "old content";
  StartTilesRecord(record, 3);
  record += "body";
  const auto tiles = ParseTiles(record);
  ASSERT_TRUE(tiles.has_value());
  EXPECT_EQ(tiles->monitor, 3);
  EXPECT_EQ(tiles->body, "body");
  EXPECT_FALSE(ParseTiles("\x05\x01"s).has_value());    // no body
  EXPECT_FALSE(ParseTiles("\x02\x01xx"s).has_value());  // a picture, not tiles
}

TEST(PayloadTest, ControlCarriesJsonBehindKindByte) {
  Message m;
  m.Type = "watch";
  m.Mon = 1;
  m.Down = true;
  const std::string plaintext = BuildControl(m);
  // The key order comes from the encoder, not from the assignments above: Mon was set before Down
  // yet is written after it.
  EXPECT_EQ(plaintext, "\x01{\"type\":\"watch\",\"down\":true,\"mon\":1}");
  Result<Message> back = ParseControl(plaintext);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, m);

  EXPECT_FALSE(ParseControl("\x01{broken").ok());
  EXPECT_FALSE(ParseControl("\x01").ok());
  EXPECT_FALSE(ParseControl("\x04{\"type\":\"watch\"}").ok());
}

TEST(PayloadTest, PictureHeaderIsWrittenInPlaceBeforeJpeg) {
  std::string record = "old content that must go";
  // With room reserved up front, the unchanged capacity checked below shows that the header went
  // into the existing buffer without growing it.
  record.reserve(4096);
  const std::size_t capacity = record.capacity();
  StartPictureRecord(record, {3, 1920, 1080, 0x1234, 64});
  // Kind 2 and monitor 3 are followed by four big-endian 16-bit values: 07 80 is 1920, 04 38 is
  // 1080, 12 34 is x and 00 40 is y = 64.
  EXPECT_EQ(record, "\x02\x03\x07\x80\x04\x38\x12\x34\x00\x40"s);
  EXPECT_EQ(record.size(), kPictureHeaderSize);
  EXPECT_EQ(record.capacity(), capacity);
  record += "JPEG";

  std::optional<PicturePayload> picture = ParsePicture(record);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->monitor, 3);
  // ParsePicture takes off the kind and monitor bytes; the frame it leaves begins with the 8 bytes
  // of size and position that are read here.
  std::optional<FramePiece> piece = ParseFramePiece(picture->frame);
  ASSERT_TRUE(piece);
  EXPECT_EQ(piece->width, 1920);
  EXPECT_EQ(piece->height, 1080);
  EXPECT_EQ(piece->x, 0x1234);
  EXPECT_EQ(piece->y, 64);
  EXPECT_EQ(piece->jpeg, "JPEG");
}

TEST(PayloadTest, PictureLimitsOfTheMaster) {
  EXPECT_FALSE(ParsePicture("\x02\x00"s));  // shorter than 3 bytes
  EXPECT_FALSE(ParsePicture("\x03\x00\x00"s));
  // The payload's views point into the record, which must outlive them.
  const std::string record = "\x02\x05x"s;
  std::optional<PicturePayload> tiny = ParsePicture(record);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->monitor, 5);
  EXPECT_EQ(tiny->frame, "x");
  EXPECT_FALSE(ParseFramePiece(std::string(7, '\0')));  // a 7-byte frame is ignored
  // Eight bytes are a complete header with no image behind it, and FF FF reads as 65535 because
  // the width is unsigned.
  std::optional<FramePiece> bare = ParseFramePiece(std::string(8, '\xFF'));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->width, 65535);
  EXPECT_TRUE(bare->jpeg.empty());
}

TEST(PayloadTest, PointerRecordIsSevenSignedBigEndianBytes) {
  // Only the low 16 bits survive, read as signed: 70000 becomes 4464, and -32769 wraps round to
  // 32767.
  EXPECT_EQ(TruncateCoordinate(-1200), -1200);
  EXPECT_EQ(TruncateCoordinate(70000), 70000 - 65536);
  EXPECT_EQ(TruncateCoordinate(-32769), 32767);

  const PointerRecord pointer{TruncateCoordinate(-1200), 100, 5, true};
  const std::string record = BuildPointer(pointer);
  // In two's complement -1200 is 65536 - 1200 = 64336, or FB 50 with the high byte first; 100 is
  // 00 64.
  EXPECT_EQ(record, "\x03\xFB\x50\x00\x64\x05\x01"s);
  EXPECT_EQ(ParsePointer(record), pointer);

  EXPECT_EQ(BuildPointer({}), "\x03\x00\x00\x00\x00\x00\x00"s);
  EXPECT_FALSE(ParsePointer(record.substr(0, 6)));
  EXPECT_FALSE(ParsePointer("\x02" + record.substr(1)));
  std::optional<PointerRecord> longer = ParsePointer(record + "x");
  ASSERT_TRUE(longer);
  EXPECT_EQ(*longer, pointer);
  // Only the byte value 1 means "known".
  std::optional<PointerRecord> odd_flag = ParsePointer("\x03\x00\x01\xFF\xFF\x0B\x02"s);
  ASSERT_TRUE(odd_flag);
  // The outer parentheses keep the macro from splitting the braced values at their commas.
  EXPECT_EQ(*odd_flag, (PointerRecord{1, -1, 11, false}));
}

TEST(PayloadTest, FileDataRecords) {
  const std::string data = BuildFileData(0x7FFF0001, 0, "chunk");
  // The literal is split so that the c of chunk is not read as part of the hex escape.
  EXPECT_EQ(data,
            "\x04\x7F\xFF\x00\x01\x00"
            "chunk"s);
  std::optional<FileDataRecord> parsed = ParseFileData(data);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->transfer_id, 0x7FFF0001u);
  EXPECT_EQ(parsed->sub_kind, 0);
  EXPECT_EQ(parsed->body, "chunk");

  const std::string end = BuildFileEnd(7, 0x0102030405060708ULL);
  EXPECT_EQ(end, "\x04\x00\x00\x00\x07\x01\x01\x02\x03\x04\x05\x06\x07\x08"s);
  parsed = ParseFileData(end);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sub_kind, static_cast<std::uint8_t>(FileDataKind::kEnd));
  EXPECT_EQ(EndTotal(parsed->body), 0x0102030405060708ULL);
  // The total has to be exactly 8 bytes long, so 7 and 9 are both refused.
  EXPECT_FALSE(EndTotal("1234567"));
  EXPECT_FALSE(EndTotal("123456789"));

  // One kind byte, four for the transfer and one for the sub kind make the 6-byte minimum; an
  // empty body is valid.
  std::optional<FileDataRecord> empty_body = ParseFileData("\x04\x00\x00\x00\x01\x02"s);
  ASSERT_TRUE(empty_body);
  EXPECT_TRUE(empty_body->body.empty());
  EXPECT_FALSE(ParseFileData("\x04\x00\x00\x00\x01"s));  // fewer than 6 bytes

  std::string reused;
  reused.reserve(64);
  StartFileDataRecord(reused, 1, 2);
  reused += "boom";
  EXPECT_EQ(reused, BuildFileData(1, 2, "boom"));
}

}  // namespace
}  // namespace quendo::proto
