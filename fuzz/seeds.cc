// Writes the starting corpora of the fuzz targets into the folder given as
// the only argument, one folder per target: messages made by the program's
// own writers with the fixed keys of fixtures.h, so that the fuzzer starts
// from inputs that pass the checks in front of the code under test.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "codec/jpeg.h"
#include "fixtures.h"
#include "platform/data_protection.h"
#include "platform/linux/file_key_protector.h"
#include "recorder.h"
#include "secure/cert.h"
#include "secure/channel.h"
#include "secure/handshake.h"
#include "secure/identity.h"
#include "secure/msg.h"
#include "secure/protect.h"

namespace {

namespace fs = std::filesystem;
namespace fuzz = quendo::fuzz;
namespace secure = quendo::secure;

// main sets this before it calls the first seed function, because Seed builds its paths from it.
fs::path root;

// The target names the folder and the name the file. An existing folder is kept, so one target can
// collect several seeds, while a file of the same name is truncated and written anew.
void Seed(std::string_view target, std::string_view name, std::string_view bytes) {
  const fs::path folder = root / target;
  fs::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The separator goes only between records: an empty list gives an empty string, and a single
// record comes back unchanged.
std::string Join(const std::vector<std::string>& records) {
  std::string out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += fuzz::kRecordSeparator;
    out += records[i];
  }
  return out;
}

// High byte first, the shift binding before the mask: 1920 is 0x0780 and gives the bytes 07 80.
// Bits above the lowest sixteen are dropped.
std::string U16(int value) {
  return {static_cast<char>(value >> 8 & 0xFF), static_cast<char>(value & 0xFF)};
}

// A picture record's data: W, H, X, Y and a JPEG of a w × h gradient.
std::string PictureRecord(quendo::codec::JpegCodec& jpeg, int frame_w, int frame_h, int x, int y,
                          int w, int h) {
  // Casting w first makes the whole product a std::size_t, four bytes for each pixel.
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(w) * h * 4);
  // Neighbouring bytes differ by 7 modulo 256, so the first pixel is 0, 7, 14, 21 and the second
  // starts at 28.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7);
  std::string record = U16(frame_w) + U16(frame_h) + U16(x) + U16(y);
  const quendo::codec::PixelView view{pixels.data(), w, h, static_cast<std::size_t>(w) * 4,
                                      quendo::codec::PixelOrder::kRGBA};
  // The JPEG is appended behind the eight header bytes already in the record. An encoder error
  // ends the program.
  if (jpeg.EncodeAppend(view, 70, record)) std::exit(1);
  return record;
}

void PictureSeeds() {
  auto jpeg = std::move(quendo::codec::NewJpegCodec()).value();
  const std::string whole = PictureRecord(*jpeg, 64, 48, 0, 0, 64, 48);
  // A 16 × 16 piece at (8, 16) ends at column 24 and row 32, well inside the 64 × 48 frame.
  const std::string piece = PictureRecord(*jpeg, 64, 48, 8, 16, 16, 16);
  // Bit 0 of the leading byte makes picture_fuzz announce its monitor.
  Seed("picture_fuzz", "whole-and-piece", "\x01" + Join({whole, piece}));
  // The zero byte needs the count constructor; as a plain literal it would be an empty C string
  // and add nothing.
  Seed("picture_fuzz", "no-monitor", std::string(1, '\0') + Join({whole, piece, whole}));
}

