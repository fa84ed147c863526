"""The send pipeline against real peers: x264's access units go out through
send_video_frame and a NativeUDPTransport, come back through our receiving
transport and decrypt_rtp_packets, and GStreamer's rtph264depay and
avdec_h264 must see exactly what was sent."""

import struct

import pytest

import _quillon
from video_peers import (KEY, MODE, PAYLOAD_TYPE, RTX_PAYLOAD_TYPE, RTX_SSRC, SSRC, Link, encode_h264,
                         gstreamer_depayload, plain_rtp, require_gstreamer_python, split_annexb)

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
