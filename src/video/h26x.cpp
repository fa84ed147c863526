#include "video/h26x.h"

#include <cstring>

#include "core/bytes.h"

namespace quillon::video {

// Every start code ends in a 01 byte behind two zeros, so the scan jumps
// from one 01 byte to the next. No code found this way can overlap the one
// before it: that one ends in 01, never in a zero.
void find_start_codes(std::span<const std::uint8_t> data, std::vector<StartCode>& codes) {
  codes.clear();
  const std::uint8_t* begin = data.data();
  const std::size_t size = data.size();
  std::size_t from = 2;
  while (from < size) {
    const void* found = std::memchr(begin + from, 1, size - from);
    if (found == nullptr) break;
    const std::size_t one = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - begin);
    if (begin[one - 1] == 0 && begin[one - 2] == 0) {
      const bool four = one >= 3 && begin[one - 3] == 0;
      codes.push_back(four ? StartCode{one - 3, 4} : StartCode{one - 2, 3});
      from = one + 3;  // the next code needs two zeros of its own first
    } else {
      from = one + 1;
    }
  }
}

MediaResult<std::vector<std::span<const std::uint8_t>>> split_annexb(std::span<const std::uint8_t> data) {
  if (data.empty()) return MediaError::EmptyFrame;
  std::vector<StartCode> codes;
  find_start_codes(data, codes);
  std::vector<std::span<const std::uint8_t>> units;
  if (codes.empty()) {
    units.push_back(data);
    return units;
  }
  units.reserve(codes.size());
  for (std::size_t k = 0; k < codes.size(); ++k) {
    const std::size_t start = codes[k].position + codes[k].length;
    const std::size_t end = k + 1 < codes.size() ? codes[k + 1].position : data.size();
    if (end > start) units.push_back(data.subspan(start, end - start));
  }
  if (units.empty()) return MediaError::EmptyFrame;
  return units;
}

MediaStatus append_aggregated_units(FrameWriter& out, Payload payload, std::size_t header_size) {
  if (payload.size() < header_size) return MediaError::InvalidPayload;
  std::size_t offset = header_size;
  while (payload.size() - offset >= 2) {
    const std::size_t size = read_be16(&payload[offset]);
    offset += 2;
    if (size == 0 || size > payload.size() - offset) return MediaError::InvalidPayload;
    if (!out.append({kStartCode, payload.subspan(offset, size)})) return {};
    offset += size;
  }
  if (offset != payload.size()) return MediaError::InvalidPayload;
  return {};
}

}  // namespace quillon::video
