// Paced frame production on a fake clock, pixel formats, NV12 against the
// BT.601 formula, and the statistics snapshot.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "capture/engine.h"
#include "fake_backend.h"
#include "printers.h"

namespace quillon::capture {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeScript;
using testing::FakeStep;

// It defaults to 10 fps, a 100 ms interval, and a 4 × 2 output.
struct Rig {
  FakeClock clock;
  std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
  std::optional<DesktopCapture> capture;

  explicit Rig(std::uint32_t fps = 10, std::uint32_t width = 4, std::uint32_t height = 2) {
    script->clock = &clock;
    auto opened = DesktopCapture::open(
        std::make_unique<testing::FakeBackend>(OutputGeometry{0, 0, width, height}, script), fps, clock);
    EXPECT_TRUE(opened.ok());
    if (opened) capture.emplace(std::move(*opened));
  }
  DesktopCapture* operator->() { return &*capture; }
  // Queues one solid, tightly packed image of the capture's own size, with pitch width × 4.
  void push_image(std::array<std::uint8_t, 4> pixel) {
    script->push(testing::image_step(
        testing::solid_image(capture->width(), capture->height(), capture->width() * 4, pixel),
        capture->width() * 4));
  }
  // ASSERT inside a helper returns only from the helper, so a failed call here records the failure
  // while the test keeps running.
  void next() { ASSERT_TRUE(capture->next_frame().ok()); }
};

TEST(NextFrame, PacesToTheDeadlineAndRestartsTheScheduleWhenLate) {
  // 10 fps gives 100 ms deadlines. The sleeps are read from the fake clock's slept() total, which
  // grows by each sleep.
  Rig rig(10);
  rig.push_image({1, 2, 3, 4});
  const Nanos start = rig.clock.now();
  rig.next();  // the first call does not sleep
  EXPECT_EQ(rig.clock.slept(), 0ns);

  rig.next();  // at once: sleeps to start + 100 ms
  EXPECT_EQ(rig.clock.slept(), 100ms);
  EXPECT_EQ(rig.clock.now() - start, 100ms);

  rig.clock.advance(40ms);
  rig.next();  // 40 ms into the interval: sleeps the other 60
  EXPECT_EQ(rig.clock.now() - start, 200ms);

  // The clock moves to 600 ms while the deadline was 300 ms. The late call must not sleep, and the
  // schedule restarts from it, so the following call waits until 700 ms.
  rig.clock.advance(100ms + 300ms);  // 300 ms after the deadline of 300 ms
  const Nanos late = rig.clock.now();
  const Nanos slept = rig.clock.slept();
  rig.next();
  EXPECT_EQ(rig.clock.slept(), slept);  // no sleep, no catch-up burst
  rig.next();
  EXPECT_EQ(rig.clock.now() - late, 100ms);  // next deadline 100 ms after the late call
}

TEST(NextFrame, StaticDesktopRepeatsTheFrameWithOneTimeoutEach) {
  // Only one image is queued, and every later acquisition times out with the script empty. Each
  // such frame is reused, so 5 reads give 4 reuses and 4 timeouts.
  Rig rig(30);
  rig.push_image({9, 9, 9, 9});
  rig.next();
  const std::vector<std::uint8_t> first = rig->bgra_frame();
  for (int i = 0; i < 4; ++i) rig.next();
  EXPECT_EQ(rig->bgra_frame(), first);
  const CaptureStats stats = rig->stats_snapshot();
  EXPECT_EQ(stats.frames_read, 5u);
  EXPECT_EQ(stats.frames_reused, 4u);
  EXPECT_EQ(stats.capture_attempts, 5u);
  EXPECT_EQ(stats.capture_timeouts, 4u);
  EXPECT_EQ(stats.frames_captured, 1u);
  // Polls once an image exists.
  EXPECT_EQ(rig.script->timeouts, (std::vector<std::uint32_t>{1000, 0, 0, 0, 0}));
}

TEST(NextFrame, FirstFrameWaitsASecondThenInTenthsUntilAnImageComes) {
  Rig rig(30);
  // The first wait uses 1000 ms, and each retry uses 100 ms. The pointer-only step counts as a
  // pointer update, not as a timeout, and the wait goes on.
  rig.script->push(testing::kind_step(FakeStep::Kind::Timeout));
  rig.script->push(testing::pointer_step(1, 1));  // not an image: still waiting
  rig.script->push(testing::kind_step(FakeStep::Kind::Timeout));
  rig.push_image({1, 1, 1, 1});
  rig.next();
  EXPECT_EQ(rig.script->timeouts, (std::vector<std::uint32_t>{1000, 100, 100, 100}));
  const CaptureStats stats = rig->stats_snapshot();
  EXPECT_EQ(stats.frames_read, 1u);
  EXPECT_EQ(stats.frames_reused, 0u);
  EXPECT_EQ(stats.capture_timeouts, 2u);
  EXPECT_EQ(stats.pointer_updates, 1u);
}

// A backend that never delivers an image: the wait ends with an error after
// ten seconds (the fake acquisitions move the fake clock by their timeout),
// and an image that comes later is still taken.
TEST(NextFrame, FirstImageWaitGivesUpAfterTenSeconds) {
  // The script is empty, so every acquisition times out. 1000 ms plus 100 ms steps pass 10 s
  // before 11 s, and the wait then gives up.
  Rig rig(30);
  const Nanos start = rig.clock.now();
  const Status failed = rig->next_frame();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), Error::runtime("Desktop capture received no image within 10 seconds"));
  EXPECT_GE(rig.clock.now() - start, 10s);
  EXPECT_LT(rig.clock.now() - start, 11s);
  EXPECT_EQ(rig->stats_snapshot().frames_read, 0u);

  // Giving up leaves the capture usable: the next call still takes a newly queued image.
  rig.push_image({1, 1, 1, 1});
  rig.next();
  EXPECT_EQ(rig->stats_snapshot().frames_read, 1u);
}

