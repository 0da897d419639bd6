/*
 * Keeps the picture store and the device in step: opening, closing or resizing a view changes the
 * store first and then sends a "watch" or "res" message. Send errors are dropped, but the store
 * keeps the wanted state, from which resendWatches can repeat the messages.
 */
#include "viewer/monitors.h"

#include <utility>
#include <vector>

namespace quendo::viewer {

proto::Message watchMessage(int monitor, bool start) {
  proto::Message message;
  message.Type = "watch";
  message.Mon = monitor;
  message.Down = start;
  return message;
}

proto::Message resMessage(int monitor, int width) {
  proto::Message message;
  message.Type = "res";
  message.Mon = monitor;
  message.Width = width;
  return message;
}

MonitorViews::MonitorViews(PictureStore& pictures, SendFn send)
    : pictures_(pictures), send_(std::move(send)) {}

void MonitorViews::openMonitor(int n, WindowId window) {
  pictures_.addView(n, window);
  (void)send_(watchMessage(n, true));
}

void MonitorViews::closeMonitor(WindowId window) {
  // Removing the view also tells which monitor it showed; a window without a view sends nothing.
  if (const std::optional<int> monitor = pictures_.removeView(window)) {
    (void)send_(watchMessage(*monitor, false));
  }
}

void MonitorViews::applyViewWidth(WindowId window, int width) {
  const std::optional<PictureStore::ViewInfo> view = pictures_.viewOf(window);
  // A window the store does not know counts as showing monitor 0.
  const int monitor = view ? view->monitor : 0;
  pictures_.setResW(window, width);
  (void)send_(resMessage(monitor, width));
}

void MonitorViews::resendWatches() {
  // Messages leave only after the picture lock is released (views() copies).
  const std::vector<PictureStore::ViewInfo> views = pictures_.views();
  for (const auto& view : views) {
    // Monitor 0 gets no watch message, yet its width is sent below, after all the watches.
    if (view.monitor != 0) (void)send_(watchMessage(view.monitor, true));
  }
  for (const auto& view : views) (void)send_(resMessage(view.monitor, view.resW));
}

}  // namespace quendo::viewer
