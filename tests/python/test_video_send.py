"""VideoSendPipeline as Python uses it: the registry, argument errors,
results, the burst_interval limit, and sends from several threads."""

import errno
import json
import math
import os
import socket
import struct
import threading
import time

import pytest

import _quillon
from netns import run_with_loopback_mtu
from video_peers import KEY, MODE, RTX_SSRC, SSRC, Link


def h264_frame(*sizes):
    """Annex B with one IDR-typed unit per size, never containing a start code."""
    return b"".join(b"\x00\x00\x00\x01\x65" + bytes((i % 200) + 16 for i in range(size - 1)) for size in sizes)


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


def notes(error):
    return getattr(error.value, "__notes__", [])


def test_registry_configures_queries_and_prunes(pipeline):
    pipeline.configure_stream("vp9", 2, 127, None, 0, "")
    assert pipeline.has_stream(2) and not pipeline.has_stream(3)
    with pytest.raises(ValueError, match="^Unsupported video codec: avc$"):
        pipeline.configure_stream("avc", 3, 96, None, 0, "")
    with pytest.raises(ValueError, match=r"^payload_type must be in range 0\.\.=127$"):
        pipeline.configure_stream("H264", 3, 128, None, 0, "")
    with pytest.raises(ValueError, match=r"^rtx_payload_type must be in range 0\.\.=127$"):
        pipeline.configure_stream("H264", 3, 96, 128, 0, "")
    assert not pipeline.has_stream(3)
    with pytest.raises(ValueError, match="^Unknown video stream SSRC: 3$"):
        pipeline.current_timestamp(3)
    timestamp = pipeline.current_timestamp(SSRC)
    pipeline.configure_stream("h264", SSRC, 96, None, 0, "new-rid")
    assert pipeline.current_timestamp(SSRC) == timestamp
    pipeline.retain_streams((2, 99))
    assert not pipeline.has_stream(SSRC) and pipeline.has_stream(2)
    pipeline.retain_streams([])
    assert not pipeline.has_stream(2)
    assert pipeline.clear() is None


@pytest.mark.parametrize("method, arguments, error, name", [
    ("configure_stream", ("H264", SSRC, 70000, None, 0, ""), OverflowError, "payload_type"),
    ("configure_stream", ("H264", -1, 96, None, 0, ""), OverflowError, "media_ssrc"),
    ("configure_stream", (b"H264", SSRC, 96, None, 0, ""), TypeError, "codec"),
    ("configure_stream", ("H264", SSRC, 96, "97", 0, ""), TypeError, "rtx_payload_type"),
    ("retain_streams", ("123",), TypeError, "media_ssrcs"),
    ("has_stream", (2 ** 32,), OverflowError, "media_ssrc"),
    ("send_video_frame", ("crypto", 0, SSRC, b"x", None, 1.0, "video", 0, 0.0), TypeError, "crypto"),
    ("send_video_frame", (None, -1, SSRC, b"x", None, 1.0, "video", 0, 0.0), OverflowError, "fd"),
    ("send_video_frame", (None, 0, SSRC, bytearray(b"x"), None, 1.0, "video", 0, 0.0), TypeError, "frame"),
    ("send_video_frame", (None, 0, SSRC, b"x", "meta", 1.0, "video", 0, 0.0), TypeError, "metadata_frame"),
    ("send_video_frame", (None, 0, SSRC, b"x", None, "1.0", "video", 0, 0.0), TypeError, "frame_time_ms"),
    ("send_video_frame", (None, 0, SSRC, b"x", None, 1.0, b"video", 0, 0.0), TypeError, "media_stream_type"),
    ("send_video_frame", (None, 0, SSRC, b"x", None, 1.0, "video", -1, 0.0), OverflowError, "burst_size"),
    ("send_video_frame", (None, 0, SSRC, b"x", None, 1.0, "video", 0, None), TypeError, "burst_interval"),
    ("send_video_rtx_packet", (None, 0, SSRC, 65536, "video"), OverflowError, "sequence"),
    ("send_video_rtx_for_nack", (None, 0, [1, 2], "video", 0, 0.0), TypeError, "payload"),
])
def test_argument_errors_name_the_argument(pipeline, crypto, method, arguments, error, name):
    # None stands for a good crypto object, so that the named argument is the first bad one.
    arguments = tuple(crypto if a is None and i == 0 and method.startswith("send") else a
                      for i, a in enumerate(arguments))
    with pytest.raises(error) as raised:
        getattr(pipeline, method)(*arguments)
    if hasattr(raised.value, "add_note"):
        assert f"while processing '{name}'" in notes(raised)


