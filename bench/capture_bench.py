"""Desktop capture on X11: DesktopFrameSource.read() against FFmpeg's x11grab.

Run from the repository root after building:

    PYTHONPATH=build .venv/bin/python bench/capture_bench.py [--quick]

Not a test: it prints figures and ratios against FFmpeg measured in the same
run, and always exits 0 once the measurements complete.

A private Xvfb of 1920x1080 shows GStreamer's moving ball (videotestsrc
pattern=ball, live at 60 frames per second, into ximagesink sync=false). Each grabber runs at a
rate cap it does not reach (1000 frames per second), after a warm-up, for a
fixed time, in alternating rounds; the best round of each counts:

(a) read() in a Python loop, pixel format bgra, then nv12;
(b) ffmpeg -f x11grab (MIT-SHM, pointer drawn) writing raw BGRA (bgr0, its
    native format) and, with -vf format=nv12, NV12 into /dev/null; its frame
    count and processor time are sampled from -progress reports.

Figures per mode: frames per second delivered, of which new desktop images
per second (read() repeats the last frame when nothing changed; x11grab takes
a new image every time), and processor milliseconds per frame of the
grabber's process and of the X server (which copies each image into shared
memory for both).

Goals: read() delivers at least FFmpeg's BGRA rate in bgra, and at least 1.5
times FFmpeg's NV12 rate in nv12.

Then, on a still screen (no ball), read() at 30 frames per second for some
seconds: its processor time as a share of one processor. Goal: under 1%.
read() must copy each frame into a new bytes object, a cost that grows with
the frame and not with capture; that floor (bytes copies of one frame at the
same rate) is measured in the same run and reported beside it, with
write_to_handle() into /dev/null, which delivers without that copy.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))

from machine import cpu_model  # noqa: E402
from xvfb import Xvfb, XvfbError  # noqa: E402

WIDTH, HEIGHT = 1920, 1080
CAP = 1000  # frames per second; no grabber here reaches it
TICK = os.sysconf("SC_CLK_TCK")


def process_cpu(pid: int) -> float:
    """Processor seconds (user + system) that process `pid` has used so far."""
    with open(f"/proc/{pid}/stat", encoding="ascii") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def own_cpu() -> float:
    return time.process_time()


class Result:
    def __init__(self, frames: int, new_images: int, seconds: float, cpu: float, server_cpu: float):
        self.frames, self.new_images, self.seconds = frames, new_images, seconds
        self.cpu, self.server_cpu = cpu, server_cpu

    @property
    def fps(self) -> float:
        return self.frames / self.seconds

    @property
    def new_fps(self) -> float:
        return self.new_images / self.seconds

    @property
    def cpu_ms(self) -> float:
        return 1000 * self.cpu / max(self.frames, 1)

    @property
    def server_ms(self) -> float:
        return 1000 * self.server_cpu / max(self.frames, 1)


def measure_read(server: Xvfb, pixel_format: str, warmup: float, duration: float) -> Result:
    from _quillon import DesktopFrameSource

    source = DesktopFrameSource(0, CAP)
    source.set_pixel_format(pixel_format)
    end = time.monotonic() + warmup
    while time.monotonic() < end:
        source.read(0)
    before = source.stats()
    cpu0, server0, start = own_cpu(), process_cpu(server.process.pid), time.monotonic()
    frames = 0
    while True:
        source.read(0)
        frames += 1
        now = time.monotonic()
        if now - start >= duration:
            break
    cpu, server_cpu = own_cpu() - cpu0, process_cpu(server.process.pid) - server0
    after = source.stats()
    source.close()
    return Result(frames, after["framesCopiedTotal"] - before["framesCopiedTotal"], now - start, cpu, server_cpu)


def measure_ffmpeg(server: Xvfb, pixel_format: str, warmup: float, duration: float) -> Result:
    command = ["ffmpeg", "-nostdin", "-loglevel", "error", "-f", "x11grab", "-framerate", str(CAP),
               "-video_size", f"{WIDTH}x{HEIGHT}", "-i", server.display]
    if pixel_format == "nv12":
        command += ["-vf", "format=nv12"]
    # passthrough: one output frame per grab (by default the output rate
    # duplicates frames up to the input rate).
    command += ["-fps_mode", "passthrough", "-f", "rawvideo", "-progress", "pipe:1", "-stats_period", "0.25",
                "-y", "/dev/null"]
    process = subprocess.Popen(command, env=server.env(), stdout=subprocess.PIPE, text=True)
    samples = []  # (time, frames, ffmpeg cpu, server cpu) at each progress report
    frame = 0
    try:
        start = time.monotonic()
        for line in process.stdout:
            key, _, value = line.strip().partition("=")
            if key == "frame":
                frame = int(value)
            elif key == "progress":
                now = time.monotonic()
                if now - start >= warmup:
                    samples.append((now, frame, process_cpu(process.pid), process_cpu(server.process.pid)))
                if now - start >= warmup + duration or value == "end":
                    break
    finally:
        process.terminate()
        process.wait()
    if len(samples) < 2:
        raise RuntimeError("FFmpeg reported no progress: " + " ".join(command))
    (t0, f0, c0, s0), (t1, f1, c1, s1) = samples[0], samples[-1]
    return Result(f1 - f0, f1 - f0, t1 - t0, c1 - c0, s1 - s0)


def still_screen(server: Xvfb, seconds: float) -> dict:
    """Share of one processor used by 30 read()s a second on a still screen,
    beside the floor of copying a frame into bytes 30 times a second and
    write_to_handle() into /dev/null, which has no such copy."""
    from _quillon import DesktopFrameSource

    def paced(call, count: int, interval: float) -> float:
        cpu0, start = own_cpu(), time.monotonic()
        for i in range(count):
            call()
            delay = start + (i + 1) * interval - time.monotonic()
            if delay > 0:
                time.sleep(delay)
        return (own_cpu() - cpu0) / (time.monotonic() - start)

    count = int(seconds * 30)
    shares = {}
    for pixel_format in ("bgra", "nv12"):
        source = DesktopFrameSource(0, 30)
        source.set_pixel_format(pixel_format)
        source.read(0)
        source.read(0)
        # The source paces itself at 30 per second; the loop adds no sleep.
        cpu0, start = own_cpu(), time.monotonic()
        for _ in range(count):
            source.read(0)
        shares[f"read() {pixel_format}"] = (own_cpu() - cpu0) / (time.monotonic() - start)
        frame = bytearray(source.frame_size)
        shares[f"floor: bytes copy of a {pixel_format} frame"] = paced(lambda: bytes(frame), count, 1 / 30)
        source.close()

        source = DesktopFrameSource(0, 30)
        source.set_pixel_format(pixel_format)
        with open(os.devnull, "wb") as null:
            result = {}
            writer = threading.Thread(target=lambda: result.update(source.write_to_handle(null.fileno())))
            writer.start()
            time.sleep(1.0)  # past the first frame's whole copy and conversion
            written0, cpu0, start = source.stats()["framesReadTotal"], own_cpu(), time.monotonic()
            time.sleep(seconds)
            cpu, elapsed = own_cpu() - cpu0, time.monotonic() - start
            written = source.stats()["framesReadTotal"] - written0
            source.close()
            writer.join()
        shares[f"write_to_handle() {pixel_format} into /dev/null"] = cpu / elapsed
        if written < 0.8 * 30 * seconds:
            print(f"  note: write_to_handle delivered only {written} frames in {elapsed:.1f} s")
    return shares


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one short round per mode")
    parser.add_argument("--rounds", type=int, help="alternating rounds per mode (best counts)")
    parser.add_argument("--seconds", type=float, help="measured seconds per round")
    parser.add_argument("--no-shared-memory", action="store_true",
                        help="the X server in an IPC namespace of its own (unshare --ipc): both grabbers "
                             "then take images without shared memory")
    args = parser.parse_args()
    rounds = args.rounds or (1 if args.quick else 3)
    seconds = args.seconds or (1.5 if args.quick else 3.0)
    warmup = 0.5 if args.quick else 1.0

    for tool in ("ffmpeg", "gst-launch-1.0"):
        if shutil.which(tool) is None:
            print(f"capture_bench: {tool} is not installed; nothing measured")
            return 0
    try:
        server = Xvfb(WIDTH, HEIGHT, prefix=("unshare", "--ipc") if args.no_shared_memory else ())
    except XvfbError as error:
        print(f"capture_bench: the X server cannot be started: {error}")
        return 0
    os.environ["DISPLAY"] = server.display
    print(f"capture_bench on {cpu_model()}, {os.cpu_count()} processors; Xvfb {server.display} "
          f"{WIDTH}x{HEIGHT}; rate cap {CAP}/s; {rounds} round(s) of {seconds:.1f} s, best counts")
    try:
        if moving_screen(server, rounds, seconds, warmup):
            still_screen_report(server, 2.0 if args.quick else 5.0)
    finally:
        server.stop()
    return 0


def moving_screen(server: Xvfb, rounds: int, seconds: float, warmup: float) -> bool:
    """Prints the moving-screen figures; false when the ball did not start."""
    ball = None
    try:
        server.run("xsetroot", "-solid", "#3366cc", "-cursor_name", "left_ptr")
        ball = subprocess.Popen(
            # Live at 60/s, shown as soon as drawn: on a busy machine a
            # synchronised sink drops every late frame and the screen stands still.
            ["gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=ball", "!",
             f"video/x-raw,width={WIDTH},height={HEIGHT},framerate=60/1", "!", "ximagesink", "sync=false",
             f"display={server.display}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(2.0)  # the window maps and the ball starts moving
        if ball.poll() is not None:
            print("capture_bench: the moving picture (gst-launch-1.0 ... ximagesink) did not start; "
                  "is gstreamer1.0-x installed?")
            return False

        best: dict[str, Result] = {}
        modes = [(name, fmt, measure) for fmt in ("bgra", "nv12")
                 for name, measure in ((f"read() {fmt}", measure_read), (f"x11grab {fmt}", measure_ffmpeg))]
        for _ in range(rounds):
            for name, fmt, measure in modes:
                result = measure(server, fmt, warmup, seconds)
                if name not in best or result.fps > best[name].fps:
                    best[name] = result
        ball_cpu = process_cpu(ball.pid)

        print("\nMoving screen (ball at 60/s):")
        print(f"  {'mode':<14} {'frames/s':>9} {'images/s':>9} {'cpu ms/frame':>13} {'cpu ms/image':>13} "
              f"{'X server ms/frame':>18}")
        for name, result in best.items():
            per_image = 1000 * result.cpu / max(result.new_images, 1)
            print(f"  {name:<14} {result.fps:9.1f} {result.new_fps:9.1f} {result.cpu_ms:13.2f} {per_image:13.2f} "
                  f"{result.server_ms:18.2f}")
        print("  images/s: desktop images read from the server (read() repeats the last frame while the")
        print("  screen stands still; x11grab reads one per frame); cpu ms/image: all of the grabber's")
        print(f"  time over those, repeats included. The ball's process used {ball_cpu:.1f} s meanwhile.")
        for fmt, goal in (("bgra", 1.0), ("nv12", 1.5)):
            ours, theirs = best[f"read() {fmt}"], best[f"x11grab {fmt}"]
            ratio = ours.fps / theirs.fps
            verdict = "MET" if ratio >= goal else "NOT MET"
            print(f"  {fmt}: read() {ratio:.2f}x x11grab's frames/s (goal >= {goal}x): {verdict}; "
                  f"cpu per frame {ours.cpu_ms / theirs.cpu_ms:.2f}x x11grab's")
            if ours.fps > 0.9 * CAP or theirs.fps > 0.9 * CAP:
                print(f"  note: a grabber came near the {CAP}/s cap")
    finally:
        if ball is not None:
            ball.terminate()
            ball.wait()
    return True


def still_screen_report(server: Xvfb, still_seconds: float) -> None:
    print(f"\nStill screen, 30 frames/s for {still_seconds:.0f} s (share of one processor):")
    shares = still_screen(server, still_seconds)
    for name, share in shares.items():
        print(f"  {name:<44} {100 * share:6.2f}%")
    for fmt in ("bgra", "nv12"):
        read = shares[f"read() {fmt}"]
        floor = shares[f"floor: bytes copy of a {fmt} frame"]
        verdict = "MET" if read < 0.01 else "NOT MET"
        streamed = shares[f"write_to_handle() {fmt} into /dev/null"]
        print(f"  read() {fmt} under 1%: {verdict} ({100 * read:.2f}%; "
              f"{100 * (read - floor):.2f}% above the bytes-copy floor of {100 * floor:.2f}%; "
              f"without that copy, write_to_handle() {100 * streamed:.2f}%)")


if __name__ == "__main__":
    sys.exit(main())
