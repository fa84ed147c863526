// The frame source over the scripted backend: streaming into a writer, the
// statistics cache that stats() falls back on while a capture runs, pipe
// statistics, closing and a poisoned frame source lock.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "capture/source.h"
#include "fake_backend.h"
#include "printers.h"

namespace quillon::capture {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeScript;
using testing::FakeStep;

using Frame = std::vector<std::uint8_t>;

// Each test gets its own fake clock, a script of capture steps and a frame source over a 4 × 2
// fake output opened at the given frame rate. The tests then use source without checking it, so
// they rely on the open succeeding.
struct Rig {
  FakeClock clock;
  std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
  std::unique_ptr<FrameSource> source;

  explicit Rig(std::uint32_t fps = 30) {
    // The script's steps run on this same clock, so capture timing and the statistics taken from
    // it use fake time.
    script->clock = &clock;
    auto opened = DesktopCapture::open(
        std::make_unique<testing::FakeBackend>(OutputGeometry{0, 0, 4, 2}, script), fps, clock);
    EXPECT_TRUE(opened.ok());
    if (opened) source = std::make_unique<FrameSource>(std::move(*opened));
  }
  void push_image(std::uint8_t value) {
    script->push(testing::image_step(testing::solid_image(4, 2, 16, {value, value, value, value}), 16));
  }
  // Produce and copy are separate calls, so state may change between them, as the format-switch
  // test shows.
  Frame read() {
    EXPECT_TRUE(source->produce().ok());
    return copy();
  }
  Frame copy() {
    auto copied = source->copy_frame([](std::span<const std::uint8_t> f) { return Frame(f.begin(), f.end()); });
    EXPECT_TRUE(copied.ok());
    // A failed copy is recorded by the EXPECT above and gives an empty frame.
    return copied ? *copied : Frame{};
  }
};

// The NV12 frame of a solid image, converted the usual way.
Frame nv12_of(std::uint8_t value) {
  // A separate Rig each time, so the reference NV12 frame is converted from scratch and shares no
  // state with the source under test.
  Rig rig;
  EXPECT_TRUE(rig.source->set_pixel_format("nv12").ok());
  rig.push_image(value);
  return rig.read();
}

TEST(FrameSource, FreshSourceReportsBgraAndZeros) {
  Rig rig;
  auto attributes = rig.source->attributes();
  ASSERT_TRUE(attributes.ok());
  EXPECT_EQ(attributes->width, 4u);
  EXPECT_EQ(attributes->height, 2u);
  // 4 × 2 pixels at 4 bytes each is 32 bytes.
  EXPECT_EQ(attributes->frame_size, 32u);
  EXPECT_EQ(attributes->pixel_format, PixelFormat::Bgra);
  EXPECT_EQ(*rig.source->stats(), CaptureStats{});
  EXPECT_EQ(*rig.source->pipe_stats(), PipeStats{});
}

TEST(FrameSource, ReadsFramesInTheSelectedFormatAndNothingOnceClosed) {
#if !QUILLON_HAVE_LIBYUV
  GTEST_SKIP() << "NV12 needs libyuv, which this build lacks";
#endif
  Rig rig;
  rig.push_image(7);
  EXPECT_EQ(rig.read(), std::vector<std::uint8_t>(32, 7));
  // An unknown name is refused with a value error, while the later "NV12" shows that names are
  // matched regardless of case.
  const Status refused = rig.source->set_pixel_format("yuv");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), Error::value("pixel_format must be 'bgra' or 'nv12'"));
  ASSERT_TRUE(rig.source->set_pixel_format("NV12").ok());
  // NV12 holds a full-resolution luma plane and one interleaved chroma pair for each 2 × 2 block,
  // so a 4 × 2 frame takes 8 + 4 = 12 bytes.
  EXPECT_EQ(rig.source->attributes()->frame_size, 12u);
  EXPECT_EQ(rig.read().size(), 12u);

  // Closing twice succeeds both times, and a closed source then reads as an empty frame.
  ASSERT_TRUE(rig.source->close().ok());
  ASSERT_TRUE(rig.source->close().ok());
  EXPECT_TRUE(rig.read().empty());
  // After closing, attributes keep the last format, and stats keep the count from the two frames
  // read before the close.
  EXPECT_EQ(rig.source->attributes()->pixel_format, PixelFormat::Nv12);
  EXPECT_EQ(rig.source->stats()->frames_read, 2u);
}

