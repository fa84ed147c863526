/*
 * Checks the H.265 RTP path in both directions: the three-byte fragmentation-unit header against
 * fixed wire bytes, packetize_h265 splitting Annex B frames into whole-unit or fragment packets,
 * and H265Depacketizer rebuilding frames from single, aggregated and fragmented payloads.
 * Packetizer tests check payload sizes, numbering, marker and timestamp, and that refused frames
 * leave the stream untouched. Depacketizer state carries across pushes, so each test builds its
 * own and feeds payloads in order, while a seeded random round trip ties both halves together.
 */
#include "video/h265.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "video/h26x.h"
#include "video_fixtures.h"

namespace quillon::video {
namespace {

using h265::FuHeader;
using test::bytes;
using test::ByteVector;
using test::concat;
using test::Outcome;
using test::push_frame;
using test::ramp;

// Four-byte Annex B start code; the depacketizer writes it before every unit it outputs, so
// expected frames are built from it.
const ByteVector kCode4 = {0, 0, 0, 1};

// A unit of `size` bytes behind the two-byte header h0 h1.
ByteVector unit_of(std::uint8_t h0, std::uint8_t h1, std::size_t size) {
  // The first two bytes are overwritten with the header, so size must be at least 2.
  ByteVector unit = ramp(size, 5);
  unit[0] = h0;
  unit[1] = h1;
  return unit;
}

// --- FU header --------------------------------------------------------------------

TEST(H265FuHeader, WireFormOfFragmentsOfAUnit) {
  struct Case {
    const char* name;
    std::uint8_t nal0, nal1;
    bool start, end;
    ByteVector wire;
  };
  // 0x62 is 0x26 with its type bits replaced by 49, that is 0x26 & 0x81 | 49 << 1; the third byte
  // holds S (0x80), E (0x40) and the unit type 0x26 >> 1 = 19, so a first fragment carries 0x80 |
  // 19 = 0x93.
  const Case cases[] = {
      // IDR_W_RADL (19), LayerId 0, TID 1: payload header 62 01 (type 49).
      {"first", 0x26, 0x01, true, false, {0x62, 0x01, 0x93}},  // S:1 E:0 type 19
      {"middle", 0x26, 0x01, false, false, {0x62, 0x01, 0x13}},
      {"last", 0x26, 0x01, false, true, {0x62, 0x01, 0x53}},  // S:0 E:1
      {"only", 0x26, 0x01, true, true, {0x62, 0x01, 0xD3}},
      // F and the LayerId high bit of the unit stay: 0x81 | type 1 << 1.
      {"F and LayerId kept", 0x83, 0xFA, true, false, {0xE3, 0xFA, 0x81}},
  };
  for (const Case& c : cases) {
    const FuHeader header = FuHeader::for_unit(c.nal0, c.nal1, c.start, c.end);
    ByteVector written(3);
    header.write_to(std::span<std::uint8_t, 3>(written.data(), 3));
    EXPECT_EQ(written, c.wire) << c.name;
    // The trailing 0xEE shows parse reads only the three header bytes and accepts payload after
    // them; unit_header then rebuilds the original two unit bytes.
    auto parsed = FuHeader::parse(concat({c.wire, {0xEE}}));
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(*parsed, header) << c.name;
    EXPECT_EQ(parsed->unit_header(), (std::array<std::uint8_t, 2>{c.nal0, c.nal1})) << c.name;
  }
  // Two bytes are too short for a fragment header; 0x30 and 0xBF carry types 48 and 63 in their
  // low six bits, and parse refuses both.
  for (const ByteVector& bad : {ByteVector{0x62, 0x01}, ByteVector{0x62, 0x01, 0x30}, ByteVector{0x62, 0x01, 0xBF}}) {
    auto parsed = FuHeader::parse(bad);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), MediaError::InvalidPayload);
  }
}

// --- Packetizer -------------------------------------------------------------------

