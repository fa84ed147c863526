/*
 * Tests the H.264 path piece by piece: finding and splitting Annex B start codes, packetizing a
 * frame into RTP payloads of at most 1200 bytes with FU-A fragments for larger units, rebuilding
 * frames in H264Depacketizer from single units, STAP-A and FU-A payloads, and stripping filler
 * units. Byte data comes from the fixtures (ramp, repeat, concat), and test::push feeds one
 * payload with its marker, sequence and timestamp and returns the depacketizer's Outcome. A round
 * trip ties packetizer and depacketizer together across sequence and timestamp wraparound.
 */
#include "video/h264.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "video/h26x.h"
#include "start_code_scan.h"
#include "video_fixtures.h"

namespace quillon::video {
namespace {

using test::bytes;
using test::ByteVector;
using test::concat;
using test::Outcome;
using test::ramp;
using test::repeat;
using test::scan_plainly;

// A unit of the given total size whose first byte is the NAL header and whose rest is a ramp from
// the fixtures.
ByteVector unit_of(std::uint8_t header, std::size_t size) {
  ByteVector unit = ramp(size, 7);
  unit[0] = header;
  return unit;
}

// Annex B start codes in their four-byte and three-byte forms.
const ByteVector kCode4 = {0, 0, 0, 1};
const ByteVector kCode3 = {0, 0, 1};

// --- Annex B -----------------------------------------------------------------

TEST(FindStartCodes, AgreesWithAPlainScanOnRandomZeroAndOneRuns) {
  // Fixed seed, so a failing round number can be reproduced.
  std::mt19937 random(1234);
  std::vector<StartCode> codes;
  for (int round = 0; round < 20000; ++round) {
    // Lengths run from 0 to 23, the empty input included.
    ByteVector data(random() % 24);
    for (auto& byte : data) {
      const unsigned pick = random() % 8;
      // Five picks in eight are zero and two are one, so 00 00 01 patterns and longer zero runs
      // are frequent, while 0x65 breaks runs.
      byte = pick < 5 ? 0 : (pick < 7 ? 1 : 0x65);
    }
    find_start_codes(data, codes);
    ASSERT_EQ(codes, scan_plainly(data)) << "round " << round;
  }
}

struct SplitCase {
  const char* name;
  ByteVector input;
  std::vector<ByteVector> units;
};

TEST(SplitAnnexB, Units) {
  const SplitCase cases[] = {
      {"three- and four-byte codes", concat({kCode4, {0x67, 1}, kCode3, {0x68, 2}}), {{0x67, 1}, {0x68, 2}}},
      {"zeros before a code stay with the unit", concat({kCode3, {0x65, 0, 0}, kCode4, {0x41}}), {{0x65, 0, 0}, {0x41}}},
      {"bytes before the first code are dropped", concat({{9, 9}, kCode3, {0x65}}), {{0x65}}},
      {"no code: the whole input", {0x65, 1, 2, 0, 0}, {{0x65, 1, 2, 0, 0}}},
      {"empty units skipped", concat({kCode4, kCode3, {0x65}, kCode4}), {{0x65}}},
      {"four zeros then 01 is a four-byte code after one zero", {0, 0, 0, 0, 1, 0x65}, {{0x65}}},
  };
  for (const SplitCase& c : cases) {
    auto units = split_annexb(c.input);
    ASSERT_TRUE(units) << c.name;
    std::vector<ByteVector> got;
    for (auto unit : *units) got.emplace_back(unit.begin(), unit.end());
    EXPECT_EQ(got, c.units) << c.name;
  }
  // Inputs holding no unit bytes at all, whether empty or only start codes, are refused rather
  // than split into nothing.
  for (const ByteVector& empty : {ByteVector{}, kCode4, concat({kCode3, kCode4, kCode3})}) {
    auto units = split_annexb(empty);
    ASSERT_FALSE(units);
    EXPECT_EQ(units.error(), MediaError::EmptyFrame);
  }
}

// --- Packetizer -------------------------------------------------------------------

RtpStreamState stream_at(std::uint16_t sequence, std::uint32_t timestamp) {
  RtpStreamState stream;
  stream.ssrc = 0xCAFE;
  stream.payload_type = 96;
  stream.sequence = sequence;
  stream.timestamp = timestamp;
  return stream;
}

TEST(H264Packetizer, SmallUnitsGoWholeLargeOnesAsFuA) {
  const ByteVector sps = unit_of(0x67, 20);
  const ByteVector idr = unit_of(0x65, 3000);
  RtpStreamState stream = stream_at(100, 5000);
  // 33.333... ms at the 90 kHz RTP clock is 3000 ticks, which is why the timestamp ends at 8000.
  auto packets = packetize_h264(stream, concat({kCode4, sps, kCode3, idr}), 33.333333333333336);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 4u);
  const auto& p = *packets;
  EXPECT_EQ(p[0].payload, sps);
  // The 20-byte SPS goes whole. The 3000-byte IDR loses its header byte, and its 2999 body bytes
  // go 1198 + 1198 + 603 behind two FU bytes each, giving 1200, 1200 and 605.
  const std::size_t sizes[] = {20, 1200, 1200, 605};
  const std::uint8_t fu_headers[] = {0, 0x85, 0x05, 0x45};  // S+type 5, type 5, E+type 5
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(p[i].payload.size(), sizes[i]);
    // Each packet takes the next number, so from 100 they run 101 to 104 and the stream is left at
    // the last one used.
    EXPECT_EQ(p[i].sequence, 101 + i);
    EXPECT_EQ(p[i].timestamp, 5000u);
    // The marker is set only on the frame's last packet.
    EXPECT_EQ(p[i].marker, i == 3);
    if (i > 0) {
      EXPECT_EQ(p[i].payload[0], 0x7C);  // F 0, NRI of 0x65, type 28
      EXPECT_EQ(p[i].payload[1], fu_headers[i]);
    }
  }
  // The fragments carry the unit behind its header byte, in order.
  ByteVector rebuilt = {idr[0]};
  // Skipping the two FU bytes of each fragment and prepending the original header byte must give
  // the unit back exactly.
  for (std::size_t i = 1; i < 4; ++i) rebuilt.insert(rebuilt.end(), p[i].payload.begin() + 2, p[i].payload.end());
  EXPECT_EQ(rebuilt, idr);
  EXPECT_EQ(stream.sequence, 104);
  EXPECT_EQ(stream.timestamp, 8000u);
}

