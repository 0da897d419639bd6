/*
 * Keeps one picture per remote monitor, builds it from JPEG and tile records, and answers what the
 * windows need for painting and mouse input. A record passes a size check under the lock, is
 * decoded without it, and is then copied into the frame under the lock again, with the view looked
 * up a second time because it may have gone in between. Each write widens the view's changed
 * rectangle, which takeChanged hands out in window coordinates and clears. Two maps link windows
 * and monitors one to one, and they must be changed together.
 */
#include "viewer/picture.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "codec/jpeg_size.h"
#include "core/log.h"

namespace quendo::viewer {
namespace {

// The casts through unsigned char keep bytes from 0x80 up from turning negative: 0x07 0x80 gives
// 1920. The caller makes sure that at + 1 lies inside `bytes`.
std::uint16_t BigEndian16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

// Adds w × h at (x, y) to what changed in the view's frame.
void MarkChanged(View& view, int x, int y, int w, int h) {
  if (w < 1 || h < 1) return;
  Rect& c = view.changed;
  // An empty rectangle means that nothing has changed yet. It is replaced, not joined, as its
  // corner at (0, 0) would otherwise stretch the result to the top left.
  if (c.width < 1 || c.height < 1) {
    c = {x, y, w, h};
    return;
  }
  // One bounding rectangle is kept, so it may cover unchanged pixels: 10x10 at (0, 0) and 10x10 at
  // (50, 20) become 60x30 at (0, 0).
  const int right = std::max(c.left + c.width, x + w);
  const int bottom = std::max(c.top + c.height, y + h);
  c.left = std::min(c.left, x);
  c.top = std::min(c.top, y);
  c.width = right - c.left;
  c.height = bottom - c.top;
}

}  // namespace

// The returned function shares ownership of the codec, which therefore lives as long as any copy
// of the decoder.
JpegDecoder bgraDecoder(std::shared_ptr<codec::JpegCodec> codec) {
  return [codec = std::move(codec)](std::string_view jpeg, codec::DecodedPicture& out) {
    return codec->Decode(jpeg, codec::PixelOrder::kBGRA, out);
  };
}

// The reader gets the member decode_, since the parameter is moved from by then. This relies on
// decode_ being declared before tile_reader_.
PictureStore::PictureStore(JpegDecoder decode)
    : decode_(std::move(decode)), tile_reader_(codec::PixelOrder::kBGRA, decode_) {}

bool PictureStore::applyFrame(int mon, std::string_view data) {
  // W, H, X, Y, then the JPEG.
  constexpr std::size_t kPieceHeader = 8;
  if (data.size() < kPieceHeader) return false;
  const int w = BigEndian16(data, 0);
  const int h = BigEndian16(data, 2);
  const int x = BigEndian16(data, 4);
  const int y = BigEndian16(data, 6);

  const std::string_view jpeg = data.substr(kPieceHeader);

  // The piece's size as its header announces it, checked against the
  // record and the frame before a single pixel is decoded: a forged header
  // must not make the viewer allocate gigabytes.
  const Result<codec::JpegSize> announced = codec::ReadJpegSize(jpeg);
  // An unreadable header does not return at once; it takes the common failure path below, which
  // frees the buffer and logs the reason.
  Error refused = announced.ok() ? Error{} : announced.error();
  if (!refused && w != 0 && h != 0) {
    // Held for the check only, so that painting need not wait for the decoder.
    std::lock_guard lock(mu_);
    const auto by_monitor = views_by_monitor_.find(mon);
    if (by_monitor == views_by_monitor_.end()) return false;
    const View& view = views_by_window_.at(by_monitor->second);
    // For a 1920 wide frame, a 64 wide piece at x 1900 would end at 1964 and is refused.
    if (view.f && view.f->w == w && view.f->h == h) {
      // A piece of the current frame.
      if (x + announced->width > w || y + announced->height > h) return false;
    } else if (x != 0 || y != 0 || announced->width != w || announced->height != h) {
      return false;  // only a whole picture can start a frame
    } else {
      refused = checkPictureSizeLocked(mon, w, h);
    }
  }
  if (!refused && w != 0 && h != 0) refused = decode_(jpeg, piece_);
  const bool failed = refused || w == 0 || h == 0;
  // A failed decode keeps nothing: the buffer may have grown for it.
  if (failed) piece_ = codec::DecodedPicture{};
  // piece_ belongs to the connection task, so its capacity is mirrored in an atomic that
  // pictureBytes can read from another thread.
  piece_capacity_ = piece_.pixels.capacity();
  if (failed) {
    log::Printf("frame rejected: size {}x{}, decode error: {}", w, h, refused);
    return false;
  }
  const codec::DecodedPicture& piece = piece_;
  const int tw = piece.width;
  const int th = piece.height;
  // The row copies below take their lengths from tw and th, so the buffer must hold exactly that
  // many pixels of four bytes.
  if (tw < 1 || th < 1 ||
      piece.pixels.size() != static_cast<std::size_t>(tw) * static_cast<std::size_t>(th) * 4) {
    return false;
  }

  std::lock_guard lock(mu_);
  // The view may have been closed or replaced during decoding, so neither the earlier lookup nor
  // the earlier size comparison still counts.
  const auto by_monitor = views_by_monitor_.find(mon);
  if (by_monitor == views_by_monitor_.end()) return false;
  View& view = views_by_window_.at(by_monitor->second);
  if (!view.f || view.f->w != w || view.f->h != h) {
    // Without a frame of this size only a whole picture can start one.
    if (x != 0 || y != 0 || tw != w || th != h) return false;
    log::Printf("first picture of monitor {}: {}x{}", mon, w, h);
    view.f.emplace();
    view.f->w = w;
    view.f->h = h;
    view.f->bgra.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    // A new picture size can move and scale the picture within the window, so repainting the
    // piece's own rectangle would not be enough.
    view.changedAll = true;
  }
  // The same bounds as before, now with the decoded size and the current frame; the memcpy below
  // depends on them.
  if (x + tw > w || y + th > h) return false;
  const std::size_t row_bytes = static_cast<std::size_t>(tw) * 4;
  for (int i = 0; i < th; ++i) {
    // Byte offset of the target row: in a 1920 wide frame, a piece at (10, 2) starts at (2 * 1920
    // + 10) * 4 = 15400.
    const std::size_t to = (static_cast<std::size_t>(y + i) * w + x) * 4;
    std::memcpy(view.f->bgra.data() + to, piece.pixels.data() + row_bytes * i, row_bytes);
  }
  MarkChanged(view, x, y, tw, th);
  return true;
}

bool PictureStore::applyTiles(int mon, std::string_view body) {
  // The record's picture size, checked against the frame and the announced
  // monitor before anything is decoded: the reader's own cap is the 8K
  // picture, and a record for a smaller monitor must not make the viewer
  // allocate for that.
  constexpr std::size_t kSizeAndFlags = 5;
  // A body too short for these five bytes skips the check and goes straight to the reader.
  if (body.size() >= kSizeAndFlags) {
    const int w = BigEndian16(body, 0);
    const int h = BigEndian16(body, 2);
    const bool starts = (static_cast<std::uint8_t>(body[4]) & codec::kTilesStartPicture) != 0;
    std::lock_guard lock(mu_);
    const auto by_monitor = views_by_monitor_.find(mon);
    if (by_monitor == views_by_monitor_.end()) return false;
    const View& view = views_by_window_.at(by_monitor->second);
    if (!view.f || view.f->w != w || view.f->h != h) {
      if (!starts) return false;
      if (const Error err = checkPictureSizeLocked(mon, w, h)) {
        log::Printf("tiles rejected: {}", err);
        return false;
      }
    }
  }
  if (const Error err = tile_reader_.Decode(body, tiles_)) {
    // A refused record keeps nothing: the buffers may have grown for it.
    tiles_ = codec::DecodedTiles{};
    tile_reader_.ReleaseBuffers();
    tiles_capacity_ = 0;
    log::Printf("tiles rejected: {}", err);
    return false;
  }
  tiles_capacity_ = tiles_.pixels.capacity() + tile_reader_.BufferBytes();
  const int w = tiles_.width;
  const int h = tiles_.height;
  std::lock_guard lock(mu_);
  const auto by_monitor = views_by_monitor_.find(mon);
  if (by_monitor == views_by_monitor_.end()) return false;
  View& view = views_by_window_.at(by_monitor->second);
  if (!view.f || view.f->w != w || view.f->h != h) {
    // Only a record that starts a picture may start a frame of a new size;
    // the tiles it leaves out stay black.
    if (!tiles_.startsPicture) return false;
    // Asked again because the view or the monitor list may have changed while the reader worked
    // without the lock.
    if (const Error err = checkPictureSizeLocked(mon, w, h)) {
      log::Printf("tiles rejected: {}", err);
      return false;
    }
    log::Printf("first picture of monitor {}: {}x{}", mon, w, h);
    view.f.emplace();
    view.f->w = w;
    view.f->h = h;
    view.f->bgra.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, '\0');
    view.changedAll = true;
  }
  // Copies read the picture as it stood before the record, whatever the
  // record's other tiles or earlier copies wrote over it. The reader has
  // checked that every tile and every copy's source lies inside W × H.
  const bool copies = std::any_of(tiles_.tiles.begin(), tiles_.tiles.end(),
                                  [](const codec::DecodedTile& t) { return t.copy; });
  // The whole frame is duplicated only for records with copies. Two tiles that swap places would
  // otherwise read pixels the first one has already overwritten.
  if (copies) before_ = view.f->bgra;
  for (const codec::DecodedTile& tile : tiles_.tiles) {
    const std::size_t row_bytes = static_cast<std::size_t>(tile.rect.w) * 4;
    for (int i = 0; i < tile.rect.h; ++i) {
      const std::size_t to = (static_cast<std::size_t>(tile.rect.y + i) * w + tile.rect.x) * 4;
      // The two sources are laid out differently: a copy steps through the old frame by the full
      // picture width, while decoded tiles lie packed, with rows of just the tile's width starting
      // at its offset.
      const char* from =
          tile.copy
              ? before_.data() + (static_cast<std::size_t>(tile.fromY + i) * w + tile.fromX) * 4
              : reinterpret_cast<const char*>(tiles_.pixels.data()) + tile.offset + row_bytes * i;
      std::memcpy(view.f->bgra.data() + to, from, row_bytes);
    }
    MarkChanged(view, tile.rect.x, tile.rect.y, tile.rect.w, tile.rect.h);
  }
  return true;
}