TEST(NextFrame, ErrorsPassThroughWithoutCountingAFrame) {
  Rig rig(30);
  // An error during the first-image wait, after one timeout, returns at once and counts no frame.
  rig.script->push(testing::kind_step(FakeStep::Kind::Timeout));
  rig.script->push(testing::kind_step(FakeStep::Kind::AccessLost));
  const Status failed = rig->next_frame();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), Error::runtime("Desktop duplication access was lost"));
  EXPECT_EQ(rig->stats_snapshot().frames_read, 0u);

  rig.push_image({1, 1, 1, 1});
  rig.next();
  // A failure after the first image also passes through. frames_reused stays 0, so the failed call
  // did not count as a reuse.
  rig.script->push(testing::kind_step(FakeStep::Kind::Failure, "AcquireNextFrame failed: x (0x80004005)"));
  const Status later = rig->next_frame();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), Error::runtime("AcquireNextFrame failed: x (0x80004005)"));
  const CaptureStats stats = rig->stats_snapshot();
  EXPECT_EQ(stats.frames_read, 1u);
  EXPECT_EQ(stats.frames_reused, 0u);
}

TEST(NextFrame, ClosedDeliversNothingAndCountsNothing) {
  // After close, next_frame still succeeds but returns an empty frame. It makes no further
  // acquisition, so timeouts keeps its single entry, and no statistic changes.
  Rig rig(30);
  rig.push_image({1, 1, 1, 1});
  rig.next();
  rig->close();
  const CaptureStats before = rig->stats_snapshot();
  rig.next();
  EXPECT_TRUE(rig->frame().empty());
  EXPECT_EQ(rig->stats_snapshot(), before);
  EXPECT_EQ(rig.script->timeouts.size(), 1u);
}

