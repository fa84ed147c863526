/*
 * Exercises the AV1 RTP payload code end to end: LEB128 numbers, the one-byte aggregation header,
 * read_obus splitting a temporal unit into OBUs, greedy and balanced packet plans, write_packet,
 * packetize_av1 and Av1Depacketizer. The Obu builder writes OBUs as an encoder would,
 * temporal_unit joins them into sender input, and received_form gives the bytes the receiver must
 * return, with every OBU sized but the last. Packets from packetize_av1 go back through
 * depacketize, so the round trips check sender and receiver against each other. Receiver cases
 * push payloads with marker, sequence and timestamp and compare Outcome values.
 */
#include "video/av1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "video_fixtures.h"

namespace quillon::video {
namespace {

using av1::AggregationHeader;
using av1::Leb128;
using av1::PlanEntry;
using test::ByteVector;
using test::bytes;
using test::concat;
using test::Outcome;
using test::ramp;

// Raw OBU type numbers; shifted left by 3 they fill the type field of a header byte, so 6 << 3
// gives the 0x30 seen in expected payloads below.
constexpr std::uint8_t kFrameObu = 6;
constexpr std::uint8_t kTileGroup = 4;
constexpr std::uint8_t kMetadata = 5;

// Writes into a buffer of the longest possible encoding, then shrinks it to the count write_leb128
// returns; 128 comes out as the two bytes 0x80 0x01.
ByteVector leb128(std::uint64_t value) {
  ByteVector out(av1::kMaxLeb128Size);
  out.resize(av1::write_leb128(value, out.data()));
  return out;
}

// One OBU as an encoder writes it: `Obu(kFrameObu).payload(ramp(5)).bytes()`.
struct Obu {
  // Goes into bits 3 and up of the header byte; the flag bits below it come from extension and the
  // size choice.
  std::uint8_t type;
  // When set, written as one byte straight after the header, and the header gets the extension
  // flag.
  std::optional<std::uint8_t> extension;
  ByteVector body;
  // When false, bytes() omits obu_size, so a reader takes the payload to run to the end of the
  // frame.
  bool sized = true;

  explicit Obu(std::uint8_t obu_type) : type(obu_type) {}
  Obu& with_extension(std::uint8_t byte) {
    extension = byte;
    return *this;
  }
  Obu& payload(ByteVector data) {
    body = std::move(data);
    return *this;
  }
  // Payload sized so that the element (header, extension, payload) is `size`.
  Obu& element_size(std::size_t size) {
    // Subtracts the header byte and any extension byte but no size field, matching the reader's
    // element_size (1 + 1 + 200 = 202 below); size must be at least 1, or 2 with an extension.
    body = ramp(size - 1 - (extension ? 1 : 0), type);
    return *this;
  }
  Obu& unsized() {
    sized = false;
    return *this;
  }
  // with_size is a parameter rather than the sized field so received_form can choose it per OBU.
  std::uint8_t header(bool with_size) const {
    return static_cast<std::uint8_t>(type << 3 | (extension ? av1::kObuExtensionFlag : 0) |
                                     (with_size ? av1::kObuHasSizeField : 0));
  }
  // Order is header, optional extension byte, optional LEB128 length of the body, then the body,
  // the layout read_obus parses.
  ByteVector bytes(bool with_size) const {
    ByteVector out{header(with_size)};
    if (extension) out.push_back(*extension);
    if (with_size) out = concat({out, leb128(body.size())});
    return concat({out, body});
  }
  ByteVector bytes() const { return bytes(sized); }
};

// Each OBU is written sized or not as its own flag says, so a unit can end with an unsized OBU.
ByteVector temporal_unit(const std::vector<Obu>& obus) {
  ByteVector out;
  for (const Obu& obu : obus) out = concat({out, obu.bytes()});
  return out;
}

// What the receiver gives back: every OBU sized but the last.
ByteVector received_form(const std::vector<Obu>& obus) {
  ByteVector out;
  // i + 1 < size is false only for the last OBU, which loses its size field however it was sent.
  for (std::size_t i = 0; i < obus.size(); ++i) out = concat({out, obus[i].bytes(i + 1 < obus.size())});
  return out;
}

// sequence starts at 65534 so a three-packet unit uses 65535, 0 and 1 and crosses the wrap; the
// other values only need to reappear in RTP headers.
RtpStreamState stream_state(std::uint64_t max_payload_size = kMaxPayloadSize) {
  RtpStreamState stream;
  stream.max_payload_size = max_payload_size;
  stream.ssrc = 0x11223344;
  stream.timestamp = 90000;
  stream.sequence = 65534;
  stream.payload_type = 45;
  return stream;
}

// A fresh depacketizer takes the packets in order; the first error is returned, otherwise the last
// completed frame is copied into a ByteVector, or nullopt when no push completed one.
MediaResult<std::optional<ByteVector>> depacketize(const std::vector<OutgoingRtpPacket>& packets) {
  Av1Depacketizer depacketizer;
  std::optional<ByteVector> frame;
  for (const OutgoingRtpPacket& packet : packets) {
    auto pushed = depacketizer.push(packet.payload, packet.marker, packet.sequence, packet.timestamp);
    if (!pushed) return pushed.error();
    if (*pushed) frame = ByteVector((*pushed)->begin(), (*pushed)->end());
  }
  return frame;
}

// ---------------------------------------------------------------- LEB128

TEST(Av1Leb128, ReadsAndRefuses) {
  struct Case {
    ByteVector input;
    std::optional<Leb128> expected;
  };
  // Reading stops at the first byte without the high bit, so the 0xAA after 0x7F is not consumed.
  // A tenth byte may carry only the one bit left of 64: 0x01 gives the maximum, 0x02 and 0x40 need
  // more and are refused, and an eleventh byte is refused even when it adds nothing.
  const std::vector<Case> cases = {
      {bytes({0x00}), Leb128{0, 1}},
      {bytes({0x7F, 0xAA}), Leb128{127, 1}},
      {bytes({0x80, 0x01}), Leb128{128, 2}},
      {bytes({0xE5, 0x8E, 0x26}), Leb128{624485, 3}},
      {bytes({0x80, 0x00}), Leb128{0, 2}},  // padded encodings are read
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       Leb128{std::numeric_limits<std::uint64_t>::max(), 10}},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), Leb128{0, 10}},
      {bytes({}), std::nullopt},
      {bytes({0x80}), std::nullopt},                    // ends inside the number
      {bytes({0xFF, 0xFF}), std::nullopt},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}), std::nullopt},  // 65 bits
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40}), std::nullopt},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x00}), std::nullopt},  // 11 bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(av1::read_leb128(c.input), c.expected) << ::testing::PrintToString(c.input);
  }
}