// The caller must hold mu_, which is not recursive and so cannot be taken here again. A monitor
// number outside the list, or a monitor without a size, is held to the general limit only.
// Pictures smaller than the monitor pass, as a view may ask for a reduced width.
Error PictureStore::checkPictureSizeLocked(int mon, int w, int h) const {
  // Multiplied in 64 bits: two 16-bit sizes can reach 65535 * 65535 = 4294836225, too much for a
  // 32-bit int.
  if (std::int64_t{w} * h > codec::kMaxPicturePixels) {
    return Errorf("a picture of {}x{} is larger than any monitor this viewer shows", w, h);
  }
  if (mon >= 0 && static_cast<std::size_t>(mon) < monitors_.size()) {
    const proto::Monitor& m = monitors_[static_cast<std::size_t>(mon)];
    if (m.W > 0 && m.H > 0 && (w > m.W || h > m.H)) {
      return Errorf("a picture of {}x{} is larger than its monitor of {}x{}", w, h, m.W, m.H);
    }
  }
  return {};
}

std::size_t PictureStore::pictureBytes() const {
  std::size_t total = piece_capacity_ + tiles_capacity_;
  std::lock_guard lock(mu_);
  // The copy source, when it has memory of its own (an empty text keeps a
  // few bytes inside itself).
  if (before_.capacity() > std::string().capacity()) total += before_.capacity();
  for (const auto& [window, view] : views_by_window_) {
    if (view.f) total += view.f->bgra.capacity();
  }
  return total;
}

