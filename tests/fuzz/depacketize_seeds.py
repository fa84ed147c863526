"""Writes the seed inputs of depacketize_fuzz into a folder: real H.264 RTP
payloads from GStreamer's rtph264pay (single units, STAP-A, FU-A), in the
fuzz target's record form, plus a few Annex B frames.

    python tests/fuzz/depacketize_seeds.py OUT_DIR

The GStreamer seeds need Debian's /usr/bin/python3 with python3-gi; without
it only the hand-made seeds are written.
"""

import pathlib
import pickle
import subprocess
import sys

H264 = 0
ROOT = pathlib.Path(__file__).resolve().parents[2]


def records(payloads):
    """Selector, then (control, length, payload) per packet, payloads cut at 255 bytes."""
    out = bytearray([H264])
    for payload, marker, new_frame in payloads:
        out += bytes([(1 if marker else 0) | (2 if new_frame else 0), min(len(payload), 255)]) + payload[:255]
    return bytes(out)


def gstreamer_seeds():
    try:
        done = subprocess.run(
            ["/usr/bin/python3", str(ROOT / "tests/python/gst_h264.py"), "3", "2", "zero-latency"],
            capture_output=True, timeout=60,
        )
    except (OSError, subprocess.TimeoutExpired):
        return []
    if done.returncode != 0:
        return []
    packets, _ = pickle.loads(done.stdout)
    payloads, last_timestamp = [], None
    for packet in packets:
        timestamp = packet[4:8]
        payloads.append((packet[12:], bool(packet[1] & 0x80), timestamp != last_timestamp))
        last_timestamp = timestamp
    # Runs of a few packets each, so the fuzzer starts from every packet kind.
    return [records(payloads[i : i + 6]) for i in range(0, len(payloads), 6)]


def main():
    out = pathlib.Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    sps, pps = b"\x67\x42\xc0\x1e\x8c\x8d", b"\x68\xce\x3c\x80"
    stap = b"\x78" + len(sps).to_bytes(2, "big") + sps + len(pps).to_bytes(2, "big") + pps
    seeds = gstreamer_seeds() + [
        records([(stap, False, True), (b"\x7c\x85\x88\x84", False, False), (b"\x7c\x45\x21", True, False)]),
        records([(b"\x41\x9a\x02", True, True), (b"\x7c\x05\x01", True, True)]),
        bytes([H264]) + b"\0\0\0\1\x09\x10\0\0\1\x0c\xff\xff\0\0\1\x65\x88" + bytes(60) + b"\0\0\1\x41\x01",
    ]
    for index, seed in enumerate(seeds):
        (out / f"seed-{index:03d}").write_bytes(seed)


if __name__ == "__main__":
    main()