TEST(Av1Leb128, WritesTheShortestEncodingAndReadsItBack) {
  const std::uint64_t values[] = {0, 1, 127, 128, 16383, 16384, 1199, 1u << 21, (1ull << 35) - 1,
                                  1ull << 63, std::numeric_limits<std::uint64_t>::max()};
  for (std::uint64_t value : values) {
    const ByteVector written = leb128(value);
    std::size_t expected_size = 1;
    while (expected_size < 10 && value >= (std::uint64_t{1} << (7 * expected_size))) ++expected_size;
    EXPECT_EQ(written.size(), expected_size) << value;
    EXPECT_EQ(av1::leb128_size(value), expected_size) << value;
    // The final byte must have its continuation bit clear, or a reader would run on.
    EXPECT_EQ(written.back() & 0x80, 0) << value;
    EXPECT_EQ(av1::read_leb128(written), (Leb128{value, expected_size})) << value;
  }
}

// ------------------------------------------------------ aggregation header

TEST(Av1AggregationHeader, ParsesAndWritesEachField) {
  struct Case {
    std::uint8_t byte;
    AggregationHeader header;
  };
  // Bit layout shown by the cases: Z is 0x80, Y is 0x40, W is the two bits 0x30 and N is 0x08;
  // 0x68 is 0x40 + 0x20 + 0x08, so Y, W of 2 and N.
  const Case cases[] = {
      {0x00, {false, false, 0, false}},
      {0x10, {false, false, 1, false}},  // Z:0 Y:0 W:1 N:0
      {0x50, {false, true, 1, false}},   // Z:0 Y:1 W:1 N:0
      {0x68, {false, true, 2, true}},    // Z:0 Y:1 W:2 N:1
      {0x90, {true, false, 1, false}},   // Z:1 Y:0 W:1 N:0
      {0xD0, {true, true, 1, false}},    // Z:1 Y:1 W:1 N:0
      {0x30, {false, false, 3, false}},
      {0xF8, {true, true, 3, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AggregationHeader::parse(c.byte), c.header) << int{c.byte};
    EXPECT_EQ(c.header.write(), c.byte) << int{c.byte};
  }
  // The three low bits are not ours to keep.
  EXPECT_EQ(AggregationHeader::parse(0x97).write(), 0x90);
}

// ------------------------------------------------------------ OBU reader

TEST(Av1ReadObus, KeepsWhatTravelsAndDropsTheRest) {
  const Obu sequence = Obu(av1::kObuSequenceHeader).payload(ramp(10));
  const Obu delimiter = Obu(av1::kObuTemporalDelimiter);
  const Obu padding = Obu(av1::kObuPadding).payload(ramp(3));
  const Obu tiles = Obu(av1::kObuTileList).payload(ramp(2));
  const Obu frame = Obu(kFrameObu).with_extension(0x28).payload(ramp(200));
  const Obu last = Obu(kTileGroup).payload(ramp(7)).unsized();

  // read_obus drops the delimiter, padding and tile list, leaving the sequence header, the frame
  // and the tile group in their original order.
  const ByteVector unit = temporal_unit({delimiter, sequence, padding, frame, tiles, last});
  auto obus = av1::read_obus(unit);
  ASSERT_TRUE(obus);
  ASSERT_EQ(obus->size(), 3u);
  // The header byte is kept as read, has-size flag included, although the size field itself is
  // consumed.
  EXPECT_EQ((*obus)[0].header, sequence.header(true));
  EXPECT_FALSE((*obus)[0].has_extension);
  EXPECT_EQ(ByteVector((*obus)[0].payload.begin(), (*obus)[0].payload.end()), sequence.body);
  EXPECT_TRUE((*obus)[1].has_extension);
  EXPECT_EQ((*obus)[1].extension, 0x28);
  EXPECT_EQ((*obus)[1].element_size(), 202u);
  EXPECT_EQ((*obus)[2].type(), kTileGroup);
  // The unsized last OBU's payload is everything after its header byte.
  EXPECT_EQ(ByteVector((*obus)[2].payload.begin(), (*obus)[2].payload.end()), last.body);
}

TEST(Av1ReadObus, RefusesTruncatedAndEmptyFrames) {
  const ByteVector sized_header = Obu(kFrameObu).payload(ramp(4)).bytes();
  struct Case {
    std::string name;
    ByteVector frame;
    MediaError error;
  };
  // A frame holding only dropped OBU types reports EmptyFrame like an empty one; any structural
  // cut reports InvalidPayload. 0x85 has its continuation bit set with nothing after it, and the
  // huge size decodes but exceeds the bytes left.
  const std::vector<Case> cases = {
      {"empty", {}, MediaError::EmptyFrame},
      {"only delimiters and padding",
       concat({Obu(av1::kObuTemporalDelimiter).bytes(), Obu(av1::kObuPadding).payload(ramp(9)).bytes(),
               Obu(av1::kObuTileList).payload(ramp(1)).unsized().bytes()}),
       MediaError::EmptyFrame},
      {"extension byte missing", bytes({kFrameObu << 3 | av1::kObuExtensionFlag}), MediaError::InvalidPayload},
      {"size field missing", bytes({kFrameObu << 3 | av1::kObuHasSizeField}), MediaError::InvalidPayload},
      {"size field cut short", bytes({kFrameObu << 3 | av1::kObuHasSizeField, 0x85}), MediaError::InvalidPayload},
      {"size past the end", ByteVector(sized_header.begin(), sized_header.end() - 1), MediaError::InvalidPayload},
      {"size wider than 64 bits",
       bytes({kFrameObu << 3 | av1::kObuHasSizeField, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}),
       MediaError::InvalidPayload},
      {"huge size", concat({bytes({kFrameObu << 3 | av1::kObuHasSizeField}), leb128(~std::uint64_t{0})}),
       MediaError::InvalidPayload},
  };
  for (const Case& c : cases) {
    auto obus = av1::read_obus(c.frame);
    ASSERT_FALSE(obus) << c.name;
    EXPECT_EQ(obus.error(), c.error) << c.name;
  }
}

TEST(Av1ReadObus, AnUnsizedObuRunsToTheEndOfTheFrame) {
  // Its payload swallows what looks like further OBUs.
  const ByteVector frame = concat({Obu(kFrameObu).payload(ramp(3)).unsized().bytes(), Obu(kMetadata).bytes()});
  auto obus = av1::read_obus(frame);
  ASSERT_TRUE(obus);
  ASSERT_EQ(obus->size(), 1u);
  // frame.size() - 1 is everything after the first header, so the metadata OBU's bytes end up
  // inside the frame OBU's payload.
  EXPECT_EQ((*obus)[0].payload.size(), frame.size() - 1);
}

// ------------------------------------------------------ planning, writing

// Packets of a temporal unit, each as its size and aggregation header byte.
struct PacketShape {
  // Whole payload length, aggregation header included.
  std::size_t size;
  // The first payload byte, which is the aggregation header.
  std::uint8_t header;
  bool operator==(const PacketShape&) const = default;
  friend void PrintTo(const PacketShape& shape, std::ostream* out) {
    *out << "{" << shape.size << ", 0x" << std::hex << int{shape.header} << std::dec << "}";
  }
};

TEST(Av1Packetize, SpreadsTemporalUnitsOverPacketsOfEvenSize) {
  struct Case {
    std::string name;
    std::vector<Obu> obus;
    std::vector<PacketShape> packets;
  };
  // With the default limit a 1199-byte element fills a 1200-byte payload and 1200 does not fit.
  // Traces: 1500 splits 751/749, each plus the header byte; 12 + 5000 gives 1 + 1 + 12 + 991, then
  // 1 + 1004 three times, then 1 + 997; four elements force W 0, so each carries a length, 1 + 4 x
  // 101 = 405; three use W 3, so only the first two have lengths.
  const std::vector<Case> cases = {
      {"one OBU of 1500", {Obu(kFrameObu).element_size(1500)}, {{752, 0x50}, {750, 0x90}}},
      {"sequence header and a frame of 5000",
       {Obu(av1::kObuSequenceHeader).element_size(12), Obu(kFrameObu).element_size(5000)},
       {{1005, 0x68}, {1005, 0xD0}, {1005, 0xD0}, {1005, 0xD0}, {998, 0x90}}},
      {"four OBUs of 100",
       {Obu(kFrameObu).element_size(100), Obu(kFrameObu).element_size(100), Obu(kFrameObu).element_size(100),
        Obu(kFrameObu).element_size(100)},
       {{405, 0x00}}},
      {"one OBU filling a packet", {Obu(kFrameObu).element_size(1199)}, {{1200, 0x10}}},
      {"one OBU one byte too large", {Obu(kFrameObu).element_size(1200)}, {{602, 0x50}, {600, 0x90}}},
      {"three OBUs, the last without a length", {Obu(1).element_size(20), Obu(5).element_size(3), Obu(6).element_size(40)},
       {{1 + 21 + 4 + 40, 0x38}}},
      {"delimiter and padding left out",
       {Obu(av1::kObuTemporalDelimiter), Obu(kFrameObu).element_size(50), Obu(av1::kObuPadding).element_size(30)},
       {{51, 0x10}}},
  };
  for (const Case& c : cases) {
    RtpStreamState stream = stream_state();
    auto packets = packetize_av1(stream, temporal_unit(c.obus), 33.0);
    ASSERT_TRUE(packets) << c.name;
    std::vector<PacketShape> shapes;
    for (const OutgoingRtpPacket& packet : *packets) shapes.push_back({packet.payload.size(), packet.payload[0]});
    EXPECT_EQ(shapes, c.packets) << c.name;
  }
}

TEST(Av1Packetize, WritesTheElementsOfFourOrMoreOBUsWithLengths) {
  // Four elements are more than W can count, so the header is 0x00 and every element, the last
  // included, follows its length 0x64 (100) without its obu_size field.
  const std::vector<Obu> obus(4, Obu(kFrameObu).element_size(100));
  RtpStreamState stream = stream_state();
  auto packets = packetize_av1(stream, temporal_unit(obus), 0.0);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 1u);
  ByteVector expected = bytes({0x00});  // Z:0 Y:0 W:0 N:0
  for (const Obu& obu : obus) expected = concat({expected, bytes({0x64}), obu.bytes(false)});
  EXPECT_EQ((*packets)[0].payload, expected);
}