def test_frame_result_numbers_and_timestamp(pipeline, crypto, link):
    before = pipeline.current_timestamp(SSRC)
    result = pipeline.send_video_frame(crypto, link.sender.fileno(), SSRC, h264_frame(20, 3000), None, 16.67,
                                       "video", 0, 0.0)
    packets, size, transport_sequence, timestamp, last_sequence = result
    assert packets == 4 and timestamp == before
    datagrams = link.take(packets)
    assert size == sum(map(len, datagrams))
    _, opened = crypto.decrypt_rtp_packets(datagrams)
    assert last_sequence == opened[-1][4]
    assert struct.unpack(">H", dict(opened[-1][9])[5])[0] == transport_sequence
    assert pipeline.current_timestamp(SSRC) == (before + 1500) % 2 ** 32


@pytest.mark.parametrize("interval", [math.inf, 1e300, 2.0 ** 64, 3e9])
def test_burst_interval_too_long_to_wait_for_is_refused_before_numbering(pipeline, crypto, link, interval):
    frame = h264_frame(3000)  # three packets in three bursts
    first = pipeline.send_video_frame(crypto, link.sender.fileno(), SSRC, frame, None, 10, "video", 0, 0.0)
    timestamp = pipeline.current_timestamp(SSRC)
    started = time.monotonic()
    with pytest.raises(ValueError, match="^burst_interval is too large"):
        pipeline.send_video_frame(crypto, link.sender.fileno(), SSRC, frame, None, 10, "video", 1, interval)
    assert time.monotonic() - started < 1.0
    assert pipeline.current_timestamp(SSRC) == timestamp
    after = pipeline.send_video_frame(crypto, link.sender.fileno(), SSRC, frame, None, 10, "video", 0, 0.0)
    assert after[2] == (first[2] + 3) % 65536 and after[4] == (first[4] + 3) % 65536
    link.take(6)


@pytest.mark.parametrize("burst_size, interval", [(3, 1e10), (8, 1e12), (3, math.inf)])
def test_burst_interval_of_a_send_in_one_burst_is_never_refused(pipeline, crypto, link, burst_size, interval):
    frame = h264_frame(3 * 1198 + 1)  # three packets, all in the first burst
    started = time.monotonic()
    last = pipeline.send_video_frame(crypto, link.sender.fileno(), SSRC, frame, None, 10, "video", burst_size,
                                     interval)[4]
    answered = pipeline.send_video_rtx_for_nack(crypto, link.sender.fileno(),
                                                struct.pack(">IHH", SSRC, (last - 2) % 65536, 0x3), "video",
                                                burst_size, interval)
    assert answered[0] == 3
    assert time.monotonic() - started < 5.0
    link.take(6)


