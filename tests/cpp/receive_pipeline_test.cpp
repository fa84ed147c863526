/*
 * Exercises the receive side from the inside out. It covers the reorder buffer, which releases
 * packets in sequence order, asks for gaps and gives them up after a hold, and the per-codec
 * key-frame and clean-start checks. It then covers the video stream, which combines reordering,
 * RTX repair and frame assembly and asks for key frames, the RTCP feedback writer, and the
 * pipeline that routes packets by SSRC and opens sealed datagrams. Traces drive each object with
 * times in milliseconds, converted to the seconds the code takes, and compare what it hands out at
 * each step. RTP timestamps are 90 × the time in ms, so arrival times and the media clock agree
 * and jitter stays zero.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "receive/feedback.h"
#include "receive/keyframe.h"
#include "receive/pipeline.h"
#include "receive/reorder.h"
#include "receive/video_stream.h"
#include "transport/crypto.h"
#include "video/nack.h"
#include "video/rtp.h"

namespace quillon::receive {
namespace {

using Bytes = std::vector<std::uint8_t>;
using video::VideoCodec;

// --- Reorder buffer -----------------------------------------------------------

struct Arrival {
  double at_ms;
  std::uint16_t sequence;
};
struct Released {
  // lost_before counts the sequence numbers given up just before this packet was released.
  std::uint16_t sequence;
  std::int64_t lost_before;
  bool operator==(const Released&) const = default;
};
void PrintTo(const Released& r, std::ostream* out) { *out << r.sequence << "/" << r.lost_before; }

struct ReorderCase {
  std::string name;
  std::vector<Arrival> arrivals;
  double release_at_ms;
  std::vector<Released> expected;
  std::vector<std::uint16_t> nacked;  // asked for at the release time
};

class ReorderTrace : public ::testing::TestWithParam<ReorderCase> {};

// Each arrival pushed (timestamp 90 x its time, so no jitter) and released
// at its time; then one last release and nacks at release_at_ms.
TEST_P(ReorderTrace, ReleasesInOrderAndGivesGapsUpOnce) {
  // Worked examples with the 160 ms hold: in gap_waits_for_its_hold, 12 is missing from 210 ms, so
  // at 369 it is still held and asked for, and it is given up only after 370. In
  // gap_given_up_after_hold, 14 comes out with lost_before 2, for 12 and 13. In the jump case, 201
  // confirms the jump to 200, so 12 to 199 (188 numbers) are given up at once, while a lone 900 is
  // simply dropped.
  const ReorderCase& c = GetParam();
  // Capacity 64 is what makes a confirmed jump from 11 to 200 too large to hold, so all the
  // numbers in between are given up.
  ReorderBuffer buffer(64);
  buffer.set_rtt_ms(100.0);
  std::vector<ReleasedPacket> out;
  for (const Arrival& a : c.arrivals) {
    // Each payload is the low byte of its sequence number, so every released packet can be checked
    // against its own number.
    const std::uint8_t byte = static_cast<std::uint8_t>(a.sequence);
    buffer.push(a.sequence, static_cast<std::uint32_t>(a.at_ms * 90), false, std::vector<std::uint8_t>{byte},
                a.at_ms / 1000, false);
    buffer.release(a.at_ms / 1000, out);
  }
  buffer.release(c.release_at_ms / 1000, out);
  std::vector<std::uint16_t> nacked;
  buffer.nacks(c.release_at_ms / 1000, nacked);
  std::vector<Released> got;
  for (const ReleasedPacket& p : out) {
    got.push_back({p.sequence, p.lost_before});
    EXPECT_EQ(p.payload, std::vector<std::uint8_t>{static_cast<std::uint8_t>(p.sequence)});
  }
  EXPECT_EQ(got, c.expected);
  EXPECT_EQ(nacked, c.nacked);
}

// Hold with a 100 ms round trip and no jitter: 160 ms (also the start hold).
INSTANTIATE_TEST_SUITE_P(
    Receive, ReorderTrace,
    ::testing::Values(
        ReorderCase{"start_held", {{0, 10}, {5, 11}}, 100, {}, {}},
        ReorderCase{"start_released_after_hold", {{0, 10}, {5, 11}}, 161, {{10, 0}, {11, 0}}, {}},
        ReorderCase{"earlier_packet_within_start_hold_comes_first", {{0, 10}, {5, 8}}, 161, {{8, 0}}, {9}},
        ReorderCase{"reordered", {{0, 10}, {200, 12}, {201, 11}, {202, 13}}, 203,
                    {{10, 0}, {11, 0}, {12, 0}, {13, 0}}, {}},
        ReorderCase{"gap_waits_for_its_hold", {{0, 10}, {200, 11}, {210, 13}}, 369, {{10, 0}, {11, 0}}, {12}},
        ReorderCase{"gap_given_up_after_hold", {{0, 10}, {200, 11}, {210, 14}}, 371,
                    {{10, 0}, {11, 0}, {14, 2}}, {}},
        ReorderCase{"nack_again_a_round_trip_later", {{0, 10}, {200, 11}, {210, 13}, {260, 14}}, 310,
                    {{10, 0}, {11, 0}}, {12}},
        ReorderCase{"wraps", {{0, 65534}, {200, 65535}, {201, 1}, {202, 0}}, 203,
                    {{65534, 0}, {65535, 0}, {0, 0}, {1, 0}}, {}},
        ReorderCase{"duplicates_dropped", {{0, 10}, {200, 11}, {201, 11}, {202, 10}}, 203, {{10, 0}, {11, 0}}, {}},
        ReorderCase{"unconfirmed_stray_costs_nothing", {{0, 10}, {200, 11}, {201, 900}, {202, 12}, {203, 13}}, 204,
                    {{10, 0}, {11, 0}, {12, 0}, {13, 0}}, {}},
        ReorderCase{"confirmed_jump_past_capacity_gives_all_up", {{0, 10}, {200, 11}, {201, 200}, {202, 201}}, 203,
                    {{10, 0}, {11, 0}, {200, 188}, {201, 0}}, {}},
        ReorderCase{"confirmed_restart_behind", {{0, 5000}, {200, 5001}, {201, 100}, {202, 101}}, 203,
                    {{5000, 0}, {5001, 0}, {100, 0}, {101, 0}}, {}}),
    [](const auto& info) { return info.param.name; });

// With a 40 ms RTT the hold is 70 ms and a gap is asked for again every 40 ms. So 2 and 3 are
// nacked at 100 ms, not at 139, again at the 140 ms deadline, and given up at 170 ms as one gap of
// two packets. After that no deadline remains.
TEST(ReceiveReorder, NacksOncePerRoundTripUntilGivenUp) {
  ReorderBuffer buffer(64);
  buffer.set_rtt_ms(40.0);  // hold 70 ms, retry every 40 ms
  std::vector<ReleasedPacket> out;
  std::vector<std::uint16_t> nacked;
  auto push = [&](std::uint16_t seq, double ms) {
    buffer.push(seq, static_cast<std::uint32_t>(ms * 90), false, std::vector<std::uint8_t>{1}, ms / 1000, false);
  };
  auto nacks_at = [&](double ms) {
    nacked.clear();
    buffer.release(ms / 1000, out);
    buffer.nacks(ms / 1000, nacked);
    return nacked;
  };
  push(1, 0);
  EXPECT_TRUE(nacks_at(100).empty());
  push(4, 100);
  EXPECT_EQ(nacks_at(100), (std::vector<std::uint16_t>{2, 3}));
  EXPECT_TRUE(nacks_at(139).empty());
  ASSERT_TRUE(buffer.next_deadline());
  EXPECT_DOUBLE_EQ(*buffer.next_deadline(), 0.14);
  EXPECT_EQ(nacks_at(140), (std::vector<std::uint16_t>{2, 3}));
  EXPECT_TRUE(nacks_at(171).empty());  // given up at 170
  EXPECT_EQ(buffer.gaps_given_up(), 1u);
  EXPECT_EQ(buffer.packets_given_up(), 2u);
  EXPECT_FALSE(buffer.next_deadline());
}

// A 100 ms RTT with no jitter gives 160 ms, and 10 ms of jitter adds 40 ms. A zero RTT gives the
// 20 ms floor and 1000 ms is capped at 500 ms. A missing or NaN RTT falls back to 160 ms, and
// negative jitter does not lower the hold.
TEST(ReceiveReorder, HoldFollowsRoundTripAndJitterWithinBounds) {
  EXPECT_DOUBLE_EQ(hold_seconds(std::nullopt, 0.0), 0.16);
  EXPECT_DOUBLE_EQ(hold_seconds(0.0, 0.0), 0.02);
  EXPECT_DOUBLE_EQ(hold_seconds(100.0, 10.0), 0.2);
  EXPECT_DOUBLE_EQ(hold_seconds(1000.0, 0.0), 0.5);
  EXPECT_DOUBLE_EQ(hold_seconds(std::numeric_limits<double>::quiet_NaN(), -5.0), 0.16);
}

// --- Key frames ---------------------------------------------------------------

struct KindCase {
  std::string name;
  VideoCodec codec;
  Bytes frame;
  bool key;
  bool clean;  // starts_cleanly with parameter sets seen
  bool clean_without_parameter_sets;
};

class FrameKind : public ::testing::TestWithParam<KindCase> {};

// Each frame is checked three ways: whether it is a key frame, and whether it starts cleanly with
// the third argument true or false. A key frame need not start cleanly, as
// h264_idr_not_first_slice shows.
TEST_P(FrameKind, MatchesTheCodecRules) {
  const KindCase& c = GetParam();
  // The AV1 case with an oversized size field must not count as a key frame, though it still
  // starts cleanly.
  EXPECT_EQ(is_key_frame(c.codec, c.frame), c.key);
  EXPECT_EQ(starts_cleanly(c.codec, c.frame, true), c.clean);
  EXPECT_EQ(starts_cleanly(c.codec, c.frame, false), c.clean_without_parameter_sets);
}

INSTANTIATE_TEST_SUITE_P(
    Receive, FrameKind,
    ::testing::Values(
        KindCase{"h264_sps_idr", VideoCodec::H264, {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x65, 0x88}, true, true, true},
        KindCase{"h264_bare_idr", VideoCodec::H264, {0, 0, 0, 1, 0x65, 0x88}, true, false, true},
        KindCase{"h264_idr_not_first_slice", VideoCodec::H264, {0, 0, 0, 1, 0x65, 0x48}, true, false, false},
        KindCase{"h264_delta", VideoCodec::H264, {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x41, 0x9A}, false, true, true},
        KindCase{"h264_three_byte_code_only", VideoCodec::H264, {0, 0, 1, 0x65, 0x88}, false, false, false},
        KindCase{"h265_cra", VideoCodec::H265, {0, 0, 0, 1, 42, 1, 0x80}, true, false, true},
        KindCase{"h265_vps_idr", VideoCodec::H265, {0, 0, 0, 1, 64, 1, 0x0C, 0, 0, 0, 1, 38, 1, 0x80}, true, true,
                 true},
        KindCase{"h265_trail", VideoCodec::H265, {0, 0, 0, 1, 2, 1, 0x80}, false, false, false},
        KindCase{"vp8_key", VideoCodec::VP8, {0x10, 0x02, 0x00, 0x9d, 0x01, 0x2a, 0x40}, true, true, true},
        KindCase{"vp8_delta", VideoCodec::VP8, {0x11, 0x02, 0x00, 0x9d, 0x01, 0x2a}, false, false, false},
        KindCase{"vp9_key", VideoCodec::VP9, {0x82, 0x49, 0x83, 0x42, 0x00}, true, true, true},
        KindCase{"vp9_inter", VideoCodec::VP9, {0x86, 0x49, 0x83, 0x42, 0x00}, false, false, false},
        KindCase{"av1_td_key", VideoCodec::AV1, {0x12, 0x00, 0x32, 0x01, 0x10}, true, true, true},
        KindCase{"av1_frame_inter", VideoCodec::AV1, {0x32, 0x01, 0x30}, false, false, false},
        KindCase{"av1_huge_size_field", VideoCodec::AV1, {0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
                 false, true, true},
        KindCase{"empty", VideoCodec::H264, {}, false, false, false}),
    [](const auto& info) { return info.param.name; });

// --- Video stream -------------------------------------------------------------

// One VP8 packet per frame: descriptor with S, then a key or delta frame.
Bytes vp8_frame(bool key, std::uint8_t tag) {
  // The tag is always the last byte, which Collect reads back through data.back(). The key frame
  // carries 9d 01 2a, the VP8 key-frame start code, after the descriptor and frame tag bytes.
  if (key) return {0x10, 0x00, 0x00, 0x00, 0x9d, 0x01, 0x2a, tag};
  return {0x10, 0x01, 0x00, 0x00, tag};
}

struct Sent {
  // Media is pushed as is, Rtx is prefixed with its original sequence number in big-endian order,
  // and ShortRtx is a one-byte payload too short to hold that number.
  enum Kind { Media, Rtx, ShortRtx } kind;
  std::uint16_t sequence;
  bool key;
};
struct Got {
  std::uint8_t tag;
  bool key;
  // dropped_before counts frames dropped since the previous frame handed out.
  std::uint64_t dropped_before;
  bool operator==(const Got&) const = default;
};
void PrintTo(const Got& g, std::ostream* out) { *out << int(g.tag) << (g.key ? "K" : "") << "-" << g.dropped_before; }

struct Step {
  double at_ms;
  std::vector<Sent> sent;
  std::vector<Got> frames;
  std::vector<std::uint16_t> nacks;
  bool pli;
};
struct StreamCase {
  std::string name;
  std::vector<Step> steps;
};

class StreamTrace : public ::testing::TestWithParam<StreamCase> {};

class Collect final : public FrameSink {
 public:
  std::vector<Got> got;
  // The timestamp argument is ignored, and the tag is taken from the frame's last byte.
  void frame(std::uint32_t, std::span<const std::uint8_t> data, bool key, std::uint64_t dropped) override {
    got.push_back({data.back(), key, dropped});
  }
};

// The frame of sequence number s is tagged s and stamped 90 x the time its
// first transmission is sent at, which is when it arrives.
TEST_P(StreamTrace, HandsOutDecodableFramesAndAsksForRepairs) {
  // A 50 ms RTT gives an 85 ms hold, so the first frames come out at 90 ms, and a gap seen at 100
  // ms is given up at 185 ms.
  VideoStream stream(VideoCodec::VP8, 64, 50.0);  // hold 85 ms
  // In given_up_then_key_frame, 11 is nacked at 100 and at 160 ms and given up at 185. That leaves
  // 12 undecodable and a PLI due at 186. The delta frame 13 yields nothing, and key frame 14
  // reports dropped_before 2, for 12 and 13.
  for (const Step& step : GetParam().steps) {
    const double now = step.at_ms / 1000;
    for (const Sent& s : step.sent) {
      const auto ts = static_cast<std::uint32_t>(step.at_ms * 90);
      Bytes payload = vp8_frame(s.key, static_cast<std::uint8_t>(s.sequence));
      if (s.kind == Sent::Media) {
        stream.push(s.sequence, ts, true, payload, now);
      } else if (s.kind == Sent::Rtx) {
        payload.insert(payload.begin(), {static_cast<std::uint8_t>(s.sequence >> 8),
                                         static_cast<std::uint8_t>(s.sequence)});
        stream.push_rtx(ts, true, payload, now);
      } else {
        stream.push_rtx(ts, true, Bytes{0x01}, now);
      }
    }
    Collect sink;
    // Frames, nacks and the PLI are each read at the same now, after that step's packets are
    // pushed.
    stream.frames(now, sink);
    std::vector<std::uint16_t> nacks;
    stream.nacks(now, nacks);
    EXPECT_EQ(sink.got, step.frames) << "at " << step.at_ms << " ms";
    EXPECT_EQ(nacks, step.nacks) << "at " << step.at_ms << " ms";
    EXPECT_EQ(stream.pli(now), step.pli) << "at " << step.at_ms << " ms";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Receive, StreamTrace,
    ::testing::Values(
        StreamCase{"in_order_after_start_hold",
                   {{0, {{Sent::Media, 10, true}}, {}, {}, false},
                    {30, {{Sent::Media, 11, false}}, {}, {}, false},
                    {90, {}, {{10, true, 0}, {11, false, 0}}, {}, false},
                    {100, {{Sent::Media, 12, false}}, {{12, false, 0}}, {}, false}}},
        StreamCase{"repaired_by_rtx",
                   {{0, {{Sent::Media, 10, true}}, {}, {}, false},
                    {90, {}, {{10, true, 0}}, {}, false},
                    {100, {{Sent::Media, 12, false}}, {}, {11}, false},
                    {130, {{Sent::Rtx, 11, false}}, {{11, false, 0}, {12, false, 0}}, {}, false}}},
        StreamCase{"given_up_then_key_frame",
                   {{0, {{Sent::Media, 10, true}}, {}, {}, false},
                    {90, {}, {{10, true, 0}}, {}, false},
                    {100, {{Sent::Media, 12, false}}, {}, {11}, false},
                    {160, {}, {}, {11}, false},
                    {186, {}, {}, {}, true},  // given up at 185: 12 dropped, a key frame asked for
                    {190, {{Sent::Media, 13, false}}, {}, {}, false},
                    {230, {}, {}, {}, false},  // within a round trip plus the hold of the PLI
                    {330, {}, {}, {}, true},   // its key frame did not come: again
                    {340, {{Sent::Media, 14, true}}, {{14, true, 2}}, {}, false},
                    {350, {{Sent::Media, 15, false}}, {{15, false, 0}}, {}, false}}},
        StreamCase{"no_key_frame_yet",
                   {{0, {{Sent::Media, 10, false}}, {}, {}, false},
                    {90, {}, {}, {}, true},
                    {100, {{Sent::Media, 11, true}}, {{11, true, 1}}, {}, false}}},
        StreamCase{"short_rtx_dropped",
                   {{0, {{Sent::Media, 10, true}}, {}, {}, false},
                    {90, {{Sent::ShortRtx, 0, false}}, {{10, true, 0}}, {}, false},
                    {100, {{Sent::Media, 11, false}}, {{11, false, 0}}, {}, false}}}),
    [](const auto& info) { return info.param.name; });

// The one-byte RTX payload counts as an RTX error and the descriptor with X set but no extension
// byte as a payload error. A descriptor alone yields neither a frame nor an error, so only frame 1
// comes out.
TEST(ReceiveStream, CountsWhatItDid) {
  VideoStream stream(VideoCodec::VP8, 64, 50.0);
  stream.push(1, 0, true, vp8_frame(true, 1), 0.0);
  stream.push_rtx(0, true, Bytes{0x01}, 0.0);
  stream.push(2, 90, true, Bytes{0x10}, 0.001);  // descriptor only: nothing to decode
  stream.push(3, 180, true, Bytes{0x80}, 0.002);  // X set, extension byte missing: refused
  Collect sink;
  stream.frames(1.0, sink);
  EXPECT_EQ(sink.got, (std::vector<Got>{{1, true, 0}}));
  EXPECT_EQ(stream.counters().rtx_errors, 1u);
  EXPECT_EQ(stream.counters().payload_errors, 1u);
  EXPECT_EQ(stream.counters().key_frames, 1u);
  // After the two packets that yielded nothing, the stream is left waiting for a key frame.
  EXPECT_TRUE(stream.waiting_for_key_frame());
}

// --- Feedback -----------------------------------------------------------------

struct FeedbackCase {
  std::string name;
  std::vector<std::uint16_t> nacked;
  bool pli;
  Bytes expected;
};

class Feedback : public ::testing::TestWithParam<FeedbackCase> {};

TEST_P(Feedback, WritesNackThenPli) {
  const FeedbackCase& c = GetParam();
  Bytes out{0xEE};  // appended to, not replaced
  write_feedback(0x01020304, 0x0A0B0C0D, c.nacked, c.pli, out);
  EXPECT_EQ(Bytes(out.begin() + 1, out.end()), c.expected);
  if (c.nacked.empty()) return;
  // The NACK's entries name exactly the numbers asked for.
  auto parsed = video::NackFeedback::parse(std::span<const std::uint8_t>(out).subspan(9, out[4] * 4u - 4));
  ASSERT_TRUE(parsed);
  std::set<std::uint16_t> named;
  // Each entry is expanded through for_each_lost, so the set matches the requested numbers with
  // duplicates removed.
  for (const auto& entry : parsed->entries) entry.for_each_lost([&](std::uint16_t s) { named.insert(s); });
  EXPECT_EQ(named, std::set<std::uint16_t>(c.nacked.begin(), c.nacked.end()));
}

// Both are RTCP packets with FMT 1, type 205 for the NACK and 206 for the PLI, carrying sender
// SSRC 0x01020304 and media SSRC 0x0A0B0C0D. kNackHead's length of 3 leaves room for exactly one
// entry.
const Bytes kNackHead{0x81, 205, 0, 3, 1, 2, 3, 4, 10, 11, 12, 13};
const Bytes kPli{0x81, 206, 0, 2, 1, 2, 3, 4, 10, 11, 12, 13};
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// In the wrap case, duplicates are merged and PID 65534 with mask 0x0007 covers 65535, 0 and 1. In
// the seventeen case, 117 is 17 past 100, beyond the mask's 16 bits, so it starts a second entry
// whose bit 0 covers 118.
INSTANTIATE_TEST_SUITE_P(
    Receive, Feedback,
    ::testing::Values(FeedbackCase{"nothing", {}, false, {}}, FeedbackCase{"pli_only", {}, true, kPli},
                      FeedbackCase{"one_entry_across_the_wrap", {1, 65535, 0, 65534, 0}, false,
                                   join({kNackHead, {0xFF, 0xFE, 0x00, 0x07}})},
                      FeedbackCase{"seventeen_apart_is_two_entries", {118, 100, 117}, true,
                                   join({Bytes{0x81, 205, 0, 4, 1, 2, 3, 4, 10, 11, 12, 13}, {0, 100, 0, 0},
                                         {0, 117, 0, 1}, kPli})}),
    [](const auto& info) { return info.param.name; });

// --- Pipeline -----------------------------------------------------------------

StreamConfig vp8_stream(std::uint32_t media_ssrc, std::optional<std::uint32_t> rtx_ssrc = std::nullopt,
                        std::optional<std::uint8_t> rtx_payload_type = std::nullopt, std::size_t capacity = 1024) {
  // Streams use a capacity of 1024 and a 50 ms RTT unless a test passes another capacity.
  StreamConfig config;
  config.media_ssrc = media_ssrc;
  config.rtx_ssrc = rtx_ssrc;
  config.rtx_payload_type = rtx_payload_type;
  config.codec = VideoCodec::VP8;
  config.capacity = capacity;
  config.rtt_ms = 50.0;
  return config;
}

// SSRC 2 is already stream 1's RTX SSRC, 3's RTX collides with media SSRC 1, and 4 uses the same
// SSRC for both. Capacities 15 and 16385 are refused, each refusal as a Value error. Once stream 1
// is removed, its RTX SSRC 2 is free again.
TEST(ReceivePipeline, RegistryRefusesCollidingSsrcsAndBadCapacity) {
  VideoReceivePipeline pipeline;
  ASSERT_TRUE(pipeline.add_stream(vp8_stream(1, 2)));
  for (const StreamConfig& config : {vp8_stream(2), vp8_stream(3, 1), vp8_stream(4, 4),
                                     vp8_stream(5, std::nullopt, std::nullopt, 15),
                                     vp8_stream(6, std::nullopt, std::nullopt, 16385)}) {
    Status added = pipeline.add_stream(config);
    ASSERT_FALSE(added) << config.media_ssrc;
    EXPECT_EQ(added.error().kind, ErrorKind::Value);
  }
  EXPECT_FALSE(pipeline.remove_stream(9));
  EXPECT_TRUE(pipeline.remove_stream(1));
  EXPECT_TRUE(pipeline.add_stream(vp8_stream(2)));
}

// Packets are routed by SSRC, and on the RTX SSRC only payload type 97 is accepted. The rejected
// payload type 98 and the unknown SSRC 300 are both counted as foreign.
TEST(ReceivePipeline, SortsBySsrcAndRtxPayloadType) {
  VideoReceivePipeline pipeline;
  ASSERT_TRUE(pipeline.add_stream(vp8_stream(100, 101, 97)));
  ASSERT_TRUE(pipeline.add_stream(vp8_stream(200)));
  const Bytes key = vp8_frame(true, 7);
  Bytes rtx = vp8_frame(false, 6);
  rtx.insert(rtx.begin(), {0, 6});
  EXPECT_TRUE(pipeline.push({100, 96, 5, 0, true, key}, 0.0));
  EXPECT_TRUE(pipeline.push({200, 96, 9, 0, true, key}, 0.0));
  EXPECT_FALSE(pipeline.push({101, 98, 6, 0, true, rtx}, 0.0));  // not the RTX payload type
  EXPECT_FALSE(pipeline.push({300, 96, 1, 0, true, key}, 0.0));
  // The RTX payload begins with 0, 6, the original sequence number 6, which follows media packet
  // 5.
  EXPECT_TRUE(pipeline.push({101, 97, 6, 3000, true, rtx}, 0.0));
  EXPECT_EQ(pipeline.foreign_packets(), 2u);
  ReceiveOutput out;
  // By 0.2 s the start hold has passed. Frames come out grouped by SSRC, with 100's two frames
  // first.
  pipeline.poll(0.2, out);
  ASSERT_EQ(out.frames.size(), 3u);
  EXPECT_EQ(out.frames[0].media_ssrc, 100u);
  EXPECT_EQ(out.frames[2].media_ssrc, 200u);
  EXPECT_TRUE(out.frames[0].key);
  EXPECT_FALSE(out.frames[1].key);  // 6 rebuilt from RTX, a continuation of 5
  // Frame data is the payload without its one-byte VP8 descriptor.
  EXPECT_EQ(Bytes(out.data(out.frames[2]).begin(), out.data(out.frames[2]).end()), Bytes(key.begin() + 1, key.end()));
}

// Seals three packets, with 3 missing, plus a corrupted copy of the first, then pushes all four in
// one batch with one arrival time each.
TEST(ReceivePipeline, OpensSealedDatagramsAndAsksForTheMissing) {
  const Bytes secret(32, 0x42);
  auto crypto = transport::TransportCryptoState::create(transport::kAes256GcmMode, secret);
  ASSERT_TRUE(crypto);
  VideoReceivePipeline pipeline;
  ASSERT_TRUE(pipeline.add_stream(vp8_stream(7)));
  std::vector<Bytes> sealed;
  for (std::uint16_t seq : {1, 2, 4}) {
    auto header = video::build_rtp_header(96, seq, seq * 3000u, 7, true);
    auto packet = transport::encrypt_packet(**crypto, header, vp8_frame(seq == 1, static_cast<std::uint8_t>(seq)));
    ASSERT_TRUE(packet);
    sealed.push_back(*packet);
  }
  sealed.push_back(sealed[0]);
  sealed.back()[14] ^= 1;  // fails authentication
  std::vector<std::span<const std::uint8_t>> views(sealed.begin(), sealed.end());
  const std::vector<double> arrivals{0.0, 0.001, 0.002, 0.003};
  auto dropped = pipeline.push_sealed(**crypto, views, arrivals);
  ASSERT_TRUE(dropped);
  // Only the corrupted copy is dropped, and the three genuine packets reach the stream.
  EXPECT_EQ(*dropped, 1u);
  // Four datagrams with a single arrival time are refused outright.
  EXPECT_FALSE(pipeline.push_sealed(**crypto, views, std::vector<double>{0.0}));
  ReceiveOutput out;
  pipeline.poll(0.01, out);  // the start is held: nothing out, 3 asked for
  EXPECT_TRUE(out.frames.empty());
  ASSERT_EQ(out.feedback.size(), 1u);
  EXPECT_EQ(out.feedback[0].media_ssrc, 7u);
  EXPECT_EQ(std::vector<std::uint16_t>(out.nacks(out.feedback[0]).begin(), out.nacks(out.feedback[0]).end()),
            std::vector<std::uint16_t>{3});
  EXPECT_FALSE(out.feedback[0].pli);
  out.clear();
  pipeline.poll(0.2, out);  // 3 given up: 4 cannot be decoded, a key frame is asked for
  ASSERT_EQ(out.frames.size(), 2u);
  // Frame 2's RTP timestamp is 2 × 3000 = 6000.
  EXPECT_EQ(out.frames[1].timestamp, 6000u);
  ASSERT_EQ(out.feedback.size(), 1u);
  // Once 3 is given up it is no longer asked for, and the PLI asks for a key frame instead.
  EXPECT_EQ(out.feedback[0].nack_count, 0u);
  EXPECT_TRUE(out.feedback[0].pli);
}

}  // namespace
}  // namespace quillon::receive
