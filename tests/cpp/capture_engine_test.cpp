// Opening a capture over the scripted backend and folding updates into the
// BGRA frame: counters, timers, row copies and the fixed error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/engine.h"
#include "fake_backend.h"
#include "printers.h"

namespace quillon::capture {
namespace {

using testing::FakeClock;
using testing::FakeScript;
using testing::FakeStep;
using Kind = FakeStep::Kind;

// Holds a fake clock and a script that the backend and the test share. capture is optional because
// open can fail; script->clock is set before open so that the script and the capture run on one
// clock.
struct Rig {
  FakeClock clock;
  std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
  std::optional<DesktopCapture> capture;

  // The default geometry gives a 4 × 3 output. A constructor cannot use ASSERT, so a failed open
  // only records a failure and leaves capture empty. Tests must reach it through operator-> only
  // when open succeeded.
  explicit Rig(OutputGeometry geometry = {0, 0, 4, 3}, std::uint32_t fps = 30) {
    script->clock = &clock;
    auto opened = DesktopCapture::open(std::make_unique<testing::FakeBackend>(geometry, script), fps, clock);
    EXPECT_TRUE(opened.ok());
    if (opened) capture.emplace(std::move(*opened));
  }
  DesktopCapture& operator*() { return *capture; }
  DesktopCapture* operator->() { return &*capture; }
};

// Builds a tightly packed image: the row pitch is exactly w × 4, with no padding, and every pixel
// is the same.
std::vector<std::uint8_t> packed(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> pixel) {
  return testing::solid_image(w, h, w * 4, pixel);
}

// A packed solid image with one pixel of another value.
std::vector<std::uint8_t> packed_with(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> pixel,
                                      std::uint32_t x, std::uint32_t y, std::array<std::uint8_t, 4> other) {
  std::vector<std::uint8_t> image = packed(w, h, pixel);
  // The pixel's byte offset is (y × w + x) × 4. For example, x = 2, y = 1 and w = 4 give byte 24.
  std::copy(other.begin(), other.end(), image.begin() + (std::size_t{y} * w + x) * 4);
  return image;
}

// The geometry reads as left, top, right, bottom: width 1280 is -640 minus -1920, and height 720
// is 820 minus 100. frame_size is 1280 × 720 × 4 = 3 686 400 bytes. Before any update, the frame
// is expected to be empty and every statistic zero.
TEST(CaptureOpen, TakesSizeAndOriginFromTheGeometry) {
  Rig rig({-1920, 100, -640, 820});
  EXPECT_EQ(rig->width(), 1280u);
  EXPECT_EQ(rig->height(), 720u);
  EXPECT_EQ(rig->origin_x(), -1920);
  EXPECT_EQ(rig->origin_y(), 100);
  EXPECT_EQ(rig->frame_size(), 1280u * 720 * 4);
  EXPECT_EQ(rig->pixel_format(), PixelFormat::Bgra);
  EXPECT_TRUE(rig->bgra_frame().empty());
  EXPECT_EQ(rig->stats_snapshot(), CaptureStats{});
}

TEST(CaptureOpen, RefusesAnOutputWithoutArea) {
  // The cases cover zero width, zero height, right left of left (10 to 5), bottom above top (10 to
  // 9), and a width of 2^33 that no 32-bit size can hold. All of them must fail with the same
  // message.
  for (OutputGeometry geometry : {OutputGeometry{0, 0, 0, 10}, OutputGeometry{0, 0, 10, 0},
                                  OutputGeometry{10, 0, 5, 10}, OutputGeometry{0, 10, 10, 9},
                                  OutputGeometry{0, 0, std::int64_t{1} << 33, 10}}) {
    // This open passes no clock, so it uses the overload without one. The script gets no clock
    // because no update is ever made.
    auto opened = DesktopCapture::open(
        std::make_unique<testing::FakeBackend>(geometry, std::make_shared<FakeScript>()), 30);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), Error::runtime("Selected desktop output has no captureable dimensions"));
  }
}

