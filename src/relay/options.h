// The relay's settings from its command line or a JSON configuration file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quendo::relay {

struct ServeOptions {
  std::string listen = "127.0.0.1:8470";  // ADDR:PORT, IPv6 as [ADDR]:PORT
  std::filesystem::path tls_cert;         // PEM chain; empty: plain ws (loopback only)
  std::filesystem::path tls_key;          // PEM private key
  std::filesystem::path data_dir;
};

struct CommandLine {
  std::vector<std::string> words;  // the command and its arguments
  ServeOptions serve;
  std::optional<std::string> token_value;       // token add --value
  std::optional<std::uint32_t> kdf_iterations;  // user add/passwd --kdf-iterations
};

// Options may stand anywhere, as "--name value" or "--name=value". A
// "--config FILE" is read first (JSON keys "listen", "tls_cert", "tls_key",
// "data"); flags given on the command line win over it.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);

struct ListenAddress {
  std::string host;  // without brackets
  std::uint16_t port = 0;
};

Result<ListenAddress> ParseListen(std::string_view text);

}  // namespace quendo::relay
