// Drawing the three pointer shape kinds into a BGRA frame, clipped at every
// edge, and taking the drawing back out.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "capture/backend.h"
#include "capture/pointer.h"

namespace quillon::capture {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

// A tightly packed BGRA test frame: width × height pixels of 4 bytes each, row after row with no
// padding, so a row is width × 4 bytes and view() hands draw_pointer exactly these bytes.
struct Frame {
  std::uint32_t width, height;
  std::vector<std::uint8_t> bytes;

  // The size_t{w} widens before multiplying, so w × h × 4 is computed in size_t; a 0 × 0 frame
  // gets an empty buffer and the fill loop does not run.
  Frame(std::uint32_t w, std::uint32_t h, Pixel fill) : width(w), height(h), bytes(std::size_t{w} * h * 4) {
    for (std::size_t i = 0; i < bytes.size(); i += 4) std::copy(fill.begin(), fill.end(), bytes.begin() + i);
  }
  BgraImage view() { return {bytes, width, height}; }
  Pixel at(std::uint32_t x, std::uint32_t y) const {
    // Pixel (x, y) starts (y × width + x) × 4 bytes in: on a 6-wide frame, (2, 1) is at (6 + 2) ×
    // 4 = 32. Nothing is range-checked, so callers keep x below width and y below height.
    const std::size_t i = (std::size_t{y} * width + x) * 4;
    return {bytes[i], bytes[i + 1], bytes[i + 2], bytes[i + 3]};
  }
};

// A colour shape of w × h pixels, every pixel `pixel`, rows `pitch` bytes.
PointerState color_pointer(std::uint32_t type, std::uint32_t w, std::uint32_t h, Pixel pixel, std::int32_t x,
                           std::int32_t y, std::uint32_t pitch = 0) {
  PointerState p;
  p.shape_type = type;
  p.shape_width = w;
  p.shape_height = h;
  // A pitch of 0 means tightly packed rows of w × 4 bytes; a 3-wide shape gets 12, the stride the
  // clip test writes with r * 12.
  p.shape_pitch = pitch != 0 ? pitch : w * 4;
  // The buffer is pitch × h bytes, zeroed first, so any bytes past the w × 4 used in a padded row
  // stay 0.
  p.shape.assign(std::size_t{p.shape_pitch} * h, 0);
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t c = 0; c < w; ++c) std::copy(pixel.begin(), pixel.end(), p.shape.begin() + r * p.shape_pitch + c * 4);
  }
  p.x = x;
  p.y = y;
  p.visible = true;
  return p;
}

