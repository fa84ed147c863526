"""quillon.video: the video receive policy. Synthetic streams through the
real depacketizers (what is handed out after loss, when PLIs go out), and
real encoders through quillon's server with loss in bursts, every frame
handed out checked byte for byte and decoded by PyAV."""

from __future__ import annotations

import queue
import threading
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quillon import rtcp
from quillon.video import CODECS, VideoReceiver, is_key_frame, starts_cleanly

from video_frames import PACKETS

MEDIA_SSRC, RTX_SSRC, OWN_SSRC = 0x1111, 0x2222, 0x3333
RTT_MS = 100.0
FRAME_S = 0.033


def stream(codec, script):
    """Packets of frames written as "K P-0 P* P~1 ...": a kind letter, then
    -i (packet i lost), -* (every packet lost) or ~i (packet i lost and
    retransmitted with the next frame). Returns [(frame index, sequence,
    timestamp, marker, payload, fate)] with fate "sent", "lost" or "rtx"."""
    packets, sequence = [], 65530  # across the wrap
    for index, word in enumerate(script.split()):
        payloads = PACKETS[codec][word[0]]
        fate = {i: "sent" for i in range(len(payloads))}
        if word[1:] == "-*":
            fate = {i: "lost" for i in fate}
        elif word[1:2] == "-":
            fate[int(word[2:])] = "lost"
        elif word[1:2] == "~":
            fate[int(word[2:])] = "rtx"
        for i, payload in enumerate(payloads):
            # Each frame's bytes differ, so the check below can tell them apart.
            body = payload + bytes([index])
            packets.append((index, sequence & 0xFFFF, 3000 * index, i == len(payloads) - 1, body, fate[i]))
            sequence += 1
    return packets


