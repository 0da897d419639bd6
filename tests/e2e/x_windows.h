// The windows a person sees on an X display: their titles and where they
// are. Without a window manager the programs' own windows are the root
// window's children. Kept free of X11 headers so that Qt code can include
// it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quendo::e2e {

struct ShownWindow {
  unsigned long id = 0;
  std::string title;  // UTF-8
  int x = 0, y = 0, width = 0, height = 0;
};

// The mapped top-level windows of `display`, bottom to top.
std::vector<ShownWindow> ShownWindows(const std::string& display);

// The topmost mapped window with exactly this title (and this size, when
// given).
std::optional<ShownWindow> FindWindow(const std::string& display, const std::string& title,
                                      int width = 0, int height = 0);

}  // namespace quendo::e2e
