// Further monitor windows and per-window picture widths, as the agent hears
// of them: "watch" starts or stops a monitor's stream, "res" sets the width
// of its pictures. The agent forgets both at the start of every session, so
// resendWatches repeats them after each grant.
#pragma once

#include <functional>

#include "core/error.h"
#include "proto/message.h"
#include "viewer/geometry.h"
#include "viewer/picture.h"

namespace quendo::viewer {

// Sends one session message; fails while there is no connection (the
// message is then lost, and resendWatches restores the state later).
using SendFn = std::function<Error(const proto::Message&)>;

// Each further monitor window opens this far right of and below the
// previous one (pixels per monitor number).
inline constexpr int kMonitorWindowOffset = 40;

// The top-left corner of monitor n's window, given the main window's.
constexpr Point monitorWindowOrigin(Point main_window, int n) {
  return {main_window.x + kMonitorWindowOffset * n, main_window.y + kMonitorWindowOffset * n};
}

proto::Message watchMessage(int monitor, bool start);
proto::Message resMessage(int monitor, int width);

class MonitorViews {
 public:
  MonitorViews(PictureStore& pictures, SendFn send);

  // The toolkit has created `window` for monitor n: enter its view and
  // start the stream.
  void openMonitor(int n, WindowId window);
  // A further monitor's window is gone: forget its view, stop the stream.
  void closeMonitor(WindowId window);
  // The administrator chose a picture width for the window's monitor.
  void applyViewWidth(WindowId window, int width);
  // "watch" for every open further monitor, then "res" for every window.
  void resendWatches();

 private:
  PictureStore& pictures_;
  const SendFn send_;
};

}  // namespace quendo::viewer
