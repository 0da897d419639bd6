// NewAdmin: the account wired to the program's own relay, folders,
// protected storage, process start and update upload.
#include <chrono>
#include <thread>

#include "core/build_config.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/process.h"
#include "update/update.h"
#include "viewer/admin.h"
#include "viewer/startup.h"
#include "ws/conn.h"

namespace quendo::viewer {

AdminDeps programAdminDeps(std::string server) {
  AdminDeps deps;
  deps.server = std::move(server);
  deps.folder = [] { return dataDir(platform::FolderPath(platform::KnownFolder::kAppData)); };
  deps.dial = ws::DialShared;
  deps.store = protectedUserStore();
  deps.remove = platform::RemoveFileIfPresent;
  deps.rename = platform::RenameReplacing;
  deps.executable = platform::OwnExecutable;
  deps.start = [](const std::filesystem::path& program, const std::vector<std::string>& args,
                  std::string input) -> Error {
    Result<std::shared_ptr<platform::ChildExit>> child =
        platform::StartWithInput(program, args, std::move(input));
    return child.ok() ? Error{} : child.error();
  };
  deps.upload = [](const std::string& relay, const Creds& creds,
                   const std::filesystem::path& executable) {
    return update::Upload(relay, creds.User, creds.Password, executable);
  };
  // The upload may take minutes; it owns its copies and must not keep the
  // window from closing, so nobody waits for it.
  deps.background = [](std::function<void()> task) { std::thread(std::move(task)).detach(); };
  deps.now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  return deps;
}

Result<std::unique_ptr<Admin>> NewAdmin() {
  Result<std::string> server = configuredServer(BuiltInConfig());
  if (!server.ok()) return server.error();
  return std::make_unique<Admin>(programAdminDeps(std::move(*server)));
}

}  // namespace quendo::viewer
