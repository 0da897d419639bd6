/*
 * Splits and joins pane paths as plain text, taking the separator from the path's first character,
 * without asking the file system.
 */
#include "viewer/file_paths.h"

namespace quendo::viewer {

char separatorOf(std::string_view path) { return path.starts_with('/') ? '/' : '\\'; }

std::string parentPath(std::string_view path) {
  const char sep = separatorOf(path);
  while (!path.empty() && path.back() == sep) path.remove_suffix(1);
  const auto last = path.rfind(sep);
  // Once the trailing separators are gone, "C:\" is "C:" and "/" is empty; neither holds a
  // separator, so both lead to the drive list.
  if (last == std::string_view::npos) return {};
  if (sep == '/') return last == 0 ? "/" : std::string(path.substr(0, last));
  // "C:\Windows" -> "C:\": a drive root keeps its backslash.
  if (last == 2 && path[1] == ':') return std::string(path.substr(0, 3));
  return std::string(path.substr(0, last));
}

std::string joinPath(std::string_view folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  const char sep = separatorOf(folder);
  while (!folder.empty() && folder.back() == sep) folder.remove_suffix(1);
  std::string out(folder);
  out += sep;
  out += name;
  return out;
}

bool isPlainFileName(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set; as a plain C string it would end after the
  // backslash.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace quendo::viewer
