/*
 * Shares one DesktopCapture between threads behind a lock that can be poisoned, with a cache of
 * its statistics and running pipe counters each behind their own lock. produce and stream take the
 * capture lock, pace and capture a frame, and refresh the stats cache while still holding it;
 * stream also writes each frame under the lock and records read and write times. stats reads the
 * live counters when the lock is free and the cache otherwise, so it never waits for a frame.
 * close only sets the shared atomic flag and never takes the capture lock.
 */
#include "capture/source.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/clock.h"

namespace quillon::capture {

namespace {

constexpr const char* kSourcePoisoned = "desktop frame source lock poisoned";

}  // namespace

// An empty read counts in read_count as well as in read_empty_count.
void PipeStats::record_read(double ms, bool empty) {
  ++read_count;
  read_total_ms += ms;
  read_max_ms = std::max(read_max_ms, ms);
  if (empty) ++read_empty_count;
}

void PipeStats::record_write(double ms, std::uint64_t bytes) {
  ++write_count;
  write_total_ms += ms;
  write_max_ms = std::max(write_max_ms, ms);
  bytes_written += bytes;
}

std::array<StatValue, 8> stat_values(const PipeStats& s) {
  return {s.read_count,  s.read_empty_count, s.read_total_ms, s.read_max_ms,
          s.write_count, s.write_total_ms,   s.write_max_ms,  s.bytes_written};
}

// closed_ shares the capture's flag, so close() reaches it without the capture lock; clock_ points
// at the clock the capture itself uses.
FrameSource::FrameSource(DesktopCapture capture)
    : clock_(&capture.clock()),
      closed_(capture.close_flag()),
      stats_cache_("Desktop capture stats lock poisoned"),
      capture_(kSourcePoisoned, std::move(capture)),
      pipe_("Desktop pipe stats lock poisoned") {}

Result<std::unique_ptr<FrameSource>> FrameSource::open(std::uint32_t output_index, std::uint32_t fps) {
  auto capture = DesktopCapture::open(output_index, fps);
  if (!capture) return capture.error();
  return std::make_unique<FrameSource>(std::move(*capture));
}

Result<Locked<DesktopCapture>> FrameSource::lock_capture(const LockWait& wait) {
  // The blocking lock runs inside wait, which decides how the caller blocks; waiting_ counts such
  // callers so that stream yields between frames instead of retaking the lock at once.
  std::optional<Result<Locked<DesktopCapture>>> locked = capture_.try_lock();
  if (!locked) {
    waiting_.fetch_add(1);
    wait([&] { locked.emplace(capture_.lock()); });
    waiting_.fetch_sub(1);
  }
  // A poisoned lock becomes a runtime error here, so callers never receive a poisoned guard.
  if (!*locked) return Error::runtime(kSourcePoisoned);
  return std::move(*locked);
}

// A poisoned cache is left as it is: statistics are not worth failing a
// frame for.
void FrameSource::refresh_cache(const DesktopCapture& capture) {
  if (auto cache = stats_cache_.lock()) **cache = capture.stats_snapshot();
}

template <class Update>
void FrameSource::record_pipe(Update&& update) {
  if (auto stats = pipe_.lock()) std::forward<Update>(update)(**stats);
}

Status FrameSource::produce() {
  auto locked = lock_capture();
  if (!locked) return locked.error();
  DesktopCapture& capture = **locked;
  if (Status produced = capture.next_frame(); !produced) return produced;
  refresh_cache(capture);
  return {};
}

Result<PipeStats> FrameSource::stream(const FrameWriter& write, const BetweenFrames& between) {
  PipeStats call;
  for (bool first = true;; first = false) {
    // The first frame is produced without asking between; after that, between returning false ends
    // the call with the counts so far.
    if (!first && !between()) return call;
    // Hands the lock to whoever waited for it during the last frame.
    while (!first && waiting_.load() > 0) platform::yield_now();
    struct Turn {
      std::uint64_t frame_bytes = 0;
      WriteEnd end = WriteEnd::Whole;
      double write_ms = 0.0;
    };
    // One frame: produced, counted and written under the frame source lock.
    auto turn = [&]() -> Result<std::optional<Turn>> {
      // Measured from before the lock is taken, so time spent waiting for it, pacing and capturing
      // all count as read time.
      const Nanos t_read = clock_->now();
      auto locked = lock_capture();
      if (!locked) return locked.error();
      DesktopCapture& capture = **locked;
      if (Status produced = capture.next_frame(); !produced) return produced.error();
      refresh_cache(capture);
      const std::span<const std::uint8_t> frame = capture.frame();
      const double read_ms = to_ms(clock_->now() - t_read);
      // Each read goes both to the shared pipe counters and to this call's own counts, which the
      // call returns.
      record_pipe([&](PipeStats& stats) { stats.record_read(read_ms, frame.empty()); });
      call.record_read(read_ms, frame.empty());
      // An empty frame, as after a close, ends the call without a write.
      if (frame.empty()) return std::optional<Turn>();

      const Nanos t_write = clock_->now();
      auto written = write(frame);
      if (!written) return written.error();
      return std::optional<Turn>(Turn{frame.size(), *written, to_ms(clock_->now() - t_write)});
    }();
    if (!turn) return turn.error();
    // Closed, the consumer gone, or told to stop: each ends the call normally.
    if (!*turn || (*turn)->end != WriteEnd::Whole) return call;
    const Turn& done = **turn;
    record_pipe([&](PipeStats& stats) { stats.record_write(done.write_ms, done.frame_bytes); });
    call.record_write(done.write_ms, done.frame_bytes);
  }
}

Status FrameSource::set_pixel_format(std::string_view name, const LockWait& wait) {
  auto locked = lock_capture(wait);
  if (!locked) return locked.error();
  return (*locked)->set_format(name);
}

Result<CaptureStats> FrameSource::stats() {
  // try_lock never blocks: while a frame is being produced, the snapshot cached at the last
  // refresh is returned instead.
  if (auto attempt = capture_.try_lock()) {
    if (!*attempt) return Error::runtime("Desktop frame source lock poisoned");
    const CaptureStats snapshot = (**attempt)->stats_snapshot();
    if (auto cache = stats_cache_.lock()) **cache = snapshot;
    return snapshot;
  }
  auto cache = stats_cache_.lock();
  if (!cache) return Error::runtime("Desktop capture stats lock poisoned");
  return **cache;
}

Result<PipeStats> FrameSource::pipe_stats() {
  auto stats = pipe_.lock();
  if (!stats) return Error::runtime("Desktop pipe stats lock poisoned");
  return **stats;
}

Status FrameSource::close() {
  // The flag is set without the capture lock, so a frame in progress is not waited for; the
  // producer sees it at its next check.
  closed_->store(true);
  if (capture_.poisoned()) return Error::runtime(kSourcePoisoned);
  return {};
}

Result<SourceAttributes> FrameSource::attributes(const LockWait& wait) {
  auto locked = lock_capture(wait);
  if (!locked) return locked.error();
  const DesktopCapture& capture = **locked;
  return SourceAttributes{capture.width(), capture.height(), capture.frame_size(), capture.pixel_format()};
}

}  // namespace quillon::capture
