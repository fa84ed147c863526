"""H264Depacketizer.push_packet against aiortc's pure-Python H.264 depayload
and against the floor of a call with the same four arguments.

Run from the repository root after building:

    PYTHONPATH=build .venv/bin/python bench/depacketize_bench.py [--quick]

Not a test: it prints packets per second and ratios against the peers,
measured in the same run, and always exits 0 once the measurements complete.

Workload: one H.264 IDR unit of 118 801 bytes cut into 100 FU-A payloads
(99 of 1200 bytes and one of 3), pushed in order with the marker on the
last, the whole 118 801-byte Annex B frame returned on it; the same 100
packets again for every frame (a frame returned makes the next packet begin
a new one, whatever its timestamp and sequence number). Each mode walks the
same list of (payload, marker, sequence) tuples with the same loop:

- _quillon: `H264Depacketizer.push_packet(payload, marker, sequence, timestamp)`;
- aiortc: `h264_depayload(payload)` (`H264PayloadDescriptor.parse`, aiortc's
  depayloader) per packet, the pieces kept in a list and joined into the
  frame on the marker, as aiortc's jitter buffer does;
- empty call: `four_args(payload, marker, sequence, timestamp)` of the
  test-only probe module built beside _quillon (build/_quillon_probe*.so),
  a module function that takes the same four arguments through the same
  binder (bytes, bool, 16-bit and 32-bit conversions, the entry guard) and
  returns None: what any native method with this signature costs before
  it does its work.

Goals: at least 5x aiortc's packet rate; at most 2x the empty call's time.
The frame is copied twice on its way (each payload into the frame buffer,
the finished frame into the returned bytes); a fixed cost of memory
bandwidth and allocation, measured in the same run as `bytes(memoryview)` of
the frame twice per frame and printed with the floor it makes together with
the empty call.
"""

from __future__ import annotations

import argparse
import gc
import importlib.util
import os
import pathlib
import platform
import sys
import time

from machine import cpu_model, import_quillon

PACKETS = 100
MAX_PAYLOAD = 1200
AIORTC_GOAL = 5.0  # at least this many times aiortc's packet rate
EMPTY_CALL_GOAL = 2.0  # at most this many times the empty call's time


def fu_a_frame():
    """The 100 FU-A payloads of one IDR unit (header 0x65), and that unit."""
    chunk = MAX_PAYLOAD - 2
    body = bytes((i * 7 + 3) & 0xFF or 1 for i in range(chunk * (PACKETS - 1) + 3))
    unit = b"\x65" + body
    payloads = []
    for index, offset in enumerate(range(0, len(body), chunk)):
        header = 5 | (0x80 if index == 0 else 0) | (0x40 if offset + chunk >= len(body) else 0)
        payloads.append(bytes([0x7C, header]) + body[offset : offset + chunk])
    assert len(payloads) == PACKETS
    return payloads, unit


def load_probe():
    folder = pathlib.Path(os.environ.get("QUILLON_PROBE_DIR", pathlib.Path(__file__).parents[1] / "build"))
    for path in sorted(folder.glob("_quillon_probe*.so")) + sorted(folder.glob("_quillon_probe*.pyd")):
        found_module = importlib.util.spec_from_file_location("_quillon_probe", path)
        module = importlib.util.module_from_spec(found_module)
        found_module.loader.exec_module(module)
        return module
    return None


def run_quillon(push, packets, frames):
    for _ in range(frames):
        for payload, marker, sequence in packets:
            push(payload, marker, sequence, 90000)


def run_empty(call, packets, frames):
    for _ in range(frames):
        for payload, marker, sequence in packets:
            call(payload, marker, sequence, 90000)


def run_aiortc(depayload, packets, frames):
    for _ in range(frames):
        parts = []
        for payload, marker, sequence in packets:
            parts.append(depayload(payload))
            if marker:
                b"".join(parts)
                parts = []


def run_copies(view, frames):
    for _ in range(frames):
        bytes(view)
        bytes(view)


def calibrate(run, target):
    """Frames that take about `target` seconds."""
    frames = 1
    while True:
        start = time.perf_counter()
        run(frames)
        elapsed = time.perf_counter() - start
        if elapsed >= target / 4:
            return max(1, int(frames * target / elapsed))
        frames *= 2