std::optional<Rect> PictureStore::takeChanged(WindowId window, int client_width,
                                              int client_height) {
  std::lock_guard lock(mu_);
  const auto found = views_by_window_.find(window);
  if (found == views_by_window_.end()) return std::nullopt;
  View& view = found->second;
  // Both marks are cleared before the result is known, so a change that maps to nothing visible is
  // not reported again.
  const Rect changed = std::exchange(view.changed, Rect{});
  if (std::exchange(view.changedAll, false)) {
    return Rect{0, view.top, std::max(client_width, 0), std::max(client_height - view.top, 0)};
  }
  if (!view.f || changed.width < 1 || changed.height < 1) return std::nullopt;
  // The rectangle is kept in picture pixels and converted only here, because the scale depends on
  // the window's size at this moment.
  const PictureSize size{view.f->w, view.f->h};
  const Rect shown =
      shownRect(pictureRect(client_width, client_height, view.top, size), size, changed);
  if (shown.width < 1 || shown.height < 1) return std::nullopt;
  return shown;
}

void PictureStore::clearPicture() {
  std::lock_guard lock(mu_);
  // The views stay, with their widths. Without a frame, a monitor accepts nothing until a record
  // starts a whole picture again.
  for (auto& [window, view] : views_by_window_) view.f.reset();
}