TEST(Av1Plan, TheFirstPlanFillsPacketsAndBalancingEvensThemOut) {
  const std::size_t one[] = {1500};
  // Fields as used here: first OBU, offset into it, element count, bytes taken from the last
  // element, and bytes after the aggregation header. Greedy fills 1199 (1200 less the header) and
  // leaves 301; balancing evens 1500 into 751 and 749.
  auto greedy = av1::plan_greedy(one, 1200);
  ASSERT_TRUE(greedy);
  EXPECT_EQ(*greedy, (std::vector<PlanEntry>{{0, 0, 1, 1199, 1199}, {0, 1199, 1, 301, 301}}));
  auto balanced = av1::plan_packets(one, 1200);
  ASSERT_TRUE(balanced);
  EXPECT_EQ(*balanced, (std::vector<PlanEntry>{{0, 0, 1, 751, 751}, {0, 751, 1, 749, 749}}));

  // Fragments as the fourth element carry a length field of their own.
  const std::size_t five[] = {10, 10, 10, 10, 3000};
  auto plan = av1::plan_greedy(five, 1200);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->size(), 3u);
  EXPECT_EQ((*plan)[0].count, 5u);
  EXPECT_EQ((*plan)[0].size, 1199u);
  // 4 x (1 + 10) and the fragment's 2-byte length leave 1153 bytes of it.
  EXPECT_EQ((*plan)[0].last_size, 1199u - 44 - 2);

  // A limit of 2 leaves a single byte after the aggregation header and is refused; no elements at
  // all give EmptyFrame.
  EXPECT_EQ(av1::plan_greedy(one, 2).error(), MediaError::PayloadTooLarge);
  EXPECT_EQ(av1::plan_greedy({}, 1200).error(), MediaError::EmptyFrame);
}

