/*
 * Settles the viewer's data folder, log file, relay address and login. The functions keep no state
 * between calls; expected failures come back as a fallback path, an Error or empty texts.
 */
#include "viewer/startup.h"

#include <nlohmann/json.hpp>
#include <system_error>

#include "core/log.h"

namespace quendo::viewer {
namespace {

std::string stripLineEnd(std::string line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

}  // namespace

std::filesystem::path dataDir(const std::filesystem::path& app_data) {
  namespace fs = std::filesystem;
  const fs::path current = app_data / "Quendo";
  const fs::path older = app_data / "Lindenpost";
  std::error_code ec;
  // If both folders exist, the current one wins and the older stays untouched.
  if (!fs::exists(current, ec) && fs::exists(older, ec)) {
    fs::rename(older, current, ec);
    if (ec) return older;
  }
  return current;
}

Error openViewerLog(const std::filesystem::path& folder) {
  using std::filesystem::perms;
  return log::OpenLogFile(folder / "viewer.log", kLogRotateAbove, perms::owner_all,
                          perms::owner_read | perms::owner_write);
}

Result<std::string> configuredServer(std::string_view config_document) {
  // With exceptions off, malformed JSON yields a discarded value, which is no object and so ends
  // in kTextNoServer too.
  const nlohmann::json config = nlohmann::json::parse(config_document, nullptr, false);
  if (config.is_object()) {
    // The type test must precede get_ref, which throws on a non-string.
    if (const auto server = config.find("server"); server != config.end() && server->is_string() &&
                                                   !server->get_ref<const std::string&>().empty()) {
      return server->get<std::string>();
    }
  }
  return Error::New(kTextNoServer);
}

Login readLogin(std::istream& in) {
  Login login;
  std::string line;
  // getline already drops the line feed, so "anna\r\n" arrives as "anna\r" and is stored as
  // "anna".
  if (std::getline(in, line)) login.user = stripLineEnd(line);
  if (std::getline(in, line)) login.password = stripLineEnd(line);
  return login;
}

}  // namespace quendo::viewer
