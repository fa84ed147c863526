"""H264Depacketizer and strip_h264_filler_nalus as a caller meets them, and
against GStreamer's own H.264 RTP payloader and depayloader."""

import pathlib
import pickle
import random
import shutil
import subprocess

import pytest

import _quillon
from _quillon import H264Depacketizer, strip_h264_filler_nalus

HERE = pathlib.Path(__file__).parent
DEBIAN_PYTHON = "/usr/bin/python3"


def annexb(*units, code=b"\0\0\0\1"):
    return b"".join(code + unit for unit in units)


def test_push_packet_converts_its_arguments_before_touching_state():
    depacketizer = H264Depacketizer()
    assert depacketizer.push_packet(b"\x41\x01", False, 65535, 7) is None
    cases = [
        (dict(payload=bytearray(b"\x41"), marker=True, sequence=0, timestamp=7), TypeError, "payload"),
        (dict(payload=b"\x41\x02", marker=1, sequence=0, timestamp=7), TypeError, "marker"),
        (dict(payload=b"\x41\x02", marker=True, sequence=65536, timestamp=7), OverflowError, "sequence"),
        (dict(payload=b"\x41\x02", marker=True, sequence=0, timestamp=-1), OverflowError, "timestamp"),
        (dict(payload=b"\x41\x02", marker=True, sequence=0, timestamp=2**32), OverflowError, "timestamp"),
    ]
    for arguments, error, name in cases:
        with pytest.raises(error) as caught:
            depacketizer.push_packet(**arguments)
        if hasattr(caught.value, "add_note"):
            assert caught.value.__notes__ == [f"while processing '{name}'"]
    # None of those reached the frame: sequence 0 still follows 65535.
    assert depacketizer.push_packet(b"\x41\x02", True, 0, 7) == annexb(b"\x41\x01", b"\x41\x02")
    with pytest.raises(TypeError):
        H264Depacketizer(1)


def test_media_errors_are_value_errors_with_the_kinds_message():
    depacketizer = H264Depacketizer()
    with pytest.raises(ValueError, match=r"^Invalid media payload$"):
        depacketizer.push_packet(b"", True, 1, 1)
    with pytest.raises(ValueError, match=r"^Unsupported codec$"):
        depacketizer.push_packet(b"\x1a\x00", True, 1, 1)  # MTAP16


def test_frames_come_back_as_new_bytes_of_annexb():
    depacketizer = H264Depacketizer()
    sps, pps = b"\x67" + bytes(range(1, 9)), b"\x68\x01\x02"
    stap = b"\x78" + len(sps).to_bytes(2, "big") + sps + len(pps).to_bytes(2, "big") + pps
    pushes = [(stap, False), (b"\x7c\x85\x01", False), (b"\x7c\x05\x02", False), (b"\x7c\x45\x03", True)]
    results = [depacketizer.push_packet(payload, marker, 10 + i, 90000) for i, (payload, marker) in enumerate(pushes)]
    assert results[:3] == [None, None, None]
    assert type(results[3]) is bytes
    assert results[3] == annexb(sps, pps, b"\x65\x01\x02\x03")


def test_random_input_gives_only_frames_none_or_value_errors():
    rng = random.Random(20261215)
    depacketizer = H264Depacketizer()
    sequence, frames, errors = 0, 0, 0
    for _ in range(20000):
        kind = rng.choice([24, 28, 28, rng.randrange(32)])
        head = bytes([rng.randrange(8) << 5 | kind])
        payload = (head + rng.randbytes(rng.randrange(12))) if rng.random() > 0.05 else b""
        sequence = (sequence + (1 if rng.random() < 0.9 else rng.randrange(65536))) % 65536
        timestamp = rng.choice([0, 1, 3000, 2**32 - 1])
        try:
            frame = depacketizer.push_packet(payload, rng.random() < 0.3, sequence, timestamp)
        except ValueError as error:
            assert str(error) in ("Invalid media payload", "Unsupported codec")
            errors += 1
            continue
        if frame is not None:
            assert type(frame) is bytes and frame.startswith(b"\0\0\0\1")
            frames += 1
    assert frames > 100 and errors > 100