TEST(Av1Plan, SmallestLimitsStillMakeProgress) {
  // Three bytes leave two after the aggregation header: one of OBU data
  // and one of length field at most.
  const std::size_t sizes[] = {1, 2, 1, 5, 1, 1, 1, 1};
  // Each entry must carry at least one element and stay within the limit less the header byte, so
  // no packet of the plan is empty.
  for (std::uint64_t limit : {3u, 4u, 5u}) {
    auto plan = av1::plan_packets(sizes, limit);
    ASSERT_TRUE(plan) << limit;
    for (const PlanEntry& entry : *plan) {
      EXPECT_GE(entry.count, 1u);
      EXPECT_LE(entry.size, limit - 1);
    }
  }
}

TEST(Av1WritePacket, RefusesAPacketThatDoesNotMatchItsPlan) {
  const ByteVector unit = temporal_unit({Obu(kFrameObu).element_size(100), Obu(kFrameObu).element_size(50)});
  auto obus = av1::read_obus(unit);
  ASSERT_TRUE(obus);
  ByteVector out;
  // 151 is the 100-byte element with its one-byte length plus the 50-byte last element without
  // one; with the aggregation header the packet is 152 bytes.
  EXPECT_TRUE(av1::write_packet(*obus, {0, 0, 2, 50, 151}, 0, out));
  EXPECT_EQ(out.size(), 152u);
  const PlanEntry wrong[] = {
      {0, 0, 2, 50, 150},   // size one short
      {0, 0, 3, 50, 151},   // more elements than OBUs
      {2, 0, 1, 10, 10},    // no such OBU
      {0, 100, 1, 10, 10},  // offset past the element
      {1, 10, 1, 41, 41},   // runs past the element
      {0, 0, 0, 0, 0},
  };
  for (const PlanEntry& entry : wrong) {
    // Wrong size, count, OBU index or range are all reported as InvalidPayload.
    EXPECT_EQ(av1::write_packet(*obus, entry, 0, out).error(), MediaError::InvalidPayload);
  }
}