RtpStreamState stream_at(std::uint16_t sequence, std::uint32_t timestamp) {
  RtpStreamState stream;
  stream.ssrc = 0x2650;
  stream.payload_type = 97;
  stream.sequence = sequence;
  stream.timestamp = timestamp;
  return stream;
}

TEST(H265Packetizer, LargeUnitsGoAsFragmentsSmallOnesWhole) {
  const ByteVector vps = unit_of(0x40, 0x01, 24);
  const ByteVector idr = unit_of(0x26, 0x01, 2500);
  RtpStreamState stream = stream_at(10, 900);
  // A four-byte and a three-byte start code both split units; with a duration of 20 the timestamp
  // moves by 1800 after the frame (20 ms at the 90 kHz video clock), while every packet carries
  // the starting 900.
  auto packets = packetize_h265(stream, concat({kCode4, vps, {0, 0, 1}, idr}), 20);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 4u);
  const auto& p = *packets;
  EXPECT_EQ(p[0].payload, vps);
  // Each fragment is 3 header bytes plus at most 1197 unit bytes under the 1200-byte default
  // limit; the unit's own 2-byte header travels only inside the fragment headers, leaving 2498
  // body bytes.
  const std::size_t sizes[] = {24, 1200, 1200, 107};  // 2498 = 1197 + 1197 + 104
  const std::uint8_t fu_headers[] = {0, 0x93, 0x13, 0x53};
  // Reassembly restores the unit header the fragments dropped, then appends each fragment body
  // after its 3 header bytes.
  ByteVector rebuilt = {idr[0], idr[1]};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(p[i].payload.size(), sizes[i]);
    EXPECT_EQ(p[i].sequence, 11 + i);
    EXPECT_EQ(p[i].timestamp, 900u);
    EXPECT_EQ(p[i].marker, i == 3);
    if (i == 0) continue;
    EXPECT_EQ(ByteVector(p[i].payload.begin(), p[i].payload.begin() + 3), bytes({0x62, 0x01, fu_headers[i]}));
    rebuilt.insert(rebuilt.end(), p[i].payload.begin() + 3, p[i].payload.end());
  }
  EXPECT_EQ(rebuilt, idr);
  EXPECT_EQ(stream.timestamp, 900u + 1800u);
}

TEST(H265Packetizer, FragmentBoundaries) {
  struct Boundary {
    std::size_t unit;
    std::vector<std::size_t> payloads;
  };
  // A 1200-byte unit fits whole; one byte more needs fragments, its 1199 body bytes splitting as
  // 1197 + 2, so the second packet is 3 + 2 = 5 bytes; 2 + 2 × 1197 fills exactly two fragments.
  const Boundary boundaries[] = {{1200, {1200}}, {1201, {1200, 5}}, {2 + 2 * 1197, {1200, 1200}}};
  for (const Boundary& b : boundaries) {
    RtpStreamState stream;
    auto packets = packetize_h265(stream, concat({kCode4, unit_of(0x02, 0x01, b.unit)}), 0);
    ASSERT_TRUE(packets);
    std::vector<std::size_t> sizes;
    for (const auto& packet : *packets) sizes.push_back(packet.payload.size());
    EXPECT_EQ(sizes, b.payloads) << b.unit;
  }
}

TEST(H265Packetizer, RefusedFramesAdvanceNothing) {
  struct Case {
    ByteVector frame;
    std::uint64_t max_payload;
    MediaError error;
  };
  // A frame of start codes alone is as empty as no bytes; a 3-byte limit leaves no room beside a
  // fragment header; a lone header byte is InvalidPayload even with a limit of 0.
  const Case cases[] = {
      {{}, 1200, MediaError::EmptyFrame},
      {concat({kCode4, {0, 0, 1}}), 1200, MediaError::EmptyFrame},
      {concat({kCode4, {0x26, 1, 2, 3, 4}}), 3, MediaError::PayloadTooLarge},
      {concat({kCode4, {0x26}}), 0, MediaError::InvalidPayload},
  };
  for (const Case& c : cases) {
    RtpStreamState stream = stream_at(5, 50);
    stream.max_payload_size = c.max_payload;
    auto packets = packetize_h265(stream, c.frame, 20);
    ASSERT_FALSE(packets);
    EXPECT_EQ(packets.error(), c.error);
    // Because a refused frame leaves sequence and timestamp as they were, the next frame continues
    // the numbering without a gap.
    EXPECT_EQ(stream.sequence, 5);
    EXPECT_EQ(stream.timestamp, 50u);
  }
}

