"""DesktopFrameSource on Linux against a real X server (Xvfb), painted and
pointed with xsetroot, xdotool and xrandr; FFmpeg's x11grab and PyAV as the
independent grabber and NV12 consumer."""

from __future__ import annotations

import errno
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import _quillon
from _quillon import DesktopFrameSource
from xvfb import Xvfb, XvfbError

WIDTH, HEIGHT = 64, 48


def start_server(monkeypatch, width: int = WIDTH, height: int = HEIGHT, **options) -> Xvfb:
    try:
        server = Xvfb(width, height, **options)
    except XvfbError as error:
        pytest.skip(f"the X server cannot be started: {error}")
    monkeypatch.setenv("DISPLAY", server.display)
    return server


@pytest.fixture
def xserver(monkeypatch):
    server = start_server(monkeypatch)
    yield server
    server.stop()


def as_bgra(frame: bytes, width: int = WIDTH, height: int = HEIGHT) -> np.ndarray:
    assert len(frame) == width * height * 4
    return np.frombuffer(frame, dtype=np.uint8).reshape(height, width, 4)


def read_until(source, predicate, tries: int = 50) -> bytes:
    """Reads until a frame passes `predicate`: the screen may take a frame or
    two to show what a client just did."""
    for _ in range(tries):
        frame = source.read(0)
        if predicate(frame):
            return frame
    raise AssertionError("no frame showed the expected change")


def rgb_of(colour: str) -> tuple[int, int, int]:
    return int(colour[1:3], 16), int(colour[3:5], 16), int(colour[5:7], 16)


def bt601(r, g, b):
    """Limited-range BT.601 (Kr 0.299, Kb 0.114) luma and chroma of RGB values."""
    r, g, b = (np.asarray(c, dtype=np.float64) for c in (r, g, b))
    luma = 0.299 * r + 0.587 * g + 0.114 * b
    y = 16 + 219 * luma / 255
    u = 128 + 224 * (b - luma) / (1.772 * 255)
    v = 128 + 224 * (r - luma) / (1.402 * 255)
    return y, u, v


