// Shared helpers of the payload-format tests: readable output for media
// errors, byte strings and the outcome of one depacketizer push as a value.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <variant>
#include <vector>

#include "video/assembler.h"
#include "video/rtp.h"

namespace quillon::video {

inline void PrintTo(MediaError error, std::ostream* out) { *out << "MediaError(\"" << message(error) << "\")"; }

}  // namespace quillon::video

namespace quillon::video::test {

using ByteVector = std::vector<std::uint8_t>;

// Bytes from pieces: literal bytes, then `n` copies of a byte, and so on.
inline ByteVector bytes(std::initializer_list<std::uint8_t> values) { return ByteVector(values); }
inline ByteVector repeat(std::uint8_t value, std::size_t count) { return ByteVector(count, value); }
inline ByteVector concat(std::initializer_list<ByteVector> parts) {
  ByteVector all;
  for (const ByteVector& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
// `count` bytes counting up from `first`, so that misplaced bytes show.
inline ByteVector ramp(std::size_t count, std::uint8_t first = 0) {
  ByteVector out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

// What one push gave: a frame, nothing, or an error.
struct Outcome {
  std::variant<std::monostate, ByteVector, MediaError> value;

  static Outcome none() { return {std::monostate{}}; }
  static Outcome frame(ByteVector bytes) { return {std::move(bytes)}; }
  static Outcome error(MediaError error) { return {error}; }

  bool operator==(const Outcome&) const = default;
  friend void PrintTo(const Outcome& outcome, std::ostream* out) {
    if (std::holds_alternative<std::monostate>(outcome.value)) {
      *out << "None";
    } else if (auto* error = std::get_if<MediaError>(&outcome.value)) {
      PrintTo(*error, out);
    } else {
      const ByteVector& frame = std::get<ByteVector>(outcome.value);
      *out << "frame of " << frame.size() << " bytes:";
      for (std::size_t i = 0; i < frame.size() && i < 48; ++i) *out << ' ' << std::hex << int{frame[i]} << std::dec;
      if (frame.size() > 48) *out << " ...";
    }
  }
};

template <class Depacketizer>
Outcome push(Depacketizer& depacketizer, const ByteVector& payload, bool marker, std::uint16_t sequence,
             std::uint32_t timestamp) {
  auto result = depacketizer.push(payload, marker, sequence, timestamp);
  if (!result) return Outcome::error(result.error());
  if (!*result) return Outcome::none();
  return Outcome::frame(ByteVector((*result)->begin(), (*result)->end()));
}

// Pushes the packets of one frame in order and gives what the last push
// gave; a frame given before the last packet, or an error, ends it early
// and, for a frame, fails the test.
template <class Depacketizer>
Outcome push_frame(Depacketizer& depacketizer, const std::vector<OutgoingRtpPacket>& packets) {
  Outcome got = Outcome::none();
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const OutgoingRtpPacket& p = packets[i];
    got = push(depacketizer, p.payload, p.marker, p.sequence, p.timestamp);
    if (i + 1 == packets.size() || std::holds_alternative<MediaError>(got.value)) break;
    if (std::holds_alternative<ByteVector>(got.value)) {
      ADD_FAILURE() << "frame given at packet " << i + 1 << " of " << packets.size();
      break;
    }
  }
  return got;
}

}  // namespace quillon::video::test
