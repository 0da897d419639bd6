/*
 * Makes a view of a rectangle within a larger picture, sharing its pixels and stride, so the base
 * must outlive the view.
 */
#include "codec/jpeg.h"

namespace quendo::codec {

PixelView PieceOf(const std::uint8_t* base, std::size_t stride, PixelOrder order, int left, int top,
                  int width, int height) {
  return PixelView{
      .pixels = base + static_cast<std::size_t>(top) * stride + static_cast<std::size_t>(left) * 4,
      .width = width,
      .height = height,
      .stride = stride,
      .order = order,
  };
}

}  // namespace quendo::codec