def uniform_blocks(bgra: np.ndarray) -> np.ndarray:
    """For each 2x2 block, whether its four pixels are equal (so that chroma
    subsampling cannot blur it)."""
    blocks = bgra.reshape(bgra.shape[0] // 2, 2, bgra.shape[1] // 2, 2, 4)
    first = blocks[:, :1, :, :1, :]
    return (blocks == first).all(axis=(1, 3, 4))


def checker_bitmap(path, cell: int = 16) -> str:
    """An XBM file of 2 x 2 cells, foreground at top-left and bottom-right,
    that xsetroot -bitmap tiles over the root window: a known image."""
    size = 2 * cell
    rows = []
    for y in range(size):
        bits = [(x < cell) == (y < cell) for x in range(size)]
        for start in range(0, size, 8):  # least significant bit first
            rows.append(sum(1 << i for i, bit in enumerate(bits[start:start + 8]) if bit))
    data = ",\n".join(f"0x{b:02x}" for b in rows)  # short lines: the reader takes 255 bytes a line
    path.write_text(f"#define c_width {size}\n#define c_height {size}\n"
                    f"static unsigned char c_bits[] = {{\n{data} }};\n")
    return str(path)


def checker_image(fg: str, bg: str, cell: int = 16) -> np.ndarray:
    ys, xs = np.mgrid[0:HEIGHT, 0:WIDTH]
    foreground = ((xs % (2 * cell)) < cell) == ((ys % (2 * cell)) < cell)
    colours = {True: rgb_of(fg), False: rgb_of(bg)}
    image = np.zeros((HEIGHT, WIDTH, 4), dtype=np.uint8)
    for is_fg, (r, g, b) in colours.items():
        image[foreground == is_fg] = (b, g, r, 0xff)
    return image


def flat_around(bgra: np.ndarray, radius: int) -> np.ndarray:
    """Pixels whose (2 radius + 1)-square neighbourhood is all one colour."""
    padded = np.pad(bgra, ((radius, radius), (radius, radius), (0, 0)), mode="edge")
    windows = np.lib.stride_tricks.sliding_window_view(padded, (2 * radius + 1, 2 * radius + 1), axis=(0, 1))
    return (windows == bgra[..., None, None]).all(axis=(2, 3, 4))


def x11grab(server: Xvfb, width: int = WIDTH, height: int = HEIGHT, x: int = 0, y: int = 0) -> np.ndarray:
    """One BGR(A) frame grabbed by FFmpeg, which draws the pointer itself."""
    if shutil.which("ffmpeg") is None:
        pytest.skip("FFmpeg is not installed")
    result = subprocess.run(
        ["ffmpeg", "-loglevel", "error", "-f", "x11grab", "-draw_mouse", "1", "-video_size",
         f"{width}x{height}", "-i", f"{server.display}+{x},{y}", "-frames:v", "1", "-f", "rawvideo",
         "-pix_fmt", "bgra", "pipe:1"],
        env=server.env(), check=True, capture_output=True, timeout=30)
    return as_bgra(result.stdout, width, height)


def assert_same_picture(ours: np.ndarray, reference: np.ndarray, tolerance: int = 2) -> None:
    # FFmpeg blends premultiplied pointer pixels, we straight ones: a unit or
    # two of rounding apart. The fourth byte of an X image is undefined.
    difference = np.abs(ours[..., :3].astype(int) - reference[..., :3].astype(int))
    worst = np.unravel_index(np.argmax(difference.max(axis=2)), difference.shape[:2])
    assert difference.max() <= tolerance, f"largest difference {difference.max()} at (row, col) {worst}"


def test_bgra_frames_show_the_painted_root_window(xserver):
    source = DesktopFrameSource(0, 120)
    assert (source.width, source.height) == (WIDTH, HEIGHT)
    assert source.pixel_format == "bgra" and source.frame_size == WIDTH * HEIGHT * 4
    for colour in ("#3366cc", "#ffffff", "#000000", "#7f0180"):
        xserver.run("xsetroot", "-solid", colour)
        r, g, b = rgb_of(colour)
        want = np.array([b, g, r, 0xff], dtype=np.uint8)
        frame = as_bgra(read_until(source, lambda f: as_bgra(f)[0, 0].tolist() == want.tolist()))
        background = (frame == want).all(axis=2)
        # Everything but the pointer (Xvfb's starts at the centre).
        assert background.sum() >= WIDTH * HEIGHT - 32 * 32, colour
        assert background[:8].all() and background[:, :8].all(), colour


FG, BG = "#e03010", "#2040c0"


def test_nv12_frames_follow_bt601_limited_range(xserver, tmp_path):
    xserver.run("xsetroot", "-bitmap", checker_bitmap(tmp_path / "checker.xbm"), "-fg", FG, "-bg", BG)
    source = DesktopFrameSource(0, 120)
    bgra = as_bgra(source.read(0))
    known = (bgra == checker_image(FG, BG)).all(axis=2)
    assert known.sum() >= WIDTH * HEIGHT - 32 * 32  # all but the pointer
    source.set_pixel_format("nv12")
    assert source.frame_size == WIDTH * HEIGHT * 3 // 2
    nv12 = np.frombuffer(source.read(0), dtype=np.uint8)
    assert nv12.size == WIDTH * HEIGHT * 3 // 2
    luma = nv12[: WIDTH * HEIGHT].reshape(HEIGHT, WIDTH)
    chroma = nv12[WIDTH * HEIGHT:].reshape(HEIGHT // 2, WIDTH // 2, 2)

    y, _, _ = bt601(bgra[..., 2], bgra[..., 1], bgra[..., 0])
    assert np.abs(luma.astype(float) - y).max() <= 2

    # Chroma where a 2x2 block is one colour, so subsampling cannot blur it.
    same = uniform_blocks(bgra)
    corner = bgra[::2, ::2]
    _, u, v = bt601(corner[..., 2], corner[..., 1], corner[..., 0])
    assert np.abs(chroma[..., 0].astype(float) - u)[same].max() <= 3
    assert np.abs(chroma[..., 1].astype(float) - v)[same].max() <= 3
    # Both colours are among them, in the places the image has them.
    assert (same & known[::2, ::2]).sum() >= 0.5 * same.size


def test_nv12_frames_decode_in_pyav(xserver, tmp_path):
    av = pytest.importorskip("av", reason="PyAV is not installed")
    xserver.run("xsetroot", "-bitmap", checker_bitmap(tmp_path / "checker.xbm"), "-fg", FG, "-bg", BG)
    source = DesktopFrameSource(0, 120)
    bgra = as_bgra(source.read(0))
    source.set_pixel_format("nv12")
    nv12 = np.frombuffer(source.read(0), dtype=np.uint8).reshape(HEIGHT * 3 // 2, WIDTH)

    frame = av.VideoFrame.from_ndarray(nv12, format="nv12")
    rgb = frame.to_ndarray(format="rgb24")  # BT.601 limited range, FFmpeg's default
    assert rgb.shape == (HEIGHT, WIDTH, 3)
    # Away from colour edges, which the decoder's chroma upsampling blurs.
    flat = flat_around(bgra, 2)
    assert (flat & (bgra == checker_image(FG, BG)).all(axis=2)).sum() >= WIDTH * HEIGHT // 3
    difference = np.abs(rgb.astype(int) - bgra[..., 2::-1].astype(int))
    assert difference[flat].max() <= 6


def test_pointer_drawn_where_x11grab_draws_it_and_gone_from_its_old_place(xserver):
    xserver.run("xsetroot", "-solid", "#3366cc", "-cursor_name", "left_ptr")
    xserver.run("xdotool", "mousemove", "10", "12")
    source = DesktopFrameSource(0, 120)
    background = np.array([0xcc, 0x66, 0x33, 0xff], dtype=np.uint8)

    first = as_bgra(source.read(0))
    assert_same_picture(first, x11grab(xserver))
    assert not (first[12:20, 10:16] == background).all(), "no pointer drawn at its place"

    xserver.run("xdotool", "mousemove", "44", "30")
    moved = as_bgra(read_until(source, lambda f: not np.array_equal(as_bgra(f), first)))
    assert_same_picture(moved, x11grab(xserver))
    assert (moved[:28, :40] == background).all(), "the pointer left a trail"
    assert not (moved[30:38, 44:50] == background).all()
    stats = source.stats()
    assert stats["pointerUpdatesTotal"] >= 2
    assert stats["framesCopiedTotal"] == 1  # a move copies no new image


def test_monitor_index_selects_randr_monitor_and_past_the_last_fails(xserver):
    xserver.run("xrandr", "--setmonitor", "left", "32/1x48/1+0+0", "none")
    xserver.run("xrandr", "--setmonitor", "right", "32/1x48/1+32+0", "none")
    xserver.run("xsetroot", "-solid", "#204060", "-cursor_name", "left_ptr")
    xserver.run("xdotool", "mousemove", "40", "20")
    source = DesktopFrameSource(1, 60)
    assert (source.width, source.height) == (32, 48)
    assert_same_picture(as_bgra(source.read(0), 32, 48), x11grab(xserver, 32, 48, 32, 0))

    with pytest.raises(RuntimeError) as raised:
        DesktopFrameSource(3, 30)
    assert str(raised.value) == "xcb_randr_get_monitors failed: there is no monitor 3, the X screen has 3"


def test_write_to_handle_streams_whole_frames_into_a_pipe(xserver):
    xserver.run("xsetroot", "-solid", "#3366cc")
    source = DesktopFrameSource(0, 200)
    size = source.frame_size
    read_end, write_end = os.pipe()
    frames = []

    def reader():
        with os.fdopen(read_end, "rb") as pipe:
            for _ in range(3):
                frame = b""
                while len(frame) < size:
                    chunk = pipe.read(size - len(frame))
                    if not chunk:
                        return
                    frame += chunk
                frames.append(frame)
        # Closing the reading end fails the next write, which ends the call.

    thread = threading.Thread(target=reader)
    thread.start()
    result = source.write_to_handle(write_end)
    thread.join(10)
    os.close(write_end)
    assert len(frames) == 3
    for frame in frames:
        assert as_bgra(frame)[0, 0].tolist() == [0xcc, 0x66, 0x33, 0xff]
    assert result["writeCount"] >= 3
    assert result["bytesWritten"] == result["writeCount"] * size
    assert result["readEmptyCount"] == 0
    assert source.pipe_stats() == result


def test_close_from_another_thread_ends_a_running_write_to_handle(xserver):
    source = DesktopFrameSource(0, 100)
    read_end, write_end = os.pipe()
    # The pipe is drained by a process, a reader outside the interpreter.
    drain = subprocess.Popen(["cat"], stdin=read_end, stdout=subprocess.DEVNULL)
    os.close(read_end)
    result = {}
    writing = threading.Thread(target=lambda: result.update(source.write_to_handle(write_end)))
    writing.start()
    deadline = time.monotonic() + 10
    while source.stats()["framesReadTotal"] < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    source.close()
    writing.join(10)
    finished = not writing.is_alive()
    os.close(write_end)
    drain.wait(10)
    assert finished, "close() did not end write_to_handle"
    assert result["readEmptyCount"] == 1
    assert result["writeCount"] >= 3
    assert result["bytesWritten"] == result["writeCount"] * source.frame_size
    assert source.read(0) == b""


def test_close_and_getters_while_a_python_thread_drains_the_pipe(xserver):
    # The writer is blocked on a full pipe whose reader is a slow Python
    # thread: close() and a getter from a third thread must let that reader
    # run while they wait for the write in progress.
    source = DesktopFrameSource(0, 100)
    size = source.frame_size
    read_end, write_end = os.pipe()
    drained = [0]

    def reader():
        with os.fdopen(read_end, "rb", buffering=0) as pipe:
            while chunk := pipe.read(4096):
                drained[0] += len(chunk)
                time.sleep(0.005)

    result = {}
    draining = threading.Thread(target=reader, daemon=True)
    writing = threading.Thread(target=lambda: result.update(source.write_to_handle(write_end)), daemon=True)
    draining.start()
    writing.start()
    deadline = time.monotonic() + 10
    while source.stats()["framesReadTotal"] < 8 and time.monotonic() < deadline:
        time.sleep(0.01)
    answers = {}

    def closer():
        answers["width"] = source.width
        answers["pixel_format"] = source.pixel_format
        source.close()

    closing = threading.Thread(target=closer, daemon=True)
    closing.start()
    closing.join(10)
    closed = not closing.is_alive()
    writing.join(10)
    finished = not writing.is_alive()
    os.close(write_end)
    draining.join(10)
    assert closed, "close() or a getter did not return while the pipe was drained"
    assert finished, "close() did not end write_to_handle"
    assert answers == {"width": WIDTH, "pixel_format": "bgra"}
    assert result["readEmptyCount"] == 1
    assert result["bytesWritten"] == result["writeCount"] * size
    assert drained[0] == result["bytesWritten"]
    assert source.read(0) == b""


def test_stats_answers_at_once_while_another_thread_captures(xserver):
    # At 2 frames per second the capturing thread holds the source for half
    # a second per frame, most of it in the pacing sleep.
    source = DesktopFrameSource(0, 2)
    source.read(0)
    done = threading.Event()
    capturing = threading.Thread(target=lambda: (source.read(0), source.read(0), done.set()))
    capturing.start()
    time.sleep(0.1)
    slowest = 0.0
    while not done.is_set():
        start = time.monotonic()
        stats = source.stats()
        slowest = max(slowest, time.monotonic() - start)
        time.sleep(0.02)
    capturing.join()
    assert slowest < 0.25, f"stats() waited {slowest:.3f} s for the capture"
    assert stats["framesReadTotal"] >= 1
    assert source.stats()["framesReadTotal"] == 3


def test_x_server_going_away_mid_capture_is_a_clear_error(xserver):
    source = DesktopFrameSource(0, 100)
    source.read(0)
    xserver.stop()
    for _ in range(2):  # and stays one
        with pytest.raises(RuntimeError, match="connection to the X server was lost"):
            source.read(0)
    assert source.stats()["framesReadTotal"] == 1


def test_opening_without_an_x_server_fails_in_the_constructor(monkeypatch):
    monkeypatch.setenv("DISPLAY", ":219")
    if os.path.exists("/tmp/.X11-unix/X219"):
        pytest.skip("display :219 is served here")
    with pytest.raises(RuntimeError, match=r"^xcb_connect failed: "):
        DesktopFrameSource(0, 30)


def test_a_read_racing_a_format_switch_is_the_current_frame_in_that_format(xserver):
    # The read sleeps to its frame deadline while the format changes: it must
    # then deliver the current frame converted, not the empty or older NV12
    # buffer.
    bgra_size, nv12_size = WIDTH * HEIGHT * 4, WIDTH * HEIGHT * 3 // 2
    source = DesktopFrameSource(0, 10)
    xserver.run("xsetroot", "-solid", "#3366cc")
    source.set_pixel_format("nv12")
    source.read(0)  # one conversion of the first colour
    for colour in ("#ffffff", "#000000", "#ffffff"):
        source.set_pixel_format("bgra")
        xserver.run("xsetroot", "-solid", colour)
        r, g, b = rgb_of(colour)
        read_until(source, lambda f: as_bgra(f)[0, 0].tolist() == [b, g, r, 0xff])
        out = []
        reading = threading.Thread(target=lambda: out.append(source.read(0)))
        reading.start()
        time.sleep(0.03)
        source.set_pixel_format("nv12")
        reading.join(10)
        assert len(out[0]) in (bgra_size, nv12_size), f"{len(out[0])} bytes"
        if len(out[0]) == nv12_size:
            y, _, _ = bt601(r, g, b)
            assert abs(out[0][0] - float(y)) <= 2, f"luma {out[0][0]} is not of {colour}"


def test_close_from_the_reading_thread_returns_while_the_writer_waits_on_it(xserver):
    # The consumer stops reading and closes the source from its own thread:
    # close() returns, the frame in flight is finished once the pipe is
    # drained, and the stream holds whole frames.
    source = DesktopFrameSource(0, 100)
    size = source.frame_size
    read_end, write_end = os.pipe()
    result = {}
    writing = threading.Thread(target=lambda: result.update(source.write_to_handle(write_end)), daemon=True)
    writing.start()
    deadline = time.monotonic() + 10
    # The pipe (64 KiB) takes a few frames; the writer then blocks inside one.
    filling = (1 << 16) // size + 1
    while source.stats()["framesReadTotal"] < filling and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.2)
    closing = threading.Thread(target=source.close, daemon=True)
    closing.start()
    closing.join(10)
    returned = not closing.is_alive()
    drained = [0]

    def drain():
        while chunk := os.read(read_end, 1 << 16):
            drained[0] += len(chunk)

    draining = threading.Thread(target=drain, daemon=True)
    draining.start()
    writing.join(10)
    os.close(write_end)
    draining.join(10)
    os.close(read_end)
    assert returned, "close() waited for the frame being written"
    assert not writing.is_alive()
    assert result["readEmptyCount"] == 1
    assert drained[0] == result["bytesWritten"] == result["writeCount"] * size
    assert source.read(0) == b""


def test_write_to_handle_raises_oserror_for_real_write_failures(xserver):
    source = DesktopFrameSource(0, 100)
    read_only = os.open(os.devnull, os.O_RDONLY)
    full = os.open("/dev/full", os.O_WRONLY)
    try:
        for handle, code in ((987654, errno.EBADF), (read_only, errno.EBADF), (full, errno.ENOSPC)):
            with pytest.raises(OSError) as raised:
                source.write_to_handle(handle)
            assert os.strerror(code) in str(raised.value), handle
    finally:
        os.close(read_only)
        os.close(full)
    stats = source.pipe_stats()
    assert stats["readCount"] == 3 and stats["writeCount"] == 0 and stats["bytesWritten"] == 0


INTERRUPTED_CHILD = """
import os, subprocess, sys
from _quillon import DesktopFrameSource
source = DesktopFrameSource(0, 100)
read_end, write_end = os.pipe()
if sys.argv[1] == "live":  # a reader that keeps up
    subprocess.Popen(["cat"], stdin=read_end, stdout=subprocess.DEVNULL)
print("streaming", flush=True)
try:
    source.write_to_handle(write_end)
except KeyboardInterrupt:
    print("interrupted", flush=True)
    sys.exit(0)
print("returned", flush=True)
sys.exit(1)
"""


@pytest.mark.parametrize("reader", ["live", "full"])
def test_ctrl_c_stops_write_to_handle_on_the_main_thread(xserver, reader):
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_quillon.__file__))
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CHILD, reader], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "streaming\n"
        time.sleep(0.5)  # inside the call, streaming or blocked on the full pipe
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=10)
    finally:
        child.kill()
    assert (child.returncode, out) == (0, "interrupted\n"), err


