// The client of the relay's program distribution: where the relay serves
// builds over HTTP, what it offers, fetching a build with verification and
// handing our own build to the relay.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/build_config.h"
#include "core/error.h"

namespace quendo::update {

// What the relay offers (its "/update/info" record).
struct Info {
  std::string build;   // 12 characters (a time stamp YYYYMMDDhhmm)
  std::string sha256;  // 64 characters: lower-case hexadecimal digest of the file
  std::int64_t size = 0;
};

struct Offer {
  Info info;  // empty when the relay offered nothing valid
  bool newer = false;
};

// Bytes of a build the relay may offer, both inclusive.
inline constexpr std::int64_t kMinBuildSize = 1048576;
inline constexpr std::int64_t kMaxBuildSize = 104857600;
// Most of the info body that is read.
inline constexpr std::size_t kMaxInfoBody = 4096;

inline constexpr std::chrono::seconds kCheckTimeLimit{10};
inline constexpr std::chrono::seconds kTransferTimeLimit{600};

// The relay's HTTP base address ("https://host[:port]", or "http://..." for
// a loopback relay with an explicit port) for its WebSocket address.
Result<std::string> BaseURL(std::string_view relay_address);

// The offer in an "/update/info" body: the first JSON value, keys in any
// letter case, unknown keys ignored; an offer outside the limits above is an
// error.
Result<Info> ParseInfo(std::string_view body);

// Reads and validates the relay's offer. Raising `stop` ends the exchange
// at once (http::kErrStopped).
Result<Info> Check(std::string_view relay_address, std::stop_token stop = {});

// The offer and whether it is newer than `own_build`. A relay that offers
// nothing valid offers nothing newer.
Offer Available(std::string_view relay_address, std::string_view own_build = BuildID(),
                std::stop_token stop = {});

// Fetches the offered file into `destination` (created with owner-only
// rights, executable) and checks its size and digest; on any failure after
// the file was created it is deleted again. `build` is not checked. Raising
// `stop` ends the download at once with http::kErrStopped, the file deleted.
Error Download(std::string_view relay_address, std::string_view build, std::string_view sha256,
               std::int64_t size, const std::filesystem::path& destination,
               std::stop_token stop = {});

// Hands `executable` to the relay when the relay's build is older than
// `own_build` or unknown. A development build never uploads.
Error Upload(std::string_view relay_address, std::string_view user, std::string_view password,
             const std::filesystem::path& executable, std::string_view own_build = BuildID());

}  // namespace quendo::update