// read() produces, then copies under a second hold of the lock; a format
// switched in between is honoured by the copy, from the current image.
TEST(FrameSource, ACopyAfterAFormatSwitchIsTheCurrentImageInTheNewFormat) {
#if !QUILLON_HAVE_LIBYUV
  GTEST_SKIP() << "NV12 needs libyuv, which this build lacks";
#endif
  Rig rig;
  rig.push_image(7);
  // The frame is produced while BGRA is selected; the copy made after the switch must still come
  // out in NV12, from that same image.
  ASSERT_TRUE(rig.source->produce().ok());
  ASSERT_TRUE(rig.source->set_pixel_format("nv12").ok());
  EXPECT_EQ(rig.copy(), nv12_of(7));

  // An older conversion is never handed out for a newer image.
  ASSERT_TRUE(rig.source->set_pixel_format("bgra").ok());
  rig.push_image(200);
  EXPECT_EQ(rig.read(), Frame(32, 200));
  // Switching to NV12 after a new image must convert the new image, not hand back the NV12 frame
  // made earlier from value 7.
  ASSERT_TRUE(rig.source->set_pixel_format("nv12").ok());
  EXPECT_EQ(rig.copy(), nv12_of(200));
  EXPECT_NE(nv12_of(200), nv12_of(7));
}

// The writer advances the fake clock 2 ms per call so that write times can be measured, accepts
// three frames and reports the reader gone on the fourth. That fourth frame counts as a read (4)
// but not as a write, so writes are 3, bytes 3 × 32 = 96, total write time 3 × 2 = 6 ms and the
// longest 2 ms.
TEST(FrameSource, StreamsUntilTheWriterFailsAndCountsOnlyWholeWrites) {
  Rig rig;
  rig.push_image(1);
  std::vector<std::size_t> written;
  FakeClock& clock = rig.clock;
  auto stats = rig.source->stream([&](std::span<const std::uint8_t> frame) {
    clock.advance(2ms);
    if (written.size() == 3) return WriteEnd::ReaderGone;
    written.push_back(frame.size());
    return WriteEnd::Whole;
  });
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(written, (std::vector<std::size_t>(3, 32)));
  EXPECT_EQ(stats->read_count, 4u);
  EXPECT_EQ(stats->read_empty_count, 0u);
  EXPECT_EQ(stats->write_count, 3u);
  EXPECT_EQ(stats->bytes_written, 96u);
  EXPECT_DOUBLE_EQ(stats->write_total_ms, 6.0);
  EXPECT_DOUBLE_EQ(stats->write_max_ms, 2.0);
  // After the first stream the running pipe totals equal its own statistics.
  EXPECT_EQ(*rig.source->pipe_stats(), *stats);
  EXPECT_EQ(rig.source->stats()->frames_read, 4u);

  // A second call starts its own statistics; pipe_stats() holds the sum.
  auto again = rig.source->stream([](std::span<const std::uint8_t>) { return WriteEnd::ReaderGone; });
  // ReaderGone on the very first frame means one read and no write; the totals then come to 4 + 1
  // = 5 reads and still 3 writes.
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->read_count, 1u);
  EXPECT_EQ(again->write_count, 0u);
  const PipeStats total = *rig.source->pipe_stats();
  EXPECT_EQ(total.read_count, 5u);
  EXPECT_EQ(total.write_count, 3u);
  EXPECT_EQ(total.bytes_written, 96u);
}

