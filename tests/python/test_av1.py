"""AV1 both ways from Python: temporal units of two real encoders (SVT-AV1
through PyAV, libaom through ffmpeg) go out through send_video_frame, come
back through decrypt_rtp_packets and AV1Depacketizer with the same OBUs,
dav1d decodes every one, and libaom decodes the same pictures from them as
from the originals; garbage and malformed frames are refused cleanly."""

import struct

import pytest
from hypothesis import given, settings, strategies as st

import _quillon
import av1_units
from av1_units import expected_received, join_obus, sent_obus
from video_peers import KEY, MODE, SSRC, Link

PAYLOAD_TYPE = 45
# The assembler's cap on one frame.
MAX_FRAME_SIZE = 64 << 20


@pytest.fixture(scope="module")
def encoded(tmp_path_factory):
    """(encoder name, temporal units) for each encoder that runs here."""
    found = {}
    for name, encode in (("SVT-AV1", av1_units.svt_av1_units),
                         ("libaom", lambda: av1_units.libaom_units(tmp_path_factory.mktemp("aom")))):
        try:
            found[name] = encode()
        except av1_units.EncoderMissing as missing:
            found[name] = missing
    return found


def units_of(encoded, name):
    units = encoded[name]
    if isinstance(units, Exception):
        pytest.skip(str(units))
    return units


@pytest.fixture
def link():
    link = Link()
    yield link
    link.close()


def make_sender():
    crypto = _quillon.TransportCrypto(MODE, KEY)
    pipeline = _quillon.VideoSendPipeline()
    pipeline.configure_stream("av1", SSRC, PAYLOAD_TYPE, None, 0, "")
    return crypto, pipeline


@pytest.fixture
def sender():
    return make_sender()


def send_and_receive(units, link, sender=None):
    """Each unit sent, received, opened and depacketized: (frames, packets, packets per unit)."""
    crypto, pipeline = sender or make_sender()
    counts = []
    for unit in units:
        count, _, _, _, _ = pipeline.send_video_frame(crypto, link.sender.fileno(), SSRC, unit, None, 1000 / 30,
                                                      "video", 8, 0.0002)
        counts.append(count)
    dropped, packets = crypto.decrypt_rtp_packets(link.take(sum(counts)))
    assert dropped == 0
    depacketizer = _quillon.AV1Depacketizer()
    frames = []
    for packet in packets:
        _, payload_type, marker, _, sequence, timestamp, ssrc, _, _, _, payload = packet
        assert payload_type == PAYLOAD_TYPE and ssrc == SSRC
        assert len(payload) <= 1200
        frame = depacketizer.push_packet(payload, marker, sequence, timestamp)
        if frame is not None:
            frames.append(frame)
    return frames, packets, counts


def dav1d_decode(units):
    """Pictures that dav1d (PyAV's wheel) decodes from the units, one at a time."""
    av = pytest.importorskip("av")
    if "libdav1d" not in av.codecs_available:
        pytest.skip("PyAV has no libdav1d decoder")
    decoder = av.CodecContext.create("libdav1d", "r")
    pictures = 0
    for unit in units:
        pictures += len(decoder.decode(av.Packet(unit)))
    pictures += len(decoder.decode(None))
    return pictures


@pytest.mark.parametrize("name", ["SVT-AV1", "libaom"])
def test_real_temporal_units_come_back_whole_and_decode(encoded, name, link, sender, tmp_path):
    units = units_of(encoded, name)
    assert any(len(unit) > 3 * 1200 for unit in units)  # keyframes span several packets
    frames, packets, counts = send_and_receive(units, link, sender)

    assert frames == [expected_received(unit) for unit in units]
    # Sequence headers open the packets that carry them (N), delimiters never travel.
    first_payloads = [packets[sum(counts[:i])][10] for i in range(len(units))]
    for unit, payload in zip(units, first_payloads):
        starts_sequence = (sent_obus(unit)[0][0] >> 3) & 0x0F == 1
        assert bool(payload[0] & 0x08) == starts_sequence
    # The packets of one unit differ little in size.
    for i, count in enumerate(counts):
        sizes = [len(packet[10]) for packet in packets[sum(counts[:i]):sum(counts[:i]) + count]]
        assert max(sizes) - min(sizes) <= 2 * count + 24, sizes

    assert dav1d_decode(frames) == len(units)
    # libaom wants the last OBU sized as well, and a delimiter in front: the
    # test adds both back and must see the very pictures of the original units.
    delimiter = b"\x12\x00"
    restored = [delimiter + join_obus(av1_units.split_obus(frame), last_sized=True) for frame in frames]
    try:
        original = av1_units.libaom_decode(units, tmp_path)
    except av1_units.EncoderMissing as missing:
        pytest.skip(str(missing))
    assert len(original) == len(units)
    assert av1_units.libaom_decode(restored, tmp_path) == original