void MessageSeeds(const secure::Identity& device, const secure::Identity& ca,
                  const secure::Identity& session) {
  const std::vector<secure::Msg> messages = {
      {.type = "challenge", .nonce = secure::B64("0123456789abcdef0123456789abcdef")},
      {.type = "auth",
       .role = "agent",
       .key = device.PublicString(),
       .token = "0123456789abcdef0123456789abcdef",
       .host = "pc-01",
       .sig = "c2ln"},
      {.type = "ok", .name = "123456789", .ca = secure::B64(ca.Public())},
      {.type = "error", .error = "unauthorized: invalid key"},
      {.type = "ok",
       .key = device.PublicString(),
       .host = "pc-01",
       .cert = "Y2VydA==",
       .expires = std::string(fuzz::kExpires)},
  };
  int n = 0;
  for (const secure::Msg& msg : messages) {
    Seed("msg_fuzz", "message-" + std::to_string(++n), secure::EncodeMsg(msg));
  }
  // Sign-in: the target signs them itself (first byte 1); the signature
  // fields stay empty, so that no seed signs in without it.
  const std::vector<secure::Msg> sign_ins = {
      {.type = "auth",
       .role = "agent",
       .key = session.PublicString(),
       .token = "0123456789abcdef0123456789abcdef",
       .host = "pc-01"},
      {.type = "auth",
       .role = "master",
       .name = std::string(fuzz::kMaster),
       .key = session.PublicString(),
       .password = "richtig"},
      {.type = "auth",
       .role = "master",
       .name = std::string(fuzz::kMaster),
       .target = std::string(fuzz::kDeviceId),
       .key = session.PublicString(),
       .password = "richtig"},
      {.type = "auth",
       .role = "master",
       .name = "nobody",
       .key = session.PublicString(),
       .password = "falsch"},
  };
  n = 0;
  for (const secure::Msg& msg : sign_ins) {
    // The byte 1 also selects the source address: (1 >> 1) % 4 is 0, so these seeds come from
    // 192.0.2.1. auth-1 carries the token the target stores, auth-2 and auth-3 the password it
    // sets up, auth-4 a different one.
    Seed("sign_in_fuzz", "auth-" + std::to_string(++n), "\x01" + secure::EncodeMsg(msg));
  }
  // A bare key text feeds the two key parsers, which sign_in_fuzz runs before it decodes a
  // message.
  Seed("sign_in_fuzz", "key-text", std::string(1, '\0') + session.PublicString() + "\n");
}

void HandshakeSeeds(const secure::Identity& device, const secure::Identity& ca,
                    const secure::Identity& session) {
  secure::Grant grant;
  grant.device_pub = device.Public();
  grant.expires = std::string(fuzz::kExpires);
  grant.cert = *secure::IssueCert(ca, fuzz::kMaster, fuzz::kExpires, session.Public());
  auto start = secure::NewInitiator(session, grant, fuzz::kMaster, fuzz::kDeviceId);
  if (!start.ok()) std::exit(1);
  const std::string hello = secure::EncodeMsg(start->hello);
  Seed("handshake_fuzz", "hello", hello);
  Seed("handshake_fuzz", "hello-genuine-welcome", Join({hello, "{}"}));
  // The responder gets the fixed kNow instead of the clock, and the public half of the CA key that
  // issued the certificate above.
  auto reply = secure::Respond(device, fuzz::kDeviceId, ca.Public(), start->hello, fuzz::kNow);
  if (!reply.ok()) std::exit(1);
  Seed("handshake_fuzz", "hello-other-welcome", Join({hello, secure::EncodeMsg(reply->welcome)}));

  // Records from the device, in order and one replayed.
  auto channel = secure::newChannel(fuzz::DeviceToMasterKey(), fuzz::MasterToDeviceKey());
  fuzz::Recorder wire;
  using namespace std::literals;
  // The sv suffix keeps the length of literals with a zero byte inside; as C strings the last two
  // would stop after one byte.
  for (std::string_view plain : {"{\"type\":\"consent\",\"text\":\"granted\"}"sv,
                                 "\x02\x00picture"sv, "\x03\x00pointer"sv}) {
    (void)(*channel)->Send(wire, plain[0] == '{' ? 0 : 1, plain);
  }
  Seed("channel_fuzz", "three-records", Join(wire.sent));
  // The second record comes first, then the older one, then the second again: one out of order and
  // one repeated.
  Seed("channel_fuzz", "replayed", Join({wire.sent[1], wire.sent[0], wire.sent[1]}));
}