TEST(FrameSource, ReadTimeIncludesThePacingSleep) {
  // At 10 fps a frame period is 100 ms of fake time. Three reads total 200 ms with none above 100
  // ms, so the read time counts the pacing sleep between frames.
  Rig rig(10);
  rig.push_image(1);
  int frames = 0;
  auto stats = rig.source->stream(
      [&](std::span<const std::uint8_t>) { return ++frames < 3 ? WriteEnd::Whole : WriteEnd::ReaderGone; });
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->read_count, 3u);
  EXPECT_DOUBLE_EQ(stats->read_total_ms, 200.0);
  EXPECT_DOUBLE_EQ(stats->read_max_ms, 100.0);
}

// On a closed source, stream makes one read, finds it empty, never calls the writer and still
// returns ok.
TEST(FrameSource, StreamOnAClosedSourceReadsOnceEmpty) {
  Rig rig;
  ASSERT_TRUE(rig.source->close().ok());
  bool called = false;
  auto stats = rig.source->stream([&](std::span<const std::uint8_t>) {
    called = true;
    return WriteEnd::Whole;
  });
  ASSERT_TRUE(stats.ok());
  EXPECT_FALSE(called);
  EXPECT_EQ(stats->read_count, 1u);
  EXPECT_EQ(stats->read_empty_count, 1u);
  EXPECT_EQ(stats->write_count, 0u);
  EXPECT_EQ(stats->bytes_written, 0u);
}

TEST(FrameSource, StreamEndsWithTheCaptureError) {
  Rig rig;
  rig.push_image(1);
  // After one good frame the script reports lost access; the stream returns that error, and the
  // write made before it stays in pipe_stats.
  rig.script->push(testing::kind_step(FakeStep::Kind::AccessLost));
  auto stats = rig.source->stream([](std::span<const std::uint8_t>) { return WriteEnd::Whole; });
  ASSERT_FALSE(stats.ok());
  EXPECT_EQ(stats.error(), Error::runtime("Desktop duplication access was lost"));
  EXPECT_EQ(rig.source->pipe_stats()->write_count, 1u);
}

// The writer signals once it has started, and close() then runs from the test thread while writes
// are still going on.
TEST(FrameSource, CloseFromAnotherThreadEndsTheStreamAfterTheCurrentWrite) {
  Rig rig;
  rig.push_image(1);
  std::promise<void> writing;
  std::atomic<int> writes{0};
  auto stream = std::async(std::launch::async, [&] {
    return rig.source->stream([&](std::span<const std::uint8_t>) {
      // fetch_add returns the old value, so only the first call sets the promise; a second
      // set_value on it would throw.
      if (writes.fetch_add(1) == 0) writing.set_value();
      std::this_thread::sleep_for(1ms);
      return WriteEnd::Whole;
    });
  });
  writing.get_future().wait();
  ASSERT_TRUE(rig.source->close().ok());
  auto stats = stream.get();
  ASSERT_TRUE(stats.ok());
  // The stream ends with one empty read after the close, and every writer call was counted as a
  // whole write.
  EXPECT_EQ(stats->read_empty_count, 1u);
  EXPECT_EQ(stats->write_count, static_cast<std::uint64_t>(writes.load()));
}

// A consumer that stopped reading and closes the source from its own thread:
// close() returns at once, the frame in flight is finished, and the stream
// ends at its next turn.
TEST(FrameSource, CloseDoesNotWaitForAFrameBeingWritten) {
  Rig rig;
  rig.push_image(1);
  std::promise<void> writing;
  std::promise<void> drained;
  std::shared_future<void> drained_future = drained.get_future().share();
  std::atomic<int> writes{0};
  auto stream = std::async(std::launch::async, [&] {
    return rig.source->stream([&](std::span<const std::uint8_t>) {
      if (writes.fetch_add(1) == 0) writing.set_value();
      drained_future.wait();
      return WriteEnd::Whole;
    });
  });
  writing.get_future().wait();
  auto closing = std::async(std::launch::async, [&] { return rig.source->close(); });
  const bool returned = closing.wait_for(10s) == std::future_status::ready;
  // drained is released before the result is checked, so even a stuck close() would free the
  // writer and let both async tasks finish; wait_for(10s) bounds how long the test waits.
  drained.set_value();
  EXPECT_TRUE(returned) << "close() waited for the frame being written";
  EXPECT_TRUE(closing.get().ok());
  auto stats = stream.get();
  ASSERT_TRUE(stats.ok());
  // Exactly one write: the frame in flight completes, then the stream sees the close and ends with
  // one empty read.
  EXPECT_EQ(stats->write_count, 1u);
  EXPECT_EQ(stats->read_empty_count, 1u);
  EXPECT_TRUE(rig.read().empty());
}

