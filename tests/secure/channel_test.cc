/*
 * Seals and opens records between a master and a device, each holding a channel with one key per
 * direction. Send numbers a record, encrypts it and writes it to a connection; Open checks length,
 * counter and authentication before it hands back the plaintext. Both counters are state of the
 * channel, so tests that depend on them start with new channels. The last test shares one sending
 * channel between several threads.
 */
#include "secure/channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "support/memory_conn.h"

namespace quendo::secure {
namespace {

using testutil::MemoryConn;

// One key per direction. newChannel takes the sending key first and the receiving key second, so
// the two ends pass the same pair in opposite order.
const std::string kMasterToDevice(32, 'a');
const std::string kDeviceToMaster(32, 'b');

std::unique_ptr<Channel> MasterChannel() {
  return newChannel(kMasterToDevice, kDeviceToMaster).value();
}
std::unique_ptr<Channel> DeviceChannel() {
  return newChannel(kDeviceToMaster, kMasterToDevice).value();
}

// Reads bytes 1 to 8, highest byte first, after the class byte at 0. If the last two are 1 and 2,
// the value is 1 * 256 + 2 = 258. The cast matters where char is signed: a byte from 0x80 up would
// otherwise set all the higher bits.
std::uint64_t CounterOf(const std::string& record) {
  std::uint64_t value = 0;
  for (int i = 1; i <= 8; ++i) value = (value << 8) | static_cast<unsigned char>(record[i]);
  return value;
}

// Sends each plaintext as one record and returns the records as they
// arrived at the other end of the connection.
std::vector<std::string> SendAll(Channel& channel, const std::vector<std::string>& plaintexts,
                                 std::uint8_t record_class = kRecordClassControl) {
  auto [near, far] = MemoryConn::Pair();
  std::vector<std::string> records;
  for (const std::string& plaintext : plaintexts) {
    EXPECT_TRUE(channel.Send(*near, record_class, plaintext).ok());
    Result<ws::Message> message = far->ReadMessage();
    EXPECT_TRUE(message.ok());
    EXPECT_EQ(message->opcode, ws::Opcode::kBinary);
    records.push_back(message->payload);
  }
  return records;
}

std::string ErrorOf(const Result<std::string>& result) {
  return result.ok() ? "opened" : result.error().message();
}

// The plaintext, or the error's text for a refused record.
std::string TextOf(const Result<std::string>& result) {
  return result.ok() ? *result : "error: " + result.error().message();
}

TEST(ChannelTest, RecordLayoutIsClassCounterAndGcmOverCounterNonce) {
  auto master = MasterChannel();
  std::vector<std::string> records = SendAll(*master, {"first", "second"}, kRecordClassStream);
  ASSERT_EQ(records.size(), 2u);
  const std::string& second = records[1];
  // 9 bytes of class and counter, 6 of "second", and the 16-byte GCM tag.
  ASSERT_EQ(second.size(), 9 + 6 + 16u);
  // The first record has counter 1, so the second has 2. The length is given because the literal
  // contains zero bytes.
  EXPECT_EQ(second.substr(0, 9), std::string("\x01\0\0\0\0\0\0\0\x02", 9));

  // An independent opener with the plain cipher: 4 zero bytes + counter as
  // nonce, the class byte as additional data.
  Result<crypto::AesGcm> raw = crypto::AesGcm::New(kMasterToDevice);
  ASSERT_TRUE(raw.ok());
  // 4 + 8 bytes make the 12-byte nonce. It depends on nothing but the counter, so using a counter
  // twice with one key would repeat a GCM nonce and break the encryption.
  Result<std::string> opened =
      raw->Open(std::string(4, '\0') + second.substr(1, 8), second.substr(0, 1), second.substr(9));
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, "second");
}

TEST(ChannelTest, OpensTheOtherSidesRecordsInBothDirections) {
  auto master = MasterChannel();
  auto device = DeviceChannel();
  std::string to_device = SendAll(*master, {"to device"})[0];
  std::string to_master = SendAll(*device, {"to master"})[0];
  EXPECT_EQ(TextOf(device->Open(to_device)), "to device");
  EXPECT_EQ(TextOf(master->Open(to_master)), "to master");
}

TEST(ChannelTest, RefusedRecords) {
  struct Case {
    const char* name;
    std::vector<int> deliver;  // indexes into the records sent; -1 = a 24-byte record
    std::string want_last;
  };
  // Index n carries counter n + 1. Delivering 0, 1, 4 means counters 1, 2, 5, and the gap is fine;
  // counter 4 after that is below the newest one and is refused. 24 bytes is one less than the
  // smallest record.
  const std::vector<Case> cases = {
      {"24 bytes", {-1}, "record too short"},
      {"same record twice", {0, 0}, "replayed or reordered record"},
      {"gap accepted", {0, 1, 4}, "opened"},
      {"older after newer", {0, 1, 4, 3}, "replayed or reordered record"},
  };
  for (const Case& c : cases) {
    auto master = MasterChannel();
    auto device = DeviceChannel();
    std::vector<std::string> records = SendAll(*master, {"1", "2", "3", "4", "5"});
    // Starts as an error, so that a case which delivers nothing cannot count as opened.
    Result<std::string> last = Error::New("nothing delivered");
    for (int index : c.deliver) {
      last = device->Open(index < 0 ? std::string(24, '\0') : records[index]);
    }
    EXPECT_EQ(ErrorOf(last), c.want_last) << c.name;
  }
}

TEST(ChannelTest, EmptyPlaintextMakesTheSmallestRecord) {
  auto master = MasterChannel();
  std::string record = SendAll(*master, {""})[0];
  // 9 bytes of header, no ciphertext and a 16-byte tag.
  ASSERT_EQ(record.size(), 25u);
  Result<std::string> opened = DeviceChannel()->Open(record);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(*opened, "");
}

TEST(ChannelTest, ChangedClassByteFailsWithoutAdvancingTheCounter) {
  auto master = MasterChannel();
  auto device = DeviceChannel();
  std::string record = SendAll(*master, {"picture"}, kRecordClassStream)[0];
  std::string flipped = record;
  // The class byte travels unencrypted but is authenticated as additional data, so changing it
  // spoils the tag.
  flipped[0] = static_cast<char>(kRecordClassControl);
  Result<std::string> refused = device->Open(flipped);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), kErrRecordAuthentication));
  EXPECT_EQ(refused.error().message(), "record authentication failed");
  // The untouched record has the same counter as the refused one. Had the failed attempt advanced
  // the counter, this one would be refused as a replay.
  EXPECT_EQ(ErrorOf(device->Open(record)), "opened");
}