TEST(SetFormat, AcceptsTheTwoNamesInAnyCaseOnly) {
  struct Case {
    const char* name;
    std::uint32_t width, height;
    const char* error;  // nullptr: accepted
    PixelFormat format;
  };
  // Both texts are returned as value errors. After a refusal, the format stays BGRA.
  const char* kRefused = "pixel_format must be 'bgra' or 'nv12'";
  const char* kOdd = "NV12 desktop capture requires even output dimensions";
  // Matching is exact apart from ASCII case. Surrounding spaces, other names and the empty name
  // are refused. The even-size rule applies only to NV12, so BGRA at 3 × 3 passes.
  const Case cases[] = {
      {"bgra", 4, 2, nullptr, PixelFormat::Bgra},   {"BGRA", 4, 2, nullptr, PixelFormat::Bgra},
      {"nv12", 4, 2, nullptr, PixelFormat::Nv12},   {"Nv12", 4, 2, nullptr, PixelFormat::Nv12},
      {"NV12", 4, 2, nullptr, PixelFormat::Nv12},   {" nv12", 4, 2, kRefused, PixelFormat::Bgra},
      {"nv12 ", 4, 2, kRefused, PixelFormat::Bgra}, {"rgba", 4, 2, kRefused, PixelFormat::Bgra},
      {"", 4, 2, kRefused, PixelFormat::Bgra},      {"nv12", 3, 2, kOdd, PixelFormat::Bgra},
      {"NV12", 4, 3, kOdd, PixelFormat::Bgra},      {"bgra", 3, 3, nullptr, PixelFormat::Bgra},
      {"nv1\xC5\xBF", 4, 2, kRefused, PixelFormat::Bgra},  // no Unicode case folding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(30, c.width, c.height);
    const Status status = rig->set_format(c.name);
#if !QUILLON_HAVE_LIBYUV
    // Without the converter every name NV12 passes for is refused first.
    if (c.format == PixelFormat::Nv12 || c.error == kOdd) {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), Error::runtime("NV12 desktop capture is not available: this build has no libyuv"));
      EXPECT_EQ(rig->pixel_format(), PixelFormat::Bgra);
      continue;
    }
#endif
    if (c.error == nullptr) {
      EXPECT_TRUE(status.ok());
    } else {
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error(), Error::value(c.error));
    }
    EXPECT_EQ(rig->pixel_format(), c.format);
  }
}

// NV12 frames need libyuv, which a Windows build may lack.
#if QUILLON_HAVE_LIBYUV
TEST(SetFormat, FrameSizeFollowsTheFormat) {
  // At 6 × 4, BGRA needs 6 × 4 × 4 = 96 bytes, and NV12 needs 24 luma plus 12 interleaved chroma =
  // 36 bytes. Switching back to BGRA changes the size of frame() at once.
  Rig rig(30, 6, 4);
  EXPECT_EQ(rig->frame_size(), 96u);
  ASSERT_TRUE(rig->set_format("nv12").ok());
  EXPECT_EQ(rig->frame_size(), 36u);
  rig.push_image({0, 0, 0, 255});
  rig.next();
  EXPECT_EQ(rig->frame().size(), 36u);
  ASSERT_TRUE(rig->set_format("bgra").ok());
  EXPECT_EQ(rig->frame().size(), 96u);
}

// BT.601 limited range from BGRA, as the definition states it.
struct Yuv {
  double y, u, v;
};
// The arguments come in B, G, R order to match the bytes of a BGRA pixel.
Yuv bt601(double b, double g, double r) {
  const double y = 0.299 * r + 0.587 * g + 0.114 * b;
  return {16 + 219 * y / 255, 128 + 224 * (b - y) / (1.772 * 255), 128 + 224 * (r - y) / (1.402 * 255)};
}

