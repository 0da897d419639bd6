// The contents of the two toolbar menus of a session window, independent of
// how the toolkit shows them.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "proto/message.h"

namespace quendo::viewer {

// Item flags in the platform's classic menu bits, so that a menu can be
// compared item by item with what the administrator sees.
inline constexpr unsigned kMenuGrayed = 1;
inline constexpr unsigned kMenuDisabled = 2;
inline constexpr unsigned kMenuChecked = 8;
inline constexpr unsigned kMenuRadioCheck = 512;

struct MenuItem {
  std::string text;
  unsigned flags = 0;
  int command = 0;  // 0: not selectable

  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

inline constexpr int kMonitorCommandBase = 3000;
inline constexpr int kViewCommandBase = 4000;

// One item per further monitor of the PC (monitor 0 is the main window and
// never listed), checked when its window is open.
std::vector<MenuItem> monitorMenu(const std::vector<proto::Monitor>& monitors,
                                  const std::set<int>& open_monitors);
// The monitor number a monitor-menu result stands for.
std::optional<int> monitorForCommand(int command);

// The four picture widths, the one equal to `current_width` radio-checked.
std::vector<MenuItem> viewMenu(int current_width);
// The picture width a view-menu result stands for (0 = the PC's own size).
std::optional<int> widthForCommand(int command);

}  // namespace quendo::viewer
