// The desktop frame source: one capture engine behind its lock, a cache of
// its statistics that can be read while a capture runs, and the statistics
// of the frames streamed into a handle. Lock order: the frame source lock
// may be held while the capture stats lock or the pipe stats lock is taken,
// never the other way round.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>

#include "capture/engine.h"
#include "core/guarded.h"
#include "core/result.h"

namespace quillon::capture {

// Cumulative statistics of streamed frames, in the order of their keys.
struct PipeStats {
  std::uint64_t read_count = 0;
  std::uint64_t read_empty_count = 0;
  double read_total_ms = 0.0;
  double read_max_ms = 0.0;
  std::uint64_t write_count = 0;
  double write_total_ms = 0.0;
  double write_max_ms = 0.0;
  std::uint64_t bytes_written = 0;

  void record_read(double ms, bool empty);
  void record_write(double ms, std::uint64_t bytes);
  bool operator==(const PipeStats&) const = default;
};

inline constexpr std::array<const char*, 8> kPipeStatNames = {
    "readCount", "readEmptyCount", "readTotalMs", "readMaxMs",
    "writeCount", "writeTotalMs", "writeMaxMs", "bytesWritten"};
std::array<StatValue, 8> stat_values(const PipeStats& stats);

struct SourceAttributes {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t frame_size = 0;
  PixelFormat pixel_format = PixelFormat::Bgra;
};

// How the writing of one frame ended; a failed write is an error instead.
enum class WriteEnd {
  Whole,       // every byte was written
  ReaderGone,  // the consumer closed its end: the stream ends normally
  Stopped,     // the caller asked to stop, maybe in the middle of the frame
};
using FrameWriter = std::function<Result<WriteEnd>(std::span<const std::uint8_t>)>;
// Asked before every frame but the first; false ends the stream as Stopped
// does.
using BetweenFrames = std::function<bool()>;
inline bool keep_streaming() { return true; }

// Runs the given blocking wait for the frame source lock. A caller that holds
// a lock a streaming consumer may need (the interpreter lock) passes one that
// lets go of it for the wait.
using LockWait = std::function<void(const std::function<void()>&)>;

inline void wait_in_place(const std::function<void()>& wait) { wait(); }

class FrameSource {
 public:
  explicit FrameSource(DesktopCapture capture);
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  // Opens output `output_index` of this platform's desktop.
  static Result<std::unique_ptr<FrameSource>> open(std::uint32_t output_index, std::uint32_t fps);

  // Produces the next frame and refreshes the statistics cache.
  Status produce();

  // Runs `copy` on the frame to deliver (empty once closed) under the frame
  // source lock and returns what it returns. The frame is the current one in
  // the format in force now: a format switched since it was produced is
  // converted here.
  template <class Copy>
  auto copy_frame(Copy&& copy, const LockWait& wait = wait_in_place)
      -> Result<std::invoke_result_t<Copy, std::span<const std::uint8_t>>> {
    auto locked = lock_capture(wait);
    if (!locked) return locked.error();
    auto frame = (*locked)->current_frame();
    if (!frame) return frame.error();
    return std::forward<Copy>(copy)(*frame);
  }

  // Produces frames and hands each to `write`, until the source is closed,
  // the reader goes or the caller stops; returns this call's statistics. A
  // failed write ends it with that error.
  Result<PipeStats> stream(const FrameWriter& write, const BetweenFrames& between = keep_streaming);

  // These members wait for the frame source lock only through `wait`, and
  // only when it is busy.
  Status set_pixel_format(std::string_view name, const LockWait& wait = wait_in_place);
  // Never waits for a capture in progress: while one runs, the snapshot as
  // of the last produced frame.
  Result<CaptureStats> stats();
  Result<PipeStats> pipe_stats();
  // Marks the source closed at once, without waiting for a frame being
  // produced or written: that one is finished, and its stream ends after it.
  Status close();
  Result<SourceAttributes> attributes(const LockWait& wait = wait_in_place);

 private:
  Result<Locked<DesktopCapture>> lock_capture(const LockWait& wait = wait_in_place);
  // With the frame source lock held.
  void refresh_cache(const DesktopCapture& capture);
  template <class Update>
  void record_pipe(Update&& update);

  CaptureClock* clock_;
  DesktopCapture::CloseFlag closed_;
  // Threads waiting for the frame source lock. The mutex is not fair: a
  // streaming loop that unlocks and locks again would keep it from close(),
  // a getter or a second consumer for as long as it runs.
  std::atomic<int> waiting_{0};
  Guarded<CaptureStats> stats_cache_;
  Guarded<DesktopCapture> capture_;
  Guarded<PipeStats> pipe_;
};

}  // namespace quillon::capture
