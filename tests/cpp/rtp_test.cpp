/*
 * Unit tests for the RTP side of the video path: codec-name parsing, the fixed error texts, the
 * 12-byte fixed header's write and parse round trip and its refusals, timestamp advancement with a
 * carried fractional tick, and how the packets of one frame are numbered. The stream tests build
 * an RtpStreamState by hand, add packets with add_packet and close the frame with finish_frame,
 * which marks the last packet and advances the timestamp for the next frame. packetize is checked
 * only for dispatching a small H.264 frame to one packet.
 */
#include "video/rtp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "video/packetize.h"
#include "video_fixtures.h"

namespace quillon::video {
namespace {

using test::bytes;

TEST(VideoCodec, NamesMatchWithoutRegardToAsciiCase) {
  EXPECT_EQ(parse_codec("h264"), VideoCodec::H264);
  EXPECT_EQ(parse_codec("H264"), VideoCodec::H264);
  EXPECT_EQ(parse_codec("vp9"), VideoCodec::VP9);
  EXPECT_EQ(parse_codec("Av1"), VideoCodec::AV1);
  EXPECT_EQ(parse_codec("h265"), VideoCodec::H265);
  EXPECT_EQ(parse_codec("vP8"), VideoCodec::VP8);
  // The rejected names are a near-miss prefix, an extra character, a trailing space, an empty name
  // and a non-ASCII byte prefix, so matching is exact apart from ASCII case; streaming the input
  // names it when a check fails.
  for (const char* other : {"avc", "", "H26", "H2644", "VP8 ", "\xC3\xA9VP8"}) {
    EXPECT_EQ(parse_codec(other), std::nullopt) << other;
  }
}

TEST(MediaErrorMessage, EachKindHasItsFixedText) {
  EXPECT_EQ(message(MediaError::PayloadTooLarge), "Payload is larger than the configured MTU");
  EXPECT_EQ(message(MediaError::EmptyFrame), "Media frame is empty");
  EXPECT_EQ(message(MediaError::UnsupportedCodec), "Unsupported codec");
  EXPECT_EQ(message(MediaError::InvalidPayload), "Invalid media payload");
}

TEST(RtpFixedHeader, WritesTheFieldsBigEndianAndParsesThemBack) {
  // The aggregate order is payload type, sequence, timestamp, SSRC, marker; the expected bytes
  // below show where each one lands.
  const RtpFixedHeader header{96, 0xBEEF, 0x01020304, 0xA1B2C3D4, true};
  // Worked: the second byte is the marker bit 0x80 ORed with payload type 96 (0x60), which gives
  // 0xE0.
  const RtpHeaderBytes expected = {
      0x80,                    // V=2 P=0 X=0 CC=0
      0xE0,                    // M=1 PT=96
      0xBE, 0xEF,              // sequence
      0x01, 0x02, 0x03, 0x04,  // timestamp
      0xA1, 0xB2, 0xC3, 0xD4,  // SSRC
  };
  EXPECT_EQ(header.write(), expected);
  // build_rtp_header takes the same five values as separate arguments and must produce the same
  // bytes.
  EXPECT_EQ(build_rtp_header(96, 0xBEEF, 0x01020304, 0xA1B2C3D4, true), expected);
  EXPECT_EQ(RtpFixedHeader::parse(expected), header);

  // The extremes are all zeros, and the largest 7-bit payload type, 16-bit sequence and 32-bit
  // timestamp; each must survive a round trip.
  for (const RtpFixedHeader& other : {RtpFixedHeader{0, 0, 0, 0, false}, RtpFixedHeader{127, 65535, 0xFFFFFFFF, 1, false}}) {
    const RtpHeaderBytes written = other.write();
    EXPECT_EQ(RtpFixedHeader::parse(written), other);
  }
}

TEST(RtpFixedHeader, RefusesWhatItCannotRepresent) {
  const auto valid = bytes({0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3});
  ASSERT_TRUE(RtpFixedHeader::parse(valid));
  // Eleven bytes is one short of the fixed header, so parse must fail on length alone.
  EXPECT_FALSE(RtpFixedHeader::parse(std::span(valid).first(11)));
  // Only byte 0 differs from the valid header, so each refusal comes from the version, padding,
  // extension or CSRC-count bits alone.
  for (std::uint8_t first : {0x00, 0x40, 0xC0, 0xA0, 0x90, 0x81}) {  // version 0, 1, 3; padding; extension; a CSRC
    auto changed = valid;
    changed[0] = first;
    EXPECT_FALSE(RtpFixedHeader::parse(changed)) << int{first};
  }
}

// Returns the tick step of each of `frames` successive advance_timestamp calls. The unsigned
// subtraction makes a step across the 32-bit wrap still read as its true size.
std::vector<std::uint32_t> steps(double frame_time_ms, int frames) {
  RtpStreamState stream;
  // The start is 4096 ticks below the wrap, so six frames of 1500 ticks already cross it.
  stream.timestamp = 0xFFFFF000;  // crosses the wrap on the way
  std::vector<std::uint32_t> out;
  for (int i = 0; i < frames; ++i) {
    const std::uint32_t before = stream.timestamp;
    advance_timestamp(stream, frame_time_ms);
    out.push_back(stream.timestamp - before);
  }
  return out;
}

TEST(AdvanceTimestamp, CarriesFractionsOfATickFromFrameToFrame) {
  // At 90 ticks per ms, 16.67 ms is 1500.3 ticks. The leftover 0.3 builds up to 0.6, then 0.9,
  // then 1.2 on the fourth frame, which therefore takes 1501 and carries 0.2 forward.
  EXPECT_EQ(steps(16.67, 6), (std::vector<std::uint32_t>{1500, 1500, 1500, 1501, 1500, 1500}));
  // And never drifts: 1000 frames of 1500.3 ticks.
  std::uint64_t total = 0;
  for (std::uint32_t step : steps(16.67, 1000)) total += step;
  // 1000 × 1500.3 is exactly 1500300, so no fraction is lost or gained over the run.
  EXPECT_EQ(total, 1500300u);
  // 33.33333333333333 ms x 90 comes out just below 3000: the tolerance makes it whole.
  EXPECT_EQ(steps(33.33333333333333, 6), std::vector<std::uint32_t>(6, 3000));
  // 1000/30 computed in double must also give exactly 3000 ticks per frame.
  EXPECT_EQ(steps(1000.0 / 30.0, 6), std::vector<std::uint32_t>(6, 3000));
}

TEST(AdvanceTimestamp, NoUsableDurationAdvancesByNothing) {
  const double inf = std::numeric_limits<double>::infinity();
  // NaN, both infinities, both signed zeros and a negative duration must each leave the timestamp
  // untouched.
  for (double duration : {std::nan(""), inf, -inf, 0.0, -0.0, -16.67}) {
    EXPECT_EQ(steps(duration, 3), std::vector<std::uint32_t>(3, 0)) << duration;
  }
}

TEST(AdvanceTimestamp, HugeDurationsClampAndLeaveNoPoisonedCarry) {
  RtpStreamState stream;
  stream.timestamp = 5;
  // A clamped step is 0xFFFFFFFF ticks, one short of a full wrap, so each clamp moves the
  // timestamp back by one.
  advance_timestamp(stream, 1e300);  // d x 90 is finite but far past 2^32 ticks
  EXPECT_EQ(stream.timestamp, 4u);   // + 0xFFFFFFFF
  advance_timestamp(stream, std::numeric_limits<double>::max());  // d x 90 overflows to infinity
  EXPECT_EQ(stream.timestamp, 3u);
  // An overflowed product must not leave a non-finite carry behind. The ordinary 1500-tick step
  // that follows shows the carry stayed usable.
  ASSERT_TRUE(std::isfinite(stream.timestamp_fraction));
  advance_timestamp(stream, 16.67);
  EXPECT_EQ(stream.timestamp, 3u + 1500);
}

TEST(FrameNumbering, PacketsTakeTheNextSequenceNumbersAndTheFramesTimestamp) {
  RtpStreamState stream;
  stream.ssrc = 0x11223344;
  stream.payload_type = 102;
  // Starting at 65534 makes the three packets cross the 16-bit wrap: 65535, 0, 1.
  stream.sequence = 65534;
  stream.timestamp = 9000;
  std::vector<OutgoingRtpPacket> packets;
  // add_packet returns a reference to the new packet, and each packet gets a one-byte payload
  // holding its index.
  for (int i = 0; i < 3; ++i) add_packet(packets, stream).payload = {static_cast<std::uint8_t>(i)};
  // 33.333… ms × 90 is 3000 ticks, so the frame's shared timestamp of 9000 moves to 12000 for the
  // next frame.
  finish_frame(packets, stream, 33.333333333333336);

  const std::uint16_t sequences[] = {65535, 0, 1};
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const OutgoingRtpPacket& packet = packets[i];
    EXPECT_EQ(packet.sequence, sequences[i]);
    EXPECT_EQ(packet.timestamp, 9000u);
    EXPECT_EQ(packet.ssrc, 0x11223344u);
    EXPECT_EQ(packet.payload_type, 102);
    // Only the frame's last packet carries the marker.
    EXPECT_EQ(packet.marker, i == 2);
    EXPECT_EQ(RtpFixedHeader::parse(packet.header),
              (RtpFixedHeader{102, sequences[i], 9000, 0x11223344, i == 2}));
  }
  // The stream is left holding the next unused sequence number.
  EXPECT_EQ(stream.sequence, 1);
  EXPECT_EQ(stream.timestamp, 12000u);
}

TEST(Packetize, DispatchesByCodec) {
  // A 4-byte start code followed by four bytes of NAL data.
  const auto frame = bytes({0, 0, 0, 1, 0x65, 1, 2, 3});
  RtpStreamState stream;
  // At 90 ticks per ms, 20 ms is the 1800 ticks checked below.
  auto packets = packetize(VideoCodec::H264, stream, frame, {}, 20.0);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 1u);
  // The start code is stripped, and the bytes after it form one packet's payload.
  EXPECT_EQ((*packets)[0].payload, bytes({0x65, 1, 2, 3}));
  EXPECT_EQ(stream.timestamp, 1800u);
}

}  // namespace
}  // namespace quillon::video
