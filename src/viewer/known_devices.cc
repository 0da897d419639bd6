/*
 * Keeps a JSON object of device IDs and Base64 keys in protected storage and compares a reported
 * key with the stored one. pinDevice loads and parses the whole list, then accepts a match,
 * rejects a difference, or adds the ID and saves the whole list again. A missing file counts as an
 * empty list; any other load or parse failure returns before the save, so an unreadable list is
 * not overwritten.
 */
#include "viewer/known_devices.h"

#include <map>
#include <nlohmann/json.hpp>

#include "crypto/crypto.h"
#include "secure/protect.h"
#include "viewer/errors.h"

namespace quendo::viewer {
namespace {

// JSON exceptions become error results here. One value that is not a text rejects the whole list:
// if it were skipped, that ID would look new and be pinned to whatever key came next.
Result<std::map<std::string, std::string>> parseDeviceList(const std::string& json) {
  try {
    const nlohmann::json document = nlohmann::json::parse(json);
    if (!document.is_object()) return Error::New("not a JSON object");
    std::map<std::string, std::string> keys;
    for (const auto& [id, key] : document.items()) {
      if (!key.is_string()) return Errorf("value of {} is not a text", id);
      keys[id] = key.get<std::string>();
    }
    return keys;
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
}

}  // namespace

UserStore protectedUserStore() {
  return {[](const std::filesystem::path& path) { return secure::LoadProtected(path); },
          [](const std::filesystem::path& path, std::string_view bytes) {
            return secure::SaveProtected(path, bytes, /*machine=*/false);
          }};
}

Error pinDevice(const UserStore& store, const std::filesystem::path& path, std::string_view id,
                std::string_view device_key) {
  std::map<std::string, std::string> keys;
  Result<std::string> stored = store.load(path);
  if (stored.ok()) {
    auto parsed = parseDeviceList(*stored);
    if (!parsed.ok()) return Wrapf(parsed.error(), "device list unreadable: {}", parsed.error());
    keys = std::move(*parsed);
  } else if (!IsNotFound(stored.error())) {
    return Wrapf(stored.error(), "device list cannot be decrypted: {}", stored.error());
  }

  const std::string key_text = crypto::Base64Encode(device_key);
  if (const auto pinned = keys.find(std::string(id)); pinned != keys.end()) {
    if (pinned->second == key_text) return {};
    // The stored key stays, so the error repeats until the file is deleted, which also forgets
    // every other pinned device.
    return Wrapf(kErrDeviceKeyChanged,
                 "{}: ID {} now reports a different key; if the PC was reinstalled delete {}",
                 kErrDeviceKeyChanged, id, path.string());
  }
  keys[std::string(id)] = key_text;
  const nlohmann::json document(keys);
  return store.save(path, document.dump());
}

}  // namespace quendo::viewer
