// NV12 conversion inside frame production against libyuv's ARGBToNV12
// called alone on the same 1920 × 1080 frame, over a backend that brings a
// new desktop image on every acquisition. Also prints the cost of a frame
// on a static screen, where nothing is copied or converted.
//
// Times are the thread's CPU time where the platform has it (the engine gets
// the same clock), so that time slices lost to other processes on a busy
// machine count for neither side.
//
//   build/capture_bench [rounds of 10 frames]
#include <libyuv/convert_from_argb.h>
#if defined(__unix__)
#include <time.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "capture/engine.h"

namespace {

using namespace quillon::capture;

Nanos thread_time() {
#if defined(__unix__)
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return Nanos(static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec);
#else
  return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
#endif
}

// The engine's clock for this run; the frame rate is unlimited, so it never
// sleeps.
class ThreadTimeClock final : public CaptureClock {
 public:
  Nanos now() override { return thread_time(); }
  void sleep_for(Nanos) override {}
};

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr int kFramesPerRound = 10;

// Every acquisition brings a new image, unless the screen is set static.
class BenchBackend final : public DuplicationBackend {
 public:
  explicit BenchBackend(bool* is_static) : is_static_(is_static), image_(std::size_t{kWidth} * kHeight * 4) {
    for (std::size_t i = 0; i < image_.size(); ++i) image_[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  }
  OutputGeometry geometry() const override { return {0, 0, kWidth, kHeight}; }
  BackendResult<AcquireOutcome> acquire(std::uint32_t, FrameInfo& info) override {
    if (*is_static_) return AcquireOutcome::Timeout;
    info = FrameInfo{};
    info.has_image = true;
    return AcquireOutcome::Frame;
  }
  // Flagged as the X11 backend flags depth-24 images: the copy sets the fourth byte.
  BackendResult<MappedImage> map_image() override { return MappedImage{image_.data(), kWidth * 4, true}; }
  void unmap_image() override {}
  BackendResult<std::uint32_t> pointer_shape(std::span<std::uint8_t>, PointerShapeInfo&) override { return 0u; }
  BackendStatus release_frame() override { return {}; }

 private:
  bool* is_static_;
  std::vector<std::uint8_t> image_;
};

double ms_since(Nanos start) { return to_ms(thread_time() - start); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  bool is_static = false;
  ThreadTimeClock clock;
  auto opened = DesktopCapture::open(std::make_unique<BenchBackend>(&is_static), 0xFFFFFFFFu, clock);
  if (!opened || !opened->set_format("nv12").ok()) {
    std::fprintf(stderr, "capture_bench: cannot open the capture\n");
    return 1;
  }
  DesktopCapture& capture = *opened;

  // The same frame, converted alone into buffers of its own.
  std::vector<std::uint8_t> frame(std::size_t{kWidth} * kHeight * 4);
  std::vector<std::uint8_t> nv12(std::size_t{kWidth} * kHeight * 3 / 2);
  auto convert_alone = [&] {
    libyuv::ARGBToNV12(frame.data(), kWidth * 4, nv12.data(), kWidth, nv12.data() + kWidth * kHeight, kWidth,
                       kWidth, kHeight);
  };

  if (!capture.next_frame().ok()) return 1;  // warm-up, and the first frame's allocations
  std::copy(capture.bgra_frame().begin(), capture.bgra_frame().end(), frame.begin());
  convert_alone();

  // Alternating, frame by frame: a production (whose capture call and
  // conversion the engine times itself), then the same copy of a new image
  // into a frame of our own and its conversion, each timed alone, so that
  // both convert a frame that was just written, with the same caches.
  std::vector<double> engine_ms, alone_ms, hot_ms, frame_ms, capture_ms, copy_ms;
  const std::vector<std::uint8_t> image = capture.bgra_frame();
  for (int r = 0; r < rounds * kFramesPerRound; ++r) {
    const CaptureStats before = capture.stats_snapshot();
    const auto start = thread_time();
    if (!capture.next_frame().ok()) return 1;
    frame_ms.push_back(ms_since(start));
    const CaptureStats after = capture.stats_snapshot();
    capture_ms.push_back(after.capture_call_mean_ms * static_cast<double>(after.capture_attempts) -
                         before.capture_call_mean_ms * static_cast<double>(before.capture_attempts));
    engine_ms.push_back(after.nv12_conversion_mean_ms * static_cast<double>(after.nv12_conversions) -
                        before.nv12_conversion_mean_ms * static_cast<double>(before.nv12_conversions));

    const auto copy_start = thread_time();
    std::copy(image.begin(), image.end(), frame.begin());
    copy_ms.push_back(ms_since(copy_start));
    const auto alone_start = thread_time();
    convert_alone();
    alone_ms.push_back(ms_since(alone_start));
  }
  // The conversion repeated at once, with the frame and its NV12 in cache.
  for (int r = 0; r < rounds * kFramesPerRound; ++r) {
    const auto hot_start = thread_time();
    convert_alone();
    hot_ms.push_back(ms_since(hot_start));
  }

  // A static screen: every frame is the previous one again.
  is_static = true;
  const std::uint64_t conversions = capture.stats_snapshot().nv12_conversions;
  const auto static_start = thread_time();
  constexpr int kStaticFrames = 2000;
  for (int i = 0; i < kStaticFrames; ++i) {
    if (!capture.next_frame().ok()) return 1;
  }
  const double static_us = ms_since(static_start) * 1000.0 / kStaticFrames;
  const bool static_converted = capture.stats_snapshot().nv12_conversions != conversions;

  const double engine = median(engine_ms);
  const double alone = median(alone_ms);
  const double ratio = engine / alone;
  std::printf("NV12 conversion at %ux%u, median of %d frames, thread CPU time\n", kWidth, kHeight,
              rounds * kFramesPerRound);
  std::printf("  inside next_frame (engine timer):           %.3f ms per frame\n", engine);
  std::printf("  libyuv ARGBToNV12 alone, after the same copy: %.3f ms per frame\n", alone);
  std::printf("  libyuv ARGBToNV12 alone, repeated (hot):      %.3f ms per frame\n", median(hot_ms));
  std::printf("  ratio: %.3f (goal <= 1.2): %s\n", ratio, ratio <= 1.2 ? "MET" : "NOT MET");
  std::printf("  whole next_frame with a new image: %.3f ms, of which the capture call (the copy): %.3f ms\n",
              median(frame_ms), median(capture_ms));
  std::printf("  the copy's floor, the same frame copied alone in the same loop: %.3f ms\n", median(copy_ms));
  std::printf("Static screen: %.2f us per next_frame, conversions %s\n", static_us,
              static_converted ? "ROSE (fault)" : "unchanged");
  return 0;
}