TEST(Nv12, MatchesTheBt601LimitedRangeFormula) {
  // 8 × 4 pixels: each 2 × 2 block one colour, so chroma has one source.
  const std::array<std::uint8_t, 3> colours[] = {
      {0, 0, 0},     {255, 255, 255}, {0, 0, 255},   {0, 255, 0},    {255, 0, 0},  {128, 128, 128},
      {30, 200, 90}, {250, 10, 130},
  };
  const std::uint32_t width = 8;
  const std::uint32_t height = 4;
  std::vector<std::uint8_t> image(width * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Each 2 × 2 block takes one colour by block index (y / 2) × 4 + x / 2. The eight colours
      // fill the 4 × 2 blocks of the frame.
      const auto& c = colours[(y / 2) * (width / 2) + x / 2];
      std::uint8_t* p = &image[(y * width + x) * 4];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
      p[3] = 255;
    }
  }
  Rig rig(30, width, height);
  ASSERT_TRUE(rig->set_format("nv12").ok());
  rig.script->push(testing::image_step(image, width * 4));
  rig.next();
  const std::span<const std::uint8_t> nv12 = rig->frame();
  // 8 × 4 × 3 / 2 = 48 bytes: 32 luma bytes, then 16 bytes of interleaved U and V.
  ASSERT_EQ(nv12.size(), width * height * 3 / 2);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const auto& c = colours[(y / 2) * (width / 2) + x / 2];
      EXPECT_NEAR(nv12[y * width + x], bt601(c[0], c[1], c[2]).y, 2.0) << x << "," << y;
    }
  }
  for (std::uint32_t by = 0; by < height / 2; ++by) {
    for (std::uint32_t bx = 0; bx < width / 2; ++bx) {
      const auto& c = colours[by * (width / 2) + bx];
      const Yuv expected = bt601(c[0], c[1], c[2]);
      // The UV plane starts at width × height. Each chroma row holds width bytes (width / 2 pairs
      // of U, V), so block (bx, by) sits at 32 + by × 8 + bx × 2.
      const std::size_t at = width * height + by * width + bx * 2;
      EXPECT_NEAR(nv12[at], expected.u, 3.0) << bx << "," << by;
      EXPECT_NEAR(nv12[at + 1], expected.v, 3.0) << bx << "," << by;
    }
  }
}

TEST(Nv12, AnImageCopiedByAFailedCallIsConvertedByTheNextFrame) {
  Rig rig(30);
  ASSERT_TRUE(rig->set_format("nv12").ok());
  rig.push_image({0, 0, 0, 255});
  rig.next();
  // A black frame is expected to convert to the limited-range floor, Y 16.
  EXPECT_NEAR(rig->frame()[0], 16, 2.0);
  // A white image is copied, and then the shape fetch fails, so the call errors after the BGRA
  // frame has changed.
  FakeStep copied_then_failed = testing::with_shape(
      testing::image_step(testing::solid_image(4, 2, 16, {255, 255, 255, 255}), 16), {kShapeColor, 1, 1, 4, 0, 0},
      {1, 2, 3, 4});
  copied_then_failed.shape_error = "IDXGIOutputDuplication::GetFramePointerShape failed: oops (0x80004005)";
  rig.script->push(copied_then_failed);
  EXPECT_FALSE(rig->next_frame().ok());
  // The script is empty, so this call only times out. The frame is still converted from the white
  // image, Y 235, so the conversion follows the copied image and not the call's result.
  rig.next();  // nothing new: but the frame to convert is the white one
  EXPECT_NEAR(rig->frame()[0], 235, 2.0);
}