MTU_SCRIPT = """
import json, struct
from _quillon import TransportCrypto, VideoSendPipeline
crypto = TransportCrypto("aead_aes256_gcm_rtpsize", bytes(range(32)))
frame = b"\\x00\\x00\\x00\\x01\\x65" + bytes((i % 200) + 16 for i in range(8 * 1198))  # eight full packets


def pipeline():
    p = VideoSendPipeline()
    p.configure_stream("H264", 1, 96, 97, 2, "")
    return p


def attempt(call):
    try:
        return call()
    except OSError as error:
        return str(error)


fd = transport.fileno()
# Each member meets the refused segmented send first on a pipeline of its own:
# a frame sent one packet per burst is never segmented.
results = {"frame": attempt(lambda: pipeline().send_video_frame(crypto, fd, 1, frame, None, 10, "video", 0, 0.0))}
p = pipeline()
last = p.send_video_frame(crypto, fd, 1, frame, None, 10, "video", 1, 1e-6)[4]
results["rtx"] = attempt(lambda: p.send_video_rtx_packet(crypto, fd, 1, last, "video"))
nack = struct.pack(">IHH", 1, (last - 7) % 65536, 0x7F)
results["nack"] = attempt(lambda: p.send_video_rtx_for_nack(crypto, fd, nack, "video", 0, 0.0))
q = pipeline()
nack = struct.pack(">IHH", 1, (q.send_video_frame(crypto, fd, 1, frame, None, 10, "video", 1, 1e-6)[4] - 7) % 65536, 0x7F)
results["paced nack"] = attempt(lambda: q.send_video_rtx_for_nack(crypto, fd, nack, "video", 4, 0.001))
got = []
try:
    while True:
        got.append(receiver.recv(4096))
except socket.timeout:
    pass
dropped, opened = crypto.decrypt_rtp_packets(got)
results["received"] = [len(got), dropped, max(map(len, got))]
results["ssrcs"] = [p[6] for p in opened]
print(json.dumps(results))
"""


@pytest.mark.parametrize("mtu", [1280, 1307])
def test_video_sends_go_out_on_paths_whose_mtu_is_below_a_packet(tmp_path, mtu):
    done = run_with_loopback_mtu(tmp_path, MTU_SCRIPT, mtu)
    assert done.returncode == 0, done.stderr.decode()
    results = json.loads(done.stdout)
    assert results["frame"][:2] == [8, 8 * 1280]
    assert results["rtx"][0] is True
    assert results["nack"][0] == 8
    assert results["paced nack"][0] == 8
    assert results["received"] == [8 + 8 + 1 + 8 + 8 + 8, 0, 1282]
    assert results["ssrcs"] == [1] * 16 + [2] * 9 + [1] * 8 + [2] * 8


BAD_DESCRIPTOR = f"{os.strerror(errno.EBADF)} (os error {errno.EBADF})"


def test_invalid_socket_is_an_os_error_after_numbering(pipeline, crypto, link):
    with pytest.raises(OSError) as raised:
        pipeline.send_video_frame(crypto, 2 ** 40, SSRC, h264_frame(10), None, 10, "video", 0, 0.0)
    assert str(raised.value) == BAD_DESCRIPTOR
    _, _, transport_sequence, _, last = pipeline.send_video_frame(crypto, link.sender.fileno(), SSRC,
                                                                  h264_frame(10), None, 10, "video", 0, 0.0)
    (packet,) = crypto.decrypt_rtp_packets(link.take(1))[1]
    assert packet[4] == last
    # The failed frame took a number, and is in the history for retransmission.
    assert pipeline.send_video_rtx_packet(crypto, link.sender.fileno(), SSRC, (last - 1) % 65536, "video")[0]
    assert pipeline.send_video_rtx_packet(crypto, link.sender.fileno(), SSRC, last, "video")[3] == \
        (transport_sequence + 2) % 65536
    link.take(2)


def send_with(pipeline, crypto, member, fd, last):
    """One call of a send member on `fd`; the RTX members ask for `last`."""
    if member == "frame":
        return pipeline.send_video_frame(crypto, fd, SSRC, h264_frame(3 * 1198 + 1), None, 10, "video", 0, 0.0)
    if member == "rtx":
        return pipeline.send_video_rtx_packet(crypto, fd, SSRC, last, "video")
    return pipeline.send_video_rtx_for_nack(crypto, fd, struct.pack(">IHH", SSRC, (last - 2) % 65536, 0x3),
                                            "video", 0, 0.0)


