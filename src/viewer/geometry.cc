/*
 * Fits the remote picture below the toolbar and converts between the coordinate systems: picture
 * pixels to client rectangles for repainting, client points to fractions for the mouse, desktop
 * positions to client points for the pointer. The rectangle from pictureRect is the `area` that
 * the other conversions take, so painting and input must use the same one. No function keeps
 * state, and empty sizes are caught before they become divisors.
 */
#include "viewer/geometry.h"

#include <algorithm>
#include <cmath>

namespace quendo::viewer {

Rect pictureRect(int client_width, int client_height, int top, std::optional<PictureSize> picture) {
  const int cw = client_width;
  const int ch = client_height - top;
  if (!picture || picture->w < 1 || picture->h < 1 || cw < 1 || ch < 1) {
    return {0, top, std::max(cw, 0), std::max(ch, 0)};
  }
  // 64-bit products: a 65535-pixel picture times a large window still fits.
  const auto fit_h = static_cast<int>(std::int64_t{cw} * picture->h / picture->w);
  // The full width is tried first. A 1920 x 1080 picture in a 960 x 700 area gets fit_h 540 and a
  // band of 80 above it. In 960 x 400 that is too tall, so the height is filled instead and fit_w
  // becomes 711.
  if (ch >= fit_h) return {0, top + (ch - fit_h) / 2, cw, fit_h};
  const auto fit_w = static_cast<int>(std::int64_t{picture->w} * ch / picture->h);
  return {(cw - fit_w) / 2, top, fit_w, ch};
}

Rect shownRect(const Rect& area, PictureSize picture, const Rect& changed) {
  if (changed.width < 1 || changed.height < 1 || picture.w < 1 || picture.h < 1 || area.width < 1 ||
      area.height < 1) {
    return {};
  }
  // Smooth scaling reads a source pixel's neighbours; plain scaling
  // rounds. Two client pixels of margin cover both.
  constexpr int kMargin = 2;
  // Left and top edges round down, right and bottom edges up, so partly covered client pixels are
  // included. Column 101 of a 1920-pixel picture shown 960 wide falls on 50.5: 50 as a left edge,
  // 51 as a right one.
  const auto scale = [](int v, int shown, int size, bool up) {
    const std::int64_t product = std::int64_t{v} * shown;
    return static_cast<int>(up ? (product + size - 1) / size : product / size);
  };
  const int left =
      std::max(area.left, area.left + scale(changed.left, area.width, picture.w, false) - kMargin);
  const int top =
      std::max(area.top, area.top + scale(changed.top, area.height, picture.h, false) - kMargin);
  const int right = std::min(
      area.left + area.width,
      area.left + scale(changed.left + changed.width, area.width, picture.w, true) + kMargin);
  const int bottom = std::min(
      area.top + area.height,
      area.top + scale(changed.top + changed.height, area.height, picture.h, true) + kMargin);
  // Cutting to the area leaves nothing when `changed` lies well outside the picture.
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

std::optional<Fraction> mouseFraction(Point client, int top, const Rect& area) {
  if (client.y < top) return std::nullopt;
  if (area.width < 1 || area.height < 1) return std::nullopt;
  const double x = static_cast<double>(client.x - area.left) / area.width;
  const double y = static_cast<double>(client.y - area.top) / area.height;
  return Fraction{std::clamp(x, 0.0, 1.0), std::clamp(y, 0.0, 1.0)};
}

bool smoothScaling(int shown_width, int picture_width) {
  // For a 1920-pixel picture the limit is 1728: a shown width of 1727 is smoothed, 1728 is not.
  return shown_width < picture_width * 9 / 10;
}

std::optional<Point> pointerSpot(const RemotePointer& pointer,
                                 const std::vector<proto::Monitor>& monitors, int monitor,
                                 const Rect& area) {
  if (!pointer.visible || monitor < 0 || static_cast<std::size_t>(monitor) >= monitors.size()) {
    return std::nullopt;
  }
  const proto::Monitor& m = monitors[static_cast<std::size_t>(monitor)];
  if (m.W <= 0 || m.H <= 0) return std::nullopt;
  // The monitor's origin comes off first because pointer positions span the whole desktop. With
  // m.X and m.W both 1920, x = 2400 gives 0.25, which is column 240 of a 960-pixel area.
  const double fx = static_cast<double>(pointer.x - m.X) / static_cast<double>(m.W);
  const double fy = static_cast<double>(pointer.y - m.Y) / static_cast<double>(m.H);
  if (fx < 0 || fx >= 1 || fy < 0 || fy >= 1) return std::nullopt;
  return Point{area.left + static_cast<int>(std::floor(area.width * fx)),
               area.top + static_cast<int>(std::floor(area.height * fy))};
}

}  // namespace quendo::viewer
