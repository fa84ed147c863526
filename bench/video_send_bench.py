"""Video send path: send_video_frame against a Python sender and a plain
send loop, pacing accuracy, and memory over a long run.

Run from the repository root after building:

    PYTHONPATH=build .venv/bin/python bench/video_send_bench.py [--quick]

Not a test: it prints figures and ratios against peers measured in the same
run, and always exits 0 once the measurements complete.
"""

from __future__ import annotations

import argparse
import gc
import os
import pathlib
import platform
import socket
import statistics
import struct
import subprocess
import sys
import threading
import time

from machine import cpu_model, import_quillon, loopback_socket, set_buffers

BUFFER_SIZE = 4 * 1024 * 1024
KEY = bytes(range(32))
MODE = "aead_aes256_gcm_rtpsize"
SSRC, RTX_SSRC = 0x1234ABCD, 0x0BADF00D
FRAME_SIZES = (150_000, 30_000)
PYTHON_GOAL = 10.0  # send_video_frame against the Python sender
FLOOR_GOAL = 0.70  # datagrams/s against the plain C++ send loop
PACING_INTERVAL = 0.005
PACING_BURSTS = 1000
PACING_GOAL_US = 1000.0  # burst-start lateness p99
MEMORY_GOAL = 0.05
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def h264_frame(size: int, slices: int = 4) -> bytes:
    """An Annex B frame of `slices` IDR slices whose bytes never form a start code."""
    body = bytes((i * 37 + 11) % 255 + 1 for i in range(size))
    cut = [size * k // slices for k in range(slices + 1)]
    return b"".join(b"\x00\x00\x00\x01\x65" + body[cut[k]:cut[k + 1] - 5] for k in range(slices))


class PythonSender:
    """The same job in Python: aiortc's H.264 packetizer, the same header
    extension block (a prebuilt template with the transport sequence patched
    in), AES-256-GCM from `cryptography`, a dict as retransmission history,
    and one socket.send per packet."""

    def __init__(self, sock: socket.socket):
        from aiortc.codecs.h264 import H264Encoder
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM

        self.packetize = lambda frame: H264Encoder._packetize(H264Encoder._split_bitstream(frame))
        self.seal = AESGCM(KEY).encrypt
        self.send = sock.send
        self.sequence = 1000
        self.timestamp = 0
        self.transport_sequence = 0
        self.nonce = 0
        self.history: dict[int, bytes] = {}
        # The same 44-byte block send_video_frame writes with its default texts.
        self.block = bytes.fromhex("22000000" "32000000" "4000" "510000" "62000000" "7000" "8c" + "00" * 13 +
                                   "a4") + b"video" + b"\xb2100" + b"\x00"

    def send_frame(self, frame: bytes) -> int:
        payloads = self.packetize(frame)
        last = len(payloads) - 1
        for i, payload in enumerate(payloads):
            self.sequence = (self.sequence + 1) & 0xFFFF
            self.transport_sequence = (self.transport_sequence + 1) & 0xFFFF
            header = struct.pack(">BBHIIHH", 0x90, (0x80 if i == last else 0) | 96, self.sequence, self.timestamp,
                                 SSRC, 0xBEDE, 11)
            block = self.block[:11] + self.transport_sequence.to_bytes(2, "big") + self.block[13:]
            suffix = self.nonce.to_bytes(4, "little")
            self.nonce = (self.nonce + 1) & 0xFFFFFFFF
            self.history[self.sequence] = payload
            self.send(header + self.seal(suffix + bytes(8), block + payload, header) + suffix)
        if len(self.history) > 16384:
            for sequence in list(self.history)[:len(self.history) - 16384]:
                del self.history[sequence]
        self.timestamp = (self.timestamp + 3000) & 0xFFFFFFFF
        return len(payloads)


def timed(run) -> float:
    gc.disable()
    try:
        start = time.perf_counter()
        run()
        return time.perf_counter() - start
    finally:
        gc.enable()


def floor_seconds(floor: pathlib.Path, mode: str, fd: int, datagrams: int) -> float:
    """One timed run of the send_floor loop (`mode` send or seal) on descriptor `fd`."""
    result = subprocess.run([str(floor), mode, str(fd), str(datagrams), "1280", "1"], pass_fds=[fd],
                            capture_output=True, text=True, check=True)
    return float(result.stdout.split()[2])


def throughput(_quillon, floor: pathlib.Path, quick: bool) -> None:
    frames = 40 if quick else 200
    repeat = 3 if quick else 7
    receiver = loopback_socket(BUFFER_SIZE)  # never read: its drops do not slow the senders
    port = receiver.getsockname()[1]
    transport = _quillon.NativeUDPTransport(BUFFER_SIZE, None)
    transport.connect("127.0.0.1", port)
    py_socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    set_buffers(py_socket, BUFFER_SIZE)
    py_socket.connect(("127.0.0.1", port))
    crypto = _quillon.TransportCrypto(MODE, KEY)
    pipeline = _quillon.VideoSendPipeline()
    pipeline.configure_stream("H264", SSRC, 96, 97, RTX_SSRC, "")
    python_sender = PythonSender(py_socket)
    fd = transport.fileno()
    print(f"throughput: {frames} frames per repetition, {repeat} repetitions, RTX on, no pacing; "
          "the receiver is never read")
    print(f"{'frame':>8}{'packets':>9}{'module fr/s':>13}{'python fr/s':>13}{'x python':>10}"
          f"{'module dg/s':>13}{'send floor':>12}{'x floor':>9}{'seal+send':>11}{'x floor':>9}")
    verdicts = []
    try:
        for size in FRAME_SIZES:
            frame = h264_frame(size)
            packets = pipeline.send_video_frame(crypto, fd, SSRC, frame, None, 33.3, "video", 0, 0.0)[0]
            python_packets = python_sender.send_frame(frame)

            def module_run():
                for _ in range(frames):
                    pipeline.send_video_frame(crypto, fd, SSRC, frame, None, 33.3, "video", 0, 0.0)

            def python_run():
                for _ in range(frames):
                    python_sender.send_frame(frame)

            module_times, python_times, floor_times, seal_times = [], [], [], []
            for _ in range(repeat):  # interleaved, so drift and neighbours hit every mode alike
                module_times.append(timed(module_run))
                python_times.append(timed(python_run))
                floor_times.append(floor_seconds(floor, "send", fd, frames * packets))
                seal_times.append(floor_seconds(floor, "seal", fd, frames * packets))
            module_fps = frames / min(module_times)
            python_fps = frames / min(python_times)
            module_dps = module_fps * packets
            floor_dps = frames * packets / min(floor_times)
            seal_dps = frames * packets / min(seal_times)
            print(f"{size:>8}{packets:>5}/{python_packets:<3}{module_fps:>13.0f}{python_fps:>13.0f}"
                  f"{module_fps / python_fps:>10.1f}{module_dps:>13.0f}{floor_dps:>12.0f}"
                  f"{module_dps / floor_dps:>9.2f}{seal_dps:>11.0f}{module_dps / seal_dps:>9.2f}")
            # What no native sender can beat: sealing and sending each packet, and nothing else.
            ceiling = seal_dps / packets / python_fps
            verdicts.append((f"{size // 1000} kB frame: module >= {PYTHON_GOAL:.0f}x the Python sender",
                             module_fps / python_fps >= PYTHON_GOAL,
                             f"{module_fps / python_fps:.1f}x (the seal+send floor alone would be "
                             f"{ceiling:.1f}x)"))
            verdicts.append((f"{size // 1000} kB frame: module >= {FLOOR_GOAL:.0%} of the plain send loop's "
                             "datagrams/s", module_dps / floor_dps >= FLOOR_GOAL,
                             f"{module_dps / floor_dps:.0%} (of the seal+send loop: {module_dps / seal_dps:.0%})"))
    finally:
        transport.close()
        py_socket.close()
        receiver.close()
    print("  (packets: module/python per frame; the Python sender's aiortc packetizer fills 1300-byte "
          "payloads, the module 1200.\n   send floor: a C++ loop of send() with already-sealed 1280-byte "
          "datagrams on the module's socket;\n   seal+send: the same loop sealing each datagram first, "
          "the cipher cost no sender can leave out)")
    for text, met, measured in verdicts:
        print(f"goal: {text}; measured {measured} -> {'MET' if met else 'NOT MET'}")


def kernel_arrivals(sock: socket.socket, count: int) -> list[tuple[int, float]]:
    """(size, kernel receive time in seconds) of `count` datagrams."""
    out = []
    sock.settimeout(5.0)
    while len(out) < count:
        data, ancillary, _, _ = sock.recvmsg(2048, 64)
        stamp = next((a for a in ancillary if a[1] == SO_TIMESTAMPNS), None)
        seconds, nanos = struct.unpack("qq", stamp[2]) if stamp else (0, 0)
        out.append((len(data), seconds + nanos / 1e9))
    return out


def pacing(_quillon) -> None:
    receiver = loopback_socket(BUFFER_SIZE)
    receiver.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    transport = _quillon.NativeUDPTransport(BUFFER_SIZE, None)
    transport.connect("127.0.0.1", receiver.getsockname()[1])
    crypto = _quillon.TransportCrypto(MODE, KEY)
    pipeline = _quillon.VideoSendPipeline()
    pipeline.configure_stream("H264", SSRC, 96, None, 0, "")
    frame = h264_frame(PACING_BURSTS * 1198, slices=1)  # one packet per burst
    try:
        # Kernel receive timestamps mark when each datagram left on loopback;
        # the receiver is read only afterwards, so it takes no CPU meanwhile.
        cpu = time.process_time()
        wall = time.perf_counter()
        real_start, steady_start = time.time(), time.monotonic()
        packets = pipeline.send_video_frame(crypto, transport.fileno(), SSRC, frame, None, 33.3, "video", 1,
                                            PACING_INTERVAL)[0]
        wall = time.perf_counter() - wall
        cpu = time.process_time() - cpu
        # Kernel timestamps are wall-clock time, which a time service may be
        # slewing (0.5% seen on these machines); the pacing runs on the
        # monotonic clock, so arrivals are put back on its rate.
        rate = (time.time() - real_start) / (time.monotonic() - steady_start)
        arrivals = [real_start + (t - real_start) / rate for _, t in kernel_arrivals(receiver, packets)]
    finally:
        transport.close()
        receiver.close()
    # No burst leaves before its deadline, so the most punctual one marks the
    # start (plus the path's own latency) best: lateness is against it.
    start = min(t - k * PACING_INTERVAL for k, t in enumerate(arrivals))
    late = sorted((t - start - k * PACING_INTERVAL) * 1e6 for k, t in enumerate(arrivals))
    p50 = statistics.median(late)
    p99 = late[int(0.99 * (len(late) - 1))]
    print(f"pacing: {packets} bursts of 1 packet every {PACING_INTERVAL * 1000:.0f} ms in {wall:.2f} s; "
          "burst-start lateness (kernel receive timestamps) against the most punctual burst")
    print(f"  lateness p50 {p50:.1f} us, p99 {p99:.1f} us, max {late[-1]:.1f} us, min {late[0]:.1f} us")
    print(f"  processor time {cpu * 1000:.1f} ms for {wall:.2f} s of pacing: {cpu / wall * 1000:.1f} ms per second")
    print(f"goal: burst-start lateness p99 < {PACING_GOAL_US:.0f} us; measured {p99:.0f} us -> "
          f"{'MET' if p99 < PACING_GOAL_US else 'NOT MET'}")


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory(_quillon, quick: bool) -> None:
    total = 20_000 if quick else 100_000
    receiver = loopback_socket(BUFFER_SIZE)
    transport = _quillon.NativeUDPTransport(BUFFER_SIZE, None)
    transport.connect("127.0.0.1", receiver.getsockname()[1])
    crypto = _quillon.TransportCrypto(MODE, KEY)
    pipeline = _quillon.VideoSendPipeline()
    pipeline.configure_stream("H264", SSRC, 96, 97, RTX_SSRC, "")
    frame = h264_frame(30_000)
    fd = transport.fileno()
    send = pipeline.send_video_frame
    try:
        packets = 0
        for _ in range(1000):
            packets += send(crypto, fd, SSRC, frame, None, 33.3, "video", 0, 0.0)[0]
        after_first = resident_bytes()
        started = time.perf_counter()
        for _ in range(total - 1000):
            send(crypto, fd, SSRC, frame, None, 33.3, "video", 0, 0.0)
        took = time.perf_counter() - started
        after_all = resident_bytes()
    finally:
        transport.close()
        receiver.close()
    growth = after_all / after_first - 1
    print(f"memory: 30 kB frames with RTX on; {packets} packets after 1000 frames (history full at 16384); "
          f"{total} frames in all ({took:.1f} s for the rest)")
    print(f"  resident after 1000 frames {after_first / 2**20:.1f} MiB, after {total} "
          f"{after_all / 2**20:.1f} MiB ({growth:+.2%})")
    print(f"goal: resident memory within {MEMORY_GOAL:.0%} of the 1000-frame value; measured {growth:+.2%} -> "
          f"{'MET' if abs(growth) <= MEMORY_GOAL else 'NOT MET'}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short run")
    parser.add_argument("--floor", default="build/send_floor", help="the send_floor executable")
    parser.add_argument("--only", choices=("throughput", "pacing", "memory"), help="run one part")
    args = parser.parse_args()
    _quillon = import_quillon()
    if _quillon is None:
        return 2
    floor = pathlib.Path(args.floor)
    if not floor.exists():
        print(f"no {floor}: build the project first (cmake --build build)", file=sys.stderr)
        return 2
    print("video_send_bench: loopback UDP, 127.0.0.1")
    print(f"python : {platform.python_implementation()} {platform.python_version()} ({sys.executable})")
    print(f"cpu    : {cpu_model()} x {os.cpu_count()}; load average {os.getloadavg()[0]:.2f}")
    print(f"system : {platform.system()} {platform.release()} {platform.machine()}")
    print()
    if args.only in (None, "throughput"):
        throughput(_quillon, floor, args.quick)
        print()
    if args.only in (None, "pacing"):
        pacing(_quillon)
        print()
    if args.only in (None, "memory"):
        memory(_quillon, args.quick)
    return 0


if __name__ == "__main__":
    sys.exit(main())
