// Paths of the file window. A pane's path is in the form of the PC it
// shows: the administrator's own for the left pane, the maintained PC's for
// the right one, which may run another system. The form is read off the
// path itself: a path that starts with "/" uses slashes, any other (a drive
// path such as "C:\Users") backslashes. An empty path is the drive list.
#pragma once

#include <string>
#include <string_view>

namespace quendo::viewer {

// The separator of `path`'s form.
char separatorOf(std::string_view path);

// The folder above `path`: empty (the drive list) above a root ("C:\",
// "/"), the root above a folder right below it, otherwise everything
// before the last separator. Trailing separators are ignored.
std::string parentPath(std::string_view path);

// `name` inside `folder`: the name alone in the drive list (it is a root),
// otherwise the folder without trailing separators, its separator and the
// name.
std::string joinPath(std::string_view folder, std::string_view name);

// Whether a name the other PC listed may become a file in a local folder:
// not empty, not "." or "..", and without a path separator of either form
// or a NUL, so that the file stays inside the chosen folder.
bool isPlainFileName(std::string_view name);

}  // namespace quendo::viewer
