"""Every depacketizer as a caller meets it (AV1's sits with the rest of AV1
in test_av1.py): H264Depacketizer and strip_h264_filler_nalus, then
H265Depacketizer, VP8Depacketizer and VP9Depacketizer; their arguments,
errors, frames and garbage input. Against real peers: test_video_interop.py."""

import random

import pytest

from _quillon import H264Depacketizer, H265Depacketizer, VP8Depacketizer, VP9Depacketizer, strip_h264_filler_nalus
from video_peers import CODECS, DEPACKETIZERS, annexb


# --- H.264 -----------------------------------------------------------------------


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


# --- H.265, VP8 and VP9 ----------------------------------------------------------


@pytest.mark.parametrize(
    "cls, pushes, frame",
    [
        # VPS, SPS and PPS in an aggregation packet, then an IDR unit in three fragments.
        (H265Depacketizer,
         [(b"\x60\x01" b"\x00\x03\x40\x01\x0c" b"\x00\x03\x42\x01\x01" b"\x00\x03\x44\x01\xc1", False),
          (b"\x62\x01\x93\xaa", False), (b"\x62\x01\x13\xbb", False), (b"\x62\x01\x53\xcc", True)],
         annexb(b"\x40\x01\x0c", b"\x42\x01\x01", b"\x44\x01\xc1", b"\x26\x01\xaa\xbb\xcc")),
        # Descriptors of 1, 3 and 6 bytes.
        (VP8Depacketizer, [(b"\x10\x01", False), (b"\x80\x80\x05\x02", False), (b"\x80\xe0\x80\x05\x17\x40\x03", True)],
         b"\x01\x02\x03"),
        # The scalability structure of a 640x480 key frame, then the end bit without a marker.
        (VP9Depacketizer, [(b"\x0a\x18\x02\x80\x01\xe0\x01\x14\x01\x01", False), (b"\x04\x02", False)], b"\x01\x02"),
    ],
    ids=["h265", "vp8", "vp9"],
)
def test_frames_come_back_whole_as_new_bytes(cls, pushes, frame):
    depacketizer = cls()
    results = [depacketizer.push_packet(payload, marker, (65535 + i) % 65536, 3000)
               for i, (payload, marker) in enumerate(pushes)]
    assert results[:-1] == [None] * (len(pushes) - 1)
    assert type(results[-1]) is bytes and results[-1] == frame


@pytest.mark.parametrize(
    "cls, payload, message",
    [
        (H265Depacketizer, b"\x60\x01\x00", "Invalid media payload"),        # aggregation packet of 3 bytes
        (H265Depacketizer, b"\x62\x01", "Invalid media payload"),            # fragment without its FU header
        (H265Depacketizer, b"\x64\x01\x00", "Unsupported codec"),            # PACI
        (VP8Depacketizer, b"\x80\x80\x80", "Invalid media payload"),         # 15-bit picture id cut short
        (VP9Depacketizer, b"\x02\x50" + bytes(11), "Invalid media payload"),  # three layer sizes need 12 bytes
    ] + [(cls, b"", "Invalid media payload") for cls in DEPACKETIZERS.values()],
)
def test_malformed_payloads_raise_value_error_with_the_kinds_message(cls, payload, message):
    with pytest.raises(ValueError) as caught:
        cls().push_packet(payload, True, 1, 1)
    assert caught.value.args == (message,)


@pytest.mark.parametrize("codec", CODECS)
def test_push_packet_arguments_are_checked_before_the_state(codec):
    depacketizer = DEPACKETIZERS[codec]()
    first = {"h265": b"\x02\x01\x0a", "vp8": b"\x10\x0a", "vp9": b"\x08\x0a"}[codec]
    last = {"h265": b"\x02\x01\x0b", "vp8": b"\x00\x0b", "vp9": b"\x04\x0b"}[codec]
    assert depacketizer.push_packet(first, False, 65535, 7) is None
    with pytest.raises(TypeError):
        depacketizer.push_packet(bytearray(last), True, 0, 7)
    with pytest.raises(OverflowError):
        depacketizer.push_packet(last, True, 65536, 7)
    with pytest.raises(TypeError):
        depacketizer.push_packet(last, 1, 0, 7)
    frame = depacketizer.push_packet(payload=last, marker=True, sequence=0, timestamp=7)
    expected = annexb(first, last) if codec == "h265" else b"\x0a\x0b"
    assert frame == expected


def garbage_payload(rng, codec):
    """Random bytes, mostly behind a first byte that means something to the codec."""
    heads = {
        "h265": [bytes([t << 1 | rng.randrange(2), rng.randrange(256)]) for t in (48, 49, 49, rng.randrange(64))],
        "vp8": [bytes([0x90, rng.randrange(256)]), bytes([rng.choice([0x10, 0x00])])],
        "vp9": [bytes([rng.randrange(256) | 0x02]), bytes([rng.randrange(256)])],
    }[codec]
    payload = rng.choice(heads) + rng.randbytes(rng.randrange(16))
    return payload[: rng.randrange(len(payload) + 1)] if rng.random() < 0.2 else payload


@pytest.mark.parametrize("codec", CODECS)
def test_garbage_gives_only_frames_none_or_value_errors(codec):
    rng = random.Random(f"garbage {codec}")
    depacketizer = DEPACKETIZERS[codec]()
    sequence, outcomes = 0, {"frame": 0, "none": 0, "error": 0}
    for _ in range(20000):
        sequence = (sequence + (1 if rng.random() < 0.9 else rng.randrange(65536))) % 65536
        timestamp = rng.choice([0, 1, 3000, 2**32 - 1])
        try:
            frame = depacketizer.push_packet(garbage_payload(rng, codec), rng.random() < 0.3, sequence, timestamp)
        except ValueError as error:
            assert error.args[0] in ("Invalid media payload", "Unsupported codec")
            outcomes["error"] += 1
            continue
        if frame is None:
            outcomes["none"] += 1
        else:
            assert type(frame) is bytes and frame
            outcomes["frame"] += 1
    assert min(outcomes.values()) > 100, outcomes
