"""What the video send tests share: H.264 access units from a real encoder,
a receiving transport of ours, and GStreamer's depayloader and decoder."""

from __future__ import annotations

import pathlib
import shutil
import socket
import struct
import subprocess
import threading
import time

import pytest

import _quillon

KEY = bytes(range(32))
MODE = "aead_aes256_gcm_rtpsize"
SSRC = 0x1234ABCD
RTX_SSRC = 0x0BADF00D
PAYLOAD_TYPE = 96
RTX_PAYLOAD_TYPE = 97
GST_PYTHON = "/usr/bin/python3"
DEPAY_SCRIPT = pathlib.Path(__file__).with_name("gst_h264_depay.py")


def split_annexb(data: bytes) -> list[bytes]:
    """NAL units without start codes; 00 00 00 01 is taken whole before 00 00 01."""
    codes = []
    j = 0
    while j + 3 <= len(data):
        if data[j:j + 4] == b"\x00\x00\x00\x01":
            codes.append((j, 4))
            j += 4
        elif data[j:j + 3] == b"\x00\x00\x01":
            codes.append((j, 3))
            j += 3
        else:
            j += 1
    units = []
    for k, (at, size) in enumerate(codes):
        end = codes[k + 1][0] if k + 1 < len(codes) else len(data)
        if end > at + size:
            units.append(data[at + size:end])
    return units


def require_gstreamer_python():
    probe = (
        "import gi; gi.require_version('Gst', '1.0'); from gi.repository import Gst; Gst.init(None); "
        "import sys; sys.exit(not all(Gst.ElementFactory.find(n) for n in "
        "('appsrc', 'rtph264depay', 'h264parse', 'avdec_h264', 'appsink')))"
    )
    if not pathlib.Path(GST_PYTHON).exists():
        pytest.skip(f"{GST_PYTHON} (with python3-gi) is not installed")
    if subprocess.run([GST_PYTHON, "-c", probe], capture_output=True).returncode != 0:
        pytest.skip("GStreamer's Python bindings or its H.264 elements are missing (python3-gi, gstreamer1.0-libav)")


def encode_h264(folder: pathlib.Path, frames: int = 12) -> list[bytes]:
    """Access units from x264 at 320x240: three slices per picture, keyframes
    every 10 frames (their slices run past 1200 bytes), access unit
    delimiters, SPS and PPS in front of each keyframe."""
    launcher = shutil.which("gst-launch-1.0")
    if launcher is None:
        pytest.skip("gst-launch-1.0 is not installed (gstreamer1.0-tools)")
    pattern = folder / "au%05d.h264"
    command = [
        launcher, "-q", "videotestsrc", f"num-buffers={frames}", "pattern=smpte", "!",
        "video/x-raw,format=I420,width=320,height=240,framerate=30/1", "!",
        "x264enc", "tune=zerolatency", "speed-preset=ultrafast", "key-int-max=10", "sliced-threads=false",
        "option-string=slices=3", "!",
        "video/x-h264,stream-format=byte-stream,alignment=au", "!",
        "multifilesink", f"location={pattern}",
    ]
    result = subprocess.run(command, capture_output=True, timeout=60)
    if result.returncode != 0:
        pytest.skip(f"x264enc is not available: {result.stderr.decode(errors='replace')[-300:]}")
    units = [path.read_bytes() for path in sorted(folder.glob("au*.h264"))]
    assert len(units) == frames
    return units


def plain_rtp(packet: tuple) -> bytes:
    """A packet tuple of decrypt_rtp_packets as a peer without our header
    extension sees it: the fixed header with X cleared, then the payload."""
    _, payload_type, marker, _, sequence, timestamp, ssrc, _, _, _, payload = packet
    return struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | payload_type, sequence, timestamp, ssrc) + payload


def gstreamer_depayload(packets: list[bytes], folder: pathlib.Path) -> tuple[list[bytes], int]:
    """(access units from rtph264depay, pictures decoded by avdec_h264)."""
    packets_path = folder / "packets.bin"
    units_path = folder / "units.bin"
    packets_path.write_bytes(b"".join(struct.pack(">I", len(p)) + p for p in packets))
    result = subprocess.run([GST_PYTHON, str(DEPAY_SCRIPT), str(packets_path), str(units_path)],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    decoded = int(result.stdout.split()[-1])
    data = units_path.read_bytes()
    units, at = [], 0
    while at < len(data):
        (size,) = struct.unpack_from(">I", data, at)
        units.append(data[at + 4:at + 4 + size])
        at += 4 + size
    return units, decoded


def local_port(transport) -> int:
    # fromfd duplicates the descriptor, so closing the copy leaves the transport's open.
    copy = socket.fromfd(transport.fileno(), socket.AF_INET, socket.SOCK_DGRAM)
    try:
        return copy.getsockname()[1]
    finally:
        copy.close()


class Link:
    """A sending transport connected to a receiving one whose batch listener
    keeps every RTP datagram."""

    def __init__(self):
        self.sender = _quillon.NativeUDPTransport(None, None)
        self.receiver = _quillon.NativeUDPTransport(None, None)
        self.sender.connect("127.0.0.1", local_port(self.receiver))
        self.receiver.connect("127.0.0.1", local_port(self.sender))
        self._lock = threading.Lock()
        self._datagrams: list[bytes] = []
        self.receiver.add_batch_listener(self._keep, True, False)

    def _keep(self, batch):
        with self._lock:
            self._datagrams.extend(batch)

    def take(self, count: int, timeout: float = 5.0) -> list[bytes]:
        """The first `count` datagrams not yet taken, waiting up to `timeout`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self._lock:
                if len(self._datagrams) >= count:
                    taken, self._datagrams = self._datagrams[:count], self._datagrams[count:]
                    return taken
            time.sleep(0.002)
        with self._lock:
            raise AssertionError(f"{len(self._datagrams)} of {count} datagrams arrived")

    def pending(self) -> int:
        """How many datagrams arrived and were not taken."""
        with self._lock:
            return len(self._datagrams)

    def close(self):
        self.sender.close()
        self.receiver.close()
