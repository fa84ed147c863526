"""AV1 both ways: the packetizer's share of a send, and
AV1Depacketizer.push_packet against the floor of a call with the same four
arguments.

Run from the repository root after building:

    PYTHONPATH=build .venv/bin/python bench/av1_bench.py [--quick]

Not a test: it prints figures and ratios measured in the same run and
always exits 0 once the measurements complete.

Workload: one temporal unit of 8 OBUs and 200 000 bytes (a 12-byte sequence
header, then frame and tile group OBUs of 10 to 40 kB, each with obu_size),
which the packetizer spreads over 167 packets of about 1200 bytes.

1. Sending. `send_video_frame` on a loopback UDP socket whose receiver is
   never read, without pacing (burst_size 0), AES-256-GCM: the time per unit
   of the whole call. Beside it, build/av1_packetize times the packetizer
   alone on the same unit (reading, planning, writing, numbering). Goal: the
   packetizer under 5% of the rest of the call (header extensions, sealing
   and sending the packets). Its floor, timed by the same program: one
   allocation per packet and a copy of every byte, what any packetizer does
   whose packets own their payloads.
2. Receiving. The unit's 171 payloads as the send produced them, pushed in
   order to `AV1Depacketizer.push_packet`, the whole unit returned on the
   marker; against `four_args(payload, marker, sequence, timestamp)` of the
   test-only probe module (build/_quillon_probe*.so), which takes the same
   four arguments through the same binder and returns None, the same loop
   around each. Goal: at most 2x the empty call's time. Every byte of an
   OBU split over packets is copied three times: into the pending fragment
   (its size field, which the receiver writes in front of it, is known only
   once the last fragment is in), into the frame, into the returned bytes.
   That fixed cost is measured as bytes(memoryview) of the unit three times
   per unit and printed with the floor it makes together with the empty
   call.
"""

from __future__ import annotations

import argparse
import gc
import os
import pathlib
import platform
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).parent))
from depacketize_bench import best_rates, load_probe, run_empty, run_quillon  # noqa: E402
from machine import cpu_model, import_quillon, loopback_socket  # noqa: E402

KEY = bytes(range(32))
MODE = "aead_aes256_gcm_rtpsize"
SSRC = 0x5EED
SHARE_GOAL = 0.05  # packetizer under this share of sealing and sending
EMPTY_CALL_GOAL = 2.0
OBU_SIZES = (12, 40000, 30000, 30000, 30000, 25000, 25000, 19966)  # element sizes, 8 OBUs


def leb128(value: int) -> bytes:
    out = bytearray()
    while True:
        out.append((value & 0x7F) | (0x80 if value > 0x7F else 0))
        value >>= 7
        if not value:
            return bytes(out)


def temporal_unit() -> bytes:
    """Sequence header, then frame (type 6) and tile group (type 4) OBUs."""
    out = bytearray()
    for index, size in enumerate(OBU_SIZES):
        obu_type = 1 if index == 0 else (6 if index == 1 else 4)
        body = bytes((i * 13 + index) & 0xFF for i in range(size - 1))
        out += bytes([obu_type << 3 | 0x02]) + leb128(len(body)) + body
    return bytes(out)


def run_copies(view, units):
    for _ in range(units):
        bytes(view)
        bytes(view)
        bytes(view)


def packetizer_ns(unit: bytes) -> tuple[int, float, float] | None:
    program = pathlib.Path("build") / "av1_packetize"
    if not program.exists():
        return None
    with tempfile.NamedTemporaryFile(suffix=".obu") as file:
        file.write(unit)
        file.flush()
        done = subprocess.run([str(program), file.name], capture_output=True, text=True, check=True)
    packets, nanoseconds, floor = done.stdout.split()
    return int(packets), float(nanoseconds), float(floor)