@pytest.mark.parametrize(
    "frame, expected",
    [
        (b"\0\0\0\1\x09\x10\0\0\1\x0c\xff\xff\0\0\1\x65\x88", b"\0\0\0\1\x09\x10\0\0\1\x65\x88"),
        (b"\0\0\1\x0c\x00\0\0\0\1\x41\x00\x00", b"\0\0\0\1\x41\x00\x00"),
    ],
)
def test_strip_removes_filler_units(frame, expected):
    stripped = strip_h264_filler_nalus(frame)
    assert stripped == expected and type(stripped) is bytes


@pytest.mark.parametrize(
    "frame",
    [b"", annexb(b"\x65\x01", b"\x41"), b"\x0c\x01\x02", annexb(b"\x0c\xff", b"\x2c\xff"), b"\0\0\0\1\0\0\1"],
    ids=["empty", "no filler", "no start code", "only filler", "only start codes"],
)
def test_strip_hands_back_the_very_object_when_nothing_would_remain_changed(frame):
    assert strip_h264_filler_nalus(frame) is frame


def test_strip_takes_only_bytes():
    class Frame(bytes):
        pass

    subclassed = Frame(annexb(b"\x65"))
    assert strip_h264_filler_nalus(frame=subclassed) is subclassed
    with pytest.raises(TypeError, match="'bytearray' object is not an instance of 'bytes'"):
        strip_h264_filler_nalus(bytearray(b"\0\0\1\x0c"))
    assert strip_h264_filler_nalus.__text_signature__ == "(frame)"


# --- GStreamer -------------------------------------------------------------------


def gstreamer_packets_and_access_units(frames, slices, aggregate_mode):
    if not (pathlib.Path(DEBIAN_PYTHON).exists() and shutil.which("gst-launch-1.0")):
        pytest.skip("needs GStreamer with python3-gi (Debian's /usr/bin/python3)")
    probe = subprocess.run([DEBIAN_PYTHON, "-c", "import gi; gi.require_version('Gst', '1.0')"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("Debian's python3 has no GStreamer bindings (python3-gi, gir1.2-gstreamer-1.0)")
    done = subprocess.run(
        [DEBIAN_PYTHON, str(HERE / "gst_h264.py"), str(frames), str(slices), aggregate_mode],
        capture_output=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return pickle.loads(done.stdout)


def rtp_fields(packet):
    """(payload, marker, sequence, timestamp) of an RTP packet."""
    csrc_count, has_extension, has_padding = packet[0] & 0x0F, packet[0] & 0x10, packet[0] & 0x20
    offset = 12 + 4 * csrc_count
    if has_extension:
        offset += 4 + 4 * int.from_bytes(packet[offset + 2 : offset + 4], "big")
    end = len(packet) - (packet[-1] if has_padding else 0)
    return (
        packet[offset:end],
        bool(packet[1] & 0x80),
        int.from_bytes(packet[2:4], "big"),
        int.from_bytes(packet[4:8], "big"),
    )


def unit_types(access_unit):
    return [unit[0] & 0x1F for unit in access_unit.split(b"\0\0\0\1")[1:]]


@pytest.mark.parametrize("slices, aggregate_mode", [(1, "none"), (4, "zero-latency")])
def test_gstreamer_payloads_give_the_access_units_gstreamer_gives(slices, aggregate_mode):
    packets, expected = gstreamer_packets_and_access_units(12, slices, aggregate_mode)
    fields = [rtp_fields(packet) for packet in packets]
    packet_types = {payload[0] & 0x1F for payload, *_ in fields}
    assert 28 in packet_types, "some unit is over 1200 bytes and travels as FU-A"
    if aggregate_mode == "zero-latency":
        assert 24 in packet_types, "zero-latency aggregation sends STAP-A"
    if slices > 1:
        assert any(unit_types(au).count(5) + unit_types(au).count(1) > 1 for au in expected), "several slices"

    depacketizer = H264Depacketizer()
    frames = [frame for frame in (depacketizer.push_packet(*f) for f in fields) if frame is not None]
    assert len(frames) == len(expected)
    for index, (frame, access_unit) in enumerate(zip(frames, expected)):
        assert frame == access_unit, f"access unit {index}"