TEST(Av1Packetize, NumbersPacketsAndAdvancesTheStream) {
  RtpStreamState stream = stream_state();
  // 3000 bytes over packets of at most 1199 bytes after the header need three packets.
  auto packets = packetize_av1(stream, temporal_unit({Obu(kFrameObu).element_size(3000)}), 16.67);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 3u);
  // Each packet takes the number after the stream's current one, wrapping after 65535.
  const std::uint16_t sequences[] = {65535, 0, 1};
  for (std::size_t i = 0; i < packets->size(); ++i) {
    const OutgoingRtpPacket& packet = (*packets)[i];
    EXPECT_EQ(packet.sequence, sequences[i]);
    EXPECT_EQ(packet.timestamp, 90000u);
    // Only the unit's last packet carries the marker bit, both in the field and in the built
    // header.
    EXPECT_EQ(packet.marker, i == 2);
    EXPECT_EQ(packet.header, build_rtp_header(45, sequences[i], 90000, 0x11223344, i == 2));
  }
  // The stream keeps the last number used, and a duration of 16.67 moves the timestamp by 1500,
  // about 90 per unit.
  EXPECT_EQ(stream.sequence, 1);
  EXPECT_EQ(stream.timestamp, 91500u);
}

TEST(Av1Packetize, FailuresSendNothingAndKeepTheTimestamp) {
  struct Case {
    std::string name;
    ByteVector frame;
    std::uint64_t max_payload_size;
    MediaError error;
  };
  const std::vector<Case> cases = {
      {"empty", {}, kMaxPayloadSize, MediaError::EmptyFrame},
      {"delimiter only", Obu(av1::kObuTemporalDelimiter).bytes(), kMaxPayloadSize, MediaError::EmptyFrame},
      {"truncated", bytes({kFrameObu << 3 | av1::kObuHasSizeField, 0x05, 1, 2}), kMaxPayloadSize,
       MediaError::InvalidPayload},
      {"payload size 3", Obu(kFrameObu).element_size(10).bytes(), 3, MediaError::PayloadTooLarge},
  };
  // Every failure must leave sequence and timestamp as they were, so a unit that sends nothing
  // uses up nothing; a limit of 3 refuses a 10-byte element with PayloadTooLarge.
  for (const Case& c : cases) {
    RtpStreamState stream = stream_state(c.max_payload_size);
    auto packets = packetize_av1(stream, c.frame, 20.0);
    ASSERT_FALSE(packets) << c.name;
    EXPECT_EQ(packets.error(), c.error) << c.name;
    EXPECT_EQ(stream.timestamp, 90000u) << c.name;
    EXPECT_EQ(stream.sequence, 65534) << c.name;
  }
  // The smallest size that works; here a fragment ends between the header
  // and the extension byte.
  RtpStreamState stream = stream_state(4);
  // a is a lone header byte; b's extension byte 0x18 and its payload travel in later packets, yet
  // the receiver rebuilds the unit.
  const std::vector<Obu> unit = {Obu(kFrameObu).element_size(1), Obu(kFrameObu).with_extension(0x18).element_size(10)};
  auto packets = packetize_av1(stream, temporal_unit(unit), 20.0);
  ASSERT_TRUE(packets);
  EXPECT_EQ((*packets)[0].payload, bytes({0x60, 0x01, 0x30, 0x34}));  // Z:0 Y:1 W:2, a whole, b's header
  EXPECT_EQ(depacketize(*packets).value(), received_form(unit));
}

// ----------------------------------------------------------- round trips

TEST(Av1RoundTrip, TheReceiverRebuildsWhatTheSenderRead) {
  const Obu sequence = Obu(av1::kObuSequenceHeader).payload(ramp(11));
  // Covers a one-byte element, fragments over many packets, an extension on a middle OBU, elements
  // at and just under the one-packet limit, and six OBUs, which force W 0.
  const std::vector<std::vector<Obu>> units = {
      {Obu(kFrameObu).element_size(1)},
      {sequence, Obu(kFrameObu).element_size(5000)},
      {sequence, Obu(kMetadata).with_extension(0x31).element_size(300), Obu(kFrameObu).element_size(2400)},
      {Obu(kTileGroup).element_size(1199), Obu(kTileGroup).element_size(1198), Obu(kTileGroup).element_size(3)},
      {Obu(kFrameObu).with_extension(0x10).element_size(200), Obu(kFrameObu).element_size(200),
       Obu(kFrameObu).element_size(200), Obu(kFrameObu).element_size(200), Obu(kFrameObu).element_size(900),
       Obu(kFrameObu).element_size(40000)},
  };
  // Both forms must come back as received_form, so whether the sender included size fields never
  // shows at the receiver.
  for (std::size_t i = 0; i < units.size(); ++i) {
    // Sent with and without size fields, the last OBU also without one.
    std::vector<Obu> unsized_last = units[i];
    unsized_last.back().unsized();
    for (const auto& unit : {units[i], unsized_last}) {
      RtpStreamState stream = stream_state();
      auto packets = packetize_av1(stream, temporal_unit(unit), 33.3);
      ASSERT_TRUE(packets) << i;
      auto frame = depacketize(*packets);
      ASSERT_TRUE(frame) << i;
      EXPECT_EQ(frame->value_or(ByteVector{}), received_form(unit)) << i;
    }
  }
}

