"""AV1 temporal units from real encoders, and OBU helpers written from the
bitstream's rules, independent of the module: SVT-AV1 through PyAV, libaom
through Debian's ffmpeg command line."""

from __future__ import annotations

import fractions
import os
import pathlib
import shutil
import subprocess

TEMPORAL_DELIMITER = 2
TILE_LIST = 8
PADDING = 15
NOT_SENT = (TEMPORAL_DELIMITER, TILE_LIST, PADDING)
EXTENSION_FLAG = 0x04
HAS_SIZE_FIELD = 0x02


class EncoderMissing(Exception):
    pass


def leb128(value: int) -> bytes:
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def read_leb128(data: bytes, at: int) -> tuple[int, int]:
    value = 0
    for i in range(8):
        byte = data[at + i]
        value |= (byte & 0x7F) << (7 * i)
        if not byte & 0x80:
            return value, at + i + 1
    raise ValueError("obu_size longer than 8 bytes")


def split_obus(unit: bytes) -> list[tuple[int, bytes, bytes]]:
    """(header byte, extension bytes, payload) of each OBU."""
    obus, at = [], 0
    while at < len(unit):
        header = unit[at]
        at += 1
        extension = unit[at:at + 1] if header & EXTENSION_FLAG else b""
        at += len(extension)
        if header & HAS_SIZE_FIELD:
            size, at = read_leb128(unit, at)
        else:
            size = len(unit) - at
        obus.append((header, extension, unit[at:at + size]))
        at += size
    return obus


def join_obus(obus: list[tuple[int, bytes, bytes]], last_sized: bool) -> bytes:
    """OBUs each with obu_size, the last one only when `last_sized`."""
    out = bytearray()
    for i, (header, extension, payload) in enumerate(obus):
        sized = last_sized or i + 1 < len(obus)
        out.append(header | HAS_SIZE_FIELD if sized else header & ~HAS_SIZE_FIELD)
        out += extension + (leb128(len(payload)) if sized else b"") + payload
    return bytes(out)


def sent_obus(unit: bytes) -> list[tuple[int, bytes, bytes]]:
    return [obu for obu in split_obus(unit) if (obu[0] >> 3) & 0x0F not in NOT_SENT]


def expected_received(unit: bytes) -> bytes:
    """What a receiver rebuilds: no delimiters or padding, every OBU sized but the last."""
    return join_obus(sent_obus(unit), last_sized=False)


def split_temporal_units(stream: bytes) -> list[bytes]:
    """A low-overhead bitstream cut before each temporal delimiter."""
    units, start, at = [], 0, 0
    for header, extension, payload in split_obus(stream):
        size = 1 + len(extension) + len(leb128(len(payload))) + len(payload)
        if (header >> 3) & 0x0F == TEMPORAL_DELIMITER and at > start:
            units.append(stream[start:at])
            start = at
        at += size
    units.append(stream[start:])
    return units


def _picture(index: int, width: int, height: int):
    import numpy

    # Noise keeps the keyframe above one packet; a moving bar changes the rest.
    generator = numpy.random.default_rng(index // 4)
    planes = generator.integers(0, 256, (height * 3 // 2, width), dtype=numpy.uint8)
    planes[: height, (index * 8) % width:(index * 8) % width + 8] = 255
    return planes


def svt_av1_units(frames: int = 5, width: int = 160, height: int = 96) -> list[bytes]:
    """Temporal units from SVT-AV1 (PyAV's wheel), one shown frame each."""
    try:
        import av
    except ImportError as error:
        raise EncoderMissing(f"PyAV is not installed: {error}")
    if "libsvtav1" not in av.codecs_available:
        raise EncoderMissing("PyAV has no libsvtav1 encoder")
    os.environ.setdefault("SVT_LOG", "1")  # errors only: its banner and settings are noise here
    encoder = av.CodecContext.create("libsvtav1", "w")
    encoder.width, encoder.height, encoder.pix_fmt = width, height, "yuv420p"
    encoder.time_base = fractions.Fraction(1, 30)
    encoder.framerate = 30
    encoder.options = {"preset": "12", "qp": "20", "svtav1-params": "pred-struct=1:keyint=4"}
    # SVT-AV1 makes the calling thread real-time (SCHED_FIFO 99) when it may,
    # and every thread and process started from it afterwards inherits that:
    # busy children then starve the test run. Put the policy back.
    policy = _scheduling()
    units = []
    try:
        for index in range(frames):
            picture = av.VideoFrame.from_ndarray(_picture(index, width, height), format="yuv420p")
            picture.pts = index
            units += [bytes(packet) for packet in encoder.encode(picture)]
        units += [bytes(packet) for packet in encoder.encode(None)]
    finally:
        del encoder
        _restore_scheduling(policy)
    return units


def _scheduling():
    if not hasattr(os, "sched_getscheduler"):
        return None
    return os.sched_getscheduler(0), os.sched_getparam(0)


def _restore_scheduling(policy):
    if policy is not None and _scheduling() != policy:
        os.sched_setscheduler(0, policy[0], policy[1])


def libaom_units(folder: pathlib.Path, frames: int = 5, width: int = 160, height: int = 96) -> list[bytes]:
    """Temporal units from libaom through Debian's ffmpeg, without frame lag."""
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg is None:
        raise EncoderMissing("ffmpeg is not installed")
    path = folder / "aom.obu"
    command = [
        ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi",
        "-i", f"testsrc2=size={width}x{height}:rate=30", "-frames:v", str(frames),
        "-c:v", "libaom-av1", "-usage", "realtime", "-cpu-used", "8", "-lag-in-frames", "0",
        "-crf", "10", "-g", "4", "-f", "obu", "-y", str(path),
    ]
    result = subprocess.run(command, capture_output=True, timeout=60)
    if result.returncode != 0:
        raise EncoderMissing(f"ffmpeg's libaom-av1 failed: {result.stderr.decode(errors='replace')[-300:]}")
    return split_temporal_units(path.read_bytes())


def libaom_decode(units: list[bytes], folder: pathlib.Path) -> list[str]:
    """Picture checksums from libaom's decoder (Debian's ffmpeg), which wants
    every OBU sized and a temporal delimiter opening each unit."""
    ffmpeg = shutil.which("ffmpeg")
    if ffmpeg is None:
        raise EncoderMissing("ffmpeg is not installed")
    path = folder / "decode.obu"
    path.write_bytes(b"".join(units))
    command = [ffmpeg, "-hide_banner", "-loglevel", "error", "-c:v", "libaom-av1", "-f", "obu", "-i", str(path),
               "-f", "framemd5", "-"]
    result = subprocess.run(command, capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise EncoderMissing(f"ffmpeg's libaom-av1 decoder failed: {result.stderr[-300:]}")
    return [line.split(",")[-1].strip() for line in result.stdout.splitlines() if line and not line.startswith("#")]
