/*
 * Checks the VP9 payload descriptor, the reading of a frame's kind and size from its uncompressed
 * header, the packetizer that picks descriptors from that reading, and the depacketizer, then
 * sends random frames through packetizer and depacketizer. Descriptor cases are parsed alone and
 * with trailing bytes, then written back. BitWriter and KeyHeader build key frame headers bit by
 * bit, so the header reader can be tried on each profile and colour space branch and on cut-off
 * input. The packetizer gets its header source apart from the frame, and an unreadable source
 * yields descriptors with neither the P bit nor the scalability structure.
 */
#include "video/vp9.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "video/packetize.h"
#include "video_fixtures.h"

namespace quillon::video {

// The name is picked by the enum's value, so this relies on Unknown, Inter and Key being 0, 1 and
// 2. The size is printed only for key frames.
void PrintTo(const Vp9FrameInfo& info, std::ostream* out) {
  const char* kinds[] = {"Unknown", "Inter", "Key"};
  *out << kinds[static_cast<int>(info.kind)];
  if (info.kind == Vp9FrameInfo::Kind::Key) *out << " " << info.width << "x" << info.height;
}

namespace {

using test::bytes;
using test::ByteVector;
using test::concat;
using test::Outcome;
using test::push_frame;
using test::ramp;
using Kind = Vp9FrameInfo::Kind;
using Group = Vp9ScalabilityStructure::PictureGroup;

// --- Descriptor -------------------------------------------------------------------

struct DescriptorCase {
  const char* name;
  ByteVector wire;
  Vp9Descriptor decoded;
};

// Each case resets d to a fresh descriptor before setting its fields. The first two cases match
// what the packetizer sends: a one-packet inter frame, and the first packet of a key frame whose
// structure holds one 640x480 layer and one picture group.
std::vector<DescriptorCase> descriptor_cases() {
  std::vector<DescriptorCase> cases;
  Vp9Descriptor d;
  d.inter_picture = true;
  d.begins_frame = true;
  d.ends_frame = true;
  cases.push_back({"as sent, inter frame in one packet", {0x4C}, d});  // I:0 P:1 L:0 F:0 B:1 E:1 V:0 Z:0

  d = Vp9Descriptor{};
  d.begins_frame = true;
  d.scalability = Vp9ScalabilityStructure{1, {{640, 480}}, std::vector<Group>{{0, true, {1}}}};
  cases.push_back({"as sent, first packet of a key frame",
                   {0x0A,                    // B:1 V:1
                    0x18,                    // N_S:0 Y:1 G:1
                    0x02, 0x80, 0x01, 0xE0,  // 640 x 480
                    0x01,                    // N_G:1
                    0x14, 0x01},             // TID:0 U:1 R:1, P_DIFF 1
                   d});

  d = Vp9Descriptor{};
  d.picture_id = 1;
  d.long_picture_id = true;
  d.begins_frame = true;
  d.ends_frame = true;
  // Id 1 marked long is written as two bytes with M set, so this descriptor is three bytes even
  // though the value would fit in seven bits.
  cases.push_back({"15-bit picture id", {0x8C, 0x80, 0x01}, d});

  d = Vp9Descriptor{};
  d.picture_id = 0x55;
  d.begins_frame = true;
  d.not_upper_reference = true;
  d.layers = Vp9LayerIndices{5, true, 2, true, 0x33};
  cases.push_back({"7-bit id, layer indices, TL0PICIDX",
                   {0xA9,         // I:1 L:1 B:1 Z:1
                    0x55,         // M:0 picture id 0x55
                    0xB5,         // TID:5 U:1 SID:2 D:1
                    0x33},        // TL0PICIDX
                   d});

  d = Vp9Descriptor{};
  d.picture_id = 0x1234;
  d.long_picture_id = true;
  d.inter_picture = true;
  d.flexible = true;
  d.ends_frame = true;
  d.layers = Vp9LayerIndices{1, false, 0, false, 0};
  // Each of the three reference diffs takes one byte, which makes this descriptor 7 bytes long.
  d.reference_diffs = {1, 2, 127};
  cases.push_back({"flexible mode with three references",
                   {0xF4,                    // I:1 P:1 L:1 F:1 E:1
                    0x92, 0x34,              // M:1 id 0x1234
                    0x20,                    // TID:1, no TL0PICIDX in flexible mode
                    0x03, 0x05, 0xFE},       // P_DIFF 1 N:1, 2 N:1, 127 N:0
                   d});

  d = Vp9Descriptor{};
  d.begins_frame = true;
  d.scalability = Vp9ScalabilityStructure{
      2, {{320, 180}, {640, 360}}, std::vector<Group>{{0, false, {}}, {2, true, {1, 2}}}};
  cases.push_back({"two layers, two groups",
                   {0x0A,
                    0x38,                    // N_S:1 Y:1 G:1
                    0x01, 0x40, 0x00, 0xB4,  // 320 x 180
                    0x02, 0x80, 0x01, 0x68,  // 640 x 360
                    0x02,                    // N_G:2
                    0x00,                    // TID:0 U:0 R:0
                    0x58, 0x01, 0x02},       // TID:2 U:1 R:2, P_DIFF 1 and 2
                   d});

  d = Vp9Descriptor{};
  d.ends_frame = true;
  // Three layers are announced with neither Y nor G, so the structure is just its count byte. The
  // groups stay nullopt here, which is not the same as an empty list.
  d.scalability = Vp9ScalabilityStructure{3, {}, std::nullopt};
  cases.push_back({"structure without sizes or groups", {0x06, 0x40}, d});  // N_S:2
  return cases;
}

TEST(Vp9Descriptor, ParsesAndWritesTheWireForm) {
  for (const DescriptorCase& c : descriptor_cases()) {
    // Alone and with two trailing bytes, parse must give the same descriptor, and size() must
    // equal the wire length.
    for (const ByteVector& payload : {c.wire, concat({c.wire, {0xAA, 0xBB}})}) {
      auto parsed = Vp9Descriptor::parse(payload);
      ASSERT_TRUE(parsed) << c.name;
      EXPECT_EQ(*parsed, c.decoded) << c.name;
      EXPECT_EQ(parsed->size(), c.wire.size()) << c.name;
    }
    // write_to into a buffer of size() bytes must reproduce the wire bytes exactly.
    ByteVector written(c.decoded.size());
    c.decoded.write_to(written);
    EXPECT_EQ(written, c.wire) << c.name;
  }
}

TEST(Vp9Descriptor, RefusesPartsThatRunPastThePayload) {
  // Each payload ends before some part that its own flags announce, and must be refused with
  // InvalidPayload.
  const ByteVector cases[] = {
      {},                  // nothing
      {0x80},              // I without the picture id
      {0x80, 0x80},        // M without the second byte
      {0x20, 0x00},        // L in non-flexible mode needs two bytes
      {0x30},              // L in flexible mode needs one
      {0x50, 0x03},        // P_DIFF says another follows
      {0x02},              // V without the structure
      concat({{0x02, 0x50}, ramp(11)}),  // N_S 2 with Y: 12 size bytes
      {0x02, 0x08},                      // G without N_G
      {0x02, 0x08, 0x02, 0x00},          // N_G 2, one entry
      {0x02, 0x08, 0x01, 0x08, 0x01},    // R 2, one P_DIFF
  };
  for (const ByteVector& payload : cases) {
    auto parsed = Vp9Descriptor::parse(payload);
    ASSERT_FALSE(parsed) << ::testing::PrintToString(payload);
    EXPECT_EQ(parsed.error(), MediaError::InvalidPayload);
  }
}

// --- Uncompressed header ----------------------------------------------------------

// Bits written most significant first.
class BitWriter {
 public:
  // Bits are taken from value starting at bit bits-1 and going down to 0. A zero byte is appended
  // whenever count_ reaches a byte boundary, and each set bit is ORed in at its place from the
  // top. For example, put(2, 2) then put(1, 1) gives 0xA0, with the unused low bits staying 0.
  BitWriter& put(std::uint32_t value, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) {
      if (count_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= static_cast<std::uint8_t>(0x80 >> (count_ % 8));
      ++count_;
    }
    return *this;
  }
  ByteVector bytes() const { return bytes_; }

