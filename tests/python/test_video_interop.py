"""The video payload formats against real peers. GStreamer's payloaders'
packets go into our depacketizers (H.264, H.265, VP8, VP9), which must give
the frames its depayloaders give; real encoders' frames go out through
send_video_frame and a NativeUDPTransport, come back through our receiving
transport and decrypt_rtp_packets, and GStreamer's depayloaders and decoders
must see exactly what was sent, lost packets recovered through NACK and RTX
included. AV1's peers are in test_av1.py."""

import pathlib
import pickle
import shutil
import struct
import subprocess

import pytest

import _quillon
from _quillon import H264Depacketizer
from video_peers import (CODECS, DEPACKETIZERS, GST_PYTHON, KEY, MODE, PAYLOAD_TYPE, RTX_PAYLOAD_TYPE, RTX_SSRC,
                         SSRC, Link, encode_h264, gstreamer_depayload, plain_rtp, require_gstreamer_python,
                         rtp_fields, split_annexb)

HERE = pathlib.Path(__file__).parent
FRAMES = 6


# --- H.264 from GStreamer's payloader into our depacketizer ----------------------


def gstreamer_packets_and_access_units(frames, slices, aggregate_mode):
    if not (pathlib.Path(GST_PYTHON).exists() and shutil.which("gst-launch-1.0")):
        pytest.skip("needs GStreamer with python3-gi (Debian's /usr/bin/python3)")
    probe = subprocess.run([GST_PYTHON, "-c", "import gi; gi.require_version('Gst', '1.0')"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("Debian's python3 has no GStreamer bindings (python3-gi, gir1.2-gstreamer-1.0)")
    done = subprocess.run(
        [GST_PYTHON, str(HERE / "gst_h264.py"), str(frames), str(slices), aggregate_mode],
        capture_output=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return pickle.loads(done.stdout)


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


# --- H.264 from x264 through the send pipeline to GStreamer ----------------------


EXTENSION_IDS = (2, 3, 4, 5, 6, 7, 8, 10, 11)


@pytest.fixture(scope="module")
def access_units(tmp_path_factory):
    return encode_h264(tmp_path_factory.mktemp("x264"))


@pytest.fixture
def link():
    link = Link()
    yield link
    link.close()


@pytest.fixture
def sender():
    crypto = _quillon.TransportCrypto(MODE, KEY)
    pipeline = _quillon.VideoSendPipeline()
    pipeline.configure_stream("h264", SSRC, PAYLOAD_TYPE, RTX_PAYLOAD_TYPE, RTX_SSRC, "")
    return crypto, pipeline


def test_encoded_frames_survive_the_trip_to_gstreamer(access_units, link, sender, tmp_path):
    require_gstreamer_python()
    crypto, pipeline = sender
    assert any(len(unit) > 1200 for au in access_units for unit in split_annexb(au))
    assert all(sum(1 for unit in split_annexb(au) if unit[0] & 0x1F in (1, 5)) == 3 for au in access_units)

    sent = 0
    for au in access_units:
        before = pipeline.current_timestamp(SSRC)
        count, _, _, timestamp, _ = pipeline.send_video_frame(crypto, link.sender.fileno(), SSRC, au, None,
                                                              1000 / 30, "video", 4, 0.0005)
        assert timestamp == before
        sent += count
    dropped, packets = crypto.decrypt_rtp_packets(link.take(sent))
    assert dropped == 0 and len(packets) == sent

    transport_sequences = []
    for packet in packets:
        elements = packet[9]
        assert tuple(element_id for element_id, _ in elements) == EXTENSION_IDS
        assert dict(elements)[10] == b"video" and dict(elements)[11] == b"100"
        transport_sequences.append(struct.unpack(">H", dict(elements)[5])[0])
    assert all((b - a) % 65536 == 1 for a, b in zip(transport_sequences, transport_sequences[1:]))

    units, decoded = gstreamer_depayload([plain_rtp(p) for p in packets], tmp_path)
    assert decoded == len(access_units)
    assert [split_annexb(u) for u in units] == [split_annexb(au) for au in access_units]


def rtcp_nack(crypto, media_ssrc, lost):
    """A generic NACK for the `lost` sequence numbers, sealed as a receiver
    sends it, then opened again: its body is what the sender gets to answer."""
    entries = []
    for sequence in sorted(lost):
        if entries and 0 < (sequence - entries[-1][0]) % 65536 <= 16:
            pid, blp = entries[-1]
            entries[-1] = (pid, blp | 1 << ((sequence - pid) % 65536 - 1))
        else:
            entries.append((sequence, 0))
    fci = b"".join(struct.pack(">HH", pid, blp) for pid, blp in entries)
    words = (8 + 4 + len(fci)) // 4 - 1
    header = struct.pack(">BBHI", 0x81, 205, words, 0x5EED)
    sealed = crypto.encrypt_rtcp(header, struct.pack(">I", media_ssrc) + fci)
    ((packet_type, fmt, _, body),) = crypto.decrypt_rtcp_packets(sealed, 8)
    assert (packet_type, fmt) == (205, 1)
    return body


def test_lost_packets_are_recovered_through_nack_and_rtx(access_units, link, sender, tmp_path):
    require_gstreamer_python()
    crypto, pipeline = sender
    keyframe = access_units[0]
    count, *_ = pipeline.send_video_frame(crypto, link.sender.fileno(), SSRC, keyframe, None, 33.3, "video", 0, 0.0)
    assert count >= 8
    _, packets = crypto.decrypt_rtp_packets(link.take(count))
    lost = {1, 2, 5, count - 2}  # the receiver never sees these
    kept = [p for i, p in enumerate(packets) if i not in lost]
    lost_sequences = [packets[i][4] for i in sorted(lost)]

    body = rtcp_nack(crypto, SSRC, lost_sequences)
    answered, media_ssrc, rtx_ssrc, rtx_sequence, _ = pipeline.send_video_rtx_for_nack(
        crypto, link.sender.fileno(), body, "video", 2, 0.001)
    assert (answered, media_ssrc, rtx_ssrc, rtx_sequence) == (len(lost), SSRC, RTX_SSRC, len(lost))

    dropped, retransmitted = crypto.decrypt_rtp_packets(link.take(answered))
    assert dropped == 0
    recovered = []
    for rtx in retransmitted:
        _, payload_type, marker, _, _, timestamp, ssrc, _, _, elements, payload = rtx
        assert (payload_type, ssrc) == (RTX_PAYLOAD_TYPE, RTX_SSRC)
        assert dict(elements)[12] == b"100"
        (original_sequence,) = struct.unpack(">H", payload[:2])  # RFC 4588: the original number first
        recovered.append((0, PAYLOAD_TYPE, marker, False, original_sequence, timestamp, SSRC, True, b"", (),
                          payload[2:]))
    originals = {p[4]: p for p in packets}
    for packet in recovered:
        original = originals[packet[4]]
        assert packet[10] == original[10] and packet[5] == original[5] and packet[2] == original[2]

    repaired = sorted(kept + recovered, key=lambda p: (p[4] - packets[0][4]) % 65536)
    units, decoded = gstreamer_depayload([plain_rtp(p) for p in repaired], tmp_path)
    assert decoded == 1
    assert [split_annexb(u) for u in units] == [split_annexb(keyframe)]


# --- H.265, VP8 and VP9 both ways ------------------------------------------------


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
