/*
 * Converts a cursor image of premultiplied ARGB words into a straight-alpha BGRA pointer shape,
 * replacing both the pixel buffer and the shape info of `image`.
 */
#include "capture/x11_pixels.h"

#include <algorithm>

namespace quillon::capture {

void set_pointer_image(PointerImage& image, std::uint16_t width, std::uint16_t height, std::int16_t hot_x,
                       std::int16_t hot_y, const std::uint32_t* argb) {
  const bool empty = width == 0 || height == 0;
  const std::uint32_t w = empty ? 1 : width;
  const std::uint32_t h = empty ? 1 : height;
  // Zero-filled first, so skipped fully transparent pixels stay all zero.
  image.pixels.assign(std::size_t{w} * h * 4, 0);
  image.info = PointerShapeInfo{kShapeColor, w, h, w * 4, empty ? 0 : hot_x, empty ? 0 : hot_y};
  if (empty) return;
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    const std::uint32_t pixel = argb[i];
    const std::uint32_t alpha = pixel >> 24;
    if (alpha == 0) continue;  // premultiplied: nothing to show
    std::uint8_t* out = &image.pixels[i * 4];
    for (int channel = 0; channel < 3; ++channel) {
      // Channel 0 is the low byte (blue), giving B, G, R order.
      const std::uint32_t value = (pixel >> (8 * channel)) & 0xff;
      // Rounded division, clamped to 255, e.g. value 64, alpha 128: (16320 + 64) / 128 = 128.
      out[channel] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (value * 255 + alpha / 2) / alpha));
    }
    out[3] = static_cast<std::uint8_t>(alpha);
  }
}

}  // namespace quillon::capture
