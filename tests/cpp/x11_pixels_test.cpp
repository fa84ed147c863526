/*
 * Checks set_pointer_image, which turns a cursor image of premultiplied ARGB words into a
 * straight-alpha BGRA colour shape carrying its size, pitch and hot spot. Single pixels check the
 * alpha arithmetic, and small images check the shape fields.
 */
#include "capture/x11_pixels.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace quillon::capture {
namespace {

TEST(X11Pixels, CursorImageBecomesStraightAlphaColourShape) {
  struct Case {
    std::uint32_t argb;                  // premultiplied, as XFixes sends it
    std::array<std::uint8_t, 4> bgra;    // straight alpha
  };
  const Case cases[] = {
      {0x00000000, {0, 0, 0, 0}},              // transparent
      {0xff3366cc, {0xcc, 0x66, 0x33, 0xff}},  // opaque: unchanged
      {0x80808080, {255, 255, 255, 0x80}},     // half-transparent white
      {0x80000000, {0, 0, 0, 0x80}},           // half-transparent black
      {0x40102030, {0xbf, 0x80, 0x40, 0x40}},  // B: (48 * 255 + 32) / 64 = 191
      {0x01ffffff, {255, 255, 255, 1}},        // out of range values clamp
  };
  for (const Case& c : cases) {
    PointerImage image;
    // A 1x1 image with hot spot 0,0, so the shape holds one pixel's four bytes: B, G, R, A.
    set_pointer_image(image, 1, 1, 0, 0, &c.argb);
    ASSERT_EQ(image.pixels.size(), 4u);
    const std::array<std::uint8_t, 4> got{image.pixels[0], image.pixels[1], image.pixels[2], image.pixels[3]};
    EXPECT_EQ(got, c.bgra) << std::hex << c.argb;
  }
}

TEST(X11Pixels, ShapeCarriesSizePitchAndHotSpot) {
  const std::vector<std::uint32_t> argb(3 * 2, 0xff000000);
  PointerImage image;
  set_pointer_image(image, 3, 2, 1, -2, argb.data());
  EXPECT_EQ(image.info.type, kShapeColor);
  EXPECT_EQ(image.info.width, 3u);
  EXPECT_EQ(image.info.height, 2u);
  // Rows are packed with four bytes per pixel, so the pitch is 3 * 4 = 12 and the size is 12 * 2 =
  // 24.
  EXPECT_EQ(image.info.pitch, 12u);
  EXPECT_EQ(image.info.hot_x, 1);
  EXPECT_EQ(image.info.hot_y, -2);
  EXPECT_EQ(image.pixels.size(), 24u);
}

TEST(X11Pixels, EmptyCursorIsOneTransparentPixel) {
  PointerImage image;
  // With zero size, the null pointer must not be read, and the hot spot 5,5 is expected to come
  // back as 0,0.
  set_pointer_image(image, 0, 0, 5, 5, nullptr);
  EXPECT_EQ(image.info.width, 1u);
  EXPECT_EQ(image.info.height, 1u);
  EXPECT_EQ(image.info.hot_x, 0);
  EXPECT_EQ(image.pixels, std::vector<std::uint8_t>(4, 0));
}

}  // namespace
}  // namespace quillon::capture
