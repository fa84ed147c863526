/*
 * Checks the VP8 payload descriptor, packetizer and depacketizer against fixed byte cases, then
 * sends random frames through both. Each descriptor case serves two ways: the wire form must parse
 * to the descriptor, and the descriptor must write back to the same bytes. Packetizer tests read
 * the RtpStreamState after each call, because it carries sequence, timestamp and picture id from
 * frame to frame and must not change when a frame is refused. Depacketizer tests push one packet
 * at a time through test::push and inspect the assembler between pushes, to see when a frame is
 * lost, kept or closed.
 */
#include "video/vp8.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "video_fixtures.h"

namespace quillon::video {

// gtest finds this PrintTo by argument lookup in the descriptor's namespace, so a failed EXPECT_EQ
// prints the fields. Optional fields appear only when set, and the picture id shows whether it
// came in the 15-bit form.
void PrintTo(const Vp8Descriptor& d, std::ostream* out) {
  *out << "{X " << d.extended << " N " << d.non_reference << " S " << d.start << " PID " << int{d.partition_index};
  if (d.picture_id) *out << " picture id " << *d.picture_id << (d.long_picture_id ? " (15 bits)" : " (7 bits)");
  if (d.tl0_pic_index) *out << " TL0PICIDX " << int{*d.tl0_pic_index};
  if (d.temporal_id) *out << " TID " << int{*d.temporal_id};
  *out << " Y " << d.layer_sync;
  if (d.key_index) *out << " KEYIDX " << int{*d.key_index};
  *out << "}";
}

namespace {

using test::bytes;
using test::ByteVector;
using test::concat;
using test::Outcome;
using test::push_frame;
using test::ramp;

// The picture id only exists behind the extension byte, so X is set along with it; S and the other
// fields are left for the caller to set.
Vp8Descriptor with_picture_id(std::uint16_t id, bool long_id) {
  Vp8Descriptor d;
  d.extended = true;
  d.picture_id = id;
  d.long_picture_id = long_id;
  return d;
}

// Joins a name used in failure messages, the wire bytes, and the descriptor those bytes must
// decode to.
struct DescriptorCase {
  const char* name;
  ByteVector wire;
  Vp8Descriptor decoded;
};

// Wire bytes and their meaning, checked in both directions.
std::vector<DescriptorCase> descriptor_cases() {
  std::vector<DescriptorCase> cases;
  // One descriptor object is reused, and each case resets it with a fresh value or with_picture_id
  // before setting its fields, so nothing carries over from the previous case.
  Vp8Descriptor d;
  d.start = true;
  cases.push_back({"X clear", {0x10}, d});  // X:0 N:0 S:1 PID:0

  d = with_picture_id(5, false);
  d.start = true;
  cases.push_back({"7-bit picture id", {0x90, 0x80, 0x05}, d});  // X S | I | M:0 id 5

  d = with_picture_id(5, true);
  d.start = true;
  d.tl0_pic_index = 0x17;
  d.temporal_id = 1;
  cases.push_back({"15-bit id, TL0PICIDX, T",
                   {0x90,         // X:1 R:0 N:0 S:1 R:0 PID:0
                    0xE0,         // I:1 L:1 T:1 K:0
                    0x80, 0x05,   // M:1 picture id 5
                    0x17,         // TL0PICIDX
                    0x40},        // TID:1 Y:0 KEYIDX:0
                   d});

  // These two cases compare against what sent_vp8_descriptor builds. Only the first packet gets S,
  // and both ids use the two-byte form, so id 0 still sets M and 32767 fills both bytes.
  cases.push_back({"as sent, first packet, id 0", {0x90, 0x80, 0x80, 0x00}, sent_vp8_descriptor(true, 0)});
  cases.push_back({"as sent, later packet, id 32767", {0x80, 0x80, 0xFF, 0xFF}, sent_vp8_descriptor(false, 32767)});

  // X is set but the extension byte flags nothing, so the descriptor is two bytes long with no
  // optional fields.
  d = Vp8Descriptor{};
  d.extended = true;
  cases.push_back({"X with nothing flagged", {0x80, 0x00}, d});

  d = Vp8Descriptor{};
  d.extended = true;
  d.non_reference = true;
  d.partition_index = 5;
  d.key_index = 0x1F;
  d.layer_sync = true;
  cases.push_back({"N, PID, K only", {0xA5, 0x10, 0x3F}, d});  // Y:1 KEYIDX:31
  return cases;
}

TEST(Vp8Descriptor, ParsesAndWritesTheWireForm) {
  for (const DescriptorCase& c : descriptor_cases()) {
    // Two bytes follow the descriptor, so parse must stop at the descriptor's end, and size() must
    // count only the descriptor bytes.
    auto parsed = Vp8Descriptor::parse(concat({c.wire, {0xAB, 0xCD}}));
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(*parsed, c.decoded) << c.name;
    EXPECT_EQ(parsed->size(), c.wire.size()) << c.name;
    // The buffer is sized from the descriptor itself, so a wrong size() or a short write shows up
    // as a mismatch against the wire bytes.
    ByteVector written(c.decoded.size());
    c.decoded.write_to(written);
    EXPECT_EQ(written, c.wire) << c.name;
  }
}

TEST(Vp8Descriptor, PayloadOfOnlyTheDescriptorIsValid) {
  for (const DescriptorCase& c : descriptor_cases()) {
    // Here the descriptor fills the whole payload; it must still parse, and the data part is
    // simply empty.
    auto parsed = Vp8Descriptor::parse(c.wire);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->size(), c.wire.size()) << c.name;
  }
}

TEST(Vp8Descriptor, RefusesDescriptorsLongerThanThePayload) {
  // Each payload announces, through its X, I, M, L, T or K flags, one more byte than it holds.
  const ByteVector cases[] = {
      {},                  // nothing
      {0x80},              // X without its byte
      {0x90, 0x80},        // I without the picture id
      {0x90, 0x80, 0x80},  // M without the second picture id byte
      {0x90, 0x40},        // L without TL0PICIDX
      {0x90, 0x20},        // T without its byte
      {0x90, 0x10},        // K without its byte
      {0x90, 0xF0, 0x80, 0x01, 0x02},  // all present but the last byte
  };
  for (const ByteVector& payload : cases) {
    auto parsed = Vp8Descriptor::parse(payload);
    ASSERT_FALSE(parsed) << ::testing::PrintToString(payload);
    EXPECT_EQ(parsed.error(), MediaError::InvalidPayload);
  }
}

// --- Packetizer -------------------------------------------------------------------

RtpStreamState stream_at(std::uint16_t sequence, std::uint32_t timestamp, std::uint16_t picture_id = 0) {
  RtpStreamState stream;
  stream.ssrc = 0xBEEF;
  stream.payload_type = 98;
  stream.sequence = sequence;
  stream.timestamp = timestamp;
  stream.picture_id = picture_id;
  return stream;
}

// Takes the first n payload bytes; n must not exceed the payload size.
ByteVector head(const std::vector<std::uint8_t>& payload, std::size_t n) {
  return ByteVector(payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(Vp8Packetizer, CutsTheFrameBehindFourByteDescriptors) {
  struct Case {
    std::size_t frame;
    std::vector<std::size_t> payloads;
  };
  // Each payload holds a 4-byte descriptor plus up to 1196 data bytes, which implies a default
  // limit of 1200. So 1197 bytes need a second packet of 4 + 1 = 5 bytes, and 2393 bytes need a
  // third.
  const Case cases[] = {{1, {5}}, {1196, {1200}}, {1197, {1200, 5}}, {2392, {1200, 1200}}, {2393, {1200, 1200, 5}}};
  for (const Case& c : cases) {
    // With sequence 65534, the second packet wraps to 0; picture id 300 needs the two-byte form.
    RtpStreamState stream = stream_at(65534, 1000, 300);
    const ByteVector frame = ramp(c.frame, 3);
    auto packets = packetize_vp8(stream, frame, 33.333333333333336);
    ASSERT_TRUE(packets) << c.frame;
    ASSERT_EQ(packets->size(), c.payloads.size()) << c.frame;
    ByteVector rebuilt;
    for (std::size_t i = 0; i < packets->size(); ++i) {
      const OutgoingRtpPacket& p = (*packets)[i];
      EXPECT_EQ(p.payload.size(), c.payloads[i]);
      // X | S on the first only | I | M and picture id 300 = 0x012C
      EXPECT_EQ(head(p.payload, 4), bytes({i == 0 ? std::uint8_t{0x90} : std::uint8_t{0x80}, 0x80, 0x81, 0x2C}));
      // The first packet takes the stored sequence plus one, here 65535, and later packets count
      // on with 16-bit wrap.
      EXPECT_EQ(p.sequence, static_cast<std::uint16_t>(65535 + i));
      EXPECT_EQ(p.timestamp, 1000u);
      EXPECT_EQ(p.marker, i + 1 == packets->size());
      EXPECT_EQ(p.header, build_rtp_header(98, p.sequence, 1000, 0xBEEF, p.marker));
      // Stripping the four descriptor bytes from each payload, in order, must give back the frame.
      rebuilt.insert(rebuilt.end(), p.payload.begin() + 4, p.payload.end());
    }
    EXPECT_EQ(rebuilt, frame);
    // The picture id advances once per frame, not once per packet.
    EXPECT_EQ(stream.picture_id, 301);
    // A duration of 33.33 ms adds 3000 to the timestamp, that is 90 ticks per millisecond, so 1000
    // becomes 4000.
    EXPECT_EQ(stream.timestamp, 4000u);
  }
}

TEST(Vp8Packetizer, PictureIdAdvancesPerFrameAndWrapsAt15Bits) {
  // Starting at 32766, the ids sent are 32766, 32767, 0 and 1, each with M set. The stored id ends
  // at 2, the next one to send.
  RtpStreamState stream = stream_at(0, 0, 32766);
  const std::uint8_t expected[][2] = {{0xFF, 0xFE}, {0xFF, 0xFF}, {0x80, 0x00}, {0x80, 0x01}};
  for (const auto& id : expected) {
    auto packets = packetize_vp8(stream, ramp(1196), 0);
    ASSERT_TRUE(packets);
    ASSERT_EQ(packets->size(), 1u);
    EXPECT_EQ(head(packets->front().payload, 4), bytes({0x90, 0x80, id[0], id[1]}));
  }
  EXPECT_EQ(stream.picture_id, 2);
}

TEST(Vp8Packetizer, RefusedFramesAdvanceNothing) {
  // A refused call must leave sequence, timestamp and picture id as they were, so the next frame
  // continues the stream without a gap.
  RtpStreamState stream = stream_at(7, 1000, 9);
  auto empty = packetize_vp8(stream, {}, 20);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), MediaError::EmptyFrame);

  // A limit of 4 leaves no room after the 4-byte descriptor, so even a 10-byte frame cannot be
  // sent.
  stream.max_payload_size = 4;
  auto tiny = packetize_vp8(stream, ramp(10), 20);
  ASSERT_FALSE(tiny);
  EXPECT_EQ(tiny.error(), MediaError::PayloadTooLarge);

  EXPECT_EQ(stream.sequence, 7);
  EXPECT_EQ(stream.timestamp, 1000u);
  EXPECT_EQ(stream.picture_id, 9);
}

// --- Depacketizer -----------------------------------------------------------------

const Outcome kNone = Outcome::none();
// These are the expected outcomes for the depacketizer tests: nothing yet, a refused payload, or a
// finished frame.
const Outcome kInvalid = Outcome::error(MediaError::InvalidPayload);
Outcome frame(ByteVector bytes) { return Outcome::frame(std::move(bytes)); }

TEST(Vp8Depacketizer, SkipsEveryDescriptorFormAndJoinsTheData) {
  // The three descriptors are 1, 3 and 6 bytes long. Only the data after each is kept, in packet
  // order, and the marker on the third packet closes the frame.
  Vp8Depacketizer d;
  EXPECT_EQ(test::push(d, {0x10, 1, 2}, false, 10, 90), kNone);                          // 1 byte
  EXPECT_EQ(test::push(d, {0x80, 0x80, 0x05, 3}, false, 11, 90), kNone);                 // 3 bytes
  EXPECT_EQ(test::push(d, {0x80, 0xE0, 0x80, 0x05, 0x17, 0x40, 4, 5}, true, 12, 90),  // 6 bytes
            frame({1, 2, 3, 4, 5}));
}

TEST(Vp8Depacketizer, FrameWithoutItsStartIsDropped) {
  // The first packet lacks S, so the frame at timestamp 90 is marked lost. The later start packet
  // with the same timestamp still yields nothing; only the new timestamp 180 gives a frame.
  Vp8Depacketizer d;
  EXPECT_EQ(test::push(d, {0x80, 0x80, 0x81, 0x00, 1}, false, 1, 90), kNone);  // S clear
  EXPECT_TRUE(d.assembler().lost());
  EXPECT_EQ(test::push(d, {0x90, 0x80, 0x81, 0x00, 2}, true, 2, 90), kNone);
  EXPECT_EQ(test::push(d, {0x90, 0x80, 0x81, 0x01, 3}, true, 3, 180), frame({3}));
}

TEST(Vp8Depacketizer, StartPacketWithoutDataEndsAsNoFrame) {
  Vp8Depacketizer d;
  // A lone packet that is only a descriptor, with S and the marker set, gives no frame. It leaves
  // the assembler without a timestamp, ready for the next frame.
  EXPECT_EQ(test::push(d, {0x90, 0x80, 0x80, 0x00}, true, 1, 90), kNone);
  EXPECT_FALSE(d.assembler().has_timestamp());
}

TEST(Vp8Depacketizer, MalformedDescriptorIsRefusedBeforeTheSequenceIsRecorded) {
  // Packet 2 claims a two-byte picture id but holds only one byte. It is refused before the
  // assembler sees it, so the single data byte from packet 1 stays and nothing counts as lost yet.
  Vp8Depacketizer d;
  EXPECT_EQ(test::push(d, {0x90, 0x80, 0x80, 0x00, 1}, false, 1, 90), kNone);
  EXPECT_EQ(test::push(d, {0x80, 0x80, 0x80}, false, 2, 90), kInvalid);
  EXPECT_EQ(d.assembler().size(), 1u);
  EXPECT_FALSE(d.assembler().lost());
  // Packet 2 never counted, so 3 follows a gap and the frame is lost.
  EXPECT_EQ(test::push(d, {0x80, 0x80, 0x80, 0x00, 3}, true, 3, 90), kNone);
  // An empty payload is refused on a fresh object without touching it.
  Vp8Depacketizer fresh;
  EXPECT_EQ(test::push(fresh, {}, true, 1, 90), kInvalid);
  EXPECT_FALSE(fresh.assembler().has_timestamp());
}

// Random frames through packetizer and depacketizer come back byte for byte.
TEST(Vp8RoundTrip, RandomFrames) {
  // The seed is fixed, so a failing round can be replayed.
  std::mt19937 random(8);
  // The picture id passes 32767 within the 300 rounds, so its wrap is exercised; the sequence
  // starts close to its own wrap.
  RtpStreamState stream = stream_at(65000, 0, 32700);
  Vp8Depacketizer d;
  for (int round = 0; round < 300; ++round) {
    // The limit is at least 5, so every packet has room for the 4-byte descriptor and at least one
    // data byte.
    stream.max_payload_size = 5 + random() % 1300;
    ByteVector frame(1 + random() % 5000);
    for (auto& byte : frame) byte = static_cast<std::uint8_t>(random());
    auto packets = packetize_vp8(stream, frame, 16.7);
    ASSERT_TRUE(packets);
    // push_frame fails the test if a frame appears before the last packet, so each frame must come
    // out exactly at its marker.
    ASSERT_EQ(push_frame(d, *packets), Outcome::frame(frame)) << "round " << round;
  }
}

}  // namespace
}  // namespace quillon::video