TEST(H264Packetizer, FragmentBoundaries) {
  struct Boundary {
    std::size_t unit;
    std::vector<std::size_t> payloads;
  };
  const Boundary boundaries[] = {
      {1200, {1200}}, {1201, {1200, 4}}, {1199 + 1198, {1200, 1200}}, {1199 + 1198 + 1, {1200, 1200, 3}}};
  for (const Boundary& b : boundaries) {
    RtpStreamState stream;
    // 0xE5 sets the forbidden bit, which the FU indicator must not copy.
    auto packets = packetize_h264(stream, concat({kCode4, unit_of(0xE5, b.unit)}), 0);
    ASSERT_TRUE(packets);
    std::vector<std::size_t> sizes;
    for (const auto& packet : *packets) sizes.push_back(packet.payload.size());
    EXPECT_EQ(sizes, b.payloads) << b.unit;
    if (packets->size() > 1) {
      EXPECT_EQ(packets->front().payload[0], 0x7C) << "F is cleared in the indicator";
    }
  }
}

TEST(H264Packetizer, FramesWithoutUnitsAreRefusedAndAdvanceNothing) {
  // Empty input, a lone code, and two codes with nothing between them.
  for (const ByteVector& frame : {ByteVector{}, kCode4, concat({kCode4, kCode3})}) {
    RtpStreamState stream = stream_at(7, 1000);
    auto packets = packetize_h264(stream, frame, 20);
    ASSERT_FALSE(packets);
    EXPECT_EQ(packets.error(), MediaError::EmptyFrame);
    EXPECT_EQ(stream.timestamp, 1000u);
    EXPECT_EQ(stream.sequence, 7);
  }
}

TEST(H264Packetizer, TinyPayloadLimitRefusesFragmentation) {
  RtpStreamState stream = stream_at(0, 0);
  stream.max_payload_size = 2;
  // The first unit fits the 2-byte limit whole. The second needs fragmenting, and two FU bytes
  // leave no room for its body.
  auto packets = packetize_h264(stream, concat({kCode4, {0x41, 1}, kCode4, {0x65, 1, 2}}), 20);
  ASSERT_FALSE(packets);
  EXPECT_EQ(packets.error(), MediaError::PayloadTooLarge);
  EXPECT_EQ(stream.sequence, 1);  // the first unit's number stays used
  // The timestamp moves only when a frame is packetized in full.
  EXPECT_EQ(stream.timestamp, 0u);
}

// --- Depacketizer -----------------------------------------------------------------

const Outcome kNone = Outcome::none();
const Outcome kInvalid = Outcome::error(MediaError::InvalidPayload);
const Outcome kUnsupported = Outcome::error(MediaError::UnsupportedCodec);
Outcome frame(ByteVector bytes) { return Outcome::frame(std::move(bytes)); }

TEST(H264Depacketizer, SingleUnitWithMarkerIsAFrame) {
  H264Depacketizer d;
  EXPECT_EQ(test::push(d, {0x41, 1, 2}, true, 1, 10), frame({0, 0, 0, 1, 0x41, 1, 2}));
}