// --- Depacketizer -----------------------------------------------------------------

const Outcome kNone = Outcome::none();
const Outcome kInvalid = Outcome::error(MediaError::InvalidPayload);
const Outcome kUnsupported = Outcome::error(MediaError::UnsupportedCodec);
Outcome frame(ByteVector bytes) { return Outcome::frame(std::move(bytes)); }

TEST(H265Depacketizer, AggregatedParameterSetsThenFragmentedUnit) {
  const ByteVector vps = unit_of(0x40, 0x01, 12);
  const ByteVector sps = unit_of(0x42, 0x01, 30);
  const ByteVector pps = unit_of(0x44, 0x01, 6);
  // An aggregation packet is a payload header of type 48 followed by entries, each a 16-bit
  // big-endian size and then the unit.
  const ByteVector ap = concat({{0x60, 0x01},  // type 48
                                {0, 12}, vps, {0, 30}, sps, {0, 6}, pps});
  H265Depacketizer d;
  // Sequence numbers run 65535, 0, 1, 2, and the frame still comes out, so the wrap is not taken
  // as a loss; nothing is emitted before the packet with the marker.
  EXPECT_EQ(test::push(d, ap, false, 65535, 3000), kNone);
  EXPECT_EQ(test::push(d, {0x62, 0x01, 0x93, 1, 2}, false, 0, 3000), kNone);  // start
  EXPECT_EQ(test::push(d, {0x62, 0x01, 0x13, 3}, false, 1, 3000), kNone);     // middle
  EXPECT_EQ(test::push(d, {0x62, 0x01, 0x53, 4}, true, 2, 3000),              // end
            frame(concat({kCode4, vps, kCode4, sps, kCode4, pps, kCode4, {0x26, 0x01, 1, 2, 3, 4}})));
}

TEST(H265Depacketizer, SingleUnitsOfEveryTypeUpTo47) {
  H265Depacketizer d;
  // Units of one timestamp are held until the marker; type 47 (0x5E >> 1) passes as a single unit,
  // and a two-byte header alone is enough.
  EXPECT_EQ(test::push(d, {0x02, 0x01, 9}, false, 1, 10), kNone);   // TRAIL_R
  EXPECT_EQ(test::push(d, {0x5E, 0x01}, true, 2, 10),                // type 47, header only
            frame({0, 0, 0, 1, 0x02, 0x01, 9, 0, 0, 0, 1, 0x5E, 0x01}));
}

TEST(H265Depacketizer, MalformedPayloads) {
  struct Case {
    const char* name;
    ByteVector payload;
    Outcome outcome;
  };
  // Aggregation entries need a full two-byte size, a nonzero size and a unit inside the payload;
  // the stray-byte case leaves one byte after a complete entry. PACI (type 50) and type 63 are
  // UnsupportedCodec, not InvalidPayload.
  const Case cases[] = {
      {"AP of 3 bytes", {0x60, 0x01, 0x00}, kInvalid},
      {"AP with a stray byte", {0x60, 0x01, 0x00, 0x02, 0x40, 0x01, 0x07}, kInvalid},
      {"AP with a zero size", {0x60, 0x01, 0x00, 0x00, 0x40}, kInvalid},
      {"AP size past the end", {0x60, 0x01, 0x00, 0x05, 0x40, 0x01}, kInvalid},
      {"FU of 2 bytes", {0x62, 0x01}, kInvalid},
      {"FU of type 48", {0x62, 0x01, 0xB0, 1}, kInvalid},
      {"PACI", {0x64, 0x01, 1, 2}, kUnsupported},
      {"type 63", {0x7E, 0x01}, kUnsupported},
  };
  for (const Case& c : cases) {
    H265Depacketizer d;
    EXPECT_EQ(test::push(d, c.payload, true, 1, 10), c.outcome) << c.name;
    // Accepted for numbering before it failed.
    EXPECT_TRUE(d.assembler().has_sequence()) << c.name;
  }
}

