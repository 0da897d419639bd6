// Where the remote picture sits in a session window, and how points of the
// window map onto the remote monitor. Pure arithmetic, shared by painting,
// mouse forwarding and the tests.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "proto/message.h"

namespace quendo::viewer {

// Every view of this system keeps a toolbar strip of this height above the
// picture (client pixels).
inline constexpr int kToolbarHeight = 40;

struct Rect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;

  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Point {
  int x = 0;
  int y = 0;

  friend bool operator==(const Point&, const Point&) = default;
};

// The size of a monitor's picture in device pixels (after the agent's
// scaling); {0, 0} stands for "no picture yet".
struct PictureSize {
  int w = 0;
  int h = 0;
};

// The picture area in client coordinates: the picture fitted into the area
// below the toolbar with its aspect ratio kept and centred, or the whole
// area when there is no picture (nullopt) or the area is empty. Integer
// arithmetic throughout, so that painting and mouse mapping agree to the
// pixel.
Rect pictureRect(int client_width, int client_height, int top, std::optional<PictureSize> picture);

// The client rectangle that shows the `changed` pixels of a picture of
// `picture` size painted into `area` (as pictureRect gives it), widened by
// the pixel or two that smooth scaling blends into its neighbours and cut
// to the area. Empty when `changed` is.
Rect shownRect(const Rect& area, PictureSize picture, const Rect& changed);

// Fractions 0..1 of the picture area for a client point; points in the black
// bands land on the nearest edge. Nothing for a point above the toolbar line
// or an empty area.
struct Fraction {
  double x = 0;
  double y = 0;
};
std::optional<Fraction> mouseFraction(Point client, int top, const Rect& area);

// True when the picture is shown so much smaller than its own width that
// plain pixel dropping would lose thin lines (below 90 %).
bool smoothScaling(int shown_width, int picture_width);

// The remote pointer as the last pointer record described it.
struct RemotePointer {
  std::int64_t x = 0;  // device virtual-desktop pixels
  std::int64_t y = 0;
  std::uint8_t shape = 0;
  bool visible = false;
};

// Where to draw the pointer in a window showing monitor `monitor`: only when
// it is visible and lies on that monitor (right and bottom edges excluded).
std::optional<Point> pointerSpot(const RemotePointer& pointer,
                                 const std::vector<proto::Monitor>& monitors, int monitor,
                                 const Rect& area);

// The arrow drawn for every shape: seven points relative to the pointer
// position, the tip on the position itself, closed back to the first point.
inline constexpr std::array<Point, 7> kArrowOutline{
    {{0, 0}, {0, 19}, {5, 15}, {9, 23}, {12, 22}, {8, 14}, {14, 14}}};
inline constexpr int kArrowOutlineWidth = 2;

}  // namespace quendo::viewer
