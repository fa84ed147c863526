// The wire pieces of the send pipeline (header extension block, NACK
// feedback), the random start values and the precise wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <cstring>
#include <string>
#include <vector>

#include "core/random.h"
#include "platform/clock.h"
#include "platform/wait.h"
#include "printers.h"
#include "video/header_extension.h"
#include "video/nack.h"
#include "video/pacing.h"
#include "video/send_log.h"
#include "wine.h"

namespace quillon::video {
namespace {

using ByteVector = std::vector<std::uint8_t>;

// Sizes the buffer to block.size() and expects write_to to succeed, so a failed write shows up as
// a test failure here instead of as zero bytes compared later.
ByteVector written(const HeaderExtension& block) {
  ByteVector out(block.size());
  EXPECT_TRUE(block.write_to(out));
  return out;
}

// Each element is a one-byte header, with the id in the high nibble and the length minus one in
// the low nibble, followed by its data. The elements take 4+4+2+3+4+2+14+6+4 = 43 bytes, so one
// zero byte pads the block to 44, a multiple of 4.
TEST(HeaderExtensionTest, DefaultBlockIsFortyFourBytesLaidOutElementByElement) {
  const HeaderExtension block{0xABCD, 0x123456, false, "video", "100", false};
  const ByteVector expected = {
      0x22, 0x00, 0x00, 0x00,                    // id 2, 3 zero bytes
      0x32, 0x12, 0x34, 0x56,                    // id 3, absolute send time
      0x40, 0x00,                                // id 4, one zero byte
      0x51, 0xAB, 0xCD,                          // id 5, transport sequence
      0x62, 0x00, 0x00, 0x00,                    // id 6, 3 zero bytes
      0x70, 0x00,                                // id 7, not a screen share
      0x8C, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // id 8, 13 zero bytes
      0xA4, 'v', 'i', 'd', 'e', 'o',             // id 10, stream type
      0xB2, '1', '0', '0',                       // id 11, stream id
      0x00,                                      // padding to 44
  };
  EXPECT_EQ(block.size(), 44u);
  EXPECT_EQ(written(block), expected);
}

// Covers the extremes: zero values, the largest 16-bit sequence and 24-bit send time, both flags
// set, and one-byte and sixteen-byte texts, so each text length the writer accepts is parsed back.
TEST(HeaderExtensionTest, RoundTripsThroughParse) {
  const std::string sixteen(16, 'q');
  const HeaderExtension cases[] = {
      {0, 0, false, "video", "100", false},
      {65535, 0xFFFFFF, true, "screen", "h", true},
      {7, 1, false, sixteen, sixteen, false},
      {300, 42, true, "s", sixteen, true},
  };
  for (const HeaderExtension& block : cases) {
    const ByteVector bytes = written(block);
    // Whatever the text lengths, the padding keeps the written block a whole number of 32-bit
    // words.
    EXPECT_EQ(bytes.size() % 4, 0u);
    auto parsed = HeaderExtension::parse(bytes);
    ASSERT_TRUE(parsed) << block.stream_type << "/" << block.stream_id;
    EXPECT_EQ(*parsed, block);
  }
}

// With the last flag set, the stream id is written under id 12 instead of 11, at byte 39, where
// element 11 starts in the default block.
TEST(HeaderExtensionTest, RtxBlockCarriesTheStreamIdUnderTwelve) {
  const ByteVector bytes = written({1, 0, false, "video", "100", true});
  EXPECT_EQ(bytes[39], 0xC2);  // id 12, 3 bytes
}

// Each bad input differs from a valid block in one way only, so each refusal comes from that one
// check. Offset 18 is the data byte of element 7 and offset 43 is the padding byte.
TEST(HeaderExtensionTest, ParseRefusesOtherLayouts) {
  const ByteVector good = written({1, 2, false, "video", "100", false});
  auto changed = [&](std::size_t at, std::uint8_t value) {
    ByteVector bytes = good;
    bytes[at] = value;
    return bytes;
  };
  const ByteVector bad[] = {
      ByteVector(good.begin(), good.end() - 4),  // cut inside the last element
      changed(0, 0x23),                          // wrong length for id 2
      changed(1, 0x01),                          // element 2 data not zero
      changed(18, 0x02),                         // screen flag neither 0 nor 1
      changed(43, 0x01),                         // non-zero padding
      ByteVector(good.begin(), good.end() - 1),  // not a multiple of 4
  };
  for (const ByteVector& bytes : bad) EXPECT_FALSE(HeaderExtension::parse(bytes));
}

// The output buffer is larger than any block, so only the text length can make write_to fail. Both
// bounds are checked: an empty type and a 17-byte id.
TEST(HeaderExtensionTest, TextsOutsideOneToSixteenBytesAreRefused) {
  const std::string seventeen(17, 'x');
  const HeaderExtension empty_type{1, 0, false, "", "100", false};
  const HeaderExtension long_id{1, 0, false, "video", seventeen, false};
  ByteVector out(kMaxHeaderExtensionSize + 4);
  EXPECT_EQ(empty_type.write_to(out).error(), Error::value("RTP extension data length must be in [1, 16], got 0"));
  EXPECT_EQ(long_id.write_to(out).error(), Error::value("RTP extension data length must be in [1, 16], got 17"));
}

// Non-ASCII bytes are dropped one by one instead of discarding the whole text. The rest is cut to
// 16 bytes, and the fallback is used only when no byte is left.
TEST(HeaderExtensionTest, ExtensionTextKeepsAsciiUpToSixteenBytesOrFallsBack) {
  char storage[kMaxExtensionText];
  struct Case {
    std::string text;
    std::string expected;
  };
  // The literal is split after the escape because "\xA9b" would otherwise be read as a single hex
  // escape that swallows the b.
  const Case cases[] = {
      {"screen", "screen"},
      {"", "video"},
      {"\xC3\xA9\xC3\xA8", "video"},  // only non-ASCII bytes
      {"a\xC3\xA9" "b", "ab"},
      {"abcdefghijklmnopqrst", "abcdefghijklmnop"},
  };
  for (const Case& c : cases) EXPECT_EQ(extension_text(c.text, "video", storage), c.expected) << c.text;
}

// The 24-bit result is seconds in 6.18 fixed point: 1.5 s × 2^18 = 393216, and 64.25 s keeps only
// its last 0.25 s, 0.25 × 2^18 = 65536. Negative times give 0, and even a very large nanosecond
// count stays under 2^24.
TEST(HeaderExtensionTest, AbsSendTimeIsSixPointEighteenSecondsModulo64) {
  EXPECT_EQ(abs_send_time(0), 0u);
  EXPECT_EQ(abs_send_time(-5'000'000'000), 0u);  // before the epoch
  EXPECT_EQ(abs_send_time(1'500'000'000), 393216u);  // 1.5 s
  EXPECT_EQ(abs_send_time(64'250'000'000), 65536u);  // 64.25 s wraps to 0.25 s
  EXPECT_LT(abs_send_time(1'765'000'000'123'456'789), 1u << 24);
}

// The first byte is version 2 with the extension bit set, and the 0xBEDE profile follows the
// 12-byte header. The length word 0x000B is the 44-byte block counted in 32-bit words: 44 / 4 =
// 11. A header cut to 11 bytes is refused.
TEST(HeaderExtensionTest, AttachSetsTheExtensionBitAndProfile) {
  const RtpHeaderBytes rtp = build_rtp_header(96, 0x1234, 0x01020304, 0xAABBCCDD, true);
  std::uint8_t out[kExtendedHeaderSize];
  ASSERT_TRUE(attach_header_extension(rtp, 44, out));
  const ByteVector expected = {0x90, 0xE0, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04,
                               0xAA, 0xBB, 0xCC, 0xDD, 0xBE, 0xDE, 0x00, 0x0B};
  EXPECT_EQ(ByteVector(out, out + kExtendedHeaderSize), expected);
  EXPECT_EQ(attach_header_extension(std::span(rtp).first(11), 44, out).error(),
            Error::value("RTP header must be at least 12 bytes"));
}

// The body is the 4-byte media SSRC followed by 4-byte entries of PID and bitmask. The 2 trailing
// bytes, too few for an entry, are ignored, while a 7-byte body, which holds no whole entry, is
// refused.
TEST(NackTest, ParsesEntriesAndIgnoresTrailingBytes) {
  const ByteVector body = {0x11, 0x22, 0x33, 0x44, 0x00, 0x64, 0x00, 0x05, 0xFF, 0xFF};
  auto parsed = NackFeedback::parse(body);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->media_ssrc, 0x11223344u);
  EXPECT_EQ(parsed->entries, (std::vector<NackEntry>{{100, 5}}));
  EXPECT_FALSE(NackFeedback::parse(std::span(body).first(7)));
}

// An all-zero entry, an all-ones mask, and the largest PID and SSRC must all survive a write
// followed by a parse.
TEST(NackTest, RoundTripsThroughWrite) {
  const NackFeedback cases[] = {
      {1, {{0, 0}}},
      {0xFFFFFFFF, {{65535, 1}, {100, 0x0005}, {7, 0xFFFF}}},
  };
  for (const NackFeedback& feedback : cases) {
    ByteVector bytes(feedback.size());
    feedback.write_to(bytes);
    auto parsed = NackFeedback::parse(bytes);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, feedback);
  }
}

// Bit i of the mask marks PID + 1 + i as lost, modulo 2^16. For example, mask 0x0005 from PID 100
// gives 101 and 103. Bit 15 from PID 65530 gives 65530 + 16 = 65546, which wraps to 10. A zero
// mask leaves only the PID itself.
TEST(NackTest, LostSequencesFollowPidAndBitmaskAcrossTheWrap) {
  struct Case {
    NackEntry entry;
    std::vector<std::uint16_t> lost;
  };
  const Case cases[] = {
      {{100, 0x0005}, {100, 101, 103}},
      {{65535, 0x0001}, {65535, 0}},
      {{65530, 0x8000}, {65530, 10}},
      {{5, 0}, {5}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint16_t> lost;
    c.entry.for_each_lost([&](std::uint16_t sequence) { lost.push_back(sequence); });
    EXPECT_EQ(lost, c.lost) << c.entry.pid;
  }
}

// Changing any one of the clock, the process value or the draw count must change the result, and
// all-zero inputs must still give a non-zero value.
TEST(RandomTest, FallbackStirsClockProcessAndDraw) {
  const std::uint64_t a = fallback_random(1'700'000'000'000'000'000, 4242, 0);
  EXPECT_NE(a, fallback_random(1'700'000'000'000'000'000, 4242, 1));
  EXPECT_NE(a, fallback_random(1'700'000'000'000'000'001, 4242, 0));
  EXPECT_NE(a, fallback_random(1'700'000'000'000'000'000, 4243, 0));
  EXPECT_NE(fallback_random(0, 0, 0), 0u);
}

// The byte source always fails, so all eight draws come from the fallback. Sorting and then unique
// check that no two of the eight are equal.
TEST(RandomTest, FailingSourceFallsBackToDistinctValues) {
  auto failing = [](std::span<std::uint8_t>) { return false; };
  std::vector<std::uint32_t> values;
  for (int i = 0; i < 8; ++i) values.push_back(random_value<std::uint32_t>(failing));
  std::sort(values.begin(), values.end());
  EXPECT_EQ(std::unique(values.begin(), values.end()), values.end());
}

// The zeroed 64 bytes must not stay all zero. The fixed source then shows that random_value fills
// both bytes of a uint16 from the source's output.
TEST(RandomTest, SystemGeneratorFillsTheValue) {
  std::uint8_t bytes[64] = {};
  ASSERT_TRUE(platform::system_random(bytes));
  EXPECT_TRUE(std::any_of(std::begin(bytes), std::end(bytes), [](std::uint8_t b) { return b != 0; }));
  auto fixed = [](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), std::uint8_t{0xAB});
    return true;
  };
  EXPECT_EQ(random_value<std::uint16_t>(fixed), 0xABAB);
}

// Waits from zero to 3 ms include spans shorter than a typical scheduler tick as well as a longer
// one, and the return must never come before the deadline.
TEST(SleepUntilTest, ReturnsAtTheDeadlineNotBefore) {
  using namespace std::chrono_literals;
  for (platform::Nanos wait : {platform::Nanos(0), platform::Nanos(200'000), platform::Nanos(600'000),
                               platform::Nanos(3'000'000)}) {
    const auto deadline = platform::monotonic_now() + wait;
    platform::sleep_until(deadline);
    const auto now = platform::monotonic_now();
    EXPECT_GE(now, deadline);
    // Loose: a shared machine may deschedule us, and under Wine every wait
    // goes through its server.
    EXPECT_LT(now - deadline, running_under_wine() ? 250ms : 50ms);
  }
}

// from_arguments takes a burst size and an interval in seconds. A zero burst size, or a zero,
// negative or NaN interval, leaves interval empty. The valid interval of 0.005 s becomes 5,000,000
// ns.
TEST(PacingTest, ArgumentsTurnPacingOnOnlyForAPositiveIntervalAndBurstSize) {
  EXPECT_FALSE(Pacing::from_arguments(0, 0.01).interval);
  EXPECT_FALSE(Pacing::from_arguments(4, 0.0).interval);
  EXPECT_FALSE(Pacing::from_arguments(4, -1.0).interval);
  EXPECT_FALSE(Pacing::from_arguments(4, std::nan("")).interval);
  EXPECT_EQ(*Pacing::from_arguments(4, 0.005).interval, std::chrono::nanoseconds(5'000'000));
  // Nothing is refused while pacing is off.
  EXPECT_TRUE(Pacing::from_arguments(0, 1e300).check_span(1000));
}

// Refused only where a send's bursts would span more than 2^62 ns: what
// fits in one burst waits for nothing, whatever the interval.
TEST(PacingTest, SpansTooLongToWaitForAreRefused) {
  // 2^62 ns is about 4.61e18 ns, and every interval here, from infinity down to 5e9 s (5e18 ns),
  // is already past it. With a burst size of 2, a 2-packet span still passes, but a 3-packet span
  // needs a second burst and is refused.
  const double intervals[] = {std::numeric_limits<double>::infinity(), 1e300, 18446744073709551616.0, 5e9};
  for (double interval : intervals) {
    const Pacing pacing = Pacing::from_arguments(2, interval);
    EXPECT_TRUE(pacing.check_span(2)) << interval;
    EXPECT_EQ(pacing.check_span(3).error(), Error::value(kBurstIntervalTooLarge)) << interval;
  }
  // An interval that fits on its own, but whose last burst would not.
  const Pacing pacing = Pacing::from_arguments(1, 1e9);
  EXPECT_TRUE(pacing.check_span(4));  // bursts at 0 to 3e9 s
  EXPECT_EQ(pacing.check_span(6).error(), Error::value(kBurstIntervalTooLarge));
  EXPECT_TRUE(Pacing::from_arguments(10, 1e9).check_span(10));  // one burst: no wait at all
  // The second burst starts at 4e9 s = 4e18 ns, still under 2^62 ≈ 4.61e18 ns.
  EXPECT_TRUE(Pacing::from_arguments(1, 4e9).check_span(2));   // just under 2^62 ns
}

// Burst k starts k × interval after the first: 2 × 10 ms = 20 ms, and 3 × 1.5 s = 4.5 s.
TEST(PacingTest, BurstOffsetsAreMultiplesOfTheInterval) {
  const Pacing pacing = Pacing::from_arguments(2, 0.01);
  EXPECT_EQ(pacing.offset_of_burst(0), std::chrono::nanoseconds(0));
  EXPECT_EQ(pacing.offset_of_burst(2), std::chrono::nanoseconds(20'000'000));
  EXPECT_EQ(Pacing::from_arguments(1, 1.5).offset_of_burst(3), std::chrono::nanoseconds(4'500'000'000));
}

// Sequence numbers start at 65530, so the recorded packets also cross the 16-bit wrap. With a
// capacity of 5, recording 12 keeps the newest 5, packets 7 to 11, and counts the other 7 as
// dropped.
TEST(SendLogTest, TakesEverythingOldestFirstAndKeepsOnlyTheNewestBeyondItsCapacity) {
  auto packet = [](int i) { return SentPacket{static_cast<std::uint16_t>(65530 + i), 1000u + i, 100 * i}; };
  struct Case {
    const char* name;
    int recorded;           // in two calls, to cross the ring's end
    int first_kept;         // the oldest record taken
    std::uint64_t dropped;  // in total
  };
  const Case cases[] = {
      {"nothing", 0, 0, 0},
      {"under the capacity", 3, 0, 0},
      {"exactly the capacity", 5, 0, 0},
      {"twice round the ring", 12, 7, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SendLog log(5);
    std::vector<SentPacket> out = {packet(99)};  // replaced, not appended to
    // Something taken first, so that the ring starts mid-way.
    const SentPacket early[] = {packet(-2), packet(-1)};
    log.record(early);
    log.take(out);
    ASSERT_EQ(out.size(), 2u);
    std::vector<SentPacket> sent;
    for (int i = 0; i < c.recorded; ++i) sent.push_back(packet(i));
    // Recording in two calls lets a single record call run past the ring's end in the middle of
    // its span.
    const std::size_t half = sent.size() / 2;
    log.record(std::span(sent).first(half));
    log.record(std::span(sent).subspan(half));
    log.take(out);
    // The expected result is the tail of sent from first_kept, oldest first, so the order after
    // the ring wraps is checked too.
    EXPECT_EQ(out, std::vector<SentPacket>(sent.begin() + c.first_kept, sent.end()));
    EXPECT_EQ(log.dropped(), c.dropped);
    // A second take right after the first must find nothing, since take empties the log.
    log.take(out);
    EXPECT_TRUE(out.empty());
  }
}

// Five records into a capacity of 4 drop one. clear then throws away the four kept records without
// adding them to dropped, which stays at 1, and the log keeps working afterwards.
TEST(SendLogTest, ClearForgetsWhatWasNotTakenWithoutCountingItDropped) {
  SendLog log(4);
  const SentPacket sent[] = {{1, 10, 1}, {2, 10, 2}, {3, 10, 3}, {4, 10, 4}, {5, 10, 5}};
  log.record(sent);
  log.clear();
  std::vector<SentPacket> out;
  log.take(out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(log.dropped(), 1u);
  log.record(std::span(sent).first(1));
  log.take(out);
  EXPECT_EQ(out, std::vector<SentPacket>{sent[0]});
}

}  // namespace
}  // namespace quillon::video