// FFmpeg's own BGRA to NV12 conversion (swscale, BT.601 limited range) as
// an independent peer, on a frame of smooth gradients so that the choice of
// chroma filter hardly matters.
TEST(Nv12, AgreesWithFfmpeg) {
  // This checks for ffmpeg through the shell with a POSIX null device, and skips the test when the
  // command fails.
  if (std::system("ffmpeg -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  const std::uint32_t width = 64;
  const std::uint32_t height = 32;
  std::vector<std::uint8_t> image(width * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = &image[(y * width + x) * 4];
      // B rises 4 per column (0..252), G rises 8 per row (0..248), and R falls from 255 to 67. No
      // channel wraps.
      p[0] = static_cast<std::uint8_t>(x * 4);
      p[1] = static_cast<std::uint8_t>(y * 8);
      p[2] = static_cast<std::uint8_t>(255 - x * 2 - y * 2);
      p[3] = 255;
    }
  }
  const std::string in = ::testing::TempDir() + "quillon_nv12_in.raw";
  const std::string out = ::testing::TempDir() + "quillon_nv12_out.raw";
  {
    std::ofstream file(in, std::ios::binary);
    file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  const std::string command = "ffmpeg -loglevel error -y -f rawvideo -pix_fmt bgra -s 64x32 -i " + in +
                              " -pix_fmt nv12 -f rawvideo " + out;
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream file(out, std::ios::binary);
  // The whole output file is read into memory before both temporary files are removed.
  const std::vector<std::uint8_t> reference((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::remove(in.c_str());
  std::remove(out.c_str());
  ASSERT_EQ(reference.size(), width * height * 3 / 2);

  Rig rig(30, width, height);
  ASSERT_TRUE(rig->set_format("nv12").ok());
  rig.script->push(testing::image_step(image, width * 4));
  rig.next();
  const std::span<const std::uint8_t> ours = rig->frame();
  ASSERT_EQ(ours.size(), reference.size());
  int worst_luma = 0;
  int worst_chroma = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const int difference = std::abs(int{ours[i]} - int{reference[i]});
    // The first width × height bytes are luma and the rest are chroma, and each part keeps its own
    // worst difference.
    int& worst = i < width * height ? worst_luma : worst_chroma;
    worst = std::max(worst, difference);
  }
  EXPECT_LE(worst_luma, 2);
  EXPECT_LE(worst_chroma, 3);
}

TEST(Nv12, AnUnchangedFrameIsConvertedOnce) {
  Rig rig(30);
  rig.push_image({1, 2, 3, 255});
  rig.next();
  // In BGRA no conversion happens, however many frames are delivered.
  for (int i = 0; i < 3; ++i) rig.next();  // bgra: no conversion at all
  EXPECT_EQ(rig->stats_snapshot().nv12_conversions, 0u);

  ASSERT_TRUE(rig->set_format("nv12").ok());
  // Four frames of unchanged content after the switch need only one conversion.
  for (int i = 0; i < 4; ++i) rig.next();
  EXPECT_EQ(rig->stats_snapshot().nv12_conversions, 1u);

  // A new image is converted once more, even across two frames.
  rig.push_image({200, 100, 0, 255});  // new content: converted again
  rig.next();
  rig.next();
  EXPECT_EQ(rig->stats_snapshot().nv12_conversions, 2u);
  EXPECT_NEAR(rig->frame()[0], bt601(200, 100, 0).y, 2.0);

  // Hiding the pointer changes the drawn frame, so it triggers a third conversion.
  rig.script->push(testing::pointer_step(0, 0, false));  // a pointer change is new content too
  rig.next();
  EXPECT_EQ(rig->stats_snapshot().nv12_conversions, 3u);
}
#endif  // QUILLON_HAVE_LIBYUV

TEST(Stats, FreshCaptureIsAllZero) {
  Rig rig(30);
  const CaptureStats stats = rig->stats_snapshot();
  EXPECT_EQ(stats, CaptureStats{});
  // stat_values gives one variant per statistic. Each is compared to a zero of its own type, and
  // kCaptureStatNames at the same index names any failure.
  const auto values = stat_values(stats);
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::visit([&](auto v) { EXPECT_EQ(v, decltype(v){0}) << kCaptureStatNames[i]; }, values[i]);
  }
}

TEST(Stats, IntervalWindowHoldsAboutOneSecond) {
  Rig rig(30);
  rig.push_image({1, 1, 1, 1});
  // Ages are truncated to whole milliseconds and kept while they are at most 1000. k × 33.333 ms
  // stays at or below 1000 up to k = 30, so 31 instants remain and give 30 equal intervals.
  for (int i = 0; i < 100; ++i) rig.next();
  const CaptureStats stats = rig->stats_snapshot();
  // Instants 33 333 333 ns apart; ages of 1.001 s or more are dropped.
  EXPECT_EQ(stats.frame_intervals, 30u);
  EXPECT_NEAR(stats.frame_interval_mean_ms, 33.333333, 1e-6);
  EXPECT_NEAR(stats.frame_interval_stdev_ms, 0.0, 1e-6);

  // The snapshot does not trim the window.
  rig.clock.advance(10s);
  EXPECT_EQ(rig->stats_snapshot(), stats);
}

TEST(Stats, IntervalsUsePopulationStatistics) {
  // At 1000 fps the deadline is 1 ms, and every gap is longer, so no call sleeps and the gaps are
  // exactly 10, 30 and 20 ms.
  Rig rig(1000);
  rig.push_image({1, 1, 1, 1});
  rig.next();
  for (auto gap : {10ms, 30ms, 20ms}) {
    rig.clock.advance(gap);
    rig.next();
  }
  const CaptureStats stats = rig->stats_snapshot();
  EXPECT_EQ(stats.frame_intervals, 3u);
  EXPECT_DOUBLE_EQ(stats.frame_interval_mean_ms, 20.0);
  // The population variance is (100 + 100 + 0) / 3 = 200 / 3, which gives a stdev of about 8.165
  // ms. The sample formula would give 10.
  EXPECT_NEAR(stats.frame_interval_stdev_ms, std::sqrt(200.0 / 3), 1e-9);
}

TEST(Stats, WindowDropsInstantsOlderThanOneSecondInWholeMilliseconds) {
  Rig rig(1000);
  rig.push_image({1, 1, 1, 1});
  rig.next();                // t
  rig.clock.advance(1000ms);
  // After 1000.999 ms the first instant's age truncates to 1000 ms, which is still inside the
  // window, so there is one interval.
  rig.clock.advance(999us);  // age 1000.999 ms: truncated to 1000, kept
  rig.next();
  EXPECT_EQ(rig->stats_snapshot().frame_intervals, 1u);
  rig.clock.advance(1001ms);  // the first is now 2.001 s old, the second 1.001 s
  rig.next();
  // The first instant is about 2002 ms old and the second 1001 ms, so both are dropped. Only the
  // new instant remains, and there are no intervals.
  EXPECT_EQ(rig->stats_snapshot().frame_intervals, 0u);
}

TEST(Stats, ConversionAndCaptureTimersFeedTheMeans) {
  Rig rig(30);
  FakeStep image = testing::image_step(testing::solid_image(4, 2, 16, {1, 1, 1, 1}), 16);
  // The first acquisition takes 4 ms of fake time. The following poll times out on an empty script
  // and takes none.
  image.elapsed = 4ms;
  rig.script->push(image);
  rig.next();  // one 4 ms call
  rig.next();  // one timed-out poll of 0 ms
  const CaptureStats stats = rig->stats_snapshot();
  EXPECT_EQ(stats.capture_attempts, 2u);
  EXPECT_DOUBLE_EQ(stats.capture_call_mean_ms, 2.0);
  EXPECT_DOUBLE_EQ(stats.capture_call_max_ms, 4.0);
  EXPECT_EQ(stats.nv12_conversions, 0u);
  // With no conversions, the mean is reported as 0.0 rather than a division by zero.
  EXPECT_DOUBLE_EQ(stats.nv12_conversion_mean_ms, 0.0);
}

}  // namespace
}  // namespace quillon::capture