def test_the_constructor_lets_other_threads_run_while_the_server_does_not_answer(xserver):
    # A stopped server answers nothing; something outside this process wakes
    # it again, since a frozen interpreter could not.
    os.kill(xserver.process.pid, signal.SIGSTOP)
    waker = subprocess.Popen(["sh", "-c", f"sleep 3; kill -CONT {xserver.process.pid}"])
    try:
        outcome = []
        opening = threading.Thread(target=lambda: outcome.append(DesktopFrameSource(0, 30)), daemon=True)
        opening.start()
        longest, last = 0.0, time.monotonic()
        end = last + 1.5  # the server sleeps for all of it
        while last < end:
            time.sleep(0.01)
            now = time.monotonic()
            longest, last = max(longest, now - last), now
        assert opening.is_alive(), "the constructor did not wait for the stopped server"
        assert longest < 1.0, f"no other thread ran for {longest:.1f} s"
    finally:
        waker.wait(10)
        os.kill(xserver.process.pid, signal.SIGCONT)
    opening.join(10)
    assert outcome and outcome[0].width == WIDTH


def test_screens_beyond_16_bit_coordinates_are_refused(monkeypatch):
    server = start_server(monkeypatch, 32768, 16)
    try:
        with pytest.raises(RuntimeError) as raised:
            DesktopFrameSource(0, 30)
        assert str(raised.value) == "X screen is 32768x16 pixels; capture handles at most 32767 in each direction"
    finally:
        server.stop()
    server = start_server(monkeypatch, 32767, 16)
    try:
        server.run("xsetroot", "-solid", "#3366cc")
        source = DesktopFrameSource(0, 30)
        frame = as_bgra(source.read(0), 32767, 16)
        assert frame[0, -1].tolist() == [0xcc, 0x66, 0x33, 0xff]
    finally:
        server.stop()