@pytest.mark.parametrize("member", ["frame", "rtx", "nack"])
@pytest.mark.parametrize("offset", [2 ** 32, 2 ** 40, 2 ** 63])
def test_handles_beyond_any_descriptor_are_refused_not_cut_short(pipeline, crypto, link, member, offset):
    # Cut to its low 32 bits, the handle would name the link's own socket.
    last = send_with(pipeline, crypto, "frame", link.sender.fileno(), 0)[4]
    link.take(3)
    with pytest.raises(OSError) as raised:
        send_with(pipeline, crypto, member, link.sender.fileno() + offset, last)
    assert str(raised.value) == BAD_DESCRIPTOR
    time.sleep(0.05)
    assert link.pending() == 0


@pytest.mark.parametrize("kind", [socket.SOCK_DGRAM, socket.SOCK_SEQPACKET])
def test_datagram_sockets_other_than_udp_get_one_datagram_per_packet(pipeline, crypto, kind):
    near, far = socket.socketpair(socket.AF_UNIX, kind)
    with near, far:
        far.settimeout(2.0)
        packets, size, _, _, last = send_with(pipeline, crypto, "frame", near.fileno(), 0)
        answered = send_with(pipeline, crypto, "nack", near.fileno(), last)[0]
        got = [far.recv(65536) for _ in range(packets + answered)]
        far.setblocking(False)
        with pytest.raises(BlockingIOError):
            far.recv(65536)
    assert (packets, answered) == (3, 3)
    assert sum(map(len, got[:3])) == size
    dropped, opened = crypto.decrypt_rtp_packets(got)
    assert dropped == 0
    assert [p[6] for p in opened] == [SSRC] * 3 + [RTX_SSRC] * 3


def tcp_pair():
    with socket.create_server(("127.0.0.1", 0)) as server:
        near = socket.create_connection(server.getsockname())
        far, _ = server.accept()
    return near, far


@pytest.mark.parametrize("pair", [lambda: socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM), tcp_pair],
                         ids=["unix-stream", "tcp"])
def test_stream_sockets_are_refused_before_anything_is_written(pipeline, crypto, link, pair):
    last = send_with(pipeline, crypto, "frame", link.sender.fileno(), 0)[4]
    link.take(3)
    near, far = pair()
    with near, far:
        for member in ("frame", "rtx", "nack"):
            with pytest.raises(OSError, match="^fd is not a datagram socket$"):
                send_with(pipeline, crypto, member, near.fileno(), last)
        far.setblocking(False)
        with pytest.raises(BlockingIOError):
            far.recv(65536)


def test_nack_bodies_of_any_shape_are_answered_without_error(pipeline, crypto, link):
    _, _, _, _, last = pipeline.send_video_frame(crypto, link.sender.fileno(), SSRC, h264_frame(10), None, 10,
                                                 "video", 0, 0.0)
    link.take(1)
    bodies = [b"", b"\x00" * 7, struct.pack(">I", 404) + b"\x00\x01\x00\x00",
              struct.pack(">IHH", SSRC, last, 0) + b"\xff\xff"]  # trailing bytes ignored
    results = [pipeline.send_video_rtx_for_nack(crypto, link.sender.fileno(), body, "video", 0, 0.0)
               for body in bodies]
    assert [r[:2] for r in results] == [(0, 0), (0, 0), (0, 404), (1, SSRC)]
    assert results[3][2:4] == (RTX_SSRC, 1)
    link.take(1)


def run_runs(opened):
    """Lengths of the runs of consecutive packets with the same SSRC."""
    runs = []
    for packet in opened:
        if runs and runs[-1][0] == packet[6]:
            runs[-1][1] += 1
        else:
            runs.append([packet[6], 1])
    return [length for _, length in runs]


