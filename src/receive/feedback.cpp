/*
 * Appends RTCP feedback for one media SSRC to out: first a NACK carrying the given sequence
 * numbers, when there are any, then a picture loss indication when pli is set; with neither, out
 * is left as it was. The numbers are deduplicated, ordered across the 16-bit wrap by
 * circular_order, and packed into PID/BLP pairs that cover up to 17 numbers each. Both packets
 * start with the 12-byte head from write_head, appended after whatever out already holds.
 */
#include "receive/feedback.h"

#include <algorithm>
#include <cstddef>

#include "core/bytes.h"

namespace quillon::receive {

namespace {

constexpr std::uint8_t kRtpFeedback = 205;
constexpr std::uint8_t kPayloadFeedback = 206;
constexpr std::uint8_t kNackFormat = 1;
constexpr std::uint8_t kPliFormat = 1;

// Header and media SSRC of a feedback packet of `words` 32-bit words after
// the first.
void write_head(std::uint8_t format, std::uint8_t type, std::size_t words, std::uint32_t sender_ssrc,
                std::uint32_t media_ssrc, std::vector<std::uint8_t>& out) {
  const std::size_t at = out.size();
  out.resize(at + 12);
  // 0x80 is version 2 with no padding, and the format fills the low five bits. words is the
  // packet's 32-bit word count minus one: a NACK with three entries passes 2 + 3 = 5 for its 24
  // bytes.
  out[at] = static_cast<std::uint8_t>(0x80 | format);
  out[at + 1] = type;
  write_be16(&out[at + 2], static_cast<std::uint16_t>(words));
  write_be32(&out[at + 4], sender_ssrc);
  write_be32(&out[at + 8], media_ssrc);
}

// Distinct numbers in order across the wrap: sorted, then started after the
// widest hole on the circle, so 65534, 65535, 0, 1 stay together.
std::vector<std::uint16_t> circular_order(std::span<const std::uint16_t> numbers) {
  std::vector<std::uint16_t> values(numbers.begin(), numbers.end());
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  if (values.size() < 2) return values;
  int widest = values.front() + 0x10000 - values.back();
  std::size_t start = 0;
  for (std::size_t i = 1; i < values.size(); ++i) {
    const int hole = values[i] - values[i - 1];
    if (hole > widest) {
      widest = hole;
      start = i;
    }
  }
  std::rotate(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(start), values.end());
  return values;
}

}  // namespace

void write_feedback(std::uint32_t sender_ssrc, std::uint32_t media_ssrc, std::span<const std::uint16_t> nacked,
                    bool pli, std::vector<std::uint8_t>& out) {
  if (!nacked.empty()) {
    std::vector<std::uint32_t> entries;  // PID << 16 | BLP
    int pid = -1;
    std::uint16_t blp = 0;
    for (std::uint16_t sequence : circular_order(nacked)) {
      // pid starts at -1, so the first number always opens an entry. A number 1 to 16 after pid
      // sets bit offset - 1, so 65534, 65535, 0, 1 pack into one entry 0xFFFE0007; 17 after pid
      // opens a new entry.
      const int offset = (sequence - pid) & 0xFFFF;
      if (pid >= 0 && offset >= 1 && offset <= 16) {
        blp = static_cast<std::uint16_t>(blp | 1u << (offset - 1));
        continue;
      }
      if (pid >= 0) entries.push_back(static_cast<std::uint32_t>(pid) << 16 | blp);
      pid = sequence;
      blp = 0;
    }
    entries.push_back(static_cast<std::uint32_t>(pid) << 16 | blp);
    write_head(kNackFormat, kRtpFeedback, 2 + entries.size(), sender_ssrc, media_ssrc, out);
    for (std::uint32_t entry : entries) {
      const std::size_t at = out.size();
      out.resize(at + 4);
      write_be32(&out[at], entry);
    }
  }
  if (pli) write_head(kPliFormat, kPayloadFeedback, 2, sender_ssrc, media_ssrc, out);
}

}  // namespace quillon::receive