// The interval is the double 1.0 / fps times 1e9, rounded to the nearest nanosecond with ties to
// even. 1/1024 is exact in binary, which makes 976 562.5 a true tie; it rounds to the even 976
// 562. 2048 gives 488 281.25, which rounds down.
TEST(CaptureOpen, FrameIntervalIsTheNearestNanosecondTiesToEven) {
  const std::pair<std::uint32_t, std::int64_t> cases[] = {
      {0, 1'000'000'000},  // counts as 1
      {1, 1'000'000'000},
      {3, 333'333'333},
      {30, 33'333'333},
      {60, 16'666'667},
      {1024, 976'562},      // 976 562.5 exactly: the even neighbour
      {3072, 325'521},      // 325 520.833...
      {2048, 488'281},      // 488 281.25
      {512, 1'953'125},
      {4294967295u, 0},     // 0.2328... ns
      {1'000'000'000, 1},   // the double just above 1e-9 s
  };
  // The streamed fps names the failing case in the output.
  for (auto [fps, nanos] : cases) EXPECT_EQ(frame_interval_for(fps).count(), nanos) << "fps " << fps;
}

#if defined(__SIZEOF_INT128__)
// __extension__ keeps pedantic builds from warning about the nonstandard 128-bit type.
__extension__ typedef unsigned __int128 U128;

TEST(CaptureOpen, FrameIntervalMatchesExactArithmeticForManyRates) {
  // fps runs 1, 4, 13, 40, … (each step × 3 + 1), staying below 2^32. This gives about twenty
  // rates spread over the whole uint32 range.
  for (std::uint64_t fps = 1; fps < (1ull << 32); fps = fps * 3 + 1) {
    const double seconds = 1.0 / static_cast<double>(fps);
    int exponent = 0;
    // frexp splits seconds into m in [0.5, 1) times 2^exponent. Scaling m by 2^53 turns the 53-bit
    // significand into an exact integer, so seconds = mantissa × 2^(exponent − 53).
    const auto mantissa = static_cast<U128>(std::ldexp(std::frexp(seconds, &exponent), 53));
    // For fps = 1: seconds is 1.0, frexp gives 0.5 with exponent 1, mantissa is 2^52 and shift is
    // 52. Then (2^52 × 1e9) >> 52 = 1e9. For large fps the shift nears 84, and the product (under
    // 2^83) still fits in 128 bits.
    const int shift = 53 - exponent;
    const U128 product = mantissa * 1'000'000'000u;
    // q is the floor of the exact nanosecond value. rest is the part dropped by the shift, and
    // half is one half in the same units.
    U128 q = product >> shift;
    const U128 rest = product - (q << shift);
    const U128 half = static_cast<U128>(1) << (shift - 1);
    // Round up when rest is above half, or when it equals half and q is odd. This is
    // round-half-to-even done in exact integer arithmetic.
    if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    EXPECT_EQ(frame_interval_for(static_cast<std::uint32_t>(fps)).count(), static_cast<std::int64_t>(q))
        << "fps " << fps;
  }
}
#endif

TEST(CaptureUpdate, CopiesPaddedRowsTightlyAndRefusesShortOnes) {
  // pitch is the source row stride. null_mapping makes the mapping report a null data pointer.
  // opaque asks the fake frame to need the fourth byte forced.
  struct Case {
    std::uint32_t pitch;
    bool null_mapping;
    const char* error;  // nullptr: copied
    bool opaque = false;  // the copy sets every fourth byte
  };
  const Case cases[] = {
      {16, false, nullptr},  // exactly width × 4
      {20, false, nullptr},  // padded
      {4096, false, nullptr},
      {15, false, "Mapped desktop frame row pitch is smaller than the frame stride"},
      {0, false, "Mapped desktop frame row pitch is smaller than the frame stride"},
      {16, true, "Mapped desktop frame had a null data pointer"},
      {16, false, nullptr, true},
      {20, false, nullptr, true},
      {15, false, "Mapped desktop frame row pitch is smaller than the frame stride", true},
      {16, true, "Mapped desktop frame had a null data pointer", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pitch << (c.opaque ? " opaque" : ""));
    Rig rig;  // 4 × 3
    // The buffer is at least 16 bytes, so pitch 0 still maps something. The 0xEE fill is what any
    // padding byte holds, so copied padding would show up in the result.
    std::vector<std::uint8_t> image(std::max<std::size_t>(std::size_t{c.pitch} * 3, 16), 0xEE);
    for (std::uint32_t y = 0; y < 3; ++y) {
      // Only the first 16 bytes of each row (4 pixels × 4) get y × 16 + b. A tight copy therefore
      // reads 0, 1, … 47, and with pitch 20 the bytes 16 to 19 of each row must be skipped.
      for (std::uint32_t b = 0; b < 16 && b < c.pitch; ++b) image[y * c.pitch + b] = static_cast<std::uint8_t>(y * 16 + b);
    }
    FakeStep step = testing::image_step(image, c.pitch);
    step.null_mapping = c.null_mapping;
    step.opaque_fourth_byte = c.opaque;
    rig.script->push(step);
    auto updated = rig->capture_update(0);
    // Every successful map must be unmapped, and the frame released exactly once, whether the copy
    // succeeded or was refused.
    EXPECT_EQ(rig.script->maps, rig.script->unmaps);
    EXPECT_EQ(rig.script->releases, 1);
    if (c.error == nullptr) {
      ASSERT_TRUE(updated.ok());
      EXPECT_TRUE(*updated);
      // 48 bytes is 4 × 3 pixels × 4 bytes. With opaque set, bytes 3, 7, 11, … are expected as
      // 0xff instead of their index.
      std::vector<std::uint8_t> expected(48);
      for (std::size_t i = 0; i < expected.size(); ++i) {
        expected[i] = c.opaque && i % 4 == 3 ? 0xff : static_cast<std::uint8_t>(i);
      }
      EXPECT_EQ(rig->bgra_frame(), expected);
      EXPECT_EQ(rig->stats_snapshot().frames_copied, 1u);
    } else {
      ASSERT_FALSE(updated.ok());
      EXPECT_EQ(updated.error(), Error::runtime(c.error));
      // Nothing half-made is left to deliver.
      EXPECT_TRUE(rig->bgra_frame().empty());
      EXPECT_EQ(rig->stats_snapshot().frames_copied, 0u);
      EXPECT_EQ(rig->stats_snapshot().capture_attempts, 1u);
    }
  }
}

TEST(CaptureUpdate, AcquisitionOutcomesAndTheirCounters) {
  Rig rig;
  // A timeout is not an error: the call succeeds and reports no new frame.
  rig.script->push(testing::kind_step(Kind::Timeout));
  auto timed_out = rig->capture_update(7);
  ASSERT_TRUE(timed_out.ok());
  EXPECT_FALSE(*timed_out);

  rig.script->push(testing::kind_step(Kind::AccessLost));
  auto lost = rig->capture_update(0);
  ASSERT_FALSE(lost.ok());
  EXPECT_EQ(lost.error(), Error::runtime("Desktop duplication access was lost"));

  // The backend's failure text must come back verbatim, as the runtime error.
  rig.script->push(testing::kind_step(Kind::Failure, "AcquireNextFrame failed: Device hung (0x887A0006)"));
  auto failed = rig->capture_update(0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), Error::runtime("AcquireNextFrame failed: Device hung (0x887A0006)"));

  // No release after a failed acquisition; the timeout is passed through.
  EXPECT_EQ(rig.script->releases, 0);
  // timeouts records each acquisition's timeout argument in order. The 7 from the first call is
  // passed through unchanged.
  EXPECT_EQ(rig.script->timeouts, (std::vector<std::uint32_t>{7, 0, 0}));
  const CaptureStats stats = rig->stats_snapshot();
  // All three outcomes count as attempts. Only the timeout counts as a timeout, and none captured
  // a frame.
  EXPECT_EQ(stats.capture_attempts, 3u);
  EXPECT_EQ(stats.capture_timeouts, 1u);
  EXPECT_EQ(stats.frames_captured, 0u);
}

TEST(CaptureUpdate, EachCallAddsOneSampleToTheCallTimers) {
  Rig rig;
  // elapsed is how long the fake acquisition takes on the fake clock. The three samples are 6, 2
  // and 1.5 ms, so the max is 6 and the mean 9.5 / 3.
  FakeStep slow_timeout = testing::kind_step(Kind::Timeout);
  slow_timeout.elapsed = std::chrono::milliseconds(6);
  FakeStep lost = testing::kind_step(Kind::AccessLost);
  lost.elapsed = std::chrono::milliseconds(2);
  FakeStep image = testing::image_step(packed(4, 3, {1, 2, 3, 4}), 16);
  image.elapsed = std::chrono::microseconds(1500);
  // The error from the lost step is ignored on purpose: a failing call must still add its timing
  // sample.
  for (const FakeStep& step : {slow_timeout, lost, image}) {
    rig.script->push(step);
    (void)rig->capture_update(0);
  }
  const CaptureStats stats = rig->stats_snapshot();
  EXPECT_EQ(stats.capture_attempts, 3u);
  EXPECT_DOUBLE_EQ(stats.capture_call_max_ms, 6.0);
  EXPECT_DOUBLE_EQ(stats.capture_call_mean_ms, (6.0 + 2.0 + 1.5) / 3);
}

TEST(CaptureUpdate, AnAcquisitionWithoutNewsChangesNothing) {
  Rig rig;
  rig.script->push(testing::image_step(packed(4, 3, {9, 9, 9, 9}), 16));
  ASSERT_TRUE(*rig->capture_update(0));
  // A default FakeStep acquires a frame that carries neither image nor pointer data. It must still
  // be released, which makes two releases in total.
  rig.script->push(FakeStep{});  // a frame without image or pointer
  auto updated = rig->capture_update(0);
  ASSERT_TRUE(updated.ok());
  EXPECT_FALSE(*updated);
  EXPECT_EQ(rig.script->releases, 2);
  EXPECT_EQ(rig->stats_snapshot().frames_captured, 1u);
  // The earlier image stays as the frame, and frames_captured does not move.
  EXPECT_EQ(rig->bgra_frame(), packed(4, 3, {9, 9, 9, 9}));
}

TEST(CaptureUpdate, PointerChangeBeforeTheFirstImageCountsButReturnsFalse) {
  Rig rig;
  // With no image yet there is nothing to draw the pointer on. The update counts a pointer update
  // and marks the pointer visible, but returns false.
  rig.script->push(testing::pointer_step(1, 1));
  auto updated = rig->capture_update(0);
  ASSERT_TRUE(updated.ok());
  EXPECT_FALSE(*updated);
  const CaptureStats stats = rig->stats_snapshot();
  EXPECT_EQ(stats.pointer_updates, 1u);
  EXPECT_EQ(stats.frames_captured, 0u);
  EXPECT_TRUE(rig->pointer().visible);
}

TEST(CaptureUpdate, PointerPositionIsRelativeToTheOutputOrigin) {
  // The output's top-left is (100, -50). The desktop pointer (101, -48) becomes (101 − 100, −48 −
  // (−50)) = (1, 2) on this output.
  Rig rig({100, -50, 104, -47});
  rig.script->push(testing::pointer_step(101, -48));
  (void)rig->capture_update(0);
  EXPECT_EQ(rig->pointer().x, 1);
  EXPECT_EQ(rig->pointer().y, 2);
  // A pointer update with time 0 carries no position.
  FakeStep no_time = testing::pointer_step(500, 500, false);
  no_time.info.last_mouse_update_time = 0;
  rig.script->push(no_time);
  (void)rig->capture_update(0);
  EXPECT_EQ(rig->pointer().x, 1);
  EXPECT_TRUE(rig->pointer().visible);
}

// A second monitor to the right of the first: backends report the pointer
// in desktop coordinates, and it lands at its place on this output's frame.
TEST(CaptureUpdate, PointerOnAnOutputAwayFromTheDesktopOriginIsDrawnAtItsPlace) {
  // The output starts at desktop (1920, 200), so the pointer at (1922, 201) is frame pixel (2, 1),
  // which is byte 24.
  Rig rig({1920, 200, 1924, 203});
  FakeStep step = testing::image_step(packed(4, 3, {0, 0, 0, 0xFF}), 16);
  step.info.last_mouse_update_time = 1;
  step.info.pointer_visible = true;
  step.info.pointer_x = 1920 + 2;
  step.info.pointer_y = 200 + 1;
  // The shape info is {type, width, height, pitch, hot_x, hot_y}: an opaque 1 × 1 colour pointer
  // with its hotspot at its corner. It replaces exactly the one pixel it covers.
  rig.script->push(testing::with_shape(step, {kShapeColor, 1, 1, 4, 0, 0}, {0x10, 0x20, 0x30, 0xFF}));
  ASSERT_TRUE(*rig->capture_update(0));
  EXPECT_EQ(rig->bgra_frame(), packed_with(4, 3, {0, 0, 0, 0xFF}, 2, 1, {0x10, 0x20, 0x30, 0xFF}));
}

TEST(CaptureUpdate, ShapeIsFetchedIntoTheAnnouncedSizeAndShortenedToTheRequiredOne) {
  Rig rig;
  // A colour shape 1 wide and 2 high with a 4-byte pitch needs 4 × 2 = 8 bytes, and its hotspot is
  // at (3, 5).
  const PointerShapeInfo info{kShapeColor, 1, 2, 4, 3, 5};
  // The last argument, 64, is the buffer size the backend announces. The test expects the fetch to
  // use that size and the kept shape to be cut back to the 8 needed bytes.
  FakeStep step = testing::with_shape(FakeStep{}, info, std::vector<std::uint8_t>(8, 0x42), 64);
  rig.script->push(step);
  auto updated = rig->capture_update(0);
  ASSERT_TRUE(updated.ok());
  EXPECT_EQ(rig.script->last_shape_buffer, 64u);
  EXPECT_EQ(rig->pointer().shape, std::vector<std::uint8_t>(8, 0x42));
  EXPECT_EQ(rig->pointer().shape_type, kShapeColor);
  EXPECT_EQ(rig->pointer().shape_pitch, 4u);
  EXPECT_EQ(rig->pointer().hot_x, 3);
  EXPECT_EQ(rig->pointer().hot_y, 5);
  EXPECT_EQ(rig->stats_snapshot().pointer_updates, 1u);
}

// Each failure that happens after a frame was acquired must still release it once, keep map and
// unmap balanced, and leave pointer_updates at 0. When the map and the release both fail, the
// release error is the one returned.
TEST(CaptureUpdate, ErrorsInsideTheFrameAreReleasedAndReleaseFailureWins) {
  struct Case {
    const char* name;
    FakeStep step;
    const char* error;
  };
  FakeStep map_fails = testing::image_step(packed(4, 3, {1, 1, 1, 1}), 16);
  map_fails.map_error = "ID3D11DeviceContext::Map failed: E_FAIL (0x80004005)";
  FakeStep shape_fails = testing::with_shape(testing::pointer_step(0, 0), {kShapeColor, 1, 1, 4, 0, 0}, {1, 2, 3, 4});
  shape_fails.shape_error = "IDXGIOutputDuplication::GetFramePointerShape failed: oops (0x80004005)";
  FakeStep release_fails = testing::image_step(packed(4, 3, {1, 1, 1, 1}), 16);
  release_fails.release_error = "ReleaseFrame failed: gone (0x887A0001)";
  // both_fail copies map_fails and adds a release failure, so both errors happen in one call.
  FakeStep both_fail = map_fails;
  both_fail.release_error = "ReleaseFrame failed: gone (0x887A0001)";
  const Case cases[] = {
      {"map", map_fails, "ID3D11DeviceContext::Map failed: E_FAIL (0x80004005)"},
      {"shape", shape_fails, "IDXGIOutputDuplication::GetFramePointerShape failed: oops (0x80004005)"},
      {"release", release_fails, "ReleaseFrame failed: gone (0x887A0001)"},
      {"map and release", both_fail, "ReleaseFrame failed: gone (0x887A0001)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.script->push(c.step);
    auto updated = rig->capture_update(0);
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error(), Error::runtime(c.error));
    EXPECT_EQ(rig.script->releases, 1);
    EXPECT_EQ(rig.script->maps, rig.script->unmaps);
    EXPECT_EQ(rig->stats_snapshot().pointer_updates, 0u);
  }
}

// The copy finishes before the release fails. The new image stays, and it counts as copied and
// captured even though the call reports an error.
TEST(CaptureUpdate, ReleaseFailureAfterACopyStillLeavesTheNewImage) {
  Rig rig;
  FakeStep step = testing::image_step(packed(4, 3, {5, 6, 7, 8}), 16);
  step.release_error = "ReleaseFrame failed: gone (0x887A0001)";
  rig.script->push(step);
  EXPECT_FALSE(rig->capture_update(0).ok());
  EXPECT_EQ(rig->bgra_frame(), packed(4, 3, {5, 6, 7, 8}));
  const CaptureStats stats = rig->stats_snapshot();
  EXPECT_EQ(stats.frames_copied, 1u);
  EXPECT_EQ(stats.frames_captured, 1u);
}

TEST(CaptureUpdate, PointerMoveOverAStaticImageChangesOnlyTheOldAndNewPlaces) {
  Rig rig({0, 0, 8, 8});
  // The cursor is a 2 × 2 colour shape with pitch 8 (2 × 4) and its hotspot at (0, 0), so it
  // covers [x, x+2) × [y, y+2).
  const PointerShapeInfo info{kShapeColor, 2, 2, 8, 0, 0};
  const std::vector<std::uint8_t> white(16, 0xFF);
  std::vector<std::uint8_t> desktop(8 * 8 * 4);
  // The bytes are i × 7 mod 256, so nearly every pixel differs from its neighbours and a misplaced
  // restore would show.
  for (std::size_t i = 0; i < desktop.size(); ++i) desktop[i] = static_cast<std::uint8_t>(i * 7);
  rig.script->push(testing::with_shape(
      [&] {
        FakeStep s = testing::image_step(desktop, 32);
        s.info.last_mouse_update_time = 1;
        s.info.pointer_visible = true;
        s.info.pointer_x = 1;
        s.info.pointer_y = 1;
        return s;
      }(),
      info, white));
  ASSERT_TRUE(*rig->capture_update(0));
  // before already has the pointer drawn at (1, 1) over the desktop.
  const std::vector<std::uint8_t> before = rig->bgra_frame();

  // A pointer-only move to (5, 4). The saved pixels must go back at the old place and the shape be
  // drawn at the new one, and the call returns true because the frame changed.
  rig.script->push(testing::pointer_step(5, 4));
  auto moved = rig->capture_update(0);
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(*moved);
  const std::vector<std::uint8_t>& after = rig->bgra_frame();
  for (std::uint32_t y = 0; y < 8; ++y) {
    for (std::uint32_t x = 0; x < 8; ++x) {
      const std::size_t at = (y * 8 + x) * 4;
      // The old place is x 1–2, y 1–2; the new place is x 5–6, y 4–5.
      const bool old_place = x >= 1 && x < 3 && y >= 1 && y < 3;
      const bool new_place = x >= 5 && x < 7 && y >= 4 && y < 6;
      const std::vector<std::uint8_t> pixel(after.begin() + at, after.begin() + at + 4);
      if (new_place) {
        EXPECT_EQ(pixel, std::vector<std::uint8_t>(4, 0xFF)) << x << "," << y;
      } else {
        // The old place shows the desktop again: no trail.
        EXPECT_EQ(pixel, std::vector<std::uint8_t>(desktop.begin() + at, desktop.begin() + at + 4)) << x << "," << y;
        if (!old_place) {
          // Away from both places, the frame must be byte for byte what it was before the move.
          EXPECT_EQ(pixel, std::vector<std::uint8_t>(before.begin() + at, before.begin() + at + 4));
        }
      }
    }
  }
  const CaptureStats stats = rig->stats_snapshot();
  // Only the first step copied an image. frames_captured also counts the pointer-only update.
  EXPECT_EQ(stats.frames_copied, 1u);
  EXPECT_EQ(stats.frames_captured, 2u);
  EXPECT_EQ(stats.pointer_updates, 2u);

  // Hidden: the drawing goes and nothing is saved any more.
  rig.script->push(testing::pointer_step(5, 4, false));
  ASSERT_TRUE(*rig->capture_update(0));
  EXPECT_EQ(rig->bgra_frame(), desktop);
  EXPECT_FALSE(rig->pointer().saved.has_value());
}

TEST(CaptureUpdate, AShapeFailureAfterANewImageLeavesNoPieceOfTheOldImageBehind) {
  Rig rig({0, 0, 4, 4});
  const PointerShapeInfo info{kShapeColor, 1, 1, 4, 0, 0};
  // The first step brings both a pointer at (1, 1) with an opaque blue shape and an image of tens,
  // so the pointer is drawn and pixels of 10 are saved under it.
  FakeStep first = testing::with_shape(testing::pointer_step(1, 1), info, {0, 0, 255, 255});
  first.info.has_image = true;
  first.image = packed(4, 4, {10, 10, 10, 10});
  first.row_pitch = 16;
  rig.script->push(first);
  ASSERT_TRUE(*rig->capture_update(0));

  // The image of twenties is copied, and then the shape fetch fails, so the call returns an error
  // after the frame already changed.
  FakeStep failing = testing::with_shape(testing::image_step(packed(4, 4, {20, 20, 20, 20}), 16), info, {1, 1, 1, 1});
  failing.shape_error = "IDXGIOutputDuplication::GetFramePointerShape failed: oops (0x80004005)";
  rig.script->push(failing);
  ASSERT_FALSE(rig->capture_update(0).ok());

  // The pointer moves away: its old place shows the new image.
  rig.script->push(testing::pointer_step(3, 3));
  ASSERT_TRUE(*rig->capture_update(0));
  // (1, 1) must show 20, not the saved 10. The pixels saved from the replaced image are never
  // written over the new one, and only (3, 3) shows the pointer.
  EXPECT_EQ(rig->bgra_frame(), packed_with(4, 4, {20, 20, 20, 20}, 3, 3, {0, 0, 255, 255}));
}

TEST(CaptureUpdate, ANewImageGetsThePointerDrawnAgainWithoutRestoringTheOldImage) {
  Rig rig({0, 0, 4, 4});
  const PointerShapeInfo info{kShapeColor, 1, 1, 4, 0, 0};
  // These are three steps for three calls. The pointer at (2, 2) comes first, with no image, so
  // that call returns false. Each later image replaces the whole frame.
  rig.script->push(testing::with_shape(testing::pointer_step(2, 2), info, {0, 0, 255, 255}));
  rig.script->push(testing::image_step(packed(4, 4, {10, 10, 10, 10}), 16));
  rig.script->push(testing::image_step(packed(4, 4, {20, 20, 20, 20}), 16));
  (void)rig->capture_update(0);
  (void)rig->capture_update(0);
  ASSERT_TRUE(*rig->capture_update(0));
  std::vector<std::uint8_t> expected = packed(4, 4, {20, 20, 20, 20});
  // Pixel (2, 2) on a 4-wide frame starts at byte (2 × 4 + 2) × 4 = 40.
  const std::size_t at = (2 * 4 + 2) * 4;
  expected[at] = 0;
  expected[at + 1] = 0;
  expected[at + 2] = 255;
  expected[at + 3] = 255;
  EXPECT_EQ(rig->bgra_frame(), expected);
  ASSERT_TRUE(rig->pointer().saved.has_value());
  // The saved pixels are taken from the newest image (20s), not carried over from the image of
  // tens.
  EXPECT_EQ(rig->pointer().saved->pixels, (std::vector<std::uint8_t>{20, 20, 20, 20}));
}

}  // namespace
}  // namespace quillon::capture