def play(codec, script):
    """Runs a stream through a receiver on a simulated clock: a frame every
    33 ms, its retransmissions 5 ms later, and a round trip of 10 ms, so
    that a gap is given up before the next frame comes. Returns (frame
    indexes handed out, PLIs sent, receiver)."""
    receiver = VideoReceiver(codec, MEDIA_SSRC, rtx_ssrc=RTX_SSRC, sender_ssrc=OWN_SSRC, rtt_ms=10.0,
                             clock=lambda: pytest.fail("the receiver read the clock"))
    assert receiver.buffer.hold < FRAME_S
    packets = stream(codec, script)
    handed, plis = [], 0

    def service(now):
        nonlocal plis
        for frame in receiver.frames(now):
            sent = b"".join(b"\x00\x00\x00\x01" + p[4] if codec != "VP8" else p[4][1:]
                            for p in packets if p[2] == frame.timestamp)
            assert frame.data == sent, "a frame handed out differs from the one sent"
            handed.append(frame.timestamp // 3000)
        feedback = receiver.feedback(now)
        if feedback is not None:
            plis += sum(1 for part in rtcp.parse_compound(feedback) if part.packet_type == rtcp.PT_PSFB)

    for index in range(max(p[0] for p in packets) + 3):
        now = index * FRAME_S
        for packet in (p for p in packets if p[0] == index and p[5] == "sent"):
            receiver.push(packet[1], packet[2], packet[3], packet[4], now)
        service(now)
        for packet in (p for p in packets if p[0] == index and p[5] == "rtx"):
            receiver.push_rtx(packet[2], packet[3], packet[1].to_bytes(2, "big") + packet[4], now + 0.005)
        service(now + 0.005)
        service(now + 0.030)
    return handed, plis, receiver


@pytest.mark.parametrize("codec, script, handed, pli", [
    ("H264", "K P P", [0, 1, 2], False),
    # A frame's first slice lost: the depacketizer returns the second one
    # as a whole frame; it and what follows wait for a key frame.
    ("H264", "K P-0 P P", [0], True),
    ("H264", "K P-0 P K P", [0, 3, 4], True),
    # A whole frame lost, a frame's end lost (no marker seen), a middle lost.
    ("H264", "K P-* P K", [0, 3], True),
    ("H264", "K P-1 P K", [0, 3], True),
    ("H264", "K K-1 P K P", [0, 3, 4], True),
    # A key frame whose SPS was lost starts with its PPS: not handed out.
    ("H264", "K P-* K-0 P K", [0, 4], True),
    # Repaired in time by a retransmission: nothing is dropped.
    ("H264", "K P~0 P~1 K~0 P", [0, 1, 2, 3, 4], False),
    # Joined without the first key frame: asked for at once.
    ("H264", "P P K P", [2, 3], True),
    ("H264", "P-* K P", [1, 2], False),
    # Parameter sets on their own go through; an IDR without them starts a
    # stream whose parameter sets travel out of band.
    ("H264", "S I P P-* P S I P", [0, 1, 2, 5, 6, 7], True),
    ("H264", "I P", [0, 1], False),
    ("H265", "K P-0 P P", [0], True),
    ("H265", "K P-* P C P", [0, 3, 4], True),
    # Resuming at a CRA, its leading picture that refers past it is dropped;
    # in an unbroken chain it is decodable.
    ("H265", "K P-* C R P", [0, 2, 4], False),  # the CRA was there when the gap was given up
    ("H265", "K P C R P", [0, 1, 2, 3, 4], False),
    ("VP8", "K P P", [0, 1, 2], False),
    ("VP8", "K P-0 P K P", [0, 3, 4], True),
    ("VP8", "K P-1 P K", [0, 3], True),
    ("VP8", "K-0 P K", [2], True),
])
def test_frames_after_loss_wait_for_a_key_frame(codec, script, handed, pli):
    got, plis, receiver = play(codec, script)
    assert got == handed
    assert (plis > 0) == pli
    assert receiver.frames_handed_out == len(handed)


@settings(max_examples=150, deadline=None)
@given(st.sampled_from(["H264", "H265", "VP8"]),
       st.lists(st.tuples(st.sampled_from("KPPP"), st.sampled_from(["", "", "", "-0", "-1", "-*", "~0", "~1"])),
                min_size=1, max_size=12))
def test_any_loss_pattern_hands_out_only_whole_chains(codec, words):
    script = " ".join(kind + (fate if fate[-1:] in ("", "*") or int(fate[1]) < len(PACKETS[codec][kind]) else "")
                    for kind, fate in words)
    handed, _, _ = play(codec, script)  # every frame handed out is checked byte for byte there
    words = script.split()
    whole = [len(word) == 1 or word[1] == "~" for word in words]
    for at, index in enumerate(handed):
        # A frame that is not a key frame comes only right after the one before it.
        assert words[index][0] == "K" or (at > 0 and handed[at - 1] == index - 1), (script, handed)
    for index, word in enumerate(words):
        # And none is held back without cause.
        if whole[index] and (word[0] == "K" or index - 1 in handed):
            assert index in handed, (script, handed)


@settings(max_examples=300, deadline=None)
@given(st.sampled_from(sorted(CODECS)), st.binary(max_size=64))
def test_kind_of_any_bytes_is_told_without_error(codec, frame):
    assert isinstance(is_key_frame(codec, frame), bool)
    assert isinstance(starts_cleanly(codec, frame, False), bool)


def test_pli_once_per_round_trip_and_again_only_when_the_key_frame_does_not_come():
    receiver = VideoReceiver("H264", MEDIA_SSRC, sender_ssrc=OWN_SSRC, rtt_ms=RTT_MS,
                             clock=lambda: pytest.fail("the receiver read the clock"))
    rtt, hold = RTT_MS / 1000, receiver.buffer.hold
    key, inter = PACKETS["H264"]["K"], PACKETS["H264"]["P"]
    sequence = 100

    def send(payloads, now, lose=()):
        nonlocal sequence
        for i, payload in enumerate(payloads):
            if i not in lose:
                receiver.push(sequence & 0xFFFF, int(now * 90000), i == len(payloads) - 1, payload, now)
            sequence += 1
        return receiver.frames(now)

    assert send(key, 0.0) == []  # the stream's start is held
    assert [f.key for f in receiver.frames(hold)] == [True]
    assert receiver.next_deadline() is None and receiver.pli(hold) is None
    start = 0.2
    send(inter, start, lose=(0,))
    # NACKed at once; no PLI while the gap may still be repaired.
    parts = [rtcp.read_rtcp(*part) for part in rtcp.parse_compound(receiver.feedback(start))]
    assert [type(p) for p in parts] == [rtcp.Nack] and list(parts[0].sequences) == [103]
    assert receiver.pli(start + hold - 0.001) is None
    lost_at = start + hold
    assert receiver.frames(lost_at) == [] and receiver.waiting_for_key_frame
    steps = [
        # (time after the loss, a PLI expected)
        (0.0, True),
        (0.001, False),
        (rtt, False),  # unanswered: waited for as long as its key frame could be repaired
        (rtt + hold - 0.001, False),
        (rtt + hold, True),
    ]
    for after, expected in steps:
        due = receiver.next_deadline()
        assert (receiver.pli(lost_at + after) is not None) == expected, after
        if expected:
            assert due == pytest.approx(lost_at + after)
    last = lost_at + rtt + hold
    # An inter frame does not end the wait; a key frame does.
    assert send(inter, last + 0.01) == [] and receiver.waiting_for_key_frame
    assert [f.key for f in send(key, last + 0.02)] == [True] and not receiver.waiting_for_key_frame
    assert receiver.next_deadline() is None
    # Broken again right after (a payload the depacketizer refuses): the
    # next PLI still keeps a round trip from the last one.
    send([b"\x1f\x00"], last + 0.03)
    assert receiver.waiting_for_key_frame and receiver.payload_errors == 1
    assert receiver.pli(last + 0.03) is None
    assert receiver.next_deadline() == pytest.approx(last + rtt)
    assert receiver.pli(last + rtt) is not None
    assert receiver.plis_sent == 3


def test_receives_decrypted_packets_of_its_stream_only():
    receiver = VideoReceiver("VP8", MEDIA_SSRC, rtx_ssrc=RTX_SSRC, rtt_ms=RTT_MS)
    key = PACKETS["VP8"]["K"]

    def packet(ssrc, sequence, marker, payload):
        return (0, 96, marker, False, sequence, 9000, ssrc, False, b"", (), payload)

    taken = receiver.receive([
        packet(MEDIA_SSRC, 7, False, key[0]),
        packet(0x9999, 8, True, key[1]),  # another stream's
        packet(RTX_SSRC, 1, True, b"\x00\x08" + key[1]),  # the second packet, retransmitted
        packet(RTX_SSRC, 2, True, b"\x00"),  # too short to unwrap
    ], now=0.0)
    assert taken == 3 and receiver.rtx_errors == 1
    assert [f.data for f in receiver.frames(1.0)] == [key[0][1:] + key[1][1:]]
    assert receiver.buffer.stats.recovered == 0  # never found missing: not a recovery


def test_unknown_codec_is_refused():
    with pytest.raises(ValueError, match="unknown codec"):
        VideoReceiver("MPEG2", MEDIA_SSRC)


# --- Real encoders through quillon's server ------------------------------------

MODE = "aead_aes256_gcm_rtpsize"
FPS = 30


class Camera:
    """A sender: a real encoder and the module's pipeline on a transport to
    the server. It makes a key frame when a PLI asks, and answers NACKs for
    even sequence numbers only, so that some gaps are repaired and the rest
    are given up."""

    def __init__(self, server, codec, key):
        import _quillon

        self.codec = codec
        self.crypto = _quillon.TransportCrypto(MODE, key)
        self.pipeline = _quillon.VideoSendPipeline()
        self.pipeline.configure_stream(codec.name, MEDIA_SSRC, codec.payload_type, 97, RTX_SSRC, "")
        self.transport = _quillon.NativeUDPTransport(None, None)
        server.connect(self.transport)
        self.transport.add_batch_listener(self.on_rtcp, False, True)
        self.sent = []  # (timestamp, frame as the depacketizer gives it back, key)
        self.key_wanted = False
        self.lock = threading.Lock()

    def on_rtcp(self, batch):
        for datagram in batch:
            for item in rtcp.open_rtcp(self.crypto, datagram):
                if isinstance(item, rtcp.Pli):
                    self.key_wanted = True
                elif isinstance(item, rtcp.Nack):
                    even = [s for s in item.sequences if s % 2 == 0]
                    if even:
                        body = MEDIA_SSRC.to_bytes(4, "big") + rtcp.nack_entries(even)
                        with self.lock:
                            self.pipeline.send_video_rtx_for_nack(self.crypto, self.transport.fileno(), body,
                                                                  "video", 0, 0.0)

    def run(self, frames):
        from quillon.demo.media import TestPicture, VideoEncoder

        encoder = VideoEncoder(self.codec, 320, 180, FPS, 600_000)
        picture = TestPicture(320, 180, 3)
        start = time.monotonic()
        try:
            for index in range(frames):
                time.sleep(max(0.0, start + index / FPS - time.monotonic()))
                wanted, self.key_wanted = self.key_wanted, False
                for frame in encoder.encode(picture.frame(index), key=wanted or index == 0):
                    with self.lock:
                        timestamp = self.pipeline.send_video_frame(self.crypto, self.transport.fileno(), MEDIA_SSRC,
                                                                   frame.data, None, 1000 / FPS, "video", 0, 0.0)[3]
                    self.sent.append((timestamp, self.codec.normalise(frame.data), frame.key))
        finally:
            encoder.close()


def receive(receiver, transport, crypto, done, tail=0.5):
    """Runs `receiver` on what `transport` gets until `tail` seconds after
    `done` is set: wakes for packets or at its deadline, sends its feedback.
    Returns the frames handed out."""
    arrived = queue.SimpleQueue()
    transport.add_batch_listener(arrived.put, True, False)
    handed = []
    end = None
    while end is None or time.monotonic() < end:
        if end is None and done.is_set():
            end = time.monotonic() + tail
        deadline = receiver.next_deadline()
        wait = 0.02 if deadline is None else min(0.02, max(0.0, deadline - time.monotonic()))
        try:
            batch = arrived.get(timeout=wait)
        except queue.Empty:
            batch = ()
        receiver.receive(crypto.decrypt_rtp_packets(batch)[1])
        handed += receiver.frames()
        feedback = receiver.feedback()
        if feedback is not None:
            transport.send_packet(rtcp.seal_rtcp(crypto, feedback))
    return handed


@pytest.mark.one_interpreter
@pytest.mark.parametrize("name", ["h264", "h265", "vp8"])
def test_frames_handed_out_through_burst_loss_were_sent_and_decode(name):
    av = pytest.importorskip("av")
    pytest.importorskip("numpy")
    import _quillon
    from quillon.demo.media import CODECS, missing_codecs
    from quillon.server import Impairment, MediaServer

    if missing_codecs([name]):
        pytest.skip(f"this PyAV lacks {missing_codecs([name])}")
    codec = CODECS[name]
    key = bytes(range(32))
    # Both ways: media, retransmissions and feedback are all lost in bursts.
    with MediaServer(impairment=Impairment(loss=0.05, burst=3), seed=11) as server:
        camera = Camera(server, codec, key)
        transport = _quillon.NativeUDPTransport(None, None)
        server.connect(transport)
        receiver = VideoReceiver(codec.name, MEDIA_SSRC, rtx_ssrc=RTX_SSRC, sender_ssrc=OWN_SSRC, rtt_ms=20.0)
        done = threading.Event()

        def send():
            try:
                camera.run(60)
            finally:
                done.set()

        sender = threading.Thread(target=send)
        sender.start()
        try:
            handed = receive(receiver, transport, _quillon.TransportCrypto(MODE, key), done)
        finally:
            sender.join()
            camera.transport.close()
            transport.close()

    order = {timestamp: index for index, (timestamp, _, _) in enumerate(camera.sent)}
    assert len(order) == len(camera.sent) == 60
    previous = None
    for frame in handed:
        index = order[frame.timestamp]
        _, data, key_frame = camera.sent[index]
        assert frame.data == data, f"frame {index} handed out with other bytes than were sent"
        assert frame.key == key_frame
        # Nothing between a loss and the next key frame: an inter frame
        # comes only right after the frame before it.
        assert frame.key or previous == index - 1, f"frame {index} handed out after frame {previous} was lost"
        previous = index
    # The network lost packets for good, and key frames asked for resumed the stream.
    assert receiver.buffer.gaps_given_up > 0 and receiver.plis_sent > 0
    assert sum(frame.key for frame in handed) >= 2
    assert len(handed) >= 30, len(handed)

    decoder = av.CodecContext.create(codec.decoder, "r")
    decoder.thread_count = 1
    pictures = 0
    av.logging.set_level(av.logging.ERROR)
    try:
        with av.logging.Capture() as logs:
            for frame in handed:
                pictures += len(decoder.decode(av.Packet(frame.data)))
            pictures += len(decoder.decode(None))
    finally:
        av.logging.set_level(None)
    assert logs == [] and pictures == len(handed)