def test_capture_goes_on_without_shared_memory_when_the_server_cannot_attach_it(monkeypatch):
    # A server in an IPC namespace of its own cannot see this process's
    # segments, as in a container that shares only the X socket.
    if shutil.which("unshare") is None:
        pytest.skip("unshare is not installed")
    if subprocess.run(["unshare", "--ipc", "true"], capture_output=True).returncode != 0:
        pytest.skip("no IPC namespace can be made here (unshare --ipc needs privileges)")
    width, height = 320, 240  # images larger than the server writes at once
    server = start_server(monkeypatch, width, height, prefix=("unshare", "--ipc"))
    try:
        server.run("xsetroot", "-solid", "#3366cc", "-cursor_name", "left_ptr")
        server.run("xdotool", "mousemove", "10", "12")
        source = DesktopFrameSource(0, 120)
        first = as_bgra(source.read(0), width, height)
        assert_same_picture(first, x11grab(server, width, height))
        server.run("xsetroot", "-solid", "#204060")
        painted = read_until(source, lambda f: as_bgra(f, width, height)[0, 0].tolist() == [0x60, 0x40, 0x20, 0xff])
        assert_same_picture(as_bgra(painted, width, height), x11grab(server, width, height))

        # Another client drawing all the time (GStreamer's moving ball, put
        # without shared memory too) while whole screens are read.
        if shutil.which("gst-launch-1.0") is None:
            pytest.skip("GStreamer is not installed: the busy screen is not checked")
        ball = subprocess.Popen(
            ["gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=ball", "!",
             f"video/x-raw,width={width},height={height},framerate=60/1", "!", "ximagesink", "sync=false",
             f"display={server.display}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            time.sleep(1.0)
            copied = source.stats()["framesCopiedTotal"]
            end = time.monotonic() + 2.0
            while time.monotonic() < end:
                source.read(0)
            assert ball.poll() is None, "the moving picture did not run"
            assert source.stats()["framesCopiedTotal"] - copied >= 10
        finally:
            ball.kill()
            ball.wait()
    finally:
        server.stop()


def test_pointer_shape_is_fetched_again_when_the_pointer_comes_back_from_another_screen(monkeypatch):
    server = start_server(monkeypatch, screens=2)
    try:
        server.run("xsetroot", "-solid", "#3366cc", "-cursor_name", "left_ptr")
        # Screen 1 keeps the server's default cursor, another shape.
        server.run("xdotool", "mousemove", "--screen", "1", "20", "20")
        source = DesktopFrameSource(0, 120)
        away = as_bgra(source.read(0))
        assert (away == away[0, 0]).all(), "a pointer drawn while it is on the other screen"
        server.run("xdotool", "mousemove", "--screen", "0", "20", "20")
        back = as_bgra(read_until(source, lambda f: not (as_bgra(f) == away[0, 0]).all()))
        assert_same_picture(back, x11grab(server))
    finally:
        server.stop()


WITHOUT_X_LIBRARIES = """
import _quillon
assert _quillon.pcm16_add(b"\\x01\\x00", b"\\x02\\x00") == b"\\x03\\x00"
try:
    _quillon.DesktopFrameSource(0, 30)
except RuntimeError as error:
    print(error)
"""


def test_the_module_imports_without_x_libraries_and_capture_names_the_missing_one(tmp_path):
    # An unloadable libxcb.so.1 found first stands for a machine without it.
    (tmp_path / "libxcb.so.1").write_bytes(b"")
    env = dict(os.environ, PYTHONPATH=os.path.dirname(_quillon.__file__), LD_LIBRARY_PATH=str(tmp_path))
    done = subprocess.run([sys.executable, "-c", WITHOUT_X_LIBRARIES], env=env, capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("Desktop capture needs the X library libxcb.so.1, which could not be loaded: ")
