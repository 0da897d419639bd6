#include "viewer/startup.h"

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

Login readLogin(std::istream& in) {
  Login login;
  std::string line;
  if (std::getline(in, line)) login.user = stripLineEnd(line);
  if (std::getline(in, line)) login.password = stripLineEnd(line);
  return login;
}

}  // namespace quendo::viewer