// Seeded random temporal units and payload limits: every packet fits and
// matches its plan, balanced packets differ little, and the receiver gives
// back the OBUs.
TEST(Av1RoundTrip, RandomTemporalUnitsAndPayloadLimits) {
  // A fixed seed keeps the 1500 rounds reproducible.
  std::mt19937_64 random(20261215);
  auto uniform = [&](std::size_t low, std::size_t high) {
    return std::uniform_int_distribution<std::size_t>(low, high)(random);
  };
  std::size_t balanced_units = 0;
  for (int round = 0; round < 1500; ++round) {
    std::vector<Obu> unit;
    const std::size_t count = uniform(1, 12);
    for (std::size_t i = 0; i < count; ++i) {
      Obu obu(static_cast<std::uint8_t>(uniform(0, 1) ? kFrameObu : uniform(1, 7)));
      // read_obus would drop a temporal delimiter, leaving it out of the received frame and
      // breaking the comparison with received_form.
      if (obu.type == av1::kObuTemporalDelimiter) obu.type = kMetadata;
      if (uniform(0, 3) == 0) obu.with_extension(static_cast<std::uint8_t>(uniform(0, 255)));
      // Mostly small, sometimes many packets long.
      const std::size_t size = uniform(0, 4) == 0 ? uniform(0, 20000) : uniform(0, 400);
      obu.body = ramp(size, static_cast<std::uint8_t>(round));
      unit.push_back(std::move(obu));
    }
    if (uniform(0, 1)) unit.back().unsized();
    // A quarter of units use limits of 4 to 40, where element boundaries and length fields weigh
    // most; 4 is the smallest limit shown to work for packetize_av1 above.
    const std::uint64_t limit = uniform(0, 3) == 0 ? uniform(4, 40) : uniform(4, 1500);

    const ByteVector bytes = temporal_unit(unit);
    auto obus = av1::read_obus(bytes);
    ASSERT_TRUE(obus);
    std::vector<std::size_t> sizes;
    // Plans are built from the same element sizes read_obus reports, header and extension counted,
    // size field not.
    for (const auto& obu : *obus) sizes.push_back(obu.element_size());
    auto greedy = av1::plan_greedy(sizes, limit);
    auto plan = av1::plan_packets(sizes, limit);
    ASSERT_TRUE(greedy && plan);

    std::size_t largest = 0;
    std::size_t smallest = SIZE_MAX;
    ByteVector payload;
    for (std::size_t k = 0; k < plan->size(); ++k) {
      // Every planned packet must be writable from the parsed OBUs and fit the limit.
      ASSERT_TRUE(av1::write_packet(*obus, (*plan)[k], k, payload)) << round << " packet " << k;
      ASSERT_LE(payload.size(), limit) << round;
      largest = std::max(largest, payload.size());
      smallest = std::min(smallest, payload.size());
    }
    if (*plan != *greedy) {
      // The balanced limit leaves all but the last packet at most about a
      // byte a packet fuller than the even share, so the last one is short
      // by under two bytes a packet, plus the length fields that element
      // boundaries move around.
      ++balanced_units;
      EXPECT_LE(largest - smallest, 2 * plan->size() + 24) << round << " limit " << limit;
    }

    RtpStreamState stream = stream_state(limit);
    auto packets = packetize_av1(stream, bytes, 10.0);
    ASSERT_TRUE(packets) << round;
    // packetize_av1 must send as many packets as the balanced plan has entries.
    ASSERT_EQ(packets->size(), plan->size());
    auto frame = depacketize(*packets);
    ASSERT_TRUE(frame) << round;
    ASSERT_EQ(frame->value_or(ByteVector{}), received_form(unit)) << round << " limit " << limit;
  }
  // More than a tenth of rounds must take the balanced branch, so the spread check is actually
  // exercised.
  EXPECT_GT(balanced_units, 150u);
}

// ----------------------------------------------------------- the receiver

TEST(Av1Depacketize, OneAggregatedPacketGivesSizedOBUsButTheLast) {
  const Obu sequence = Obu(av1::kObuSequenceHeader).payload(ramp(10));
  const Obu frame = Obu(kFrameObu).payload(ramp(20, 0x40));
  // The first element's length is 11, its header plus ten payload bytes; the frame element runs to
  // the end without one.
  const ByteVector payload = concat({bytes({0x28}),  // Z:0 Y:0 W:2 N:1
                                     bytes({11}), sequence.bytes(false), frame.bytes(false)});
  Av1Depacketizer depacketizer;
  // The receiver gives the sequence header its size field back and leaves the last OBU unsized.
  EXPECT_EQ(test::push(depacketizer, payload, true, 1, 3000),
            Outcome::frame(concat({sequence.bytes(true), frame.bytes(false)})));
}