 private:
  ByteVector bytes_;
  // This is the number of bits written so far; count_ % 8 is the next bit's place within the last
  // byte.
  unsigned count_ = 0;
};

// A key frame header up to the frame size, field by field.
struct KeyHeader {
  // The defaults describe a 640x480 profile 0 key frame; sync is changed only by the wrong-sync
  // case.
  unsigned profile = 0;
  unsigned color_space = 2;
  std::uint32_t sync = 0x498342;
  std::uint32_t width_minus_1 = 639;
  std::uint32_t height_minus_1 = 479;

  // Writes the fields in header order: the 2-bit value 2, the profile's low bit then its high bit,
  // and a reserved 0 for profile 3. Then come four one-bit flags, the 24-bit sync, and a bit-depth
  // bit from profile 2 up. After the colour space, a value other than 7 adds a range bit, plus
  // subsampling and reserved bits for odd profiles; 7 adds one reserved bit only in odd profiles.
  // The sizes minus one close the header.
  ByteVector bytes() const {
    BitWriter w;
    w.put(2, 2).put(profile & 1, 1).put(profile >> 1, 1);
    if (profile == 3) w.put(0, 1);
    w.put(0, 1).put(0, 1).put(1, 1).put(0, 1);  // show_existing_frame, frame_type, show_frame, error_resilient
    w.put(sync, 24);
    if (profile >= 2) w.put(1, 1);  // ten_or_twelve_bit
    w.put(color_space, 3);
    if (color_space != 7) {
      w.put(1, 1);                               // color_range
      if (profile & 1) w.put(1, 1).put(0, 1).put(0, 1);  // subsampling_x, _y, reserved
    } else if (profile & 1) {
      w.put(0, 1);
    }
    w.put(width_minus_1, 16).put(height_minus_1, 16);
    return w.bytes();
  }
};

// Drops the last drop bytes; drop must not exceed the size.
ByteVector truncated(ByteVector bytes, std::size_t drop) {
  bytes.resize(bytes.size() - drop);
  return bytes;
}

TEST(Vp9FrameInfo, ReadsKeyFramesAndTheirSize) {
  struct Case {
    const char* name;
    ByteVector header;
    Vp9FrameInfo info;
  };
  // A hand-written profile 0 640x480 key header. A trailing-bytes case uses it too, so the reader
  // must ignore whatever follows the size.
  const ByteVector example = {0x82, 0x49, 0x83, 0x42, 0x40, 0x27, 0xF0, 0x1D, 0xF0};
  // An expected {} is the default info, given when the source is neither a complete key header nor
  // a readable inter header. Sizes are the minus-one fields plus one, so 65534 gives 65535, while
  // 65535 would need 65536 and is refused.
  const Case cases[] = {
      {"profile 0 key frame 640x480", example, {Kind::Key, 640, 480}},
      {"example with trailing bytes", concat({example, ramp(20)}), {Kind::Key, 640, 480}},
      {"profile 1, subsampling bits", KeyHeader{1, 2, 0x498342, 1279, 719}.bytes(), {Kind::Key, 1280, 720}},
      {"profile 2, bit depth bit", KeyHeader{2, 1, 0x498342, 99, 49}.bytes(), {Kind::Key, 100, 50}},
      {"profile 3, reserved bit", KeyHeader{3, 5, 0x498342, 0, 0}.bytes(), {Kind::Key, 1, 1}},
      {"RGB in profile 1", KeyHeader{1, 7, 0x498342, 65534, 65534}.bytes(), {Kind::Key, 65535, 65535}},
      {"RGB in profile 0", KeyHeader{0, 7, 0x498342, 15, 31}.bytes(), {Kind::Key, 16, 32}},
      {"inter frame", {0x86, 0x00}, {Kind::Inter}},            // frame_type 1
      {"shown existing frame", {0x88}, {Kind::Inter}},         // show_existing_frame 1
      {"profile 3 inter frame", {0xB2}, {Kind::Inter}},        // marker, profile 3, reserved, frame_type 1
      {"empty", {}, {}},
      {"wrong sync code", KeyHeader{0, 2, 0x498343}.bytes(), {}},
      {"ends inside the sync code", {0x82, 0x49, 0x83}, {}},
      {"ends inside the frame size", truncated(example, 1), {}},
      {"ends inside the colour bits", truncated(KeyHeader{1}.bytes(), 5), {}},
      {"width of 65536", KeyHeader{0, 2, 0x498342, 65535, 10}.bytes(), {}},
      {"height of 65536", KeyHeader{0, 2, 0x498342, 10, 65535}.bytes(), {}},
      {"profile 3 key frame cut after its first byte", {0xB0}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_vp9_frame_info(c.header), c.info) << c.name;
}

TEST(Vp9FrameInfo, ShortSourcesNeverReadPastTheirEnd) {
  // Every prefix of a valid header, each in a buffer of exactly its size, so
  // that the sanitizers see a read past the end.
  const ByteVector full = KeyHeader{3, 2, 0x498342, 1919, 1079}.bytes();
  // n runs from 0 to one byte short of the full header. Every shorter copy must give Unknown, and
  // only the full header gives 1919 + 1 by 1079 + 1.
  for (std::size_t n = 0; n < full.size(); ++n) {
    std::vector<std::uint8_t> exact(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(read_vp9_frame_info(exact).kind, Kind::Unknown) << n;
  }
  EXPECT_EQ(read_vp9_frame_info(full), (Vp9FrameInfo{Kind::Key, 1920, 1080}));
}

// --- Packetizer -------------------------------------------------------------------

const ByteVector kKeyHeader = {0x82, 0x49, 0x83, 0x42, 0x40, 0x27, 0xF0, 0x1D, 0xF0};
// These are the bytes after the first descriptor byte of a sent key frame, as in the structure
// case above. With that first byte, a key frame's first descriptor is 9 bytes long.
const ByteVector kSentScalability = {0x18, 0x02, 0x80, 0x01, 0xE0, 0x01, 0x14, 0x01};

RtpStreamState stream_at(std::uint16_t sequence, std::uint32_t timestamp) {
  RtpStreamState stream;
  stream.ssrc = 0x9999;
  stream.payload_type = 100;
  stream.sequence = sequence;
  stream.timestamp = timestamp;
  return stream;
}

// heads holds each payload's expected descriptor; its length also says where the frame data starts
// in that payload.
struct PacketizeCase {
  const char* name;
  ByteVector header_source;  // empty: the frame itself
  std::size_t frame_size;
  std::vector<std::size_t> payload_sizes;
  std::vector<ByteVector> heads;  // each payload's descriptor
};

TEST(Vp9Packetizer, DescriptorsAndChunksFollowTheHeader) {
  const ByteVector wrong_sync = {0x82, 0x49, 0x83, 0x43, 0x40, 0x27, 0xF0, 0x1D, 0xF0};
  // Data per packet is the size limit, 1200 as these numbers imply, less the first descriptor. For
  // a key frame that is 1200 - 9 = 1191, so 3000 bytes go out as 1191, 1191 and 618 in payloads of
  // 1200, 1192 and 619. An inter frame gets 1199 per packet, giving payloads of 1200, 1200 and
  // 603. An unreadable source gives 1-byte descriptors without P.
  const PacketizeCase cases[] = {
      {"key frame, three packets", kKeyHeader, 3000, {1200, 1192, 619},
       {concat({{0x0A}, kSentScalability}), {0x00}, {0x04}}},
      {"key frame, one packet", kKeyHeader, 500, {500 + 9}, {concat({{0x0E}, kSentScalability})}},
      {"inter frame, three packets", {0x86}, 3000, {1200, 1200, 603}, {{0x48}, {0x40}, {0x44}}},
      {"inter frame, one packet", {0x86}, 10, {11}, {{0x4C}}},
      {"wrong sync code", wrong_sync, 3000, {1200, 1200, 603}, {{0x08}, {0x00}, {0x04}}},
      {"source ends in the frame size", truncated(kKeyHeader, 1), 10, {11}, {{0x0C}}},
      {"key frame exactly filling two packets", kKeyHeader, 2 * 1191, {1200, 1192},
       {concat({{0x0A}, kSentScalability}), {0x04}}},
  };
  for (const PacketizeCase& c : cases) {
    // Sequence 65535 makes the first packet 0, so packet i carries sequence i.
    RtpStreamState stream = stream_at(65535, 7);
    const ByteVector frame = ramp(c.frame_size, 1);
    auto packets = packetize_vp9(stream, frame, c.header_source, 40);
    ASSERT_TRUE(packets) << c.name;
    ASSERT_EQ(packets->size(), c.payload_sizes.size()) << c.name;
    ByteVector rebuilt;
    for (std::size_t i = 0; i < packets->size(); ++i) {
      const OutgoingRtpPacket& p = (*packets)[i];
      EXPECT_EQ(p.payload.size(), c.payload_sizes[i]) << c.name << " packet " << i;
      const std::size_t head = c.heads[i].size();
      EXPECT_EQ(ByteVector(p.payload.begin(), p.payload.begin() + static_cast<std::ptrdiff_t>(head)), c.heads[i])
          << c.name << " packet " << i;
      EXPECT_EQ(p.sequence, static_cast<std::uint16_t>(i));
      EXPECT_EQ(p.timestamp, 7u);
      EXPECT_EQ(p.marker, i + 1 == packets->size());
      rebuilt.insert(rebuilt.end(), p.payload.begin() + static_cast<std::ptrdiff_t>(head), p.payload.end());
    }
    EXPECT_EQ(rebuilt, frame) << c.name;
    // 40 ms advance the timestamp by 3600, that is 90 per millisecond.
    EXPECT_EQ(stream.timestamp, 7u + 3600u) << c.name;
  }
}

// packetize() with VideoCodec::VP9 takes the frame kind from the header source argument alone. A
// key header source gives the one-packet key descriptor 0x0E with its 9-byte prefix. A frame
// starting 0x00 reads as nothing and gives 0x0C. An empty source also gives 0x0C, although the
// frame passed is then a key header.
TEST(Vp9Packetizer, DispatchReadsTheHeaderSourceAsGiven) {
  // A metadata frame that says key frame, a frame body that says nothing.
  RtpStreamState stream = stream_at(0, 0);
  const ByteVector frame = concat({{0x00}, ramp(50)});
  auto with_metadata = packetize(VideoCodec::VP9, stream, frame, kKeyHeader, 0);
  ASSERT_TRUE(with_metadata);
  EXPECT_EQ(with_metadata->front().payload[0], 0x0E);
  EXPECT_EQ(with_metadata->front().payload.size(), 9 + frame.size());

  auto from_frame = packetize(VideoCodec::VP9, stream, frame, frame, 0);
  ASSERT_TRUE(from_frame);
  EXPECT_EQ(from_frame->front().payload[0], 0x0C);
  // An empty metadata frame gives no information either.
  auto empty_source = packetize(VideoCodec::VP9, stream, kKeyHeader, {}, 0);
  ASSERT_TRUE(empty_source);
  EXPECT_EQ(empty_source->front().payload[0], 0x0C);
}

TEST(Vp9Packetizer, RefusedFramesAdvanceNothing) {
  RtpStreamState stream = stream_at(3, 100);
  auto empty = packetize_vp9(stream, {}, kKeyHeader, 20);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), MediaError::EmptyFrame);
  // Nine bytes hold the key frame's descriptor but no data; one byte is
  // enough for other frames.
  stream.max_payload_size = 9;
  auto key = packetize_vp9(stream, ramp(5), kKeyHeader, 20);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), MediaError::PayloadTooLarge);
  stream.max_payload_size = 1;
  auto inter = packetize_vp9(stream, ramp(5), bytes({0x86}), 20);
  ASSERT_FALSE(inter);
  EXPECT_EQ(inter.error(), MediaError::PayloadTooLarge);
  // Neither refusal may move sequence or timestamp.
  EXPECT_EQ(stream.sequence, 3);
  EXPECT_EQ(stream.timestamp, 100u);