TEST(ChannelTest, RecordOfTheOtherDirectionFailsAuthentication) {
  auto master = MasterChannel();
  std::string own = SendAll(*master, {"hello"})[0];
  // The master seals with its sending key but opens with its receiving key, so it cannot open its
  // own record.
  EXPECT_EQ(ErrorOf(master->Open(own)), "record authentication failed");
  std::string from_device = SendAll(*DeviceChannel(), {"hello"})[0];
  EXPECT_EQ(ErrorOf(master->Open(from_device)), "opened");
}

TEST(ChannelTest, NewChannelNeeds32ByteKeys) {
  // One key too short as the sending key, then one too long as the receiving key, so both
  // arguments are checked.
  EXPECT_FALSE(newChannel(std::string(31, 'k'), kDeviceToMaster).ok());
  EXPECT_FALSE(newChannel(kMasterToDevice, std::string(33, 'k')).ok());
}

TEST(ChannelTest, ConcurrentSendersPutIncreasingCountersOnTheWire) {
  constexpr int kSenders = 4;
  constexpr int kRecordsEach = 250;
  auto master = MasterChannel();
  auto device = DeviceChannel();
  auto [near, far] = MemoryConn::Pair();
  {
    // Each jthread joins when the vector is destroyed at the end of this block, so all 1000
    // records are queued before reading starts.
    std::vector<std::jthread> senders;
    for (int s = 0; s < kSenders; ++s) {
      // s is captured by value, because the loop changes it while the threads are running.
      senders.emplace_back([&, s] {
        for (int i = 0; i < kRecordsEach; ++i) {
          EXPECT_TRUE(master->Send(*near, kRecordClassStream, std::string(100 + s, 'x')).ok());
        }
      });
    }
  }
  // Taking a counter and writing the record must be one step under concurrency. Otherwise record 6
  // could reach the wire before 5, and the receiver would refuse 5 as reordered.
  for (std::uint64_t want = 1; want <= kSenders * kRecordsEach; ++want) {
    Result<ws::Message> message = far->ReadMessage();
    ASSERT_TRUE(message.ok());
    ASSERT_EQ(CounterOf(message->payload), want);
    ASSERT_TRUE(device->Open(message->payload).ok());
  }
}

}  // namespace
}  // namespace quendo::secure
