/*
 * Drives Depacketizer through FlagFormat, a payload format whose first byte alone decides whether
 * a packet starts, ends, is refused or fails, so every assembler path can be reached without a
 * real codec. A table of push sequences checks the result of each packet in turn. After each push
 * it also checks that a lost frame holds no bytes. Further tests count format resets, check when a
 * returned frame stops being valid, exercise the frame-size cap at 16 bytes, and follow the
 * buffer's capacity across outsized frames. Results are compared as test::Outcome values from the
 * fixtures.
 */
#include "video/assembler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "video_fixtures.h"

namespace quillon::video {
namespace {

using test::ByteVector;
using test::Outcome;

// A payload format reduced to flags, so that every path of the assembler
// can be driven: first byte S (starts a frame), E (ends it, like VP9's E
// bit), BAD (refused before any state changes), FAIL (refused after its
// data was appended); the rest is frame data.
constexpr std::uint8_t S = 0x01;
constexpr std::uint8_t E = 0x02;
constexpr std::uint8_t BAD = 0x04;
constexpr std::uint8_t FAIL = 0x08;

struct FlagFormat {
  struct Packet {
    std::uint8_t flags;
  };
  // Counts calls to reset(). FormatStateIsResetWheneverAFrameBeginsOrEnds reads it through
  // depacketizer.format().
  int resets = 0;