  // With a limit of 2, the one-byte descriptor leaves one data byte per packet, so a 3-byte frame
  // takes 3 packets.
  stream.max_payload_size = 2;
  auto smallest = packetize_vp9(stream, ramp(3), bytes({0x86}), 20);
  ASSERT_TRUE(smallest);
  EXPECT_EQ(smallest->size(), 3u);
}

// --- Depacketizer -----------------------------------------------------------------

const Outcome kNone = Outcome::none();
const Outcome kInvalid = Outcome::error(MediaError::InvalidPayload);
Outcome frame(ByteVector bytes) { return Outcome::frame(std::move(bytes)); }

// 0x8C sets B and E with a two-byte picture id. E alone closes the frame and clears the
// assembler's timestamp, while the marker is still clear.
TEST(Vp9Depacketizer, EndBitEndsTheFrameWithoutTheMarker) {
  Vp9Depacketizer d;
  EXPECT_EQ(test::push(d, {0x8C, 0x80, 0x01, 7, 8}, false, 1, 90), frame({7, 8}));
  EXPECT_FALSE(d.assembler().has_timestamp());
}

// Each E bit hands out the layer frame collected so far, even though the next packet shares
// timestamp 90; the layer frames are not joined into one picture.
TEST(Vp9Depacketizer, SpatialLayersOfOnePictureComeOutSeparately) {
  Vp9Depacketizer d;
  // Two layer frames of one timestamp, flexible mode with layer indices.
  EXPECT_EQ(test::push(d, {0xB8, 0x81, 0x00, 0x00, 1}, false, 1, 90), kNone);        // B, SID 0
  EXPECT_EQ(test::push(d, {0xB4, 0x81, 0x00, 0x00, 2}, false, 2, 90), frame({1, 2}));  // E
  EXPECT_EQ(test::push(d, {0xBC, 0x81, 0x00, 0x03, 3}, true, 3, 90), frame({3}));    // B E, SID 1 D
}

