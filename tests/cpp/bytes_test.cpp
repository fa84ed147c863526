#include "core/bytes.h"

#include <gtest/gtest.h>

#include <array>

namespace quillon {
namespace {

// Known wire bytes both ways; the high byte of each value differs from its
// low byte, so a swapped order cannot pass.
TEST(Bytes, ReadsAndWritesEachOrder) {
  const std::array<std::uint8_t, 4> wire = {0x12, 0x34, 0x56, 0xF8};
  EXPECT_EQ(read_be16(wire.data()), 0x1234);
  EXPECT_EQ(read_be32(wire.data()), 0x123456F8u);
  EXPECT_EQ(read_le32(wire.data()), 0xF8563412u);

  std::array<std::uint8_t, 4> out{};
  write_be32(out.data(), 0x123456F8u);
  EXPECT_EQ(out, wire);
  out = {};
  write_le32(out.data(), 0xF8563412u);
  EXPECT_EQ(out, wire);
  out = {};
  write_be16(out.data() + 1, 0x3456);
  EXPECT_EQ(out, (std::array<std::uint8_t, 4>{0, 0x34, 0x56, 0}));
}

}  // namespace
}  // namespace quillon
