// Drawing the mouse pointer into a BGRA frame, and taking the drawing back
// out when the pointer moves over an unchanged desktop image.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quillon::capture {

// The frame pixels that the last drawing covered, rows packed.
struct SavedBackground {
  std::vector<std::uint8_t> pixels;
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::uint64_t cols = 0;
  std::uint64_t rows = 0;
};

struct PointerState {
  std::vector<std::uint8_t> shape;  // as last fetched
  std::uint32_t shape_type = 0;     // 1 monochrome, 2 colour, 4 masked colour
  std::uint32_t shape_width = 0;
  std::uint32_t shape_height = 0;   // monochrome: AND rows then XOR rows
  std::uint32_t shape_pitch = 0;
  std::int32_t hot_x = 0;           // kept, not used for placement
  std::int32_t hot_y = 0;
  std::int32_t x = 0;               // top-left of the shape on the output
  std::int32_t y = 0;
  bool visible = false;
  std::optional<SavedBackground> saved;
};

// A BGRA frame of width × height pixels, rows of width × 4 bytes.
struct BgraImage {
  std::span<std::uint8_t> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Puts the saved pixels back and forgets them.
void restore_background(BgraImage frame, PointerState& pointer);

// Saves the pixels under the pointer's clipped rectangle and draws the
// pointer over them. Draws (and saves) nothing for an invisible pointer, an
// empty or unknown shape, or a pointer wholly off the frame.
void draw_pointer(BgraImage frame, PointerState& pointer);

}  // namespace quillon::capture