def best_rates(runs, target, repeat):
    """Packets per second of each run: the best of `repeat` rounds, the
    modes taking turns within each round so that a busy moment of the
    machine does not fall on one mode alone."""
    frames = {name: calibrate(run, target) for name, run in runs.items()}
    best = dict.fromkeys(runs, 0.0)
    for _ in range(repeat):
        for name, run in runs.items():
            start = time.perf_counter()
            run(frames[name])
            best[name] = max(best[name], frames[name] * PACKETS / (time.perf_counter() - start))
    return best


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="short runs (~1 s in all)")
    options = parser.parse_args()
    target, repeat = (0.05, 3) if options.quick else (0.3, 7)

    _quillon = import_quillon()
    if _quillon is None:
        return 0
    try:
        from aiortc.codecs.h264 import h264_depayload
        import aiortc

        aiortc_version = aiortc.__version__
    except ImportError as error:
        h264_depayload, aiortc_version = None, f"missing ({error}); pip install aiortc"
    probe = load_probe()

    payloads, unit = fu_a_frame()
    packets = [(payload, index == PACKETS - 1, index) for index, payload in enumerate(payloads)]

    depacketizer = _quillon.H264Depacketizer()
    frame = None
    for payload, marker, sequence in packets:
        frame = depacketizer.push_packet(payload, marker, sequence, 90000)
    assert frame == b"\0\0\0\1" + unit, "the depacketizer did not rebuild the unit"
    if h264_depayload is not None:
        assert b"".join(h264_depayload(p) for p in payloads) == frame, "aiortc rebuilt another unit"

    print("depacketize_bench: H.264 FU-A, 100 packets per frame, 118 805-byte frames")
    print(f"python   : {platform.python_implementation()} {platform.python_version()} ({sys.executable})")
    print(f"cpu      : {cpu_model()} x {os.cpu_count()}")
    print(f"module   : {getattr(_quillon, '__file__', '?')}")
    print(f"aiortc   : {aiortc_version}")
    print(f"probe    : {getattr(probe, '__file__', 'missing: build with QUILLON_BUILD_TESTS=ON')}")
    print(f"timing   : best of {repeat} runs of ~{target * 1e3:.0f} ms each, gc off")
    print()

    runs = {"_quillon": lambda n: run_quillon(depacketizer.push_packet, packets, n)}
    if h264_depayload is not None:
        runs["aiortc"] = lambda n: run_aiortc(h264_depayload, packets, n)
    if probe is not None:
        runs["empty call"] = lambda n: run_empty(probe.four_args, packets, n)
    view = memoryview(bytearray(len(frame)))
    runs["copies"] = lambda n: run_copies(view, n)
    gc.disable()
    rates = best_rates(runs, target, repeat)
    gc.enable()

    copies = rates.pop("copies")
    for name, rate in rates.items():
        print(f"{name:<12}{rate / 1e6:8.3f} M packets/s {1e9 / rate:9.1f} ns/packet")
    print(f"{'copies':<12}{'':>20}{1e9 / copies:9.1f} ns/packet: bytes(memoryview) of the frame twice per frame,")
    print(f"{'':<12}the two copies every frame byte takes (into the frame buffer, into the returned bytes)")
    if "empty call" in rates:
        floor = 1e9 / rates["empty call"] + 1e9 / copies
        print(f"{'floor':<12}{'':>20}{floor:9.1f} ns/packet: empty call + copies; _quillon takes "
              f"{1e9 / rates['_quillon'] / floor:.2f}x the floor")
    print()

    verdicts = []
    if "aiortc" in rates:
        speedup = rates["_quillon"] / rates["aiortc"]
        verdicts.append((f"_quillon {speedup:.1f}x aiortc's rate (goal >= {AIORTC_GOAL:.0f}x)", speedup >= AIORTC_GOAL))
    if "empty call" in rates:
        cost = rates["empty call"] / rates["_quillon"]
        verdicts.append((f"_quillon {cost:.2f}x the empty call's time (goal <= {EMPTY_CALL_GOAL:.0f}x)",
                         cost <= EMPTY_CALL_GOAL))
    for text, met in verdicts:
        print(f"{'MET    ' if met else 'NOT MET'}: {text}")
    if len(verdicts) < 2:
        print("NOT MET: a peer is missing, see above")
    return 0


if __name__ == "__main__":
    sys.exit(main())