// The first packet's 8 structure bytes are skipped along with its descriptor byte, so only 1 and 2
// join the data.
TEST(Vp9Depacketizer, KeyFrameWithStructureAcrossPackets) {
  Vp9Depacketizer d;
  EXPECT_EQ(test::push(d, concat({{0x0A}, kSentScalability, {1, 2}}), false, 1, 90), kNone);
  EXPECT_EQ(test::push(d, {0x00, 3}, false, 2, 90), kNone);
  EXPECT_EQ(test::push(d, {0x04, 4}, true, 3, 90), frame({1, 2, 3, 4}));
}

// Without B the frame is lost, and its packets are dropped until E closes it. The jump from
// sequence 2 to 7 that follows is not treated as loss, because no frame is open any more.
TEST(Vp9Depacketizer, FrameWithoutItsBeginningIsDroppedUntilItsEnd) {
  Vp9Depacketizer d;
  EXPECT_EQ(test::push(d, {0x40, 1}, false, 1, 90), kNone);  // B clear
  EXPECT_TRUE(d.assembler().lost());
  EXPECT_EQ(test::push(d, {0x44, 2}, false, 2, 90), kNone);  // E ends the dropped frame
  EXPECT_FALSE(d.assembler().has_timestamp());
  // The next packet begins afresh, though its timestamp is the same.
  EXPECT_EQ(test::push(d, {0x4C, 3}, false, 7, 90), frame({3}));
}

