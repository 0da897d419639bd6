/*
 * Builds the monitor and width menus and turns a chosen command number back into a monitor or a
 * width. A selectable command is a base plus an index, so builder and decoder must share the base
 * and, for widths, the order of kViewSizes.
 */
#include "viewer/menus.h"

#include <fmt/format.h>

#include <array>

namespace quendo::viewer {
namespace {

struct ViewSize {
  const char* text;
  int width;
};

constexpr std::array<ViewSize, 4> kViewSizes{{
    {"Originalauflösung des PCs", 0},
    {"Full HD (1920 Pixel breit)", 1920},
    {"HD (1280 Pixel breit)", 1280},
    {"Klein (960 Pixel breit)", 960},
}};

}  // namespace

std::vector<MenuItem> monitorMenu(const std::vector<proto::Monitor>& monitors,
                                  const std::set<int>& open_monitors) {
  std::vector<MenuItem> items;
  if (monitors.size() < 2) {
    // Command 0 lies below the base, so monitorForCommand does not take this notice for a monitor.
    items.push_back({"Dieser PC hat nur einen Monitor", kMenuGrayed | kMenuDisabled, 0});
  }
  for (std::size_t i = 1; i < monitors.size(); ++i) {
    const int n = static_cast<int>(i);
    // Shown numbers start at 1: index 1 reads "Monitor 2" and carries command 3001.
    items.push_back({fmt::format("Monitor {} ({} x {})", n + 1, monitors[i].W, monitors[i].H),
                     open_monitors.contains(n) ? kMenuChecked : 0u, kMonitorCommandBase + n});
  }
  return items;
}

std::optional<int> monitorForCommand(int command) {
  if (command <= kMonitorCommandBase) return std::nullopt;
  return command - kMonitorCommandBase;
}

std::vector<MenuItem> viewMenu(int current_width) {
  std::vector<MenuItem> items;
  for (std::size_t i = 0; i < kViewSizes.size(); ++i) {
    // A width that is not in the table leaves every item unmarked.
    const bool current = kViewSizes[i].width == current_width;
    items.push_back({kViewSizes[i].text, current ? kMenuChecked | kMenuRadioCheck : 0u,
                     kViewCommandBase + static_cast<int>(i)});
  }
  return items;
}

std::optional<int> widthForCommand(int command) {
  const int i = command - kViewCommandBase;
  // Command 4002 gives index 2, width 1280; numbers outside the table give nothing.
  if (i < 0 || i >= static_cast<int>(kViewSizes.size())) return std::nullopt;
  return kViewSizes[static_cast<std::size_t>(i)].width;
}

}  // namespace quendo::viewer
