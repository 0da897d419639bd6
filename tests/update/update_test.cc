/*
 * Tests the update client over real loopback connections: deriving the HTTP base from a relay
 * address, validating an offer, comparing builds, downloading with a checksum and uploading. Most
 * tests put prepared responses into a route table, start an HttpServer with it and pass its relay
 * address to the function under test. They then look at the result, the file on disk or the
 * requests the server recorded. Where a transfer has to hang, StalledRelay takes the server's
 * place, so that a stop token can be shown to end the wait.
 */
#include "update/update.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "core/format.h"
#include "crypto/crypto.h"
#include "update/http_client.h"
#include "update/test_http_server.h"
#include "ws/test_peer.h"

namespace quendo::update {
namespace {

using testing::HttpServer;
using testing::ReceivedRequest;
using testing::Respond;

// Has the length of a SHA-256 in hex, which is enough for tests that look only at the offer and
// never download a file.
const std::string kDigest(64, 'a');

// The doubled braces are fmt's way to write a single one. The values go in unescaped and the size
// as a bare number.
std::string InfoJson(std::string_view build, std::string_view sha256, std::int64_t size) {
  return fmt::format(R"({{"build":"{}","sha256":"{}","size":{}}})", build, sha256, size);
}

// Answers by method and path; everything else is 404.
HttpServer::Handler Routes(std::map<std::string, std::string> routes) {
  // The handler owns the table, since it is called long after Routes has returned. A key is the
  // method, a space and the target, as in "GET /update/info"; a query string would be part of the
  // target and has to match too.
  return [routes = std::move(routes)](const ReceivedRequest& request) {
    auto it = routes.find(request.method + " " + request.target);
    return it != routes.end() ? it->second : Respond(404, "Not Found", "404 page not found\n");
  };
}

class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/quendo-update-test-XXXXXX";
    // mkdtemp writes the final name over the X characters, so the pattern must be a writable array
    // and not a pointer to a literal.
    path_ = mkdtemp(pattern);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A file that cannot be opened reads as empty, so compare the result with content that is not
// empty.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(BaseURL, MapsRelayAddresses) {
  struct Case {
    const char* address;
    const char* base;  // nullptr: fails with `error`
    const char* error;
  };
  const char* const kUnencrypted = "relay address must be encrypted (wss://)";
  const Case cases[] = {
      {"wss://relay.example:8443/ws", "https://relay.example:8443", nullptr},
      {"wss://relay.example/ws?x=1", "https://relay.example", nullptr},
      {"https://relay.example/some/path", "https://relay.example", nullptr},
      {"ws://127.0.0.1:8470/ws", "http://127.0.0.1:8470", nullptr},
      {"ws://[::1]:8470/ws", "http://[::1]:8470", nullptr},
      {"http://localhost:8470", "http://localhost:8470", nullptr},
      {"ws://localhost/ws", nullptr, kUnencrypted},
      {"ws://127.0.0.1/ws", nullptr, kUnencrypted},
      {"ws://LOCALHOST:8470/ws", nullptr, kUnencrypted},
      {"ws://127.0.0.2:8470/ws", nullptr, kUnencrypted},
      {"ws://192.168.1.5:8470/ws", nullptr, kUnencrypted},
      {"ws://relay.example:8470/ws", nullptr, kUnencrypted},
      {"ftp://relay.example/ws", nullptr, kUnencrypted},
      {"relay.example:8470", nullptr, "invalid relay address"},
      {"wss:///ws", nullptr, "invalid relay address"},
      {"wss://relay.example:port/ws", nullptr, "invalid relay address"},
      {"", nullptr, "invalid relay address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto base = BaseURL(c.address);
    if (c.base != nullptr) {
      ASSERT_TRUE(base.ok()) << base.error().message();
      EXPECT_EQ(*base, c.base);
    } else {
      ASSERT_FALSE(base.ok()) << *base;
      EXPECT_EQ(base.error().message(), c.error);
    }
  }
}

TEST(Check, ValidatesTheOffer) {
  struct Case {
    const char* name;
    std::string response;
    const char* error;  // nullptr: valid
  };
  // The spaces move the garbage about 8 KB behind the record, which is complete long before that
  // and must still be accepted.
  const std::string padded_info =
      InfoJson("202612101430", kDigest, 1048576) + std::string(8000, ' ');
  // Both size limits are inclusive: 1048576 (1024 * 1024) and 104857600 (100 times that) pass, one
  // byte less or more is refused. Keys match in any letter case and an unknown key does no harm. A
  // status other than 200 is reported with its number instead of the text for a bad record.
  const Case cases[] = {
      {"smallest", Respond(200, "OK", InfoJson("202612101430", kDigest, 1048576)), nullptr},
      {"largest", Respond(200, "OK", InfoJson("202612101430", kDigest, 104857600)), nullptr},
      {"keys in other letter case",
       Respond(200, "OK",
               R"({"BUILD":"202612101430","Sha256":")" + kDigest + R"(","SIZE":2000000,"x":1})"),
       nullptr},
      {"trailing bytes after the record", Respond(200, "OK", padded_info + "garbage"), nullptr},
      {"too small", Respond(200, "OK", InfoJson("202612101430", kDigest, 1048575)),
       "invalid update info"},
      {"too large", Respond(200, "OK", InfoJson("202612101430", kDigest, 104857601)),
       "invalid update info"},
      {"short digest", Respond(200, "OK", InfoJson("202612101430", kDigest.substr(1), 2000000)),
       "invalid update info"},
      {"short build", Respond(200, "OK", InfoJson("20261210143", kDigest, 2000000)),
       "invalid update info"},
      {"dev build", Respond(200, "OK", InfoJson("dev", kDigest, 2000000)), "invalid update info"},
      {"empty record", Respond(200, "OK", "{}"), "invalid update info"},
      {"not found", Respond(404, "Not Found", ""), "no update info (404)"},
      {"server error", Respond(500, "Internal Server Error", "x"), "no update info (500)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The routes are fixed when the server is built, so each case gets a server of its own.
    HttpServer server(Routes({{"GET /update/info", c.response}}));
    auto info = Check(server.RelayAddress());
    if (c.error == nullptr) {
      ASSERT_TRUE(info.ok()) << info.error().message();
      // All valid cases carry the same build and digest, so one pair of checks serves them all.
      EXPECT_EQ(info->build, "202612101430");
      EXPECT_EQ(info->sha256, kDigest);
    } else {
      ASSERT_FALSE(info.ok());
      EXPECT_EQ(info.error().message(), c.error);
    }
  }
}

TEST(Check, ReturnsDecodingErrorsAsTheyAre) {
  // Unlike a readable record with bad values, these cannot be decoded at all: no JSON, a build
  // given as a number, a size with a fraction.
  const std::string cases[] = {
      "not json",
      R"({"build":202612101430,"sha256":")" + kDigest + R"(","size":2000000})",
      R"({"build":"202612101430","sha256":")" + kDigest + R"(","size":2000000.5})",
      // The record only fits into the body beyond the bytes that are read.
      R"({"build":"202612101430",)" + std::string(5000, ' ') + R"("size":2000000})",
  };
  for (const std::string& body : cases) {
    HttpServer server(Routes({{"GET /update/info", Respond(200, "OK", body)}}));
    auto info = Check(server.RelayAddress());
    ASSERT_FALSE(info.ok()) << body.substr(0, 60);
    // Only the difference from the validation message is pinned, not the decoder's wording.
    EXPECT_NE(info.error().message(), "invalid update info");
  }
}

TEST(Available, ComparesBuildsBytewise) {
  struct Case {
    std::string info_response;
    const char* own;
    bool newer;
  };
  const std::string offer = Respond(200, "OK", InfoJson("202612101430", kDigest, 2000000));
  // Builds of twelve digits sort by time when compared as text, so 202612101429 is older than the
  // offer and 202701010000 is newer. An own build of "dev" is offered the update although 'd'
  // sorts after every digit, so a plain comparison would not do for it. An offer that is invalid
  // or absent is never newer.
  const Case cases[] = {
      {offer, "dev", true},
      {offer, "", true},
      {offer, "202612101429", true},
      {offer, "202612101430", false},
      {offer, "202701010000", false},
      {Respond(200, "OK", InfoJson("dev", kDigest, 2000000)), "dev", false},
      {Respond(404, "Not Found", ""), "dev", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.own);
    HttpServer server(Routes({{"GET /update/info", c.info_response}}));
    const Offer result = Available(server.RelayAddress(), c.own);
    EXPECT_EQ(result.newer, c.newer);
  }
}

TEST(Available, RelayThatIsDownOffersNothing) {
  std::string address;
  {
    HttpServer server(Routes({}));
    // The address outlives the server: after this block nothing listens on its port any more, so
    // the connection fails.
    address = server.RelayAddress();
  }
  const Offer result = Available(address, "dev");
  EXPECT_FALSE(result.newer);
  EXPECT_EQ(result.info.build, "");
}

// Each byte depends only on its index (0, 16, 32, 49 and so on), so a shorter file is the exact
// beginning of a longer one and every run gets the same digest.
std::string TestFile(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  return bytes;
}

TEST(Download, KeepsOnlyAVerifiedFile) {
  const std::string file = TestFile(300000);
  const std::string digest = HexBytes(crypto::Sha256(file));
  std::string upper_digest = digest;
  // toupper is undefined for negative values, which a plain char can hold; hence the cast to
  // unsigned char.
  for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    std::string response;
    std::string sha256;
    const char* error;  // nullptr: kept
  };
  const char* const kMismatch = "checksum of the downloaded file does not match";
  // The expected size is 300000 in every case. For "other bytes" the size stays right and only the
  // last byte changes, from 99 (the low byte of 299999 * 131 >> 3) to '!', which is 33, so only
  // the checksum can tell. The digest is compared exactly: the same one in capitals is a mismatch.
  const Case cases[] = {
      {"exact", Respond(200, "OK", file), digest, nullptr},
      {"chunked", testing::RespondChunked(file, 7000), digest, nullptr},
      {"until close", testing::RespondUntilClose(file), digest, nullptr},
      {"one byte too long", Respond(200, "OK", file + "x"), digest, kMismatch},
      {"one byte short", Respond(200, "OK", file.substr(1)), digest, kMismatch},
      {"digest in upper case", Respond(200, "OK", file), upper_digest, kMismatch},
      {"other bytes", Respond(200, "OK", TestFile(299999) + "!"), digest, kMismatch},
      {"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + file.substr(0, 1000),
       digest, "unexpected EOF"},
      {"not there", Respond(404, "Not Found", ""), digest, "download failed (404)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::filesystem::path target = folder.path() / "update.bin";
    // Starts with an older file in place, so success has to replace its content and also take away
    // any access that group and others had.
    std::ofstream(target) << "an older download";
    HttpServer server(Routes({{"GET /update/file", c.response}}));
    Error err = Download(server.RelayAddress(), "202612101430", c.sha256,
                         static_cast<std::int64_t>(file.size()), target);
    if (c.error == nullptr) {
      ASSERT_TRUE(err.ok()) << err.message();
      // Compared outside EXPECT_EQ, which would print both 300000-byte strings on a failure.
      EXPECT_TRUE(ReadFile(target) == file);
      struct stat info {};
      ASSERT_EQ(stat(target.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0077, 0u) << "owner only";
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.message(), c.error);
      // After a 404 the older download is still there, so the target must not be touched before
      // the answer is known to be good. The other failures happen once the transfer has begun and
      // leave no file at all.
      const bool created = std::string_view(c.name) != "not there";
      EXPECT_EQ(std::filesystem::exists(target), !created) << "no partial file stays";
    }
  }
}

TEST(Download, CreatesTheFileExecutableForTheOwnerOnly) {
  const std::string file = TestFile(1000);
  TempFolder folder;
  const std::filesystem::path target = folder.path() / "fresh.bin";
  HttpServer server(Routes({{"GET /update/file", Respond(200, "OK", file)}}));
  // No file exists at the target here, so its mode comes from Download alone. The empty build does
  // not stand in the way of success.
  ASSERT_TRUE(
      Download(server.RelayAddress(), "", HexBytes(crypto::Sha256(file)), 1000, target).ok());
  struct stat info {};
  ASSERT_EQ(stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0700, 0700u);
  EXPECT_EQ(info.st_mode & 0077, 0u);
}

// A relay that answers part of the request and then keeps the connection
// open without a further byte, like one that hangs in the middle.
class StalledRelay {
 public:
  explicit StalledRelay(std::string sent) {
    // The thread serves one connection only. With an empty `sent` it reads the request and then
    // stalls before the first byte of an answer.
    thread_ = std::jthread([this, sent = std::move(sent)] {
      const int fd = listener_.Accept();
      if (fd < 0) return;
      ws::testing::FdIo io(fd);
      (void)io.RecvHead();
      io.SendAll(sent);
      // Signalled after the send, so whoever waits knows that the request was read and the partial
      // answer handed over.
      stalled_.set_value();
      // Keeps the thread here and `io` in scope, so the client sees a silent connection instead of
      // a closed one.
      io.DrainUntilEnd();
    });
  }
  ~StalledRelay() {
    listener_.Stop();
    thread_.join();
  }
  std::string RelayAddress() const { return fmt::format("ws://127.0.0.1:{}/ws", listener_.port()); }
  // Call it once per relay: a promise gives out its future a single time, and a second get_future
  // throws.
  void WaitStalled() { stalled_.get_future().wait(); }

 private:
  ws::testing::Listener listener_;
  std::promise<void> stalled_;
  std::jthread thread_;  // last: started when everything else exists
};

TEST(Download, StopEndsAStalledTransferAndLeavesNoFile) {
  const std::string file = TestFile(300000);
  const std::string digest = HexBytes(crypto::Sha256(file));
  // The two places where a download can hang: waiting for the head of the answer, and after 100000
  // of 300000 promised bytes, when part of the file may already be written.
  const struct {
    const char* name;
    std::string sent;
  } cases[] = {
      {"before the answer", ""},
      {"in the body", "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + file.substr(0, 100000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    const std::filesystem::path target = folder.path() / "update.bin";
    StalledRelay relay(c.sent);
    std::stop_source stop;
    Error err;
    std::jthread download([&] {
      err = Download(relay.RelayAddress(), "202612101430", digest,
                     static_cast<std::int64_t>(file.size()), target, stop.get_token());
    });
    // Without this wait the stop could come before the connection is made, and the stalled
    // transfer would not be tested.
    relay.WaitStalled();
    stop.request_stop();
    // `err` is written by the other thread, so it may be read only after the join.
    download.join();
    EXPECT_TRUE(Is(err, http::kErrStopped)) << err.message();
    EXPECT_FALSE(std::filesystem::exists(target));
  }
}

TEST(Check, StopEndsAWaitForTheRelay) {
  StalledRelay relay("");
  std::stop_source stop;
  // Starts as a success, so the error checked below can only come from Check.
  Result<Info> info = Info{};
  std::jthread check([&] { info = Check(relay.RelayAddress(), stop.get_token()); });
  relay.WaitStalled();
  stop.request_stop();
  check.join();
  ASSERT_FALSE(info.ok());
  EXPECT_TRUE(Is(info.error(), http::kErrStopped)) << info.error();
}

// Gives each test a fresh folder with a 200000-byte file that plays the program to upload. SetUp
// runs after all members are built, so `content_` is ready although it is declared last.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    executable_ = folder_.path() / "quendo";
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // test body starts.
    std::ofstream(executable_, std::ios::binary) << content_;
  }
  TempFolder folder_;
  std::filesystem::path executable_;
  const std::string content_ = TestFile(200000);
};

TEST_F(UploadTest, DevelopmentBuildNeverUploads) {
  HttpServer server(Routes({{"GET /update/info", Respond(404, "Not Found", "")}}));
  EXPECT_TRUE(Upload(server.RelayAddress(), "admin", "pw", executable_, "dev").ok());
  // Not even the relay's build is asked for.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(UploadTest, SkipsWhenTheRelayHasTheSameOrANewerBuild) {
  for (const char* relay_build : {"202612101430", "202701010000"}) {
    HttpServer server(Routes(
        {{"GET /update/info", Respond(200, "OK", InfoJson(relay_build, kDigest, 2000000))}}));
    EXPECT_TRUE(Upload(server.RelayAddress(), "admin", "pw", executable_, "202612101430").ok());
    const auto requests = server.Requests();
    // One request means that Upload asked for the relay's build and then stopped without a PUT.
    ASSERT_EQ(requests.size(), 1u) << relay_build;
    EXPECT_EQ(requests[0].method, "GET");
  }
}

TEST_F(UploadTest, SendsTheBuildWhenTheRelayHasNothingBetter) {
  struct Case {
    const char* name;
    std::string info_response;
  };
  // Three ways for the relay to have nothing better: no offer, an older one, or one whose build
  // "2026" does not pass validation and so counts as none.
  const Case cases[] = {
      {"no info", Respond(404, "Not Found", "")},
      {"older build", Respond(200, "OK", InfoJson("202612101429", kDigest, 2000000))},
      {"invalid info", Respond(200, "OK", InfoJson("2026", kDigest, 2000000))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server(Routes(
        {{"GET /update/info", c.info_response}, {"PUT /update", Respond(204, "No Content", "")}}));
    // The user name is trimmed but the password is not, so the credentials become "admin:p:w "
    // with the last space kept. The colon in the password is fine, as Basic authentication splits
    // at the first one.
    Error err = Upload(server.RelayAddress(), "  admin\t", "p:w ", executable_, "202612101430");
    ASSERT_TRUE(err.ok()) << err.message();
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Requests are recorded in the order they were handled: first the question for the info, then
    // the upload.
    const ReceivedRequest& put = requests[1];
    EXPECT_EQ(put.method, "PUT");
    EXPECT_EQ(put.target, "/update");
    EXPECT_EQ(put.Header("Authorization"), "Basic " + crypto::Base64Encode("admin:p:w "));
    EXPECT_EQ(put.Header("X-Build"), "202612101430");
    EXPECT_EQ(put.Header("X-Sha256"), HexBytes(crypto::Sha256(content_)));
    EXPECT_EQ(put.Header("Content-Length"), std::to_string(content_.size()));
    EXPECT_TRUE(put.body == content_);
  }
}

TEST_F(UploadTest, ReportsARefusal) {
  // The info request finds no route and gets a 404, so Upload goes on to the PUT, which is
  // refused.
  HttpServer server(Routes({{"PUT /update", Respond(401, "Unauthorized", "unauthorized\n")}}));
  Error err = Upload(server.RelayAddress(), "admin", "wrong", executable_, "202612101430");
  EXPECT_EQ(err.message(), "upload refused (401)");
}

TEST_F(UploadTest, FailsForAMissingFile) {
  HttpServer server(Routes({}));
  Error err =
      Upload(server.RelayAddress(), "admin", "pw", folder_.path() / "missing", "202612101430");
  // The error has to keep its "not found" kind from the file access, so that callers can tell it
  // from a refusal by the relay.
  EXPECT_TRUE(IsNotFound(err)) << err.message();
}

}  // namespace
}  // namespace quendo::update
