"""H265Depacketizer, VP8Depacketizer and VP9Depacketizer as a caller meets
them, and the H.265, VP8 and VP9 payload formats against GStreamer in both
directions: its payloaders' packets into our depacketizers, and real
encoders' frames out through send_video_frame into its depayloaders and
decoders."""

import pathlib
import pickle
import random
import shutil
import struct
import subprocess

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import _quillon
from _quillon import H265Depacketizer, VP8Depacketizer, VP9Depacketizer
from video_peers import KEY, MODE, PAYLOAD_TYPE, SSRC, Link, plain_rtp, split_annexb

HERE = pathlib.Path(__file__).parent
GST_PYTHON = "/usr/bin/python3"
CODECS = ["h265", "vp8", "vp9"]
DEPACKETIZERS = {"h265": H265Depacketizer, "vp8": VP8Depacketizer, "vp9": VP9Depacketizer}
FRAMES = 6


def annexb(*units):
    return b"".join(b"\0\0\0\1" + unit for unit in units)


# --- As a caller meets them ------------------------------------------------------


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


# --- GStreamer -------------------------------------------------------------------


def gstreamer(*arguments, feed=None):
    if not pathlib.Path(GST_PYTHON).exists() or shutil.which("gst-launch-1.0") is None:
        pytest.skip("needs GStreamer with python3-gi (Debian's /usr/bin/python3)")
    done = subprocess.run([GST_PYTHON, str(HERE / "gst_video.py"), *arguments], input=feed, capture_output=True,
                          timeout=120)
    stderr = done.stderr.decode(errors="replace")
    if done.returncode != 0 and ("No module named 'gi'" in stderr or "no element" in stderr):
        pytest.skip(f"GStreamer or one of its elements is missing: {stderr[-300:]}")
    assert done.returncode == 0, stderr
    return pickle.loads(done.stdout)


@pytest.fixture(scope="module")
def encoded():
    """Per codec: (the encoder's frames, its payloader's packets, the frames
    and decoded-picture count its depayloader gives for those packets)."""
    cache = {}

    def get(codec):
        if codec not in cache:
            frames, packets = gstreamer("encode", codec, str(FRAMES))
            depayloaded, decoded = gstreamer("depay", codec, feed=pickle.dumps(packets))
            assert len(frames) == FRAMES and decoded == FRAMES
            cache[codec] = frames, packets, depayloaded
        return cache[codec]

    return get


def rtp_fields(packet):
    """(payload, marker, sequence, timestamp) of a plain RTP packet."""
    offset = 12 + 4 * (packet[0] & 0x0F)
    if packet[0] & 0x10:
        offset += 4 + 4 * int.from_bytes(packet[offset + 2:offset + 4], "big")
    end = len(packet) - (packet[-1] if packet[0] & 0x20 else 0)
    return packet[offset:end], bool(packet[1] & 0x80), int.from_bytes(packet[2:4], "big"), \
        int.from_bytes(packet[4:8], "big")


def packet_kinds(codec, payloads):
    """What the payloads show of the payloader's choices."""
    if codec == "h265":
        return {(p[0] >> 1) & 0x3F for p in payloads}
    if codec == "vp8":
        return {"15-bit picture id" for p in payloads if p[0] & 0x80 and p[1] & 0x80 and p[2] & 0x80}
    return {"scalability structure" for p in payloads if p[0] & 0x02} | {"picture id" for p in payloads if p[0] & 0x80}


@pytest.mark.parametrize("codec", CODECS)
def test_gstreamer_payloads_give_the_frames_its_depayloader_gives(codec, encoded):
    frames, packets, expected = encoded(codec)
    fields = [rtp_fields(packet) for packet in packets]
    first_frame_packets = [f for f in fields if f[3] == fields[0][3]]
    assert len(first_frame_packets) > 1, "the key frame is larger than one packet"
    assert {"h265": {48, 49}, "vp8": {"15-bit picture id"},
            "vp9": {"scalability structure", "picture id"}}[codec] <= packet_kinds(codec, [f[0] for f in fields])

    depacketizer = DEPACKETIZERS[codec]()
    got = [frame for frame in (depacketizer.push_packet(*f) for f in fields) if frame is not None]
    assert len(got) == len(expected) == FRAMES
    for index, (ours, theirs) in enumerate(zip(got, expected)):
        assert ours == theirs, f"frame {index}"


def send_through_link(codec, frames, metadata=None):
    """Sends the frames with send_video_frame over loopback and returns the
    opened packets in arrival order."""
    crypto = _quillon.TransportCrypto(MODE, KEY)
    pipeline = _quillon.VideoSendPipeline()
    pipeline.configure_stream(codec, SSRC, PAYLOAD_TYPE, None, 0, "")
    link = Link()
    try:
        sent = 0
        for index, frame in enumerate(frames):
            header_source = metadata(frame) if metadata else None
            count, *_ = pipeline.send_video_frame(crypto, link.sender.fileno(), SSRC, frame, header_source,
                                                  1000 / 30, "video", 0, 0.0)
            sent += count
        dropped, packets = crypto.decrypt_rtp_packets(link.take(sent))
    finally:
        link.close()
    assert dropped == 0 and len(packets) == sent
    return packets


