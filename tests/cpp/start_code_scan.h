// The start-code scan as plainly stated, which find_start_codes must agree
// with: from each position, the 4-byte code first. Shared by the unit tests
// and the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "video/h26x.h"

namespace quillon::video::test {

inline std::vector<StartCode> scan_plainly(std::span<const std::uint8_t> data) {
  std::vector<StartCode> codes;
  std::size_t j = 0;
  while (j + 3 <= data.size()) {
    if (j + 4 <= data.size() && data[j] == 0 && data[j + 1] == 0 && data[j + 2] == 0 && data[j + 3] == 1) {
      codes.push_back({j, 4});
      j += 4;
    } else if (data[j] == 0 && data[j + 1] == 0 && data[j + 2] == 1) {
      codes.push_back({j, 3});
      j += 3;
    } else {
      ++j;
    }
  }
  return codes;
}

}  // namespace quillon::video::test
