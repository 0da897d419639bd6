/*
 * Asks a relay over HTTP which build it offers, downloads that build into a file, or sends the
 * running side's own build to the relay. BaseURL comes first in each exchange and refuses
 * addresses that would go out in plain text, loopback apart. Check then reads the relay's record
 * and passes it through ParseInfo, which decodes and range-checks it; Available and Upload decide
 * on that result. Download does not call Check: it relies on the digest and size its caller hands
 * in. File bodies travel in pieces, so a build is never held in memory as a whole, and no state is
 * kept between calls.
 */
#include "update/update.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "core/format.h"
#include "core/posix_file.h"
#include "crypto/crypto.h"
#include "update/http_client.h"
#include "ws/http_response.h"
#include "ws/url.h"

namespace quendo::update {
namespace {

constexpr std::string_view kDevBuild = "dev";
constexpr std::size_t kBuildLength = 12;
constexpr std::size_t kDigestLength = 64;
constexpr std::size_t kCopyPiece = 64 * 1024;

// One read that is repeated when a signal interrupts it. It returns 0 at the end of the file,
// which is also how a BodySource ends, so Upload can use it directly as its request body.
Result<std::size_t> ReadSome(int fd, std::span<char> out, const std::string& what) {
  for (;;) {
    const ssize_t n = ::read(fd, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error::System("read " + what, errno);
  }
}

// For " ab\n" the first kept index is 1 and the last is 2, giving a length of 2 - 1 + 1 = 2. Text
// of nothing but white space has no first index and must return early, before the subtraction.
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Assigns the fields of the record; keys match in any letter case, unknown
// keys are ignored, null leaves a field as it is.
Error DecodeInfo(std::string_view body, Info& info) {
  using nlohmann::json;
  json doc;
  try {
    std::istringstream in{std::string(body)};
    // Reads the first JSON value and leaves whatever follows it.
    in >> doc;
  } catch (const json::exception& e) {
    // Malformed or empty input makes the parser throw; the exception ends here, so callers see
    // only an Error.
    return Error::New(e.what());
  }
  // A bare null is accepted at this stage and leaves the record at its defaults. ParseInfo still
  // rejects it, because an empty build fails IsValid.
  if (doc.is_null()) return {};
  if (!doc.is_object())
    return Errorf("json: cannot unmarshal {} into update info", doc.type_name());
  // Members come in byte order of their keys, not in the order sent. If both "BUILD" and "build"
  // are present, the lower-case one is visited last and its value stays.
  for (const auto& [key, value] : doc.items()) {
    if (value.is_null()) continue;
    if (net::EqualFold(key, "build") || net::EqualFold(key, "sha256")) {
      if (!value.is_string()) {
        return Errorf("json: cannot unmarshal {} into field {} of type string", value.type_name(),
                      Quote(key));
      }
      (net::EqualFold(key, "build") ? info.build : info.sha256) = value.get<std::string>();
    } else if (net::EqualFold(key, "size")) {
      // The parser keeps non-negative integers as unsigned 64-bit values, so anything above
      // INT64_MAX has to be refused before the conversion to a signed size. A number such as 2.0
      // is a floating-point value and is refused too.
      if (!value.is_number_integer() ||
          (value.is_number_unsigned() &&
           value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
        return Errorf("json: cannot unmarshal {} into field {} of type int64", value.dump(),
                      Quote(key));
      }
      info.size = value.get<std::int64_t>();
    }
  }
  return {};
}

// Both size limits are inclusive. A default Info fails on its empty build, which turns a body of
// null or {} into an error.
bool IsValid(const Info& info) {
  return info.build.size() == kBuildLength && info.sha256.size() == kDigestLength &&
         info.size >= kMinBuildSize && info.size <= kMaxBuildSize;
}

// Up to `limit` bytes of the body.
Result<std::string> ReadBodyPrefix(http::Response& response, std::size_t limit) {
  // The buffer starts at full size because ReadBody may deliver less than asked and is called
  // again for the rest; it shrinks to what arrived. A body longer than the limit is cut without an
  // error, so a JSON value that does not end within it fails later in the parser.
  std::string body(limit, '\0');
  std::size_t done = 0;
  while (done < limit) {
    auto got = response.ReadBody(std::span<char>(body).subspan(done));
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    done += *got;
  }
  body.resize(done);
  return body;
}

// Copies at most `limit` body bytes into the file and the digest.
Result<std::int64_t> CopyBody(http::Response& response, int fd, std::int64_t limit,
                              crypto::Sha256Stream& digest, const std::string& what) {
  std::vector<char> piece(kCopyPiece);
  std::int64_t copied = 0;
  while (copied < limit) {
    // Never asks for more than the limit leaves: with a limit of 100000 the first request is for
    // 65536 bytes, and after a full piece the next is for 34464.
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(piece.size()), limit - copied));
    auto got = response.ReadBody(std::span<char>(piece).first(want));
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    const std::string_view data(piece.data(), *got);
    // The digest takes in just the bytes that were written, so it describes the file's content. A
    // write error ends the copy before the piece is counted.
    if (Error err = WriteAll(fd, data, what)) return err;
    digest.Update(data);
    copied += static_cast<std::int64_t>(*got);
  }
  return copied;
}

// A response with any status counts as success here; Check and Download test for 200 themselves.
// Only a failed exchange becomes an error, with the URL in its text.
Result<std::unique_ptr<http::Response>> Get(const std::string& url, std::chrono::seconds limit,
                                            std::stop_token stop) {
  http::Request request;
  request.url = url;
  auto response = http::Do(request, limit, stop);
  if (!response.ok()) return Wrapf(response.error(), "Get {}: {}", Quote(url), response.error());
  return response;
}

// SHA-256 and length of the whole file, read from its current position.
Result<std::pair<std::string, std::uint64_t>> HashFile(int fd, const std::string& what) {
  crypto::Sha256Stream digest;
  std::vector<char> piece(kCopyPiece);
  std::uint64_t length = 0;
  for (;;) {
    auto got = ReadSome(fd, piece, what);
    if (!got.ok()) return got.error();
    if (*got == 0) break;
    digest.Update(std::string_view(piece.data(), *got));
    length += *got;
  }
  // Digest and length come from the same pass, so they describe the same bytes. The file position
  // is left at the end.
  return std::pair<std::string, std::uint64_t>(HexBytes(digest.Final()), length);
}

Error CopyAndVerify(http::Response& response, UniqueFd& file, std::string_view sha256,
                    std::int64_t size, const std::filesystem::path& path) {
  crypto::Sha256Stream digest;
  // One byte more than promised shows a file that is too long.
  auto copied = CopyBody(response, file.get(), size + 1, digest, path.string());
  // Closed before any result is looked at, so the descriptor is released even after a failed copy
  // and before Download deletes the file. A copy error takes precedence over a close error.
  Error closed = file.Close(path.string());
  if (!copied.ok()) return copied.error();
  if (closed) return closed;
  // With a promised size of 2000000, a longer body stops at 2000001 bytes and a shorter one stays
  // below 2000000; both fail on the count before the digests are compared.
  if (*copied != size || HexBytes(digest.Final()) != sha256) {
    return Error::New("checksum of the downloaded file does not match");
  }
  return {};
}

}  // namespace

Result<Info> ParseInfo(std::string_view body) {
  Info info;
  if (Error err = DecodeInfo(body, info)) return err;
  if (!IsValid(info)) return Error::New("invalid update info");
  return info;
}

Result<std::string> BaseURL(std::string_view relay_address) {
  auto url = net::ParseUrl(relay_address);
  if (!url.ok() || url->host.empty()) return Error::New("invalid relay address");
  if (url->scheme == "wss" || url->scheme == "https") return "https://" + url->host;
  if (url->scheme == "ws" || url->scheme == "http") {
    // The split supplies the name without its port for the loopback comparison. An address that
    // does not split falls through to the error below.
    auto split = net::SplitHostPort(url->host);
    if (split.ok()) {
      const std::string& name = split->first;
      if (name == "localhost" || name == "127.0.0.1" || name == "::1") {
        return "http://" + url->host;
      }
    }
  }
  return Error::New("relay address must be encrypted (wss://)");
}

Result<Info> Check(std::string_view relay_address, std::stop_token stop) {
  auto base = BaseURL(relay_address);
  if (!base.ok()) return base.error();
  auto response = Get(*base + "/update/info", kCheckTimeLimit, stop);
  if (!response.ok()) return response.error();
  if ((*response)->status_code() != 200) {
    return Errorf("no update info ({})", (*response)->status_code());
  }
  // Reading stops at kMaxInfoBody, so a relay cannot make this side collect an endless record.
  auto body = ReadBodyPrefix(**response, kMaxInfoBody);
  if (!body.ok()) return body.error();
  return ParseInfo(*body);
}

Offer Available(std::string_view relay_address, std::string_view own_build, std::stop_token stop) {
  auto info = Check(relay_address, stop);
  // Every failure, a raised stop included, ends as an empty offer that is not newer; the reason is
  // not passed on.
  if (!info.ok()) return {};
  const std::string& offered = info->build;
  // Time stamps of equal width compare as text in time order. "dev" needs its own case because it
  // sorts after anything that starts with a digit and would never count as older.
  const bool newer = !offered.empty() && offered != kDevBuild &&
                     (own_build == kDevBuild || own_build.empty() || own_build < offered);
  // The record is moved only after the comparison, since `offered` refers into it.
  return Offer{std::move(info.value()), newer};
}

Error Download(std::string_view relay_address, std::string_view /*build*/, std::string_view sha256,
               std::int64_t size, const std::filesystem::path& destination, std::stop_token stop) {
  auto base = BaseURL(relay_address);
  if (!base.ok()) return base.error();
  auto response = Get(*base + "/update/file", kTransferTimeLimit, stop);
  if (!response.ok()) return response.error();
  // Tested before the destination is opened, so a refused download leaves an existing file there
  // untouched.
  if ((*response)->status_code() != 200) {
    return Errorf("download failed ({})", (*response)->status_code());
  }
  // A leftover from an earlier attempt must not keep wider rights or lose
  // the executable bit.
  Result<int> opened = OpenReplacing(destination, std::filesystem::perms::owner_all);
  if (!opened.ok()) return opened.error();
  UniqueFd file(*opened);
  Error err = CopyAndVerify(**response, file, sha256, size, destination);
  // A partly written or unverified file must never stay behind.
  if (err) {
    // A failed removal is ignored so that the caller gets the error that spoiled the download.
    std::error_code ignored;
    std::filesystem::remove(destination, ignored);
  }
  return err;
}

Error Upload(std::string_view relay_address, std::string_view user, std::string_view password,
             const std::filesystem::path& executable, std::string_view own_build) {
  if (own_build == kDevBuild) return {};
  auto offered = Check(relay_address);
  // An offer equal to or newer than the own build ends the call successfully without sending. A
  // failed Check does not stop the upload, since the relay may simply have no valid build yet.
  if (offered.ok() && !(offered->build < own_build)) return {};

  auto base = BaseURL(relay_address);
  if (!base.ok()) return base.error();
  const std::string what = executable.string();
  Result<int> opened = OpenForReading(executable);
  if (!opened.ok()) return opened.error();
  UniqueFd file(*opened);
  auto hashed = HashFile(file.get(), what);
  if (!hashed.ok()) return hashed.error();
  // Hashing left the position at the end; without going back, the body would deliver 0 bytes
  // against the announced length.
  if (::lseek(file.get(), 0, SEEK_SET) < 0) return Error::System("seek " + what, errno);

  http::Request request;
  request.method = "PUT";
  request.url = *base + "/update";
  request.content_length = hashed->second;
  // Captures locals by reference, which holds because the request is used only by the Do call
  // below, while they are alive.
  request.body = [&](std::span<char> out) { return ReadSome(file.get(), out, what); };
  request.headers = {
      {"Authorization", http::BasicAuth(TrimSpace(user), password)},
      {"X-Build", std::string(own_build)},
      {"X-Sha256", hashed->first},
  };
  auto response = http::Do(request, kTransferTimeLimit);
  if (!response.ok()) {
    return Wrapf(response.error(), "Put {}: {}", Quote(request.url), response.error());
  }
  // Only 204 means the build was taken; even a 200 is reported as refused.
  if ((*response)->status_code() != 204) {
    return Errorf("upload refused ({})", (*response)->status_code());
  }
  return {};
}

}  // namespace quendo::update
