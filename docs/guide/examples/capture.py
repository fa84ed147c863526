"""Capturing the desktop: one NV12 frame with read(), then frames streamed
into a pipe by write_to_handle() on a thread of its own until close().
Needs a display: an X server (DISPLAY) on Linux."""

import os
import sys
import threading

from _quillon import DesktopFrameSource

try:
    source = DesktopFrameSource(0, 10)  # first output, at most 10 frames a second
except RuntimeError as error:
    sys.exit(f"no desktop to capture: {error}")

print(f"output {source.width}x{source.height}, {source.pixel_format}, {source.frame_size} bytes a frame")
if source.width % 2 == 0 and source.height % 2 == 0:
    source.set_pixel_format("nv12")  # luma plane, then interleaved U/V at half resolution
frame = source.read(source.preferred_read_size)  # the argument is ignored; one whole frame comes back
print(f"read one {source.pixel_format} frame of {len(frame)} bytes (frame_size {source.frame_size})")

# Stream into a pipe: frames back to back, no header. The reader here takes
# five frames and then closes its end of the pipe: the next write fails and
# write_to_handle returns (no SIGPIPE). The writer holds the source while it
# writes, so close() and the attributes, called from the thread that
# drains the pipe, would wait for that very write.
reader, writer = os.pipe()
frames_seen = 0
size = source.frame_size  # read before streaming: the attributes wait for a frame being written


def consume() -> None:
    global frames_seen
    with os.fdopen(reader, "rb") as pipe:
        while frames_seen < 5:
            if len(pipe.read(size)) != size:
                break
            frames_seen += 1


consumer = threading.Thread(target=consume)
consumer.start()
streamed = source.write_to_handle(writer)  # returns once the reader has gone
consumer.join()
os.close(writer)
source.close()  # from now on read() returns b"" at once
print(f"streamed {frames_seen} frames: writeCount {streamed['writeCount']}, bytesWritten {streamed['bytesWritten']}")

stats = source.stats()
print(f"framesReadTotal {stats['framesReadTotal']}, framesReusedTotal {stats['framesReusedTotal']}, "
      f"nv12ConversionCount {stats['nv12ConversionCount']}, mean interval {stats['frameIntervalMeanMs']:.0f} ms")
print(f"after close, read returns {source.read(0)!r}")