TEST(H265Depacketizer, OneByteIsRefusedBeforeAnyStateChanges) {
  H265Depacketizer d;
  EXPECT_EQ(test::push(d, {0x02, 0x01, 9}, false, 1, 10), kNone);
  // Payloads under two bytes are refused before their sequence number is taken: sequence 2 is
  // pushed again and completes the frame with the unit held from sequence 1.
  EXPECT_EQ(test::push(d, {0x02}, false, 2, 10), kInvalid);
  EXPECT_EQ(test::push(d, {}, false, 2, 10), kInvalid);
  EXPECT_EQ(test::push(d, {0x02, 0x01, 8}, true, 2, 10), frame({0, 0, 0, 1, 2, 1, 9, 0, 0, 0, 1, 2, 1, 8}));
}

TEST(H265Depacketizer, UnitsBeforeAMalformedAggregateEntryStay) {
  H265Depacketizer d;
  // The first entry (size 2, 0x40 0x01) is complete; the next claims 9 bytes with only one
  // present, so the packet fails after the first unit was kept.
  EXPECT_EQ(test::push(d, {0x60, 0x01, 0x00, 0x02, 0x40, 0x01, 0x00, 0x09, 0x42}, false, 1, 10), kInvalid);
  EXPECT_EQ(test::push(d, {0x02, 0x01}, true, 2, 10), frame({0, 0, 0, 1, 0x40, 0x01, 0, 0, 0, 1, 0x02, 0x01}));
}

TEST(H265Depacketizer, FragmentWithoutItsStartDropsTheFrame) {
  H265Depacketizer d;
  // A middle fragment with no start marks the frame lost; its end fragment then yields nothing,
  // and the next timestamp starts afresh.
  EXPECT_EQ(test::push(d, {0x62, 0x01, 0x13, 3}, false, 1, 10), kNone);
  EXPECT_TRUE(d.assembler().lost());
  EXPECT_EQ(test::push(d, {0x62, 0x01, 0x53, 4}, true, 2, 10), kNone);
  EXPECT_EQ(test::push(d, {0x02, 0x01}, true, 3, 20), frame({0, 0, 0, 1, 0x02, 0x01}));
}

// Random Annex B frames come back byte for byte when their units neither
// hold a start code nor end in a zero byte, and use four-byte start codes.
TEST(H265RoundTrip, RandomFrames) {
  std::mt19937 random(265);
  // Starting at 65400, the 300 frames of at least one packet each carry the sequence number
  // through its wrap.
  RtpStreamState stream = stream_at(65400, 0);
  H265Depacketizer d;
  for (int round = 0; round < 300; ++round) {
    // At least 4, so every fragment holds its 3 header bytes and one unit byte.
    stream.max_payload_size = 4 + random() % 1300;
    ByteVector frame;
    const unsigned units = 1 + random() % 5;
    for (unsigned u = 0; u < units; ++u) {
      ByteVector unit(2 + random() % 3000);
      for (auto& byte : unit) byte = static_cast<std::uint8_t>(2 + random() % 254);  // no 00 or 01
      // Type below 48 in bits 1 to 6, with F and the LayerId high bit (mask 0x81) drawn at random.
      unit[0] = static_cast<std::uint8_t>((random() % 48) << 1 | (random() & 0x81));
      frame = concat({frame, kCode4, unit});
    }
    auto packets = packetize_h265(stream, frame, 16.7);
    ASSERT_TRUE(packets);
    // One depacketizer serves every round, so each frame must finish cleanly for the next to come
    // back whole.
    ASSERT_EQ(push_frame(d, *packets), Outcome::frame(frame)) << "round " << round;
  }
}

}  // namespace
}  // namespace quillon::video