def send_ns(_quillon, unit: bytes, target: float, repeat: int) -> tuple[float, list[bytes]]:
    """Best ns per send_video_frame, and the payloads of one send."""
    receiver = loopback_socket(16 << 20)
    sender = loopback_socket(16 << 20)
    sender.connect(receiver.getsockname())
    crypto = _quillon.TransportCrypto(MODE, KEY)
    pipeline = _quillon.VideoSendPipeline()
    pipeline.configure_stream("AV1", SSRC, 45, None, 0, "")

    def send(units):
        for _ in range(units):
            pipeline.send_video_frame(crypto, sender.fileno(), SSRC, unit, None, 33.3, "video", 0, 0.0)

    count = pipeline.send_video_frame(crypto, sender.fileno(), SSRC, unit, None, 33.3, "video", 0, 0.0)[0]
    receiver.settimeout(2.0)
    datagrams = [receiver.recv(2048) for _ in range(count)]
    _, opened = crypto.decrypt_rtp_packets(datagrams)
    payloads = [packet[10] for packet in opened]

    receiver.setblocking(False)
    units = max(1, int(target / 0.002))
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        send(units)
        best = min(best, (time.perf_counter() - start) / units * 1e9)
        try:  # drain, so that the receiver's drops stay the kernel's business
            while True:
                receiver.recv(2048)
        except BlockingIOError:
            pass
    sender.close()
    receiver.close()
    return best, payloads


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="short runs (~2 s in all)")
    options = parser.parse_args()
    target, repeat = (0.05, 3) if options.quick else (0.3, 7)

    _quillon = import_quillon()
    if _quillon is None:
        return 0
    probe = load_probe()
    unit = temporal_unit()

    print(f"av1_bench: one temporal unit of {len(OBU_SIZES)} OBUs, {len(unit)} bytes")
    print(f"python   : {platform.python_implementation()} {platform.python_version()} ({sys.executable})")
    print(f"cpu      : {cpu_model()} x {os.cpu_count()}")
    print(f"module   : {getattr(_quillon, '__file__', '?')}")
    print(f"probe    : {getattr(probe, '__file__', 'missing: build with QUILLON_BUILD_TESTS=ON')}")
    print()

    verdicts = []
    gc.disable()
    whole, payloads = send_ns(_quillon, unit, target, repeat)
    packetized = packetizer_ns(unit)
    gc.enable()
    print(f"send     : {whole / 1e3:9.1f} us per unit through send_video_frame ({len(payloads)} packets, "
          f"{whole / len(payloads):.0f} ns/packet)")
    if packetized is None:
        print("packetize: build/av1_packetize missing; build the project (cmake --build build)")
        verdicts.append(("packetizer share not measured", False))
    else:
        packets, alone, floor = packetized
        assert packets == len(payloads), "the packetizer and the send disagree on the packet count"
        share = alone / (whole - alone)
        print(f"packetize: {alone / 1e3:9.1f} us per unit alone (build/av1_packetize), "
              f"{share * 100:.2f}% of sealing and sending")
        print(f"floor    : {floor / 1e3:9.1f} us per unit: one allocation per packet and a copy of every byte, "
              f"{floor / (whole - alone) * 100:.2f}% of sealing and sending; the packetizer takes "
              f"{alone / floor:.2f}x it")
        verdicts.append((f"packetizer {share * 100:.2f}% of sealing and sending (goal < {SHARE_GOAL * 100:.0f}%)",
                         share < SHARE_GOAL))
    print()

    packets = [(payload, index == len(payloads) - 1, index) for index, payload in enumerate(payloads)]
    depacketizer = _quillon.AV1Depacketizer()
    frame = None
    for payload, marker, sequence in packets:
        frame = depacketizer.push_packet(payload, marker, sequence, 90000)
    # Everything comes back but the last OBU's size field.
    assert frame is not None and len(frame) == len(unit) - len(leb128(OBU_SIZES[-1] - 1)), \
        "the depacketizer did not rebuild the unit"
    runs = {"_quillon": lambda n: run_quillon(depacketizer.push_packet, packets, n)}
    if probe is not None:
        runs["empty call"] = lambda n: run_empty(probe.four_args, packets, n)
    view = memoryview(bytearray(len(frame)))
    runs["copies"] = lambda n: run_copies(view, n)
    gc.disable()
    # best_rates counts 100 packets per frame; scale to this unit's count.
    rates = {name: rate * len(packets) / 100 for name, rate in best_rates(runs, target, repeat).items()}
    gc.enable()
    copies = rates.pop("copies")
    for name, rate in rates.items():
        print(f"{name:<12}{rate / 1e6:8.3f} M packets/s {1e9 / rate:9.1f} ns/packet")
    print(f"{'copies':<12}{'':>20}{1e9 / copies:9.1f} ns/packet: bytes(memoryview) of the unit three times per unit")
    if "empty call" in rates:
        floor = 1e9 / rates["empty call"] + 1e9 / copies
        print(f"{'floor':<12}{'':>20}{floor:9.1f} ns/packet: empty call + copies; _quillon takes "
              f"{1e9 / rates['_quillon'] / floor:.2f}x the floor")
        cost = rates["empty call"] / rates["_quillon"]
        verdicts.append((f"push_packet {cost:.2f}x the empty call's time (goal <= {EMPTY_CALL_GOAL:.0f}x)",
                         cost <= EMPTY_CALL_GOAL))
    else:
        verdicts.append(("empty call not measured: the probe module is missing", False))
    print()
    for text, met in verdicts:
        print(f"{'MET    ' if met else 'NOT MET'}: {text}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