TEST(Av1Depacketize, KeepsAndChecksSizeFieldsSentOnTheWire) {
  const Obu obu = Obu(kFrameObu).payload(ramp(6));
  Av1Depacketizer depacketizer;
  // W:1, the OBU still carrying its obu_size.
  EXPECT_EQ(test::push(depacketizer, concat({bytes({0x10}), obu.bytes(true)}), true, 1, 10),
            Outcome::frame(obu.bytes(false)));
  ByteVector wrong = concat({bytes({0x10}), obu.bytes(true)});
  // Byte 0 is the aggregation header, byte 1 the OBU header, byte 2 its size field of 6.
  wrong[2] = 5;  // obu_size one short of the element
  EXPECT_EQ(test::push(depacketizer, wrong, true, 2, 20), Outcome::error(MediaError::InvalidPayload));
}

// One packet handed to the receiver, with the Outcome that push must give.
struct Push {
  ByteVector payload;
  bool marker;
  std::uint16_t sequence;
  std::uint32_t timestamp;
  Outcome expected;
};

struct ReceiverCase {
  std::string name;
  std::vector<Push> pushes;
  // Bytes the receiver still holds as a pending fragment after the last push.
  std::size_t pending_after;
};

TEST(Av1Depacketize, Sequences) {
  const Outcome none = Outcome::none();
  const Outcome invalid = Outcome::error(MediaError::InvalidPayload);
  const Obu a = Obu(kFrameObu).payload(ramp(8));
  const ByteVector a_element = a.bytes(false);
  // a's element is 9 bytes, header plus 8, split 4 and 5 to act as a fragment across two packets.
  const ByteVector a_head(a_element.begin(), a_element.begin() + 4);
  const ByteVector a_tail(a_element.begin() + 4, a_element.end());
  // A 4-byte element sent whole.
  const ByteVector b = Obu(kTileGroup).payload(ramp(3, 0x70)).bytes(false);
  const Outcome whole_a = Outcome::frame(a.bytes(false));

  // A frame whose start is missing or whose sequence skips yields nothing up to its marker, and
  // the next frame, even at the same timestamp, is rebuilt. A new timestamp discards a pending
  // fragment; a same-timestamp packet that does not continue it fails and leaves its 4 bytes
  // pending. Zero-length elements are skipped, and b then returns with its size field.
  const std::vector<ReceiverCase> cases = {
      {"fragments joined",
       {{concat({bytes({0x50}), a_head}), false, 7, 1, none},  // Z:0 Y:1 W:1
        {concat({bytes({0x90}), a_tail}), true, 8, 1, whole_a}},  // Z:1 Y:0 W:1
       0},
      {"continuation without a start drops the frame",
       {{concat({bytes({0xD0}), a_tail}), false, 7, 1, none},
        {concat({bytes({0x10}), b}), true, 8, 1, none},
        {concat({bytes({0x10}), b}), true, 9, 2, Outcome::frame(b)}},
       0},
      {"continuation without a start ends the frame at the marker",
       {{concat({bytes({0x90}), a_tail}), true, 7, 1, none}, {concat({bytes({0x10}), b}), true, 8, 1, Outcome::frame(b)}},
       0},
      {"marker with Y fails, the next frame is whole",
       {{concat({bytes({0x50}), a_head}), true, 7, 1, invalid},
        {concat({bytes({0x50}), a_head}), false, 8, 2, none},
        {concat({bytes({0x90}), a_tail}), true, 9, 2, whole_a}},
       0},
      {"a gap drops the frame and the pending fragment with it",
       {{concat({bytes({0x50}), a_head}), false, 7, 1, none},
        {concat({bytes({0x90}), a_tail}), true, 9, 1, none},
        {concat({bytes({0x10}), b}), true, 10, 1, Outcome::frame(b)}},
       0},
      {"a new timestamp forgets the pending fragment",
       {{concat({bytes({0x50}), a_head}), false, 7, 1, none}, {concat({bytes({0x10}), b}), true, 8, 2, Outcome::frame(b)}},
       0},
      {"pending fragment not continued",
       {{concat({bytes({0x50}), a_head}), false, 7, 1, none}, {concat({bytes({0x10}), b}), true, 8, 1, invalid}},
       4},
      {"the end of a fragment and a whole OBU",
       {{concat({bytes({0x50}), a_head}), false, 7, 1, none},
        {concat({bytes({0xA0}), bytes({5}), a_tail, b}), true, 8, 1,  // Z:1 W:2
         Outcome::frame(concat({a.bytes(true), b}))}},
       0},
      {"Z and N together", {{concat({bytes({0x98}), b}), true, 7, 1, invalid}}, 0},
      {"empty payload", {{{}, true, 7, 1, invalid}}, 0},
      {"aggregation header only, W 0", {{bytes({0x00}), true, 7, 1, none}}, 0},
      {"fewer elements than W", {{concat({bytes({0x30}), bytes({4}), b}), true, 7, 1, invalid}}, 0},
      {"length past the end", {{concat({bytes({0x00}), bytes({5}), b}), true, 7, 1, invalid}}, 0},
      {"length cut short", {{bytes({0x00, 0x80}), true, 7, 1, invalid}}, 0},
      {"extension flag without the byte", {{bytes({0x10, kFrameObu << 3 | 0x04}), true, 7, 1, invalid}}, 1},
      {"size field cut short", {{bytes({0x10, kFrameObu << 3 | 0x02, 0x81}), true, 7, 1, invalid}}, 2},
      {"zero-length elements are skipped",
       {{concat({bytes({0x00}), bytes({0}), bytes({4}), b, bytes({0})}), true, 7, 1, Outcome::frame(Obu(kTileGroup).payload(ramp(3, 0x70)).bytes(true))}},
       0},
  };
  for (const ReceiverCase& c : cases) {
    Av1Depacketizer depacketizer;
    for (std::size_t i = 0; i < c.pushes.size(); ++i) {
      const Push& push = c.pushes[i];
      EXPECT_EQ(test::push(depacketizer, push.payload, push.marker, push.sequence, push.timestamp), push.expected)
          << c.name << ", push " << i;
    }
    // Checked once per case, after its last push.
    EXPECT_EQ(depacketizer.format().pending_size(), c.pending_after) << c.name;
  }
}