def test_two_threads_sending_never_interleave(pipeline, crypto, link):
    pipeline.configure_stream("H264", 2, 98, None, 0, "")
    frame = h264_frame(7 * 1198 + 1)  # seven packets
    errors = []

    def send_frames(ssrc):
        try:
            for _ in range(15):
                pipeline.send_video_frame(crypto, link.sender.fileno(), ssrc, frame, None, 10, "video", 2, 0.0005)
        except BaseException as failure:  # noqa: BLE001 - reported below
            errors.append(failure)

    threads = [threading.Thread(target=send_frames, args=(ssrc,)) for ssrc in (SSRC, 2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not errors
    dropped, opened = crypto.decrypt_rtp_packets(link.take(2 * 15 * 7))
    assert dropped == 0
    assert all(length % 7 == 0 for length in run_runs(opened))
    sequences = [struct.unpack(">H", dict(p[9])[5])[0] for p in opened]
    assert all((b - a) % 65536 == 1 for a, b in zip(sequences, sequences[1:]))


def test_registry_and_crypto_stay_responsive_during_a_paced_send(pipeline, crypto, link):
    frame = h264_frame(30 * 1198 + 1)  # thirty packets, one per 10 ms burst: about 0.3 s
    done = threading.Event()
    result = []

    def send():
        result.append(pipeline.send_video_frame(crypto, link.sender.fileno(), SSRC, frame, None, 10, "video",
                                                1, 0.01))
        done.set()

    sender = threading.Thread(target=send)
    sender.start()
    slowest = 0.0
    calls = 0
    while not done.is_set():
        started = time.perf_counter()
        assert pipeline.has_stream(SSRC)
        pipeline.configure_stream("H264", 7, 96, None, 0, "")
        crypto.encrypt_rtp(b"\x80" * 12, b"audio")
        slowest = max(slowest, time.perf_counter() - started)
        calls += 1
        time.sleep(0.001)
    sender.join()
    assert result[0][0] == 30
    # A send holding the interpreter lock or the state lock while it paces
    # would stall these calls for most of its 0.3 s; the bounds leave room
    # for a busy machine.
    assert calls > 20, "the paced send held the interpreter lock"
    assert slowest < 0.15, f"a registry or crypto call waited {slowest * 1000:.1f} ms"
    link.take(30)


def test_nack_answers_are_paced_in_bursts(pipeline, crypto):
    """Five requested packets in bursts of two, 10 ms apart: the call lasts
    at least until the third burst is due, and the packets leave spread out.
    Kernel receive times alone cannot order the bursts: on loopback a burst
    queued on a busy processor's backlog can be delivered after a later one."""
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    receiver.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_TIMESTAMPNS", 35), 1)
    receiver.settimeout(2.0)
    sender = _quillon.NativeUDPTransport(None, None)
    try:
        sender.connect("127.0.0.1", receiver.getsockname()[1])
        _, _, _, _, last = pipeline.send_video_frame(crypto, sender.fileno(), SSRC, h264_frame(5 * 1198 + 1), None,
                                                     10, "video", 0, 0.0)
        first = (last - 4) % 65536
        for _ in range(5):
            receiver.recv(2048)
        started = time.monotonic()
        answered = pipeline.send_video_rtx_for_nack(crypto, sender.fileno(), struct.pack(">IHH", SSRC, first, 0xF),
                                                    "video", 2, 0.01)
        elapsed = time.monotonic() - started
        assert answered[0] == 5
        stamps = []
        for _ in range(5):
            _, ancillary, _, _ = receiver.recvmsg(2048, 64)
            seconds, nanos = struct.unpack("qq", ancillary[0][2])
            stamps.append(seconds + nanos / 1e9)
    finally:
        sender.close()
        receiver.close()
    assert elapsed >= 0.0195
    assert max(stamps) - min(stamps) >= 0.005
