"""Writes seed inputs for the H.265, VP8 and VP9 parts of the fuzz targets:
packets of GStreamer's rtph265pay, rtpvp8pay and rtpvp9pay, and frames of
x265, libvpx VP8 and VP9, in the record forms of depacketize_fuzz and
vpx_h265_fuzz, plus a few hand-made ones.

    python tests/fuzz/vpx_h265_seeds.py DEPACKETIZE_DIR VPX_DIR

The GStreamer seeds need Debian's /usr/bin/python3 with python3-gi; without
it only the hand-made seeds are written.
"""

import pathlib
import pickle
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
# Selectors of depacketize_fuzz and vpx_h265_fuzz.
STREAM = {"h265": 1, "vp8": 2, "vp9": 3}
VP8_DESCRIPTOR, VP9_DESCRIPTOR, VP9_HEADER = 0, 1, 2
ROUND_TRIP = {"h265": 3, "vp8": 4, "vp9": 5}


def records(selector, payloads):
    """Selector, then (control, length, payload) per packet, payloads cut at 255 bytes."""
    out = bytearray([selector])
    for payload, marker, new_frame in payloads:
        out += bytes([(1 if marker else 0) | (2 if new_frame else 0), min(len(payload), 255)]) + payload[:255]
    return bytes(out)


def encoded(codec):
    """(frames, packets) of GStreamer's encoder and payloader, or nothing."""
    try:
        done = subprocess.run(["/usr/bin/python3", str(ROOT / "tests/python/gst_video.py"), "encode", codec, "3"],
                              capture_output=True, timeout=120)
    except (OSError, subprocess.TimeoutExpired):
        return [], []
    if done.returncode != 0:
        return [], []
    return pickle.loads(done.stdout)


def main():
    depacketize_dir, vpx_dir = (pathlib.Path(arg) for arg in sys.argv[1:3])
    depacketize, vpx = [], []
    for codec in STREAM:
        frames, packets = encoded(codec)
        payloads, last_timestamp = [], None
        for packet in packets:
            timestamp = packet[4:8]
            payload = packet[12 + 4 * (packet[0] & 0x0F):]
            payloads.append((payload, bool(packet[1] & 0x80), timestamp != last_timestamp))
            last_timestamp = timestamp
        # Runs of a few packets each, so the fuzzer starts from every packet kind.
        depacketize += [records(STREAM[codec], payloads[i:i + 6]) for i in range(0, len(payloads), 6)]
        if codec != "h265":
            selector = VP8_DESCRIPTOR if codec == "vp8" else VP9_DESCRIPTOR
            vpx += [bytes([selector]) + payload[:40] for payload, _, _ in payloads[:8]]
        if codec == "vp9":
            vpx += [bytes([VP9_HEADER]) + frame[:24] for frame in frames]
        vpx += [bytes([ROUND_TRIP[codec], 40]) + frame[:300] for frame in frames[:2]]

    key_header = bytes.fromhex("824983424027f01df0")
    depacketize += [
        records(STREAM["h265"], [(bytes.fromhex("6001" "000340010c" "0003420101" "00034401c1"), False, True),
                                 (b"\x62\x01\x93\xaa", False, False), (b"\x62\x01\x53\xbb", True, False)]),
        records(STREAM["vp8"], [(b"\x90\xe0\x80\x05\x17\x40\x01", False, True), (b"\x80\x80\x80\x05\x02", True, False)]),
        records(STREAM["vp9"], [(bytes.fromhex("0a18028001e0011401") + b"\x01", False, True), (b"\x04\x02", False, False),
                                (b"\x8c\x80\x01\x03", False, False)]),
    ]
    vpx += [
        bytes([VP9_HEADER]) + key_header,
        bytes([VP9_DESCRIPTOR]) + bytes.fromhex("0a38" "014000b4" "02800168" "02" "00" "580102"),
        bytes([VP8_DESCRIPTOR]) + bytes.fromhex("90f0800517403f"),
        bytes([ROUND_TRIP["vp9"], 20]) + key_header + bytes(range(60)),
        bytes([ROUND_TRIP["h265"], 9]) + b"\0\0\0\1\x40\x01\x0c\0\0\1\x26\x01" + bytes(range(2, 80)),
    ]
    for folder, seeds, prefix in ((depacketize_dir, depacketize, "vpx-h265"), (vpx_dir, vpx, "seed")):
        folder.mkdir(parents=True, exist_ok=True)
        for index, seed in enumerate(seeds):
            (folder / f"{prefix}-{index:03d}").write_bytes(seed)


if __name__ == "__main__":
    main()
