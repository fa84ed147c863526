/*
 * Composites a pointer shape onto a BGRA frame in place, clipped to the frame, and undoes it.
 * draw_pointer clips the shape rectangle, copies the covered frame pixels into pointer.saved, then
 * writes each pixel according to the shape type; restore_background writes those pixels back and
 * clears saved. A caller restores before drawing again, because each draw replaces saved with the
 * pixels under the new position. Frame and shape reads are bounds-checked, and out-of-range rows
 * or pixels are skipped rather than failing.
 */
#include "capture/pointer.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "capture/backend.h"

namespace quillon::capture {

namespace {

// The part of the shape that falls on the frame.
struct Clip {
  std::uint64_t x0, y0;                // first frame pixel
  std::uint64_t skip_cols, skip_rows;  // first shape pixel
  std::uint64_t cols, rows;
  // Rows of one image in the shape: for monochrome shapes half of shape_height, since the buffer
  // holds the AND mask rows and then the XOR mask rows.
  std::uint64_t pointer_height;
};

// -v, saturated at the largest 32-bit value, and 0 for v >= 0.
std::uint64_t negated_part(std::int32_t v) {
  if (v >= 0) return 0;
  const std::int64_t negated = -static_cast<std::int64_t>(v);
  // Example: x = -5 gives 5, so the first five shape columns fall left of the frame; INT32_MIN
  // negates to 2^31, which needs 64 bits, and is clamped to 2^31 − 1.
  return static_cast<std::uint64_t>(std::min<std::int64_t>(negated, std::numeric_limits<std::int32_t>::max()));
}

std::optional<Clip> clip(const BgraImage& frame, const PointerState& pointer) {
  const bool monochrome = pointer.shape_type == kShapeMonochrome;
  Clip c{};
  c.pointer_height = monochrome ? pointer.shape_height / 2 : pointer.shape_height;
  if (frame.width == 0 || frame.height == 0 || pointer.shape_width == 0 || c.pointer_height == 0) {
    return std::nullopt;
  }
  c.x0 = static_cast<std::uint64_t>(std::max(pointer.x, 0));
  c.y0 = static_cast<std::uint64_t>(std::max(pointer.y, 0));
  c.skip_cols = negated_part(pointer.x);
  c.skip_rows = negated_part(pointer.y);
  // Wholly off the frame: starting at or past the right or bottom edge, or left of or above it by
  // at least the shape's size.
  if (frame.width <= c.x0 || frame.height <= c.y0 || pointer.shape_width <= c.skip_cols ||
      c.pointer_height <= c.skip_rows) {
    return std::nullopt;
  }
  // Example: frame width 1920, pointer x 1910, shape width 32 gives x0 1910, no skipped columns
  // and min(10, 32) = 10 columns drawn.
  c.cols = std::min<std::uint64_t>(frame.width - c.x0, pointer.shape_width - c.skip_cols);
  c.rows = std::min<std::uint64_t>(frame.height - c.y0, c.pointer_height - c.skip_rows);
  return c;
}

// Byte offset of frame pixel (x, y); the frame is at most 2^32 pixels wide
// and high, so this cannot overflow 64 bits.
std::uint64_t pixel_offset(const BgraImage& frame, std::uint64_t x, std::uint64_t y) {
  return y * frame.width * 4 + x * 4;
}

void save_background(const BgraImage& frame, const Clip& c, PointerState& pointer) {
  SavedBackground saved{std::vector<std::uint8_t>(c.rows * c.cols * 4), c.x0, c.y0, c.cols, c.rows};
  const std::uint64_t row_bytes = c.cols * 4;
  for (std::uint64_t r = 0; r < c.rows; ++r) {
    const std::uint64_t from = pixel_offset(frame, c.x0, c.y0 + r);
    // A row whose end passes the pixel buffer, when its size disagrees with width × height, is not
    // copied.
    if (from + row_bytes > frame.pixels.size()) continue;  // left as zero
    std::memcpy(saved.pixels.data() + r * row_bytes, frame.pixels.data() + from, row_bytes);
  }
  pointer.saved = std::move(saved);
}

// Offset of the 4-byte shape pixel (sc, sr), or nothing past the buffer.
std::optional<std::uint64_t> shape_pixel(const PointerState& pointer, std::uint64_t sc, std::uint64_t sr) {
  const std::uint64_t at = sr * pointer.shape_pitch + sc * 4;
  if (at + 4 > pointer.shape.size()) return std::nullopt;
  return at;
}

void draw_monochrome(std::uint8_t* p, const PointerState& pointer, const Clip& c, std::uint64_t sc,
                     std::uint64_t sr) {
  // Masks hold one bit per pixel, most significant bit first; the XOR row lies pointer_height rows
  // below the AND row, so checking xor_at also bounds and_at.
  const std::uint64_t and_at = sr * pointer.shape_pitch + sc / 8;
  const std::uint64_t xor_at = (sr + c.pointer_height) * pointer.shape_pitch + sc / 8;
  if (xor_at >= pointer.shape.size()) return;
  const std::uint8_t bit = static_cast<std::uint8_t>(0x80u >> (sc % 8));
  const bool and_set = (pointer.shape[and_at] & bit) != 0;
  const std::uint8_t xor_value = (pointer.shape[xor_at] & bit) != 0 ? 0xFF : 0x00;
  // AND clear and XOR clear give black, AND clear and XOR set give white, AND set and XOR clear
  // keep the pixel, both set invert it; alpha is left untouched.
  for (int ch = 0; ch < 3; ++ch) p[ch] = static_cast<std::uint8_t>((and_set ? p[ch] : 0) ^ xor_value);
}

void draw_masked_color(std::uint8_t* p, const std::uint8_t* s) {
  // Shape alpha acts as a mask flag: nonzero XORs the shape colour into the pixel, zero replaces
  // the pixel with the shape colour.
  if (s[3] != 0) {
    for (int ch = 0; ch < 3; ++ch) p[ch] ^= s[ch];
  } else {
    for (int ch = 0; ch < 3; ++ch) p[ch] = s[ch];
  }
  p[3] = 0xFF;
}

void draw_color(std::uint8_t* p, const std::uint8_t* s) {
  const unsigned a = s[3];
  if (a == 0) return;
  if (a == 255) {
    std::memcpy(p, s, 3);
  } else {
    // Rounded blend: shape 200 over frame 100 at alpha 128 gives (25600 + 12700 + 127) / 255 =
    // 150.
    for (int ch = 0; ch < 3; ++ch) p[ch] = static_cast<std::uint8_t>((s[ch] * a + p[ch] * (255 - a) + 127) / 255);
  }
  p[3] = 0xFF;
}

}  // namespace

// The span in frame shares the caller's pixels. Rows are placed using this frame's width, so it
// must be the frame the background was saved from, at the same size.
void restore_background(BgraImage frame, PointerState& pointer) {
  if (!pointer.saved) return;
  const SavedBackground& saved = *pointer.saved;
  const std::uint64_t row_bytes = saved.cols * 4;
  for (std::uint64_t r = 0; r < saved.rows; ++r) {
    const std::uint64_t from = r * row_bytes;
    const std::uint64_t to = (saved.y + r) * frame.width * 4 + saved.x * 4;
    if (from + row_bytes > saved.pixels.size() || to + row_bytes > frame.pixels.size()) continue;
    std::memcpy(frame.pixels.data() + to, saved.pixels.data() + from, row_bytes);
  }
  pointer.saved.reset();
}

void draw_pointer(BgraImage frame, PointerState& pointer) {
  const std::uint32_t type = pointer.shape_type;
  // An invisible pointer, an empty shape or a type other than monochrome, colour or masked colour
  // returns before saving, leaving saved as it was.
  if (!pointer.visible || pointer.shape.empty() ||
      (type != kShapeMonochrome && type != kShapeColor && type != kShapeMaskedColor)) {
    return;
  }
  const std::optional<Clip> c = clip(frame, pointer);
  if (!c) return;
  // Saving comes before drawing so the rectangle's original pixels are kept; it replaces any
  // background saved earlier.
  save_background(frame, *c, pointer);

  for (std::uint64_t j = 0; j < c->rows; ++j) {
    const std::uint64_t sr = c->skip_rows + j;
    for (std::uint64_t k = 0; k < c->cols; ++k) {
      const std::uint64_t sc = c->skip_cols + k;
      const std::uint64_t at = pixel_offset(frame, c->x0 + k, c->y0 + j);
      // A frame pixel past the end of a buffer shorter than width × height is skipped.
      if (at + 4 > frame.pixels.size()) continue;
      std::uint8_t* p = frame.pixels.data() + at;
      if (type == kShapeMonochrome) {
        draw_monochrome(p, pointer, *c, sc, sr);
        continue;
      }
      const std::optional<std::uint64_t> s = shape_pixel(pointer, sc, sr);
      if (!s) continue;
      if (type == kShapeMaskedColor) {
        draw_masked_color(p, pointer.shape.data() + *s);
      } else {
        draw_color(p, pointer.shape.data() + *s);
      }
    }
  }
}

}  // namespace quillon::capture
