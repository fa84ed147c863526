// Pixel work of the X11 backend that needs no server: the XFixes cursor
// image turned into the colour pointer shape the compositor draws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "capture/backend.h"

namespace quillon::capture {

struct PointerImage {
  std::vector<std::uint8_t> pixels;  // B, G, R, A with straight alpha, rows of width * 4 bytes
  PointerShapeInfo info;
};

// XFixes gives premultiplied ARGB words; the compositor blends with straight
// alpha. An empty cursor becomes one transparent pixel, so that it still
// replaces the shape before it.
void set_pointer_image(PointerImage& image, std::uint16_t width, std::uint16_t height, std::int16_t hot_x,
                       std::int16_t hot_y, const std::uint32_t* argb);

}  // namespace quillon::capture