// Each case places a 3 × 2 shape and gives the rectangle draw_pointer should save, which is the
// shape's footprint cut to the frame. At x = -1 the first shape column falls off, so columns 1-2
// land on frame columns 0-1 (x0 0, cols 2); at (-2, -1) only shape pixel (2, 1) is left, a 1 × 1
// rectangle at (0, 0). The INT32_MIN and INT32_MAX cases expect nothing drawn at the very ends of
// the coordinate range.
TEST(PointerClip, DrawsExactlyTheVisiblePartAtEveryEdge) {
  struct Case {
    const char* name;
    std::int32_t x, y;
    std::uint64_t x0, y0, cols, rows;  // saved rectangle; cols 0: nothing drawn
  };
  // A 3 × 2 shape on a 6 × 5 frame.
  const Case cases[] = {
      {"inside", 1, 1, 1, 1, 3, 2},
      {"top-left corner", 0, 0, 0, 0, 3, 2},
      {"left, partly off", -1, 2, 0, 2, 2, 2},
      {"above, partly off", 2, -1, 2, 0, 3, 1},
      {"above and left", -2, -1, 0, 0, 1, 1},
      {"right edge", 4, 1, 4, 1, 2, 2},
      {"bottom edge", 1, 4, 1, 4, 3, 1},
      {"bottom-right corner", 5, 4, 5, 4, 1, 1},
      {"wholly left", -3, 1, 0, 0, 0, 0},
      {"wholly above", 1, -2, 0, 0, 0, 0},
      {"wholly right", 6, 1, 0, 0, 0, 0},
      {"wholly below", 1, 5, 0, 0, 0, 0},
      {"far negative", INT32_MIN, INT32_MIN, 0, 0, 0, 0},
      {"far positive", INT32_MAX, INT32_MAX, 0, 0, 0, 0},
  };
  const Pixel background{10, 20, 30, 40};
  const Pixel red{0, 0, 255, 255};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame(6, 5, background);
    // The shape is opaque red, alpha 255, so each covered pixel is replaced outright rather than
    // blended.
    PointerState pointer = color_pointer(kShapeColor, 3, 2, red, c.x, c.y);
    // Shape column/row show which shape pixel landed where.
    for (std::uint32_t r = 0; r < 2; ++r) {
      // r * 12 is the row start at the packed pitch of 12; only blue carries the index r × 3 + k,
      // 0 to 5, while green, red and alpha stay 0, 255, 255.
      for (std::uint32_t k = 0; k < 3; ++k) pointer.shape[r * 12 + k * 4] = static_cast<std::uint8_t>(r * 3 + k);
    }
    draw_pointer(frame.view(), pointer);
    // Fully clipped cases must neither save a background nor change a byte; comparing with a
    // freshly filled frame checks the whole buffer.
    if (c.cols == 0) {
      EXPECT_FALSE(pointer.saved.has_value());
      EXPECT_EQ(frame.bytes, Frame(6, 5, background).bytes);
      continue;
    }
    ASSERT_TRUE(pointer.saved.has_value());
    EXPECT_EQ(pointer.saved->x, c.x0);
    EXPECT_EQ(pointer.saved->y, c.y0);
    EXPECT_EQ(pointer.saved->cols, c.cols);
    EXPECT_EQ(pointer.saved->rows, c.rows);
    // Only the covered rectangle is saved, 4 bytes a pixel: "right edge" keeps 2 × 2 × 4 = 16
    // bytes.
    EXPECT_EQ(pointer.saved->pixels.size(), c.cols * c.rows * 4);
    for (std::uint32_t y = 0; y < 5; ++y) {
      for (std::uint32_t x = 0; x < 6; ++x) {
        // The sums are in uint64, so x0 + cols cannot wrap.
        const bool covered = x >= c.x0 && x < c.x0 + c.cols && y >= c.y0 && y < c.y0 + c.rows;
        if (!covered) {
          EXPECT_EQ(frame.at(x, y), background) << x << "," << y;
          continue;
        }
        // The shape column is frame x minus pointer x, taken in int64 because c.x may be negative:
        // at x = -1, frame column 0 shows shape column 0 - (-1) = 1. Both offsets are below 3 and
        // 2, so they fit in a byte.
        const auto sc = static_cast<std::uint8_t>(static_cast<std::int64_t>(x) - c.x);
        const auto sr = static_cast<std::uint8_t>(static_cast<std::int64_t>(y) - c.y);
        // For "right edge", frame pixel (5, 2) shows shape column 1, row 1, so its blue byte is 1
        // × 3 + 1 = 4.
        EXPECT_EQ(frame.at(x, y), (Pixel{static_cast<std::uint8_t>(sr * 3 + sc), 0, 255, 255})) << x << "," << y;
      }
    }
    // Restoring writes the saved rectangle back, making the frame equal a fresh one again, and
    // empties saved.
    restore_background(frame.view(), pointer);
    EXPECT_EQ(frame.bytes, Frame(6, 5, background).bytes);
    EXPECT_FALSE(pointer.saved.has_value());
  }
}