TEST(FrameSource, AFailedWriteEndsTheStreamWithItsErrorAndStoppingEndsItQuietly) {
  Rig rig;
  rig.push_image(1);
  int frames = 0;
  // The third call fails with an OS error, which the stream returns as its own.
  auto failed = rig.source->stream([&](std::span<const std::uint8_t>) -> Result<WriteEnd> {
    if (++frames < 3) return WriteEnd::Whole;
    return Error::os("write failed: No space left on device (os error 28)");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), Error::os("write failed: No space left on device (os error 28)"));
  // What was written before the failure stays counted.
  EXPECT_EQ(rig.source->pipe_stats()->write_count, 2u);
  EXPECT_EQ(rig.source->pipe_stats()->bytes_written, 64u);

  // Stopped ends the stream without an error after its one read, having written nothing.
  auto cut = rig.source->stream([](std::span<const std::uint8_t>) { return WriteEnd::Stopped; });
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->read_count, 1u);
  EXPECT_EQ(cut->write_count, 0u);

  // Asked between frames, never before the first.
  int asked = 0;
  // The second callback is asked after each written frame whether to go on; true, true and then
  // false give three reads, three writes and no fourth read.
  auto between = rig.source->stream([](std::span<const std::uint8_t>) { return WriteEnd::Whole; },
                                    [&] { return ++asked < 3; });
  ASSERT_TRUE(between.ok());
  EXPECT_EQ(asked, 3);
  EXPECT_EQ(between->write_count, 3u);
  EXPECT_EQ(between->read_count, 3u);
}

// The writer is blocked until it can take `outer`, a lock the closing thread
// holds (as a pipe reader needs the interpreter lock): the members wait for
// the busy frame source lock only through the wait they are given, which
// lets go of `outer`, and never call it when the lock is free.
TEST(FrameSource, MembersWaitForABusyLockOnlyThroughTheGivenWait) {
  Rig rig;
  rig.push_image(1);
  std::mutex outer;
  std::unique_lock held(outer);
  int waits = 0;
  // The LockWait drops outer, runs the given wait for the frame source lock, then takes outer
  // back. The writer takes outer on every frame while the stream holds the frame source lock, so a
  // member that waited for that lock while the test still held outer could never get it.
  const LockWait release_outer = [&](const std::function<void()>& wait) {
    ++waits;
    held.unlock();
    wait();
    held.lock();
  };
  // The lock is free here, so neither call uses the wait and waits stays 0.
  ASSERT_TRUE(rig.source->attributes(release_outer).ok());
  ASSERT_TRUE(rig.source->set_pixel_format("bgra", release_outer).ok());
  EXPECT_EQ(waits, 0);

  std::promise<void> writing;
  std::atomic<int> writes{0};
  auto stream = std::async(std::launch::async, [&] {
    return rig.source->stream([&](std::span<const std::uint8_t>) {
      if (writes.fetch_add(1) == 0) writing.set_value();
      std::lock_guard reader(outer);
      return WriteEnd::Whole;
    });
  });
  writing.get_future().wait();
  // The stream is inside a write blocked on outer, so attributes finds the source lock busy and
  // goes through release_outer, which lets the writer finish that frame.
  auto attributes = rig.source->attributes(release_outer);
  ASSERT_TRUE(attributes.ok());
  EXPECT_EQ(attributes->frame_size, 32u);
  ASSERT_TRUE(rig.source->close().ok());
  EXPECT_GE(waits, 1);
  // Releasing outer lets any writer blocked on it finish, after which the closed stream ends with
  // one empty read.
  held.unlock();
  auto stats = stream.get();
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->read_empty_count, 1u);
  EXPECT_EQ(stats->write_count, static_cast<std::uint64_t>(writes.load()));
}