@pytest.mark.parametrize(
    "codec, metadata",
    [("h265", None), ("vp8", None), ("vp9", None), ("vp9", lambda frame: frame[:16])],
    ids=["h265", "vp8", "vp9", "vp9 with metadata frame"],
)
def test_sent_frames_are_what_gstreamer_depayloads_and_decodes(codec, metadata, encoded, tmp_path):
    frames = encoded(codec)[0]
    assert len(frames[0]) > 1200
    packets = send_through_link(codec, frames, metadata)
    payloads = [packet[10] for packet in packets]
    assert all(len(payload) <= 1200 for payload in payloads)
    if codec == "vp8":
        # One 15-bit picture id per frame, counting from 0; S on each frame's first packet.
        starts = [(p[5], p[10][:4]) for p in packets if p[10][0] & 0x10]
        assert [descriptor for _, descriptor in starts] == [bytes([0x90, 0x80, 0x80, i]) for i in range(len(frames))]
        assert len({timestamp for timestamp, _ in starts}) == len(frames)
    if codec == "vp9":
        # Key frames announce their size in the structure of their first packet.
        structures = [p[1:9] for p in payloads if p[0] & 0x02]
        assert structures and all(s == b"\x18\x00\xa0\x00\x78\x01\x14\x01" for s in structures)  # 160 x 120

    depayloaded, decoded = gstreamer("depay", codec, feed=pickle.dumps([plain_rtp(p) for p in packets]))
    assert decoded == len(frames)
    if codec == "h265":
        assert [split_annexb(f) for f in depayloaded] == [split_annexb(f) for f in frames]
    else:
        assert depayloaded == frames

    # Our own depacketizer agrees.
    depacketizer = DEPACKETIZERS[codec]()
    ours = [f for f in (depacketizer.push_packet(p[10], p[2], p[4], p[5]) for p in packets) if f is not None]
    if codec == "h265":
        assert [split_annexb(f) for f in ours] == [split_annexb(f) for f in frames]
    else:
        assert ours == frames


@pytest.mark.parametrize("codec", CODECS)
def test_an_empty_frame_is_refused_and_advances_nothing(codec):
    crypto = _quillon.TransportCrypto(MODE, KEY)
    pipeline = _quillon.VideoSendPipeline()
    pipeline.configure_stream(codec, SSRC, PAYLOAD_TYPE, None, 0, "")
    before = pipeline.current_timestamp(SSRC)
    with pytest.raises(ValueError) as caught:
        pipeline.send_video_frame(crypto, 0, SSRC, b"", b"\x82\x49\x83\x42", 33.3, "video", 0, 0.0)
    assert caught.value.args == ("Media frame is empty",)
    assert pipeline.current_timestamp(SSRC) == before


# --- Random frames through send_video_frame and back -------------------------------

# H.265 units that come back as they were: a two-byte header of a type the
# depacketizer takes as a single unit (0..47), no 00 or 01 bytes inside, so
# no start code forms and none ends in a zero.
h265_unit = st.builds(
    lambda kind, flags, rest: bytes([kind << 1 | flags]) + rest,
    st.integers(0, 47), st.sampled_from([0, 1, 0x80, 0x81]),
    st.binary(min_size=1, max_size=3000).map(lambda b: bytes(max(x, 2) for x in b)),
)
frames = {
    "h265": st.lists(h265_unit, min_size=1, max_size=4).map(lambda units: annexb(*units)),
    "vp8": st.binary(min_size=1, max_size=6000),
    "vp9": st.binary(min_size=1, max_size=6000),
}
# Header sources: none (the frame itself), random bytes, or a key frame header
# with a random size.
vp9_metadata = st.one_of(
    st.none(), st.binary(max_size=12),
    st.tuples(st.integers(0, 65534), st.integers(0, 65534)).map(
        # profile 0 key frame, sync code, colour space 2, range 0, width - 1, height - 1
        lambda size: b"\x82\x49\x83\x42" + (2 << 37 | size[0] << 20 | size[1] << 4).to_bytes(5, "big")),
)


@pytest.fixture(scope="module")
def sending_link():
    link = Link()
    crypto = _quillon.TransportCrypto(MODE, KEY)
    pipeline = _quillon.VideoSendPipeline()
    yield link, crypto, pipeline
    link.close()


@pytest.mark.parametrize("codec", CODECS)
@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(data=st.data())
def test_random_frames_come_back_byte_for_byte(codec, sending_link, data):
    link, crypto, pipeline = sending_link
    frame = data.draw(frames[codec], label="frame")
    metadata = data.draw(vp9_metadata, label="metadata") if codec == "vp9" else None
    ssrc = {"h265": 1, "vp8": 2, "vp9": 3}[codec]
    if not pipeline.has_stream(ssrc):
        pipeline.configure_stream(codec, ssrc, PAYLOAD_TYPE, None, 0, "")
    timestamp = pipeline.current_timestamp(ssrc)
    count, _, _, sent_timestamp, last_sequence = pipeline.send_video_frame(
        crypto, link.sender.fileno(), ssrc, frame, metadata, 20.0, "video", 0, 0.0)
    assert sent_timestamp == timestamp
    dropped, packets = crypto.decrypt_rtp_packets(link.take(count))
    assert dropped == 0
    assert [p[4] for p in packets] == [(last_sequence - count + 1 + i) % 65536 for i in range(count)]
    assert [p[2] for p in packets] == [False] * (count - 1) + [True]
    assert all(p[5] == timestamp and len(p[10]) <= 1200 for p in packets)
    if codec == "vp9" and metadata is not None and len(metadata) == 9 and metadata.startswith(b"\x82\x49\x83\x42"):
        width, height = (int.from_bytes(metadata[4:], "big") >> shift & 0xFFFF for shift in (20, 4))
        first = packets[0][10]
        assert first[0] & 0x0A == 0x0A and first[1:6] == b"\x18" + struct.pack(">HH", width + 1, height + 1)
    depacketizer = DEPACKETIZERS[codec]()
    got = [depacketizer.push_packet(p[10], p[2], p[4], p[5]) for p in packets]
    assert got[:-1] == [None] * (count - 1)
    assert got[-1] == frame