// Per channel the expected value is (shape × a + frame × (255 − a) + 127) / 255 and the result
// alpha is 255, except that a = 0 leaves all four bytes, alpha included, untouched. In the last
// case a = 1: blue (0 + 100 × 254 + 127) / 255 = 100, green (200 + 0 + 127) / 255 = 1, red (255 +
// 255 × 254 + 127) / 255 = 255.
TEST(PointerColor, AlphaBlendsWithRounding) {
  struct Case {
    Pixel frame, shape, expected;
  };
  const Case cases[] = {
      {{1, 2, 3, 4}, {200, 100, 50, 0}, {1, 2, 3, 4}},             // alpha 0: untouched, A too
      {{1, 2, 3, 4}, {200, 100, 50, 255}, {200, 100, 50, 255}},    // alpha 255: replaced
      {{0, 0, 0, 0}, {255, 255, 255, 128}, {128, 128, 128, 255}},  // (255·128 + 127) / 255
      {{255, 255, 255, 9}, {0, 0, 0, 128}, {127, 127, 127, 255}},  // (255·127 + 127) / 255
      {{100, 0, 255, 0}, {0, 200, 255, 1}, {100, 1, 255, 255}},
  };
  for (const Case& c : cases) {
    Frame frame(1, 1, c.frame);
    PointerState pointer = color_pointer(kShapeColor, 1, 1, c.shape, 0, 0);
    draw_pointer(frame.view(), pointer);
    EXPECT_EQ(frame.at(0, 0), c.expected);
  }
}

// The fourth shape byte is a mask: any non-zero value XORs the shape's blue, green and red into
// the frame, while zero copies them; either way the frame alpha becomes 0xFF. In the second case
// 0x0F ^ 0x12 = 0x1D, 0xF0 ^ 0x34 = 0xC4 and 0xAA ^ 0x56 = 0xFC.
TEST(PointerMaskedColor, MaskByteChoosesXorOrReplace) {
  struct Case {
    Pixel frame, shape, expected;
  };
  const Case cases[] = {
      {{0x0F, 0xF0, 0xAA, 0x00}, {0xFF, 0xFF, 0x0F, 0xFF}, {0xF0, 0x0F, 0xA5, 0xFF}},  // mask set: XOR
      {{0x0F, 0xF0, 0xAA, 0x00}, {0x12, 0x34, 0x56, 0x01}, {0x1D, 0xC4, 0xFC, 0xFF}},  // any non-zero mask
      {{0x0F, 0xF0, 0xAA, 0x00}, {0x12, 0x34, 0x56, 0x00}, {0x12, 0x34, 0x56, 0xFF}},  // mask clear: replace
  };
  for (const Case& c : cases) {
    Frame frame(1, 1, c.frame);
    PointerState pointer = color_pointer(kShapeMaskedColor, 1, 1, c.shape, 0, 0);
    draw_pointer(frame.view(), pointer);
    EXPECT_EQ(frame.at(0, 0), c.expected);
  }
}