  MediaResult<Packet> inspect(Payload payload) const {
    // Empty or BAD payloads are refused here in inspect, which the table shows leaves the
    // assembler's state and timestamp untouched.
    if (payload.empty() || (payload[0] & BAD)) return MediaError::InvalidPayload;
    return Packet{payload[0]};
  }
  bool ends_frame(const Packet& packet, bool marker) const { return marker || (packet.flags & E); }
  MediaStatus append(FrameWriter& out, const Packet& packet, Payload payload, bool) {
    // The start check applies only while the frame holds no bytes. A non-S packet then reports a
    // missing start and still succeeds, without appending anything.
    if (!(packet.flags & S) && out.empty()) {
      out.missing_start();
      return {};
    }
    // The flag byte is stripped and only the rest is appended. When the writer refuses the bytes,
    // as the cap tests show it does once the frame would pass the cap, the packet succeeds and
    // FAIL is never looked at.
    if (!out.append({payload.subspan(1)})) return {};
    // FAIL errors only after its bytes are in. This is why FailedAppendKeepsItsBytesAndBookkeeping
    // still returns {1, 2, 3}.
    if (packet.flags & FAIL) return MediaError::InvalidPayload;
    return {};
  }
  void reset() { ++resets; }
};

struct Push {
  ByteVector payload;
  bool marker;
  std::uint16_t sequence;
  std::uint32_t timestamp;
  Outcome expected;
};

struct Case {
  std::string name;
  std::vector<Push> pushes;
};

const Outcome kNone = Outcome::none();
Outcome frame(ByteVector bytes) { return Outcome::frame(std::move(bytes)); }
const Outcome kInvalid = Outcome::error(MediaError::InvalidPayload);

class AssemblerSequences : public testing::TestWithParam<Case> {};

// Besides the expected outcome of each push, a lost assembler must hold zero bytes after every
// push.
TEST_P(AssemblerSequences, GiveTheExpectedFrames) {
  Depacketizer<FlagFormat> depacketizer;
  const std::vector<Push>& pushes = GetParam().pushes;
  for (std::size_t i = 0; i < pushes.size(); ++i) {
    const Push& p = pushes[i];
    EXPECT_EQ(test::push(depacketizer, p.payload, p.marker, p.sequence, p.timestamp), p.expected) << "push " << i;
    const FrameAssembler& assembler = depacketizer.assembler();
    if (assembler.lost()) {
      EXPECT_EQ(assembler.size(), 0u) << "push " << i << ": a dropped frame keeps bytes";
    }
  }
}

// Each push is {payload, marker, sequence, timestamp, expected}, and the payload's first byte is
// the flags. In GapDropsTheRestOfTheFrame, 10 followed by 12 skips 11. Bytes 3, 4 and 5 are then
// discarded, and even the marker at 14 yields nothing, until S at timestamp 200 starts afresh. In
// SequenceWrapsWithinAFrame, 65535 followed by 0 counts as consecutive.
INSTANTIATE_TEST_SUITE_P(
    Table, AssemblerSequences,
    testing::Values(
        Case{"OnePacketFrame", {{{S | E, 1, 2}, false, 7, 100, frame({1, 2})}}},
        Case{"MarkerEndsAFrameOfThreePackets",
             {{{S, 1}, false, 10, 100, kNone}, {{0, 2}, false, 11, 100, kNone}, {{0, 3}, true, 12, 100, frame({1, 2, 3})}}},
        Case{"NewTimestampDropsAnUnfinishedFrameSilently",
             {{{S, 1}, false, 10, 100, kNone},
              {{S, 5}, false, 12, 200, kNone},  // the sequence is not compared across frames
              {{0, 6}, true, 13, 200, frame({5, 6})}}},
        Case{"GapDropsTheRestOfTheFrame",
             {{{S, 1}, false, 10, 100, kNone},
              {{0, 3}, false, 12, 100, kNone},
              {{0, 4}, false, 13, 100, kNone},
              {{0, 5}, true, 14, 100, kNone},
              {{S, 9}, true, 15, 200, frame({9})}}},
        Case{"DuplicateCountsAsAGap",
             {{{S, 1}, false, 10, 100, kNone}, {{0, 2}, false, 11, 100, kNone}, {{0, 2}, false, 11, 100, kNone},
              {{0, 3}, true, 12, 100, kNone}}},
        Case{"ReorderCountsAsAGap",
             {{{S, 1}, false, 10, 100, kNone}, {{0, 3}, false, 12, 100, kNone}, {{0, 2}, true, 11, 100, kNone}}},
        Case{"SequenceWrapsWithinAFrame",
             {{{S, 1}, false, 65535, 100, kNone}, {{0, 2}, true, 0, 100, frame({1, 2})}}},
        Case{"MissingStartDropsTheFrame",
             {{{0, 1}, false, 10, 100, kNone}, {{0, 2}, true, 11, 100, kNone}, {{S, 3}, true, 12, 200, frame({3})}}},
        Case{"MissingStartOnAMarkerPacketEndsThere",
             {{{0, 1}, true, 10, 100, kNone}, {{S, 2}, true, 11, 100, frame({2})}}},
        Case{"AfterAFrameTheSameTimestampBeginsAnotherWithoutSequenceCheck",
             {{{S, 1}, true, 10, 100, frame({1})}, {{S, 2}, false, 500, 100, kNone}, {{0, 3}, true, 501, 100, frame({2, 3})}}},
        Case{"EndBitEndsTheFrameWithoutMarker",
             {{{S, 1}, false, 10, 100, kNone},
              {{E, 2}, false, 11, 100, frame({1, 2})},
              {{S | E, 3}, false, 12, 100, frame({3})}}},
        Case{"EndBitEndsADroppedFrame",
             {{{S, 1}, false, 10, 100, kNone}, {{E, 2}, false, 12, 100, kNone}, {{S, 3}, true, 13, 100, frame({3})}}},
        Case{"RefusedPayloadChangesNoState",
             {{{S, 1}, false, 10, 100, kNone},
              {{BAD, 9}, false, 11, 100, kInvalid},
              {{}, false, 11, 100, kInvalid},
              {{BAD}, true, 11, 300, kInvalid},  // not even a new timestamp is taken
              {{0, 2}, true, 11, 100, frame({1, 2})}}},
        Case{"FailedAppendKeepsItsBytesAndBookkeeping",
             {{{S, 1}, false, 10, 100, kNone},
              {{FAIL, 2}, false, 11, 100, kInvalid},
              {{0, 3}, true, 12, 100, frame({1, 2, 3})}}},
        Case{"FailedMarkerPacketLeavesTheFrameOpen",
             {{{S, 1}, false, 10, 100, kNone}, {{FAIL, 2}, true, 11, 100, kInvalid}, {{0, 3}, true, 12, 100, frame({1, 2, 3})}}},
        Case{"EmptyFrameIsNoFrame", {{{S}, true, 10, 100, kNone}, {{S, 1}, true, 11, 100, frame({1})}}},
        Case{"DroppedFrameLooksAtNoPayload",
             {{{S, 1}, false, 10, 100, kNone}, {{FAIL, 2}, false, 12, 100, kNone}, {{FAIL, 3}, true, 13, 100, kNone}}}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Resets come when a frame begins (pushes 1 and 4, each at a new timestamp) and when one ends
// (push 3 by its marker). Push 5 resets too, because its marker ends a frame already dropped by
// the jump from 4 to 9. The BAD packet is refused in inspect and changes nothing.
TEST(Assembler, FormatStateIsResetWheneverAFrameBeginsOrEnds) {
  Depacketizer<FlagFormat> depacketizer;
  auto resets = [&] { return depacketizer.format().resets; };
  (void)depacketizer.push(ByteVector{S, 1}, false, 1, 100);
  EXPECT_EQ(resets(), 1);  // new frame
  (void)depacketizer.push(ByteVector{0, 2}, false, 2, 100);
  EXPECT_EQ(resets(), 1);
  (void)depacketizer.push(ByteVector{0, 3}, true, 3, 100);
  EXPECT_EQ(resets(), 2);  // frame taken
  (void)depacketizer.push(ByteVector{S, 4}, false, 4, 200);
  EXPECT_EQ(resets(), 3);
  (void)depacketizer.push(ByteVector{0, 5}, true, 9, 200);
  EXPECT_EQ(resets(), 4);  // a dropped frame ended
  (void)depacketizer.push(ByteVector{BAD}, true, 10, 300);
  EXPECT_EQ(resets(), 4);
}

// The first frame is read before the next push. That push, at the same timestamp, begins a new
// frame and drops it for lacking S, leaving the assembler empty.
TEST(Assembler, ReturnedFrameStaysValidUntilTheNextPush) {
  Depacketizer<FlagFormat> depacketizer;
  auto first = depacketizer.push(ByteVector{S | E, 1, 2, 3}, false, 1, 100);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(ByteVector((*first)->begin(), (*first)->end()), (ByteVector{1, 2, 3}));
  EXPECT_EQ(test::push(depacketizer, {0, 9}, true, 2, 100), kNone);  // begins a new frame, drops for no S
  EXPECT_EQ(depacketizer.assembler().size(), 0u);
}

// The cap, shrunk to 16 bytes for the test.
class AssemblerCap : public testing::Test {
 protected:
  // The cap of 16 bytes is passed to the constructor. data(flags, size) gives `size` frame bytes
  // after the flag byte, which replaces the ramp's first element. For size 3 the frame bytes are
  // {1, 2, 3}, as ALargerFrameIsDroppedLikeOneWithAGap expects.
  Depacketizer<FlagFormat> depacketizer{16};
  ByteVector data(std::uint8_t flags, std::size_t size) {
    ByteVector payload = test::ramp(size + 1);
    payload[0] = flags;
    return payload;
  }
};

// 10 + 6 = 16 bytes, exactly the cap, is still returned whole.
TEST_F(AssemblerCap, AFrameOfExactlyTheCapIsReturned) {
  EXPECT_EQ(test::push(depacketizer, data(S, 10), false, 1, 100), kNone);
  auto last = test::push(depacketizer, data(0, 6), true, 2, 100);
  ASSERT_TRUE(std::holds_alternative<ByteVector>(last.value));
  EXPECT_EQ(std::get<ByteVector>(last.value).size(), 16u);
}

// 10 + 7 = 17 passes 16, so the frame is lost at the second packet.
TEST_F(AssemblerCap, ALargerFrameIsDroppedLikeOneWithAGap) {
  EXPECT_EQ(test::push(depacketizer, data(S, 10), false, 1, 100), kNone);
  EXPECT_EQ(test::push(depacketizer, data(0, 7), false, 2, 100), kNone);
  EXPECT_TRUE(depacketizer.assembler().lost());
  EXPECT_EQ(depacketizer.assembler().size(), 0u);
  EXPECT_EQ(depacketizer.assembler().capacity(), 0u);  // memory given back
  // The rest of the frame is not looked at, errors included; its marker ends it.
  EXPECT_EQ(test::push(depacketizer, data(FAIL, 1), false, 3, 100), kNone);
  EXPECT_EQ(test::push(depacketizer, data(0, 1), true, 4, 100), kNone);
  EXPECT_FALSE(depacketizer.assembler().has_timestamp());
  // The stream goes on.
  EXPECT_EQ(test::push(depacketizer, data(S, 3), true, 5, 200), frame({1, 2, 3}));
}

// A single packet of 17 bytes passes the cap. Its marker ends the frame at once and clears the
// timestamp.
TEST_F(AssemblerCap, APacketThatCrossesTheCapAndEndsTheFrameReturnsNothing) {
  EXPECT_EQ(test::push(depacketizer, data(S, 17), true, 1, 100), kNone);
  EXPECT_FALSE(depacketizer.assembler().has_timestamp());
  // Refused before anything is appended: the error of a later part of the
  // same packet never surfaces.
  EXPECT_EQ(test::push(depacketizer, data(S | FAIL, 17), false, 2, 200), kNone);
  EXPECT_TRUE(depacketizer.assembler().lost());
}

// One outsized frame must not pin its buffer for the life of the stream;
// frames of ordinary size keep theirs, so they do not grow it again.
TEST(Assembler, BufferOfAnOutsizedFrameIsGivenBackOnceDoneWith) {
  // For each way a big frame can end, a buffer grown past kKeptBufferCapacity must shrink back to
  // at most that. Eight 1 MiB chunks plus a one-byte final chunk give (8 << 20) + 1 = 8388609
  // bytes.
  constexpr std::size_t kKept = kKeptBufferCapacity;
  auto chunk = [](std::uint8_t flags, std::size_t size) {
    ByteVector payload(size + 1, 0x11);
    payload[0] = flags;
    return payload;
  };
  Depacketizer<FlagFormat> depacketizer;
  const FrameAssembler& assembler = depacketizer.assembler();
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  // Eight 1 MiB packets; `end` says how the frame ends.
  auto big_frame = [&](const char* end) {
    ++timestamp;
    for (int i = 0; i < 8; ++i) (void)depacketizer.push(chunk(i == 0 ? S : 0, 1 << 20), false, sequence++, timestamp);
    EXPECT_GT(assembler.capacity(), kKept);
    if (std::string(end) == "marker") {
      auto frame = depacketizer.push(chunk(0, 1), true, sequence++, timestamp);
      ASSERT_TRUE(frame && *frame);
      EXPECT_EQ((*frame)->size(), (8u << 20) + 1);
      depacketizer.frame_taken();  // copied out: no need to wait for the next packet
      EXPECT_LE(assembler.capacity(), kKept);
    } else if (std::string(end) == "gap") {
      (void)depacketizer.push(chunk(0, 1), false, ++sequence, timestamp);
      // Using ++sequence rather than sequence++ skips one number. The one-byte push is therefore a
      // gap that drops the frame, and its buffer, before any marker arrives.
      EXPECT_LE(assembler.capacity(), kKept) << end;
    }
    // "new timestamp": the next frame simply begins.
  };
  for (const char* end : {"marker", "gap", "new timestamp"}) {
    big_frame(end);
    // For "new timestamp", no ending packet was pushed: this S packet at a fresh timestamp drops
    // the unfinished big frame. After each ending, capacity must be back within kKept.
    EXPECT_EQ(test::push(depacketizer, chunk(S, 10), false, sequence++, ++timestamp), kNone);
    EXPECT_LE(assembler.capacity(), kKept) << end;
  }
  // A stream of 2 MiB frames keeps one buffer for all of them.
  const std::uint8_t* data = nullptr;
  // Frames 1 and 2 must come from the same storage. Frame 0 is not compared because it may be the
  // one that grows the buffer after the earlier frames gave theirs back.
  for (int frame = 0; frame < 3; ++frame) {
    ++timestamp;
    (void)depacketizer.push(chunk(S, 1 << 20), false, sequence++, timestamp);
    auto done = depacketizer.push(chunk(0, 1 << 20), true, sequence++, timestamp);
    ASSERT_TRUE(done && *done);
    if (frame == 1) {
      data = (*done)->data();
    } else if (frame == 2) {
      EXPECT_EQ((*done)->data(), data);
    }
  }
}

// The default cap is 64 * 1024 * 1024 = 67108864 bytes, and a default-constructed Depacketizer
// uses it.
TEST(Assembler, DefaultCapIs64MiB) {
  EXPECT_EQ(kMaxFrameSize, 64u * 1024 * 1024);
  EXPECT_EQ(Depacketizer<FlagFormat>().assembler().max_frame_size(), kMaxFrameSize);
}

}  // namespace
}  // namespace quillon::video
