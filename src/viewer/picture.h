// The pictures of the remote monitors and the views that show them.
//
// One lock (the picture lock) guards the two view tables, every view and its
// frame, the remote pointer and the remote monitor list. The connection task
// writes (frames, pointer, monitors); the window thread reads while painting
// and changes the tables when monitor windows open and close. JPEG decoding
// and colour conversion happen before the lock is taken, so painting waits at
// most for the copy of one piece.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "codec/jpeg.h"
#include "codec/tiles.h"
#include "core/error.h"
#include "proto/message.h"
#include "viewer/geometry.h"

namespace quendo::viewer {

// Identifies one session window to the picture store; the toolkit part
// chooses the values (any value that is unique while the window lives).
using WindowId = std::uintptr_t;

// The picture width a new view asks for; also the agent's default, so a new
// view needs no "res" message.
inline constexpr int kDefaultResolutionWidth = 1920;

// One monitor's picture: w × h pixels of blue, green, red, 255, top row
// first.
struct Frame {
  int w = 0;
  int h = 0;
  std::string bgra;
};

struct View {
  int idx = 0;  // monitor number, 0 = primary
  WindowId window = 0;
  int top = kToolbarHeight;  // toolbar strip above the picture
  std::optional<Frame> f;    // none until the first whole picture
  int resW = kDefaultResolutionWidth;
  // What records changed in `f` since the window last asked (takeChanged),
  // in picture pixels; `changedAll` once a frame was started anew.
  Rect changed;
  bool changedAll = false;
};

// Decodes a JPEG piece into blue, green, red, 255 pixels, reusing `out`'s
// memory. Called on the connection task only.
using JpegDecoder = std::function<Error(std::string_view jpeg, codec::DecodedPicture& out)>;
// The platform codec as a JpegDecoder.
JpegDecoder bgraDecoder(std::shared_ptr<codec::JpegCodec> codec);

// What a window needs to paint itself; valid only inside paintWith.
struct PaintScene {
  const View* view;  // nullptr for a window the store does not know
  const RemotePointer& pointer;
  const std::vector<proto::Monitor>& monitors;
};

class PictureStore {
 public:
  explicit PictureStore(JpegDecoder decode);

  // Assembles one picture record (the bytes after the kind and monitor
  // bytes) into monitor `mon`'s frame. True when the frame changed and the
  // window must repaint.
  bool applyFrame(int mon, std::string_view data);
  // The same for a tile record body (the bytes after the kind and monitor
  // bytes of a tiles record). A record the reader refuses is logged and
  // dropped.
  bool applyTiles(int mon, std::string_view body);

  // The part of `window`'s client area (client_width × client_height) that
  // shows what records changed since the last call, which is forgotten;
  // nothing when no record changed its frame. A frame started anew asks
  // for the whole area below the toolbar. The window's thread repaints
  // just this part after a record, not the whole picture.
  std::optional<Rect> takeChanged(WindowId window, int client_width, int client_height);

  // Drops every frame: the windows turn black (and show the status text).
  void clearPicture();

  // Enters a view in both tables, replacing an older view of the window.
  void addView(int monitor, WindowId window, int top = kToolbarHeight);
  // Forgets the window's view; the monitor number it showed, if it had one.
  std::optional<int> removeView(WindowId window);

  void setPointer(const RemotePointer& pointer);
  void setMonitors(std::vector<proto::Monitor> monitors);
  std::vector<proto::Monitor> monitors() const;

  struct ViewInfo {
    int monitor = 0;
    WindowId window = 0;
    int top = kToolbarHeight;
    int resW = kDefaultResolutionWidth;
  };
  std::vector<ViewInfo> views() const;
  std::optional<ViewInfo> viewOf(WindowId window) const;
  // Monitor numbers that have a view ("open" monitors).
  std::set<int> openMonitors() const;
  // Sets the view's picture width; false when the window has no view.
  bool setResW(WindowId window, int width);

  // The "mouse" message for a point of a window's client area, or nothing
  // when the window shows no picture or the point is on the toolbar.
  std::optional<proto::Message> mouseMessage(WindowId window, int client_width, int client_height,
                                             Point client, std::string_view button,
                                             bool down) const;

  // Runs `paint` under the picture lock; the scene stays valid until it
  // returns.
  void paintWith(WindowId window, const std::function<void(const PaintScene&)>& paint) const;

  // Bytes held for pictures: every frame and the decoding buffers.
  std::size_t pictureBytes() const;

 private:
  // Why a picture of w × h may not become monitor `mon`'s frame, or no
  // error. Under the picture lock.
  Error checkPictureSizeLocked(int mon, int w, int h) const;

  const JpegDecoder decode_;
  codec::DecodedPicture piece_;    // decoding buffer; connection task only
  codec::TileReader tile_reader_;  // connection task only
  codec::DecodedTiles tiles_;      // decoding buffer; connection task only
  std::string before_;             // the frame before a record with copies; under the picture lock
  std::atomic<std::size_t> piece_capacity_{0};  // piece_'s, for pictureBytes()
  std::atomic<std::size_t> tiles_capacity_{0};  // tiles_'s and tile_reader_'s, for pictureBytes()

  mutable std::mutex mu_;  // the picture lock
  std::map<WindowId, View> views_by_window_;
  std::map<int, WindowId> views_by_monitor_;  // both tables name the same views
  RemotePointer pointer_;
  std::vector<proto::Monitor> monitors_;
};

}  // namespace quendo::viewer
