/*
 * Reads and writes the body of a generic NACK's feedback: a big-endian media SSRC, then four-byte
 * PID/BLP pairs.
 */
#include "video/nack.h"

#include "core/bytes.h"

namespace quillon::video {

std::optional<NackFeedback> NackFeedback::parse(std::span<const std::uint8_t> body) {
  if (body.size() < 8) return std::nullopt;
  NackFeedback feedback;
  feedback.media_ssrc = read_be32(body.data());
  // A 10-byte body gives (10 - 4) / 4 = 1 entry, and its last two bytes are not read.
  const std::size_t count = (body.size() - 4) / 4;
  feedback.entries.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint8_t* entry = body.data() + 4 + 4 * k;
    feedback.entries.push_back({read_be16(entry), read_be16(entry + 2)});
  }
  return feedback;
}

void NackFeedback::write_to(std::span<std::uint8_t> out) const {
  write_be32(out.data(), media_ssrc);
  for (std::size_t k = 0; k < entries.size(); ++k) {
    write_be16(out.data() + 4 + 4 * k, entries[k].pid);
    write_be16(out.data() + 6 + 4 * k, entries[k].blp);
  }
}

}  // namespace quillon::video
