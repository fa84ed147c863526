"""Capture the desktop into a pipe.

`DesktopFrameSource.write_to_handle` streams NV12 frames, back to back and
without a header, into the writing end of a pipe from its own thread, at
most `fps` a second; whoever holds the reading end (here this script; it
could be an encoder's standard input) reads `frame_size` bytes per frame.
Closing the reading end ends the stream. Without a display,
an Xvfb is started for the capture where one is installed.
"""

import os
import sys
import threading

from _quillon import DesktopFrameSource

FRAMES = 20


def read_exactly(fd: int, size: int) -> bytes:
    chunks, left = [], size
    while left:
        chunk = os.read(fd, min(left, 1 << 20))
        if not chunk:
            break
        chunks.append(chunk)
        left -= len(chunk)
    return b"".join(chunks)


def main() -> int:
    display = None
    if sys.platform.startswith("linux") and not os.environ.get("DISPLAY"):
        from quillon.demo.screen import PrivateDisplay, ScreenUnavailable

        try:
            display = PrivateDisplay(640, 360)
        except ScreenUnavailable as reason:
            print(f"skipped: {reason}")
            return 0
        os.environ["DISPLAY"] = display.display
    try:
        source = DesktopFrameSource(0, 30)
        source.set_pixel_format("nv12")
        # Read the attributes before streaming: a getter waits for the
        # source's lock, which a write blocked on a full pipe holds.
        size, width, height = source.frame_size, source.width, source.height
        read_end, write_end = os.pipe()
        outcome: list[dict[str, float]] = []
        writer = threading.Thread(target=lambda: outcome.append(source.write_to_handle(write_end)))
        writer.start()
        frames = [read_exactly(read_end, size) for _ in range(FRAMES)]
        # The reader goes first: the writer may be blocked on a full pipe,
        # and `close` would wait for that write to finish.
        os.close(read_end)
        writer.join()
        source.close()
        os.close(write_end)
        whole = sum(len(frame) == size for frame in frames)
        luma = sum(frames[-1][: width * height]) / (width * height)
        stats = outcome[0]
        print(f"read {whole} whole {width}x{height} NV12 frames of {size} bytes from the pipe "
              f"(mean luma of the last {luma:.0f}); the writer wrote {stats['writeCount']:.0f} frames, "
              f"{stats['bytesWritten']:.0f} bytes")
        return 0 if whole == FRAMES else 1
    finally:
        if display is not None:
            display.close()


if __name__ == "__main__":
    sys.exit(main())