TEST(Vp9Depacketizer, MalformedDescriptorIsRefusedBeforeTheSequenceIsRecorded) {
  Vp9Depacketizer d;
  // Packet 1 sets B and opens a frame at timestamp 90 with one data byte.
  EXPECT_EQ(test::push(d, {0x08, 1}, false, 1, 90), kNone);
  // A structure announcing three layer sizes in a short payload.
  EXPECT_EQ(test::push(d, concat({{0x02, 0x50}, ramp(11)}), false, 2, 90), kInvalid);
  EXPECT_EQ(d.assembler().size(), 1u);
  EXPECT_EQ(test::push(d, {0x04, 3}, true, 3, 90), kNone);  // 2 is missing
  Vp9Depacketizer fresh;
  EXPECT_EQ(test::push(fresh, {}, true, 1, 90), kInvalid);
  EXPECT_FALSE(fresh.assembler().has_timestamp());
}

// Random frames, key, inter and unreadable, through packetizer and
// depacketizer come back byte for byte.
TEST(Vp9RoundTrip, RandomFrames) {
  // The seed is fixed so failures can be replayed; below(n) gives a value from 0 to n - 1.
  std::mt19937 random(9);
  auto below = [&](std::uint32_t n) { return static_cast<std::uint32_t>(random() % n); };
  RtpStreamState stream = stream_at(65500, 0);
  Vp9Depacketizer d;
  for (int round = 0; round < 300; ++round) {
    // The limit is at least 10, so a key frame's 9-byte first descriptor still leaves room for a
    // data byte.
    stream.max_payload_size = 10 + random() % 1300;
    ByteVector frame(1 + random() % 5000);
    for (auto& byte : frame) byte = static_cast<std::uint8_t>(random());
    // The header source is a random key header, a one-byte inter header, or the frame's own random
    // bytes, which the reader may take as any kind. The key header may use any profile and colour
    // space, and minus-one sizes up to 65534 keep its size readable.
    const unsigned pick = random() % 3;
    const ByteVector source = pick == 0 ? KeyHeader{below(4), below(8), 0x498342, below(65535), below(65535)}.bytes()
                              : pick == 1 ? ByteVector{0x86} : frame;
    auto packets = packetize_vp9(stream, frame, source, 16.7);
    ASSERT_TRUE(packets);
    // Whatever descriptors the source led to, the data must come back byte for byte, and no frame
    // may appear before the last packet.
    ASSERT_EQ(push_frame(d, *packets), Outcome::frame(frame)) << "round " << round;
  }
}

}  // namespace
}  // namespace quillon::video
