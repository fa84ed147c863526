"""Send and arrival times as a congestion controller reads them through the
binding: VideoSendPipeline.take_send_log and the arrival_times option of
NativeUDPTransport.add_batch_listener."""

import socket
import struct
import threading
import time

import pytest

import _quillon
from datagrams import wait_until
from video_peers import KEY, MODE, RTX_SSRC, SSRC, Link, local_port

AST_UNITS_PER_US = 262144 / 1e6  # absolute send time: 6.18 fixed-point seconds


def now_us():
    return int(time.monotonic() * 1e6)


def h264_frame(packets):
    """One IDR unit cut into `packets` FU-A packets of 1200 bytes."""
    return b"\x00\x00\x00\x01\x65" + (bytes(range(16, 216)) * (packets * 6))[: packets * 1198]


@pytest.fixture
def link():
    link = Link()
    yield link
    link.close()


@pytest.fixture
def crypto():
    return _quillon.TransportCrypto(MODE, KEY)


@pytest.fixture
def pipeline():
    pipeline = _quillon.VideoSendPipeline()
    pipeline.configure_stream("H264", SSRC, 96, 97, RTX_SSRC, "")
    return pipeline


def elements(crypto, datagrams):
    """Element 3 (absolute send time) and 5 (transport sequence) of each packet."""
    dropped, opened = crypto.decrypt_rtp_packets(datagrams)
    assert dropped == 0
    out = []
    for packet in opened:
        found = dict(packet[9])
        out.append((int.from_bytes(found[3], "big"), int.from_bytes(found[5], "big")))
    return out


def test_send_log_lists_media_and_rtx_packets_as_they_left(pipeline, crypto, link):
    assert pipeline.take_send_log() == ()
    fd = link.sender.fileno()
    before = now_us()
    packets, _, _, _, last = pipeline.send_video_frame(crypto, fd, SSRC, h264_frame(6), None, 33.3, "video", 2, 0.002)
    assert pipeline.send_video_rtx_packet(crypto, fd, SSRC, last, "video")[0]
    nack = struct.pack("!IHH", SSRC, (last - 2) & 0xFFFF, 0b1)
    assert pipeline.send_video_rtx_for_nack(crypto, fd, nack, "video", 0, 0.0)[0] == 2
    after = now_us()
    datagrams = link.take(packets + 3)
    log = pipeline.take_send_log()

    assert [sequence for _, sequence in elements(crypto, datagrams)] == [entry[0] for entry in log]
    assert [len(d) for d in datagrams] == [entry[2] for entry in log]
    times = [entry[1] for entry in log]
    assert before <= times[0] and times == sorted(times) and times[-1] <= after
    # Bursts of two, 2 ms apart: the third pair is not due before 4 ms.
    assert times[4] - before >= 4000
    assert pipeline.take_send_log() == ()
    assert pipeline.send_log_dropped() == 0


def test_absolute_send_times_step_with_the_bursts(pipeline, crypto, link):
    interval = 3000
    before = now_us()
    pipeline.send_video_frame(crypto, link.sender.fileno(), SSRC, h264_frame(6), None, 33.3, "video", 1,
                              interval / 1e6)
    stamped = [ast for ast, _ in elements(crypto, link.take(6))]
    log = [entry[1] for entry in pipeline.take_send_log()]
    # Packet k is stamped after its burst's deadline (before + k x interval
    # at the earliest) and before its send returned (log[k]), whatever the
    # scheduler does meanwhile; one unit is 3.8 us.
    for k in range(1, 6):
        since_first = ((stamped[k] - stamped[0]) & 0xFFFFFF) / AST_UNITS_PER_US
        assert before + k * interval - log[0] - 8 <= since_first <= log[k] - before + 8


def test_send_log_keeps_the_newest_packets_and_counts_the_rest(pipeline, crypto):
    # Nobody reads the receiving socket: the kernel drops what overflows it.
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as rx, socket.socket(socket.AF_INET,
                                                                                socket.SOCK_DGRAM) as tx:
        rx.bind(("127.0.0.1", 0))
        tx.connect(rx.getsockname())
        sent, _, last_transport, _, _ = pipeline.send_video_frame(crypto, tx.fileno(), SSRC, h264_frame(8200), None,
                                                                  33.3, "video", 0, 0.0)
    log = pipeline.take_send_log()
    assert sent == 8200
    assert len(log) == 8192 and pipeline.send_log_dropped() == 8
    assert [entry[0] for entry in log] == [(last_transport - 8191 + i) & 0xFFFF for i in range(8192)]
    pipeline.clear()
    assert pipeline.take_send_log() == ()


class Listener:
    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()

    def __call__(self, *arguments):
        with self.lock:
            self.calls.append((now_us(), arguments))

    def count(self):
        with self.lock:
            return sum(len(arguments[0]) for _, arguments in self.calls)


def test_batch_listener_asked_for_arrival_times_gets_one_per_datagram():
    sender = _quillon.NativeUDPTransport(None, None)
    receiver = _quillon.NativeUDPTransport(None, None)
    try:
        sender.connect("127.0.0.1", local_port(receiver))
        receiver.connect("127.0.0.1", local_port(sender))
        timed, plain, off = Listener(), Listener(), Listener()
        receiver.add_batch_listener(timed, True, True, arrival_times=True)
        receiver.add_batch_listener(plain, True, True)
        receiver.add_batch_listener(off, True, False, arrival_times=False)
        sent_at = []
        for i in range(8):
            sent_at.append(now_us())
            kind = 200 if i % 4 == 3 else 96  # some RTCP among the RTP
            sender.send_packet(struct.pack("!BBHII", 0x80, kind, i, 0, 0) + bytes(20))
            time.sleep(0.002)
        assert wait_until(lambda: timed.count() == 8 and plain.count() == 8 and off.count() == 6)
    finally:
        sender.close()
        receiver.close()

    assert all(len(arguments) == 1 for _, arguments in plain.calls + off.calls)
    arrivals = {}
    for called_at, (packets, times) in timed.calls:
        assert isinstance(times, tuple) and len(times) == len(packets)
        for packet, arrival in zip(packets, times):
            assert type(arrival) is int and arrival <= called_at
            arrivals[struct.unpack("!H", packet[2:4])[0]] = arrival
    ordered = [arrivals[i] for i in range(8)]
    assert ordered == sorted(ordered)
    assert all(arrival >= sent for arrival, sent in zip(ordered, sent_at))


@pytest.mark.parametrize("call, error, text", [
    (lambda t: t.add_batch_listener(print, True, True, True), TypeError, "3 positional arguments but 4"),
    (lambda t: t.add_batch_listener(print, True, True, arrival_times=1), TypeError, "bool"),
    (lambda t: t.add_batch_listener(print, True, arrival_times=True), TypeError, "missing 1 required"),
    (lambda t: t.add_listener(print, True, True, arrival_times=True), TypeError, "unexpected keyword"),
])
def test_arrival_times_is_a_keyword_only_bool_of_batch_listeners(call, error, text):
    transport = _quillon.NativeUDPTransport(None, None)
    try:
        with pytest.raises(error, match=text):
            call(transport)
    finally:
        transport.close()