// shape_height counts the AND rows and the XOR rows together, so 2 means one pointer row. Each
// mask row is pitch bytes with the leftmost pixel in the top bit of its first byte. An inverted
// colour byte c becomes 255 − c (0x12 to 0xED), and the frame's alpha byte 0x78 is kept in every
// outcome.
TEST(PointerMonochrome, AndXorMasksPaintBlackWhiteKeepAndInvert) {
  // 10 pixels wide (two mask bytes per row, pitch 2), 1 pointer row: the
  // AND row then the XOR row. Columns 0-3 take the four combinations,
  // column 9 (second byte) inverts.
  PointerState pointer;
  pointer.shape_type = kShapeMonochrome;
  pointer.shape_width = 10;
  pointer.shape_height = 2;
  // Byte 1 of each mask row covers columns 8-15; with width 10 only its two top bits are used, so
  // column 8 has AND 1 XOR 0 and column 9 has AND 1 XOR 1.
  pointer.shape_pitch = 2;
  //                AND              XOR
  // col 0: AND 0 XOR 0 black; col 1: AND 0 XOR 1 white;
  // col 2: AND 1 XOR 0 keep;  col 3: AND 1 XOR 1 invert; 4-8: AND 1 XOR 0.
  pointer.shape = {0b0011'1111, 0b1100'0000, 0b0101'0000, 0b0100'0000};
  pointer.visible = true;
  Frame frame(10, 1, {0x12, 0x34, 0x56, 0x78});
  draw_pointer(frame.view(), pointer);
  EXPECT_EQ(frame.at(0, 0), (Pixel{0x00, 0x00, 0x00, 0x78}));
  EXPECT_EQ(frame.at(1, 0), (Pixel{0xFF, 0xFF, 0xFF, 0x78}));
  EXPECT_EQ(frame.at(2, 0), (Pixel{0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(frame.at(3, 0), (Pixel{0xED, 0xCB, 0xA9, 0x78}));
  EXPECT_EQ(frame.at(8, 0), (Pixel{0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(frame.at(9, 0), (Pixel{0xED, 0xCB, 0xA9, 0x78}));
}

TEST(PointerMonochrome, ClippedRowsReadTheirOwnMaskRows) {
  // 1 pixel wide, pointer height 3; drawn one row above the frame, so
  // frame rows 0 and 1 take shape rows 1 and 2.
  PointerState pointer;
  pointer.shape_type = kShapeMonochrome;
  pointer.shape_width = 1;
  pointer.shape_height = 6;
  pointer.shape_pitch = 1;
  // With height 6 there are 3 pointer rows: bytes 0-2 are the AND rows, bytes 3-5 the XOR rows,
  // and only bit 7 is used since the shape is 1 pixel wide. Frame row 0 is shape row 1 (AND byte 1
  // = 0, XOR byte 4 = 0x80, so white), and frame row 1 is shape row 2 (AND 0x80, XOR 0x80, so 0x40
  // inverts to 0xBF).
  pointer.shape = {0x00, 0x00, 0x80, /* XOR */ 0x00, 0x80, 0x80};
  pointer.visible = true;
  pointer.y = -1;
  Frame frame(1, 3, {0x40, 0x40, 0x40, 0x40});
  draw_pointer(frame.view(), pointer);
  EXPECT_EQ(frame.at(0, 0), (Pixel{0xFF, 0xFF, 0xFF, 0x40}));  // AND 0 XOR 1
  EXPECT_EQ(frame.at(0, 1), (Pixel{0xBF, 0xBF, 0xBF, 0x40}));  // AND 1 XOR 1
  EXPECT_EQ(frame.at(0, 2), (Pixel{0x40, 0x40, 0x40, 0x40}));  // below the pointer
}

// Each case breaks one thing in an otherwise drawable 2 × 2 colour shape, and all of them must
// leave the frame untouched and save nothing. draw_pointer draws nothing for shape types 0, 3 and
// 8, and a monochrome shape of height 1 has no room for both an AND row and an XOR row.
TEST(PointerDraw, DrawsNothingForUnusableStates) {
  struct Case {
    const char* name;
    PointerState pointer;
  };
  std::vector<Case> cases;
  PointerState base = color_pointer(kShapeColor, 2, 2, {1, 2, 3, 255}, 0, 0);
  // Each case is a copy of base with one change applied, so it differs from the drawable state in
  // exactly one field.
  auto with = [&](const char* name, auto change) {
    PointerState p = base;
    change(p);
    cases.push_back({name, p});
  };
  with("invisible", [](PointerState& p) { p.visible = false; });
  with("no shape yet", [](PointerState& p) { p.shape.clear(); });
  with("type 3", [](PointerState& p) { p.shape_type = 3; });
  with("type 0", [](PointerState& p) { p.shape_type = 0; });
  with("type 8", [](PointerState& p) { p.shape_type = 8; });
  with("zero width", [](PointerState& p) { p.shape_width = 0; });
  with("zero height", [](PointerState& p) { p.shape_height = 0; });
  with("monochrome of one row", [](PointerState& p) {
    p.shape_type = kShapeMonochrome;
    p.shape_height = 1;
  });
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame(4, 4, {9, 9, 9, 9});
    draw_pointer(frame.view(), c.pointer);
    EXPECT_EQ(frame.bytes, Frame(4, 4, {9, 9, 9, 9}).bytes);
    EXPECT_FALSE(c.pointer.saved.has_value());
  }
  // A 0 × 0 frame gives an empty view, and drawing into it saves nothing either.
  Frame empty(0, 0, {});
  PointerState pointer = base;
  draw_pointer(empty.view(), pointer);
  EXPECT_FALSE(pointer.saved.has_value());
}

TEST(PointerDraw, ShapePixelsPastTheBufferAreSkipped) {
  // Announced 2 × 2 but the fetch brought only the first row and a half.
  PointerState pointer = color_pointer(kShapeColor, 2, 2, {7, 7, 7, 255}, 0, 0);
  // 12 bytes at pitch 8 hold row 0 whole plus pixel (0, 1) of row 1; pixel (1, 1) would need bytes
  // 12-15, so it is skipped and keeps the frame's own value.
  pointer.shape.resize(12);
  Frame frame(2, 2, {1, 1, 1, 1});
  draw_pointer(frame.view(), pointer);
  EXPECT_EQ(frame.at(0, 0), (Pixel{7, 7, 7, 255}));
  EXPECT_EQ(frame.at(1, 0), (Pixel{7, 7, 7, 255}));
  EXPECT_EQ(frame.at(0, 1), (Pixel{7, 7, 7, 255}));
  EXPECT_EQ(frame.at(1, 1), (Pixel{1, 1, 1, 1}));

  // A monochrome XOR row past the buffer leaves its pixels alone.
  PointerState mono;
  mono.shape_type = kShapeMonochrome;
  mono.shape_width = 8;
  mono.shape_height = 4;
  mono.shape_pitch = 1;
  // At pitch 1 and height 4 there are 2 pointer rows: AND bytes 0-1 and XOR bytes 2-3. Row 0 gets
  // AND 0 XOR 1 and turns white; row 1's XOR byte is missing, so that pixel is left as it was even
  // though its AND byte is 0.
  mono.shape = {0x00, 0x00, 0xFF};  // AND rows 0-1, XOR row 0; XOR row 1 missing
  mono.visible = true;
  Frame small(1, 2, {5, 5, 5, 5});
  draw_pointer(small.view(), mono);
  EXPECT_EQ(small.at(0, 0), (Pixel{0xFF, 0xFF, 0xFF, 5}));
  EXPECT_EQ(small.at(0, 1), (Pixel{5, 5, 5, 5}));
}

TEST(PointerDraw, PaddedShapeRowsUseThePitch) {
  // The 1-pixel-wide shape is given a pitch of 12, so row 1 starts at byte 12 rather than 4, and
  // bytes 4-11 are row padding. Marking byte 12 with 99 shows that draw_pointer steps from row to
  // row by the pitch.
  PointerState pointer = color_pointer(kShapeColor, 1, 2, {0, 0, 0, 255}, 0, 0, 12);
  pointer.shape[12] = 99;  // row 1, column 0
  Frame frame(1, 2, {1, 1, 1, 1});
  draw_pointer(frame.view(), pointer);
  EXPECT_EQ(frame.at(0, 1), (Pixel{99, 0, 0, 255}));
}

TEST(PointerRestore, SkipsRowsOutsideTheFrame) {
  Frame frame(2, 2, {1, 1, 1, 1});
  PointerState pointer;
  // The saved rectangle reaches beyond the frame's two rows; restoring writes back only the part
  // inside the frame and then clears saved.
  pointer.saved = SavedBackground{std::vector<std::uint8_t>(16, 7), 1, 1, 1, 4};
  restore_background(frame.view(), pointer);
  EXPECT_EQ(frame.at(1, 1), (Pixel{7, 7, 7, 7}));
  EXPECT_EQ(frame.at(0, 0), (Pixel{1, 1, 1, 1}));
  EXPECT_FALSE(pointer.saved.has_value());
}

}  // namespace
}  // namespace quillon::capture