void PictureStore::addView(int monitor, WindowId window, int top) {
  std::lock_guard lock(mu_);
  // Both old links are cut to keep the tables one to one. If window A showed monitor 1 and B
  // monitor 2, adding A for 2 drops the entry for 1 and the view of B. Adding the same pair again
  // gives a fresh view, without a frame and with the default width.
  if (const auto old = views_by_window_.find(window); old != views_by_window_.end()) {
    views_by_monitor_.erase(old->second.idx);
  }
  if (const auto old = views_by_monitor_.find(monitor); old != views_by_monitor_.end()) {
    views_by_window_.erase(old->second);
  }
  View view;
  view.idx = monitor;
  view.window = window;
  view.top = top;
  views_by_window_[window] = std::move(view);
  views_by_monitor_[monitor] = window;
}

std::optional<int> PictureStore::removeView(WindowId window) {
  std::lock_guard lock(mu_);
  const auto found = views_by_window_.find(window);
  if (found == views_by_window_.end()) return std::nullopt;
  const int monitor = found->second.idx;
  // Both entries go under one lock: the record methods look up the window with at(), which throws
  // if only one table knows it.
  views_by_monitor_.erase(monitor);
  views_by_window_.erase(found);
  return monitor;
}

void PictureStore::setPointer(const RemotePointer& pointer) {
  std::lock_guard lock(mu_);
  pointer_ = pointer;
}

void PictureStore::setMonitors(std::vector<proto::Monitor> monitors) {
  std::lock_guard lock(mu_);
  monitors_ = std::move(monitors);
}

std::vector<proto::Monitor> PictureStore::monitors() const {
  std::lock_guard lock(mu_);
  // Returns a copy, since setMonitors may replace the list as soon as the lock is released.
  return monitors_;
}

std::vector<PictureStore::ViewInfo> PictureStore::views() const {
  std::lock_guard lock(mu_);
  std::vector<ViewInfo> out;
  out.reserve(views_by_window_.size());
  // The order follows the window ids, not the monitor numbers.
  for (const auto& [window, view] : views_by_window_) {
    out.push_back({view.idx, window, view.top, view.resW});
  }
  return out;
}

std::optional<PictureStore::ViewInfo> PictureStore::viewOf(WindowId window) const {
  std::lock_guard lock(mu_);
  const auto found = views_by_window_.find(window);
  if (found == views_by_window_.end()) return std::nullopt;
  const View& view = found->second;
  return ViewInfo{view.idx, window, view.top, view.resW};
}

std::set<int> PictureStore::openMonitors() const {
  std::lock_guard lock(mu_);
  std::set<int> out;
  for (const auto& [monitor, window] : views_by_monitor_) out.insert(monitor);
  return out;
}

bool PictureStore::setResW(WindowId window, int width) {
  std::lock_guard lock(mu_);
  const auto found = views_by_window_.find(window);
  if (found == views_by_window_.end()) return false;
  // Only remembers the width; telling the agent is up to the caller, and the current frame stays
  // as it is.
  found->second.resW = width;
  return true;
}

std::optional<proto::Message> PictureStore::mouseMessage(WindowId window, int client_width,
                                                         int client_height, Point client,
                                                         std::string_view button, bool down) const {
  Rect area;
  int top = 0;
  int monitor = 0;
  {
    std::lock_guard lock(mu_);
    const auto found = views_by_window_.find(window);
    if (found == views_by_window_.end() || !found->second.f) return std::nullopt;
    const View& view = found->second;
    top = view.top;
    monitor = view.idx;
    // The values are copied out here, so the arithmetic and the message below need no lock.
    area = pictureRect(client_width, client_height, top, PictureSize{view.f->w, view.f->h});
  }
  const std::optional<Fraction> at = mouseFraction(client, top, area);
  if (!at) return std::nullopt;
  proto::Message message;
  message.Type = "mouse";
  message.X = at->x;
  message.Y = at->y;
  message.Button = std::string(button);
  message.Down = down;
  message.Mon = monitor;
  return message;
}

// `paint` must not call back into this store, as its methods take the same non-recursive lock and
// would block forever. It also runs for an unknown window, with a null view, so that the window
// can still draw something.
void PictureStore::paintWith(WindowId window,
                             const std::function<void(const PaintScene&)>& paint) const {
  std::lock_guard lock(mu_);
  const auto found = views_by_window_.find(window);
  paint(
      PaintScene{found == views_by_window_.end() ? nullptr : &found->second, pointer_, monitors_});
}

}  // namespace quendo::viewer