TEST(H264Depacketizer, StapAThenFuAGiveParameterSetsAndTheRebuiltUnit) {
  const ByteVector sps = unit_of(0x67, 9);
  const ByteVector pps = unit_of(0x68, 4);
  // Each aggregated unit is preceded by its size as two big-endian bytes.
  const ByteVector stap = concat({{0x78}, {0, 9}, sps, {0, 4}, pps});  // type 24, NRI 3
  H264Depacketizer d;
  EXPECT_EQ(test::push(d, stap, false, 1, 10), kNone);
  // FU header 0x85 is start bit plus type 5. The rebuilt header 0x65 combines the indicator's NRI
  // with the fragment's type.
  EXPECT_EQ(test::push(d, {0x7C, 0x85, 1, 2}, false, 2, 10), kNone);  // start
  EXPECT_EQ(test::push(d, {0x7C, 0x05, 3}, false, 3, 10), kNone);     // middle
  EXPECT_EQ(test::push(d, {0x7C, 0x45, 4}, true, 4, 10),              // end
            frame(concat({kCode4, sps, kCode4, pps, kCode4, {0x65, 1, 2, 3, 4}})));
}

TEST(H264Depacketizer, RebuiltHeaderKeepsForbiddenBitAndNriOfTheIndicator) {
  H264Depacketizer d;
  // Indicator 0xBC has F set and NRI 1. Header 0xC1 sets both start and end with type 1, so the
  // rebuilt byte is 0x80 | 0x20 | 1 = 0xA1.
  EXPECT_EQ(test::push(d, {0xBC, 0xC1, 9}, true, 1, 10), frame({0, 0, 0, 1, 0xA1, 9}));
}

TEST(H264Depacketizer, FuAWithoutItsStartDropsTheFrame) {
  H264Depacketizer d;
  // A middle fragment with no start, then the end with the marker: nothing is emitted, and the
  // next frame starts clean.
  EXPECT_EQ(test::push(d, {0x7C, 0x05, 3}, false, 1, 10), kNone);
  EXPECT_EQ(test::push(d, {0x7C, 0x45, 4}, true, 2, 10), kNone);
  EXPECT_EQ(test::push(d, {0x41, 5}, true, 3, 20), frame({0, 0, 0, 1, 0x41, 5}));
  // A continuation after a complete unit is appended: the E bit is not examined.
  EXPECT_EQ(test::push(d, {0x41, 5}, false, 4, 30), kNone);
  // The trailing 6 lands in the 0x41 unit rather than in a new one.
  EXPECT_EQ(test::push(d, {0x7C, 0x05, 6}, true, 5, 30), frame({0, 0, 0, 1, 0x41, 5, 6}));
}

TEST(H264Depacketizer, MalformedPayloads) {
  struct Bad {
    const char* name;
    ByteVector payload;
    Outcome expected;
  };
  // Type 0, types 25 to 27 and 29 to 31 are unsupported. Structural errors in STAP-A and FU-A,
  // including a fragment claiming type 0 or 24, are invalid.
  const Bad cases[] = {
      {"empty", {}, kInvalid},
      {"STAP-A size 0", {0x78, 0, 0, 0x41}, kInvalid},
      {"STAP-A size overruns", {0x78, 0, 3, 0x41, 1}, kInvalid},
      {"STAP-A one stray byte", {0x78, 0, 1, 0x41, 7}, kInvalid},
      {"FU-A of one byte", {0x7C}, kInvalid},
      {"FU-A type 0", {0x7C, 0x80}, kInvalid},
      {"FU-A type 24", {0x7C, 0x98, 1}, kInvalid},
      {"type 0", {0x00, 1}, kUnsupported},
      {"STAP-B", {0x19, 1}, kUnsupported},
      {"MTAP16", {0x1A, 1}, kUnsupported},
      {"MTAP24", {0x1B, 1}, kUnsupported},
      {"FU-B", {0x1D, 0x85, 1}, kUnsupported},
      {"reserved 30", {0x1E}, kUnsupported},
      {"reserved 31", {0x1F}, kUnsupported},
  };
  for (const Bad& c : cases) {
    H264Depacketizer d;
    EXPECT_EQ(test::push(d, c.payload, true, 1, 10), c.expected) << c.name;
  }
  H264Depacketizer d;
  EXPECT_EQ(test::push(d, {0x78}, true, 1, 10), kNone) << "a STAP-A without units is accepted";
}

TEST(H264Depacketizer, UnitsBeforeAMalformedStapAEntryStayInTheFrame) {
  H264Depacketizer d;
  // The first entry, 0x67 1, is complete before the second's size of 9 overruns. It is kept and
  // leads the next emitted frame.
  EXPECT_EQ(test::push(d, {0x78, 0, 2, 0x67, 1, 0, 9, 0x68}, false, 1, 10), kInvalid);
  EXPECT_EQ(test::push(d, {0x41, 2}, true, 2, 10), frame({0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x41, 2}));
}

