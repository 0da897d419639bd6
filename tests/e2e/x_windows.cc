/*
 * Lists the viewable children of a display's root window with their title, position and size, and
 * picks one of them by title. ShownWindows opens and closes its own connection on each call, so
 * nothing is kept between calls, and it asks Title for the name of each window it lists.
 * FindWindow searches that snapshot, so a window may have moved or closed by the time the caller
 * uses the result.
 */
#include "x_windows.h"

// X11 last: its macros (None, Bool, Status) clash with other headers.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
// clang-format on

namespace quendo::e2e {
namespace {

std::string Title(Display* display, Window w) {
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string title;
  // The length 1024 counts 32-bit units, so at most 4096 bytes of the title are read. A property
  // that is missing, empty or not of type UTF8_STRING leads to the older WM_NAME below.
  if (XGetWindowProperty(display, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data != nullptr && type == utf8) {
    title.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  if (!title.empty()) return title;
  char* name = nullptr;
  if (XFetchName(display, w, &name) != 0 && name != nullptr) {
    title = name;
    XFree(name);
  }
  return title;
}

// A window may close between the listing and the questions about it; its
// BadWindow must not end the test (Xlib's own handler exits the process).
int IgnoreGoneWindows(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::vector<ShownWindow> ShownWindows(const std::string& display_name) {
  std::vector<ShownWindow> shown;
  Display* display = XOpenDisplay(display_name.c_str());
  if (display == nullptr) return shown;
  const auto previous = XSetErrorHandler(IgnoreGoneWindows);
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned int count = 0;
  if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count; ++i) {
      XWindowAttributes a;
      if (XGetWindowAttributes(display, children[i], &a) == 0 || a.map_state != IsViewable) {
        continue;
      }
      shown.push_back({children[i], Title(display, children[i]), a.x, a.y, a.width, a.height});
    }
    if (children != nullptr) XFree(children);
  }
  // The error handler belongs to the whole process. Syncing first lets outstanding errors arrive
  // while the lenient one is still set.
  XSync(display, False);
  XSetErrorHandler(previous);
  XCloseDisplay(display);
  return shown;
}

std::optional<ShownWindow> FindWindow(const std::string& display, const std::string& title,
                                      int width, int height) {
  std::optional<ShownWindow> found;
  for (const ShownWindow& w : ShownWindows(display)) {
    if (w.title != title) continue;
    // Width 0 accepts any size, whatever the height says.
    if (width != 0 && (w.width != width || w.height != height)) continue;
    // No early exit: the list runs bottom to top, so the last match is the topmost.
    found = w;
  }
  return found;
}

}  // namespace quendo::e2e