TEST(FrameSource, StatsDoesNotWaitForACaptureInProgress) {
  Rig rig;
  rig.push_image(3);
  ASSERT_EQ(rig.read().size(), 32u);
  const CaptureStats cached = *rig.source->stats();

  std::promise<void> inside;
  std::promise<void> leave;
  std::shared_future<void> leave_future = leave.get_future().share();
  auto stream = std::async(std::launch::async, [&] {
    return rig.source->stream([&](std::span<const std::uint8_t>) {
      inside.set_value();
      leave_future.wait();  // holds the frame source lock
      return WriteEnd::ReaderGone;
    });
  });
  inside.get_future().wait();
  // The cache was refreshed by the frame being written now.
  auto during = rig.source->stats();
  ASSERT_TRUE(during.ok());
  EXPECT_EQ(during->frames_read, cached.frames_read + 1);
  EXPECT_EQ(during->capture_attempts, cached.capture_attempts + 1);
  leave.set_value();
  ASSERT_TRUE(stream.get().ok());
}

// A scripted Throw step makes produce throw a runtime_error; from then on each member shown below
// that uses the frame source lock reports it as poisoned.
TEST(FrameSource, APoisonedFrameSourceLockIsReportedByEveryUser) {
  Rig rig;
  rig.script->push(testing::kind_step(FakeStep::Kind::Throw));
  EXPECT_THROW((void)rig.source->produce(), std::runtime_error);

  const Error lower = Error::runtime("desktop frame source lock poisoned");
  EXPECT_EQ(rig.source->produce().error(), lower);
  EXPECT_EQ(rig.source->close().error(), lower);
  EXPECT_EQ(rig.source->set_pixel_format("bgra").error(), lower);
  EXPECT_EQ(rig.source->attributes().error(), lower);
  EXPECT_EQ(rig.source->stream([](std::span<const std::uint8_t>) { return WriteEnd::Whole; }).error(), lower);
  auto copied = rig.source->copy_frame([](std::span<const std::uint8_t>) { return 0; });
  EXPECT_EQ(copied.error(), lower);
  // stats() reports the same state with its own text, which starts with a capital D, and
  // pipe_stats still answers.
  EXPECT_EQ(rig.source->stats().error(), Error::runtime("Desktop frame source lock poisoned"));
  EXPECT_TRUE(rig.source->pipe_stats().ok());
}

// stat_values lists the fields in the order of the stat name tables. Each field is set to its
// 1-based position, plus 0.5 for double fields, so a reordered field or a changed type shows up;
// kPipeStatNames[7] is the eighth key, "bytesWritten".
TEST(FrameSource, StatValuesFollowTheKeyOrder) {
  PipeStats pipe{1, 2, 3.5, 4.5, 5, 6.5, 7.5, 8};
  const auto values = stat_values(pipe);
  EXPECT_EQ(std::get<std::uint64_t>(values[0]), 1u);
  EXPECT_EQ(std::get<double>(values[3]), 4.5);
  EXPECT_EQ(std::get<std::uint64_t>(values[7]), 8u);
  EXPECT_STREQ(kPipeStatNames[7], "bytesWritten");

  CaptureStats capture{1, 2, 3, 4, 5, 6, 7, 8.5, 9.5, 10, 11.5, 12.5, 13, 14.5, 15.5};
  const auto all = stat_values(capture);
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Counters come out as uint64 and timings as double; the value at index i must be i + 1, or i
    // + 1.5 for a double.
    std::visit([&](auto v) { EXPECT_EQ(static_cast<double>(v), (i + 1) + (std::is_same_v<decltype(v), double> ? 0.5 : 0.0)) << kCaptureStatNames[i]; },
               all[i]);
  }
}

}  // namespace
}  // namespace quillon::capture