TEST(H264Depacketizer, EmptyPayloadTouchesNoState) {
  H264Depacketizer d;
  EXPECT_EQ(test::push(d, {0x41, 1}, false, 1, 10), kNone);
  // Reusing sequence 2 on the next push shows the empty payload consumed nothing, and the pending
  // 0x41 1 unit survives.
  EXPECT_EQ(test::push(d, {}, false, 2, 10), kInvalid);
  EXPECT_EQ(test::push(d, {0x41, 2}, true, 2, 10), frame({0, 0, 0, 1, 0x41, 1, 0, 0, 0, 1, 0x41, 2}));
}

TEST(H264RoundTrip, PacketizedFramesComeBackWithFourByteStartCodes) {
  std::mt19937 random(99);
  H264Depacketizer d;
  // Starting near the top of the 16-bit sequence and 32-bit timestamp ranges makes both wrap
  // within the 40 frames.
  RtpStreamState stream = stream_at(65530, 0xFFFFFF00);
  for (int n = 0; n < 40; ++n) {
    std::vector<ByteVector> units;
    const std::size_t count = 1 + random() % 4;
    for (std::size_t u = 0; u < count; ++u) {
      // Sizes around the fragment boundaries, and bodies free of start codes.
      const std::size_t sizes[] = {1, 2, 1199, 1200, 1201, 2397, 2398, 5000};
      ByteVector unit = repeat(0x55, sizes[random() % 8]);
      // NRI is 0 to 3 and type is 1 to 23, so no unit looks like an aggregation or fragmentation
      // packet.
      unit[0] = static_cast<std::uint8_t>((random() % 4) << 5 | (1 + random() % 23));
      units.push_back(unit);
    }
    ByteVector annexb;
    ByteVector expected;
    for (const ByteVector& unit : units) {
      annexb = concat({annexb, random() % 2 ? kCode3 : kCode4, unit});
      // Whatever code length went in, the depacketizer emits four-byte codes.
      expected = concat({expected, kCode4, unit});
    }
    auto packets = packetize_h264(stream, annexb, 16.67);
    ASSERT_TRUE(packets);
    Outcome last;
    for (const OutgoingRtpPacket& packet : *packets) {
      ASSERT_LE(packet.payload.size(), kMaxPayloadSize);
      last = test::push(d, packet.payload, packet.marker, packet.sequence, packet.timestamp);
    }
    // Only the last push of each frame, the one with the marker, is checked.
    EXPECT_EQ(last, frame(expected)) << "frame " << n;
  }
}

// --- Filler stripping ---------------------------------------------------------------

TEST(StripFiller, RemovesFillerUnitsAndKeepsEverythingElseByteForByte) {
  std::vector<std::uint8_t> out;
  // Type 12 (0x0C) is filler. The type 9 unit before it and the 0x65 unit after it must survive.
  const ByteVector frame = {0, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x0C, 0xFF, 0xFF, 0, 0, 1, 0x65, 0x88};
  ASSERT_TRUE(strip_h264_filler_nalus(frame, out));
  EXPECT_EQ(out, (ByteVector{0, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x65, 0x88}));

  // Start-code lengths and the zeros behind a unit stay as they were; filler
  // is recognised by the low five bits whatever NRI says.
  const ByteVector mixed = concat({{7}, kCode3, {0x41, 0, 0}, kCode4, {0x6C, 1}, kCode4, kCode3, {0x65}});
  ASSERT_TRUE(strip_h264_filler_nalus(mixed, out));
  // The byte before the first code and the empty unit between the back-to-back codes are dropped
  // as well.
  EXPECT_EQ(out, concat({kCode3, {0x41, 0, 0}, kCode3, {0x65}}));
}

TEST(StripFiller, LeavesTheFrameAsItIsWhenNothingOrEverythingWouldGo) {
  // Preset to 42, so any write to out on refusal would show.
  std::vector<std::uint8_t> out = {42};
  // No filler, empty input, filler without a start code, only filler, and only codes: each returns
  // false.
  for (const ByteVector& frame : {ByteVector{}, concat({kCode4, {0x65, 1}, kCode3, {0x41}}), ByteVector{0x0C, 1, 2},
                                  concat({kCode4, {0x0C, 0xFF}, kCode3, {0x0C}}), concat({kCode4, kCode4})}) {
    EXPECT_FALSE(strip_h264_filler_nalus(frame, out));
    EXPECT_EQ(out, ByteVector{42});
  }
}

}  // namespace
}  // namespace quillon::video
