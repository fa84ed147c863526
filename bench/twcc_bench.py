"""Transport-wide feedback in Python: what it costs per packet, against what
opening the packets costs anyway.

Run from the repository root after building:

    PYTHONPATH=build:python .venv/bin/python bench/twcc_bench.py [--quick]

Not a test: it prints ns per packet and the ratio to the floor measured in
the same run, `TransportCrypto.decrypt_rtp_packets` on batches of 128
1200-byte packets carrying the transport-wide number (header extension
element 5), which a receiver pays for every packet anyway.

- receive: `transport_sequence` on each opened packet's elements,
  `FeedbackRecorder.record_batch` per batch of 128, and the feedback built
  every 100 ms of arrivals (unwrapping, the window, building);
- `build_feedback` and `parse_feedback_packet` of a feedback of 100 packets;
- send: `SendHistory.sent` with send log records and `on_feedback` matching a
  feedback of 100 packets.
"""

from __future__ import annotations

import argparse
import gc
import os
import struct
import sys
import time

from machine import import_quillon, print_machine

BATCH = 128
SIZE = 1200


def best_ns_per_packet(runs: dict[str, tuple], repeat: int) -> dict[str, float]:
    """Best of `repeat` timed runs of each `(run, packets_per_run)`, in ns per
    packet, the runs taken in turn so that a busy machine slows all alike;
    the collector off."""
    for run, _ in runs.values():
        run()
    best = dict.fromkeys(runs, float("inf"))
    gc.disable()
    try:
        for _ in range(repeat):
            for name, (run, packets) in runs.items():
                start = time.perf_counter_ns()
                run()
                best[name] = min(best[name], (time.perf_counter_ns() - start) / packets)
    finally:
        gc.enable()
    return best


def sealed_packet(crypto, sequence: int, media: bytes) -> bytes:
    # X=1: the fixed header and the one-byte extension header in clear, the
    # extension body (element 5, 2 bytes, and padding) sealed with the media.
    header = struct.pack("!BBHIIHH", 0x90, 96, sequence & 0xFFFF, 90000, 0x1234ABCD, 0xBEDE, 1)
    element = bytes([0x51]) + struct.pack("!H", sequence & 0xFFFF) + b"\0"
    return crypto.encrypt_rtp(header, element + media)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer rounds (about a second)")
    args = parser.parse_args()
    _quillon = import_quillon()
    if _quillon is None:
        return 0
    from quillon.twcc import FeedbackRecorder, SendHistory, build_feedback, parse_feedback_packet, transport_sequence

    print_machine(_quillon)
    rounds, repeat = (20, 3) if args.quick else (100, 15)
    crypto = _quillon.TransportCrypto("aead_aes256_gcm_rtpsize", os.urandom(32))
    media = os.urandom(SIZE - 20 - 20)
    batch = [sealed_packet(crypto, i, media) for i in range(BATCH)]
    assert len(batch[0]) == SIZE
    dropped, opened = crypto.decrypt_rtp_packets(batch)
    assert dropped == 0 and transport_sequence(opened[5][9]) == 5

    def open_batches():
        for _ in range(rounds):
            crypto.decrypt_rtp_packets(batch)


    def sequences():
        for _ in range(rounds):
            [transport_sequence(p[9]) for p in opened]

    # 2000 packets/s: a batch of 128 every 64 ms, a feedback every 100 ms.
    arrivals = [[1_000_000 + n * 64_000 + i * 500 for i in range(BATCH)] for n in range(rounds)]
    numbers = [[(n * BATCH + i) & 0xFFFF for i in range(BATCH)] for n in range(rounds)]

    def record_only():
        recorder = FeedbackRecorder(1, 2)
        for seqs, times in zip(numbers, arrivals):
            recorder.record_batch(seqs, times)

    def record_and_feedback():
        recorder = FeedbackRecorder(1, 2)
        for seqs, times in zip(numbers, arrivals):
            recorder.record_batch(seqs, times)
            recorder.feedback(times[-1])

    hundred = [1_000_000 + i * 500 if i % 50 != 7 else None for i in range(100)]
    packet = build_feedback(1, 2, 0, hundred)[0]

    def build():
        for _ in range(rounds):
            build_feedback(1, 2, 0, hundred)

    def parse():
        for _ in range(rounds):
            parse_feedback_packet(packet)

    log = [(i, 5_000_000 + i * 500, 1200) for i in range(100)]
    feedback = parse_feedback_packet(packet)

    def send_side():
        for _ in range(rounds):
            history = SendHistory()
            history.sent(log)
            history.on_feedback(feedback)

    floor_name = f"decrypt_rtp_packets x{BATCH} (floor)"
    rows = best_ns_per_packet(
        {
            floor_name: (open_batches, rounds * BATCH),
            "transport_sequence per opened packet": (sequences, rounds * BATCH),
            f"record_batch x{BATCH}": (record_only, rounds * BATCH),
            "record_batch + feedback every 100 ms": (record_and_feedback, rounds * BATCH),
            "build_feedback of 100": (build, rounds * 100),
            "parse_feedback_packet of 100": (parse, rounds * 100),
            "SendHistory sent + on_feedback of 100": (send_side, rounds * 100),
        },
        repeat,
    )
    floor = rows[floor_name]
    for name, ns in rows.items():
        print(f"{name:42s} {ns:8.0f} ns/packet  {ns / floor:5.2f}x floor")
    receive = rows["transport_sequence per opened packet"] + rows["record_batch + feedback every 100 ms"]
    print(f"receive side, number + record + feedback: {receive:.0f} ns/packet, {receive / floor:.2f}x opening")
    return 0


if __name__ == "__main__":
    sys.exit(main())