void ClientSeeds() {
  const std::string upgrade =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
  // The byte 0x07 gives pieces of 1 + 7 % 64 = 8 bytes.
  Seed("ws_client_fuzz", "wss",
       "\x07wss://relay.example.com:443/ws?client=1" + std::string(fuzz::kRecordSeparator) +
           upgrade);
  // 0x40 is 64, and 64 % 64 is 0, so the head arrives one byte at a time.
  Seed("ws_client_fuzz", "loopback-v6",
       "\x40ws://[::1]:8080/ws" + std::string(fuzz::kRecordSeparator) +
           "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");

  const std::string info =
      R"({"build":"202612101430","sha256":")" + std::string(64, 'a') + R"(","size":2000000})";
  // The length is taken from info itself, so the framing matches the body. Pieces are 17 bytes.
  Seed("http_client_fuzz", "length",
       "\x10HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(info.size()) + "\r\n\r\n" + info);
  // The first chunk holds all but the last ten bytes: info has 115, so 105 is written as
  // hexadecimal 69. The second chunk's size, "a", is the remaining ten.
  char chunk_size[16];
  std::snprintf(chunk_size, sizeof chunk_size, "%zx", info.size() - 10);
  // Besides the two chunks this covers an interim 100 response, a chunk extension and a trailer
  // field, in pieces of 4 bytes.
  Seed("http_client_fuzz", "chunked",
       "\x03HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(chunk_size) + ";x=y\r\n" + info.substr(0, info.size() - 10) + "\r\na\r\n" +
           info.substr(info.size() - 10) + "\r\n0\r\nTrailer: 1\r\n\r\n");
  // Without a length the body runs to the end of the stream. 0x3f gives the largest piece, 64
  // bytes.
  Seed("http_client_fuzz", "until-close", "\x3fHTTP/1.0 200 OK\r\n\r\n" + info);
}

void StoredSeeds(const secure::Identity& device) {
  const std::string key_text = secure::B64(device.Seed()) + "\n";
  Seed("protect_fuzz", "key-file", key_text);
  // Sealing the same key text lets protect_fuzz reach the key parsing behind the machine codec.
  Seed("protect_fuzz", "machine-blob", *secure::Protect(key_text, /*machine=*/true));
  Seed("protect_fuzz", "user-blob", *secure::Protect("[{\"id\":\"123456789\"}]", false));
  // These are the 32 bytes known_fuzz passes as the key to pin.
  const std::string pinned = secure::B64(std::string(32, '\x77'));
  Seed("known_fuzz", "same-key", "{\"123456789\":\"" + pinned + "\"}");
  Seed("known_fuzz", "other-devices",
       "{\"987654321\":\"" + pinned + "\",\"111222333\":\"" + device.PublicString() + "\"}");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  root = argv[1];
  // mkdtemp replaces the X characters in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/quendo-fuzz-seeds-XXXXXX";
  const fs::path keys = ::mkdtemp(pattern);
  std::ofstream(keys / "machine-id") << fuzz::kMachineId;
  std::ofstream(keys / "user.key") << fuzz::UserProtectionKey();
  // protect_fuzz builds its protector from the same machine id and user key, so blobs sealed here
  // open there.
  quendo::platform::FileKeyProtector protector({keys / "machine-id", keys / "user.key"});
  // Must be in place before StoredSeeds calls Protect. Declared after the protector, it is
  // destroyed before it.
  quendo::platform::ScopedDataProtectorOverride installed(protector);

  const auto device = *secure::Identity::FromSeed(fuzz::DeviceSeed());
  const auto ca = *secure::Identity::FromSeed(fuzz::CaSeed());
  const auto session = *secure::Identity::FromSeed(fuzz::SessionSeed());
  PictureSeeds();
  MessageSeeds(device, ca, session);
  HandshakeSeeds(device, ca, session);
  ClientSeeds();
  StoredSeeds(device);
  // Only the temporary key folder goes, after the last Protect call; the seeds under root stay.
  fs::remove_all(keys);
  return 0;
}
