#include "video/nack.h"

namespace quillon::video {

namespace {

std::uint16_t read16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

void write16(std::uint16_t value, std::uint8_t* p) {
  p[0] = static_cast<std::uint8_t>(value >> 8);
  p[1] = static_cast<std::uint8_t>(value);
}

}  // namespace

std::optional<NackFeedback> NackFeedback::parse(std::span<const std::uint8_t> body) {
  if (body.size() < 8) return std::nullopt;
  NackFeedback feedback;
  feedback.media_ssrc = std::uint32_t{body[0]} << 24 | std::uint32_t{body[1]} << 16 |
                        std::uint32_t{body[2]} << 8 | body[3];
  const std::size_t count = (body.size() - 4) / 4;
  feedback.entries.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint8_t* entry = body.data() + 4 + 4 * k;
    feedback.entries.push_back({read16(entry), read16(entry + 2)});
  }
  return feedback;
}

void NackFeedback::write_to(std::span<std::uint8_t> out) const {
  out[0] = static_cast<std::uint8_t>(media_ssrc >> 24);
  out[1] = static_cast<std::uint8_t>(media_ssrc >> 16);
  out[2] = static_cast<std::uint8_t>(media_ssrc >> 8);
  out[3] = static_cast<std::uint8_t>(media_ssrc);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    write16(entries[k].pid, out.data() + 4 + 4 * k);
    write16(entries[k].blp, out.data() + 6 + 4 * k);
  }
}

}  // namespace quillon::video