@pytest.mark.parametrize("frame, message", [
    (b"", "Media frame is empty"),
    (b"\x12\x00", "Media frame is empty"),                               # temporal delimiter only
    (b"\x12\x00\x7a\x01\x00", "Media frame is empty"),                   # and padding
    (b"\x32\x05\x01\x02", "Invalid media payload"),                      # obu_size past the end
    (b"\x34", "Invalid media payload"),                                  # extension byte missing
    (b"\x32" + b"\xff" * 10, "Invalid media payload"),                   # LEB128 wider than 64 bits
])
def test_malformed_frames_are_refused_and_send_nothing(frame, message, link, sender):
    crypto, pipeline = sender
    before = pipeline.current_timestamp(SSRC)
    with pytest.raises(ValueError) as raised:
        pipeline.send_video_frame(crypto, link.sender.fileno(), SSRC, frame, None, 33.3, "video", 0, 0.0)
    assert raised.value.args == (message,)
    assert pipeline.current_timestamp(SSRC) == before
    # The next frame goes out and is the only thing on the wire.
    good = b"\x32\x03abc"
    count, _, _, _, _ = pipeline.send_video_frame(crypto, link.sender.fileno(), SSRC, good, None, 33.3, "video", 0, 0.0)
    _, packets = crypto.decrypt_rtp_packets(link.take(count))
    assert [packet[10] for packet in packets] == [b"\x10\x30abc"]
    with pytest.raises(AssertionError):
        link.take(1, timeout=0.05)


def test_depacketizer_rebuilds_size_fields_and_refuses_malformed_payloads():
    depacketizer = _quillon.AV1Depacketizer()
    # W=2 with N: a sequence header element, then a frame OBU without length.
    payload = b"\x28" + b"\x03\x08\xaa\xbb" + b"\x30\x01\x02"
    assert depacketizer.push_packet(payload, True, 1, 3000) == b"\x0a\x02\xaa\xbb" + b"\x30\x01\x02"
    with pytest.raises(ValueError) as raised:
        depacketizer.push_packet(b"", True, 2, 6000)
    assert raised.value.args == ("Invalid media payload",)
    with pytest.raises(ValueError, match="^Invalid media payload$"):
        depacketizer.push_packet(b"\x50\x30\x01", True, 3, 9000)  # marker with Y
    assert depacketizer.push_packet(b"\x10\x30\x05", True, 4, 12000) == b"\x30\x05"


def test_an_obu_past_the_frame_cap_drops_its_frame():
    depacketizer = _quillon.AV1Depacketizer()
    chunk = bytes(1 << 20)
    assert depacketizer.push_packet(b"\x50\x30" + chunk, False, 0, 1) is None
    sequence = 1
    for _ in range(MAX_FRAME_SIZE // len(chunk) + 1):
        assert depacketizer.push_packet(b"\xd0" + chunk, False, sequence, 1) is None
        sequence += 1
    assert depacketizer.push_packet(b"\x90" + chunk, True, sequence, 1) is None
    assert depacketizer.push_packet(b"\x10\x30\x07", True, sequence + 1, 2) == b"\x30\x07"


@pytest.fixture(scope="module")
def shared_link():
    link = Link()
    yield link
    link.close()


obu_lists = st.lists(
    st.tuples(st.sampled_from([1, 3, 4, 5, 6, 7]), st.none() | st.integers(0, 255),
              st.integers(0, 300) | st.integers(0, 6000)),
    min_size=1, max_size=10)


@settings(max_examples=60, deadline=None)
@given(obu_lists, st.booleans())
def test_any_obus_sent_come_back_whole(shared_link, obus, last_sized):
    obus = [(obu_type << 3 | (av1_units.EXTENSION_FLAG if extension is not None else 0),
             b"" if extension is None else bytes([extension]), bytes(i * 7 % 251 for i in range(size)))
            for obu_type, extension, size in obus]
    unit = join_obus(obus, last_sized)
    frames, packets, counts = send_and_receive([unit], shared_link, None)
    assert frames == [join_obus(obus, last_sized=False)]
    # How evenly the bytes spread is checked against the plans themselves
    # in the C++ tests, where both plans of a frame can be seen.
    assert max(len(packet[10]) for packet in packets) <= 1200


packets = st.lists(st.tuples(st.binary(max_size=64) | st.sampled_from([b"\x50\x30", b"\xd0\x01", b"\x90\x02",
                                                                        b"\x10\x32\x01\x00", b"\x28\x01\x08\x30"]),
                             st.booleans(), st.integers(0, 65535), st.integers(0, 3)), max_size=40)


@settings(max_examples=300, deadline=None)
@given(packets)
def test_garbage_gives_only_frames_none_or_value_error(sequence_of_packets):
    depacketizer = _quillon.AV1Depacketizer()
    for payload, marker, sequence, timestamp in sequence_of_packets:
        try:
            frame = depacketizer.push_packet(payload, marker, sequence, timestamp)
        except ValueError as error:
            assert error.args in (("Invalid media payload",),)
            continue
        assert frame is None or (type(frame) is bytes and len(frame) > 0)
