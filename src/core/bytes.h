// Fixed-width integers in wire byte order. Callers check the bounds first:
// these read and write exactly the bytes they are given a pointer to.
#pragma once

#include <cstdint>

namespace quillon {

inline std::uint16_t read_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

inline std::uint32_t read_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

inline std::uint32_t read_le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

inline void write_le32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void write_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

// The low 24 bits of `v`.
inline void write_be24(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 16);
  write_be16(p + 1, static_cast<std::uint16_t>(v));
}

inline void write_be32(std::uint8_t* p, std::uint32_t v) {
  write_be16(p, static_cast<std::uint16_t>(v >> 16));
  write_be16(p + 2, static_cast<std::uint16_t>(v));
}

}  // namespace quillon