TEST(Av1Depacketize, AFailingPacketKeepsWhatItsEarlierElementsAdded) {
  const ByteVector a = Obu(kFrameObu).payload(ramp(5)).bytes(false);
  const ByteVector b = Obu(kTileGroup).payload(ramp(3, 0x70)).bytes(false);
  Av1Depacketizer depacketizer;
  // W:0: a whole, then a length running past the end.
  EXPECT_EQ(test::push(depacketizer, concat({bytes({0x00, 6}), a, bytes({9}), b}), false, 1, 5),
            Outcome::error(MediaError::InvalidPayload));
  // a stays in the assembler with its one-byte size field added, 6 + 1 = 7 bytes, and the frame is
  // not marked lost, so the next packet completes it.
  EXPECT_EQ(depacketizer.assembler().size(), a.size() + 1);
  EXPECT_FALSE(depacketizer.assembler().lost());
  EXPECT_EQ(test::push(depacketizer, concat({bytes({0x10}), b}), true, 2, 5),
            Outcome::frame(concat({Obu(kFrameObu).payload(ramp(5)).bytes(true), b})));
}

// An OBU of 8 MiB split over packets waits whole in the pending fragment:
// once it has moved into the frame, or its frame was abandoned, that
// buffer goes rather than staying pinned.
TEST(Av1Depacketize, AnOutsizedPendingFragmentGivesItsMemoryBack) {
  // One 1 MiB part per packet: the first starts a fragment with Y set and seven more continue it,
  // so about 8 MiB waits pending.
  const ByteVector part = ramp(1 << 20);
  for (bool finish : {true, false}) {
    Av1Depacketizer depacketizer;
    std::uint16_t sequence = 1;
    (void)depacketizer.push(concat({bytes({0x50}), bytes({kFrameObu << 3}), part}), false, sequence++, 5);
    for (int i = 0; i < 7; ++i) (void)depacketizer.push(concat({bytes({0xD0}), part}), false, sequence++, 5);
    EXPECT_GT(depacketizer.format().pending_capacity(), kKeptBufferCapacity);
    // Finishing adds a ninth part with the marker; abandoning sends a new timestamp. Either way
    // the pending buffer must shrink to at most kKeptBufferCapacity afterwards.
    if (finish) {
      auto frame = depacketizer.push(concat({bytes({0x90}), part}), true, sequence++, 5);
      ASSERT_TRUE(frame && *frame);
      // Nine 1 MiB parts plus the header and size field exceed 9 MiB.
      EXPECT_GT((*frame)->size(), 9u << 20);
    } else {
      const ByteVector b = Obu(kTileGroup).payload(ramp(3)).bytes(false);
      EXPECT_EQ(test::push(depacketizer, concat({bytes({0x10}), b}), true, sequence++, 6), Outcome::frame(b));
    }
    EXPECT_LE(depacketizer.format().pending_capacity(), kKeptBufferCapacity) << finish;
  }
}

TEST(Av1Depacketize, AnOBUPastTheFrameCapDropsTheFrame) {
  // A cap of 64: the first packet adds 41 bytes, the continuation brings the OBU to 81, past the
  // cap, so the frame is lost and the pending fragment emptied at once.
  Av1Depacketizer depacketizer(64);
  const ByteVector head = ramp(40);
  EXPECT_EQ(test::push(depacketizer, concat({bytes({0x50}), bytes({kFrameObu << 3}), head}), false, 1, 5),
            Outcome::none());
  EXPECT_EQ(test::push(depacketizer, concat({bytes({0xD0}), head}), false, 2, 5), Outcome::none());
  EXPECT_TRUE(depacketizer.assembler().lost());
  EXPECT_EQ(depacketizer.format().pending_size(), 0u);
  // The lost frame's closing packet yields nothing, and the next timestamp starts clean.
  EXPECT_EQ(test::push(depacketizer, concat({bytes({0x90}), head}), true, 3, 5), Outcome::none());
  const ByteVector b = Obu(kTileGroup).payload(ramp(3)).bytes(false);
  EXPECT_EQ(test::push(depacketizer, concat({bytes({0x10}), b}), true, 4, 6), Outcome::frame(b));
}

}  // namespace
}  // namespace quillon::video
