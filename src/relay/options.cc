/*
 * Turns command-line arguments and an optional JSON file into a CommandLine, and splits listen
 * addresses into host and port. ParseCommandLine first collects all options in one map under the
 * file's key names, then ReadConfig adds what is missing, and only then are the fields filled, so
 * both sources share one path.
 */
#include "relay/options.h"

#include <charconv>
#include <map>
#include <nlohmann/json.hpp>

#include "relay/files.h"

namespace quendo::relay {
namespace {

constexpr std::size_t kMaxConfigSize = 64 * 1024;

Error ReadConfig(const std::filesystem::path& path, std::map<std::string, std::string>& flags) {
  auto text = ReadSmallFile(path, kMaxConfigSize);
  if (!text.ok()) return text.error();
  try {
    auto doc = nlohmann::json::parse(*text);
    if (!doc.is_object()) return Errorf("{}: not a JSON object", path.string());
    // Just these four keys are read and others are ignored, so a file cannot name another file or
    // set a token value.
    for (const char* key : {"listen", "tls_cert", "tls_key", "data"}) {
      auto it = doc.find(key);
      if (it == doc.end()) continue;
      if (!it->is_string()) return Errorf("{}: \"{}\" must be a text", path.string(), key);
      flags.emplace(key, it->get<std::string>());  // the command line wins
    }
  } catch (const nlohmann::json::exception& e) {
    return Errorf("{}: {}", path.string(), e.what());
  }
  return {};
}

}  // namespace

Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args) {
  static const std::map<std::string, std::string, std::less<>> kFlags = {
      {"--listen", "listen"},
      {"--tls-cert", "tls_cert"},
      {"--tls-key", "tls_key"},
      {"--data", "data"},
      {"--config", "config"},
      {"--value", "value"},
      {"--kdf-iterations", "kdf_iterations"}};
  CommandLine cl;
  std::map<std::string, std::string> flags;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Words and options may be mixed in any order; an argument with a single dash counts as a
    // word.
    if (arg.rfind("--", 0) != 0) {
      cl.words.push_back(arg);
      continue;
    }
    std::string name = arg, value;
    bool has_value = false;
    // Splits at the first '=' only, so "--data=/a=b" gives "/a=b". "--data=" gives an empty value
    // and does not take the next argument.
    if (auto eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
      has_value = true;
    }
    auto it = kFlags.find(name);
    if (it == kFlags.end()) return Errorf("unknown option {}", name);
    if (!has_value) {
      if (i + 1 >= args.size()) return Errorf("option {} needs a value", name);
      value = args[++i];
    }
    // A repeated option overwrites the earlier one, so the last wins.
    flags[it->second] = value;
  }
  if (auto it = flags.find("config"); it != flags.end()) {
    if (Error err = ReadConfig(it->second, flags)) return err;
  }
  if (auto it = flags.find("listen"); it != flags.end()) cl.serve.listen = it->second;
  if (auto it = flags.find("tls_cert"); it != flags.end()) cl.serve.tls_cert = it->second;
  if (auto it = flags.find("tls_key"); it != flags.end()) cl.serve.tls_key = it->second;
  if (auto it = flags.find("data"); it != flags.end()) cl.serve.data_dir = it->second;
  if (auto it = flags.find("value"); it != flags.end()) cl.token_value = it->second;
  if (auto it = flags.find("kdf_iterations"); it != flags.end()) {
    std::uint32_t n = 0;
    const std::string& v = it->second;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // Requires the whole text to be a number from 1 to 4294967295; "0", "-1", "12x" and larger
    // numbers are refused.
    if (ec != std::errc() || end != v.data() + v.size() || n == 0) {
      return Errorf("invalid --kdf-iterations {}", v);
    }
    cl.kdf_iterations = n;
  }
  return cl;
}

Result<ListenAddress> ParseListen(std::string_view text) {
  ListenAddress out;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // For "[::1]:8443" the bracket closes at 4 and the colon stands at 5, so the host is "::1" and
    // the port "8443".
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Errorf("invalid listen address {}", text);
    }
    out.host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
  } else {
    // The last colon separates the port, so "::1:80" without brackets is read as host "::1" and
    // port 80.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return Errorf("invalid listen address {}", text);
    out.host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  // An empty host is refused, so ":80" does not mean all addresses. A port too large for the
  // field's type fails through ec.
  if (out.host.empty() || port.empty() || ec != std::errc() || end != port.data() + port.size()) {
    return Errorf("invalid listen address {}", text);
  }
  return out;
}

}  // namespace quendo::relay
