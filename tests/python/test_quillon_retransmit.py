"""quillon.retransmit: the NACK responder in front of a real VideoSendPipeline
sending on a NativeUDPTransport over loopback, counting the retransmissions
that actually arrive: once per round trip per packet, within a share of the
media rate, paced, and nothing for what was not asked for."""

from __future__ import annotations

import socket

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _quillon
from quillon import rtcp
from quillon.retransmit import NackAnswer, NackResponder

KEY = bytes(range(32))
MODE = "aead_xchacha20_poly1305_rtpsize"
MEDIA, RTX, OTHER = 0x1111, 0x2222, 0x3333


class Clock:
    """A monotonic clock that only the test (and the responder's waits) move."""

    def __init__(self) -> None:
        self.at = 50.0
        self.waits: list[float] = []

    def __call__(self) -> float:
        return self.at

    def sleep(self, seconds: float) -> None:
        self.waits.append(round(seconds, 9))
        self.at += seconds


class Sender:
    """A pipeline with one VP8 stream and RTX, on a transport connected to a
    plain socket that counts what arrives."""

    def __init__(self) -> None:
        self.crypto = _quillon.TransportCrypto(MODE, KEY)
        self.pipeline = _quillon.VideoSendPipeline()
        self.pipeline.configure_stream("VP8", MEDIA, 96, 97, RTX, "")
        self.receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)
        self.receiver.bind(("127.0.0.1", 0))
        self.transport = _quillon.NativeUDPTransport(None, None)
        self.transport.connect("127.0.0.1", self.receiver.getsockname()[1])
        self.sequences: list[int] = []

    def send_frames(self, count: int, responder: NackResponder | None = None, size: int = 5000) -> None:
        for _ in range(count):
            frame = bytes([0x10]) + bytes(size)
            result = self.pipeline.send_video_frame(
                self.crypto, self.transport.fileno(), MEDIA, frame, None, 33.3, "video", 0, 0.0)
            packets, last = result[0], result[4]
            self.sequences += [(last - packets + 1 + i) & 0xFFFF for i in range(packets)]
            if responder is not None:
                responder.media_sent(MEDIA, result)
        self.arrived()

    def arrived(self) -> list[tuple[int, int]]:
        """(SSRC, sequence number or, for RTX, the original's) of what arrived."""
        datagrams = []
        self.receiver.settimeout(0.2)
        try:
            while True:
                datagrams.append(self.receiver.recv(2048))
                self.receiver.settimeout(0.02)
        except (TimeoutError, socket.timeout):
            pass
        _, packets = self.crypto.decrypt_rtp_packets(datagrams)
        return [(p[6], int.from_bytes(p[10][:2], "big") if p[6] == RTX else p[4]) for p in packets]

    def resent(self) -> list[int]:
        return [sequence for ssrc, sequence in self.arrived() if ssrc == RTX]

    def close(self) -> None:
        self.transport.close()
        self.receiver.close()


@pytest.fixture
def sender():
    sender = Sender()
    yield sender
    sender.close()


def responder_for(sender: Sender, clock: Clock, **options) -> NackResponder:
    return NackResponder(sender.pipeline, sender.crypto, sender.transport.fileno(),
                         clock=clock, sleep=clock.sleep, **options)


def test_a_packet_is_resent_at_most_once_per_round_trip(sender):
    clock = Clock()
    responder = responder_for(sender, clock, rtt_ms=lambda: 80.0)
    sender.send_frames(10, responder)
    wanted = sender.sequences[5:9]
    asked = rtcp.Nack(OTHER, MEDIA, tuple(wanted))
    assert responder.answer(asked) == NackAnswer(resent=4, repeated=0, over_budget=0, unavailable=0)
    clock.at += 0.079
    assert responder.answer(asked) == NackAnswer(resent=0, repeated=4, over_budget=0, unavailable=0)
    assert sender.resent() == wanted
    clock.at += 0.002  # a round trip after the first answer
    assert responder.answer(asked).resent == 4
    assert sender.resent() == wanted
    assert responder.totals == NackAnswer(resent=8, repeated=4, over_budget=0, unavailable=0)


NAMED = [
    # name, NACK (built from the stream's sequence numbers s), answer, what arrives
    ("the same number in several entries", lambda s: (s[3], s[3], s[4], s[3]), (2, 2, 0, 0), lambda s: [s[3], s[4]]),
    ("numbers never sent", lambda s: ((s[-1] + 1) & 0xFFFF, (s[0] - 40) & 0xFFFF, s[0]), (1, 0, 0, 2), lambda s: [s[0]]),
    ("another stream", None, (0, 0, 0, 3), lambda s: []),
]


@pytest.mark.parametrize("name, sequences, answer, arriving", NAMED, ids=[n[0] for n in NAMED])
def test_only_what_the_nack_names_and_the_history_holds_is_resent(sender, name, sequences, answer, arriving):
    clock = Clock()
    responder = responder_for(sender, clock, rtt_ms=100.0)
    sender.send_frames(4, responder)
    s = sender.sequences
    nack = rtcp.Nack(OTHER, MEDIA, sequences(s)) if sequences else rtcp.Nack(OTHER, OTHER, tuple(s[:3]))
    assert tuple(responder.answer(nack)) == answer
    assert sender.resent() == arriving(s)


def test_a_padded_nack_resends_only_what_it_asked_for(sender):
    clock = Clock()
    responder = responder_for(sender, clock)
    sender.send_frames(2, responder)
    first = sender.sequences[0]
    wire = rtcp.nack(OTHER, MEDIA, [first])
    padded = bytes([wire[0] | 0x20, wire[1], 0, 4]) + wire[4:] + bytes([0, 0, 0, 4])
    sealed = rtcp.seal_rtcp(sender.crypto, padded)
    (nack,) = rtcp.open_rtcp(sender.crypto, sealed)
    assert responder.answer(nack).resent == 1
    assert sender.resent() == [first]


def test_retransmissions_stay_within_a_share_of_the_media_rate(sender):
    clock = Clock()
    responder = responder_for(sender, clock, share=0.25, window_s=1.0, rtt_ms=10.0)
    sender.send_frames(8, responder)  # at 50.0 s: 8 frames of 5 packets of about the same size
    media = len(sender.sequences)
    clock.at += 0.9
    # One NACK naming every number: the history and thousands never sent.
    answer = responder.answer(rtcp.Nack(OTHER, MEDIA, tuple(range(65536))))
    assert answer.resent == int(media * 0.25)  # each RTX packet counted as large as the media's mean
    assert (answer.over_budget, answer.unavailable) == (media - answer.resent, 65536 - media)
    assert len(sender.resent()) == answer.resent
    # At 51.5 s the media of 50.0 s has left the window, the retransmissions
    # of 50.9 s have not: new media's share is spent already.
    clock.at += 0.6
    sender.send_frames(8, responder)
    latest = tuple(sender.sequences[-media:])
    assert responder.answer(rtcp.Nack(OTHER, MEDIA, latest)) == NackAnswer(0, 0, media, 0)
    # At 52.0 s they have left too.
    clock.at += 0.5
    assert responder.answer(rtcp.Nack(OTHER, MEDIA, latest)).resent == int(media * 0.25)
    assert len(sender.resent()) == int(media * 0.25)


def test_without_media_in_the_window_nothing_is_resent(sender):
    clock = Clock()
    responder = responder_for(sender, clock, window_s=1.0)
    sender.send_frames(3, responder)
    clock.at += 1.5
    assert responder.answer(rtcp.Nack(OTHER, MEDIA, tuple(sender.sequences))).over_budget == len(sender.sequences)
    assert sender.resent() == []


@pytest.mark.parametrize(
    "burst_size, burst_interval, count, waits",
    [
        (4, 0.002, 10, [0.002, 0.002]),  # bursts at 0, 2 and 4 ms
        (1, 0.005, 3, [0.005, 0.005]),
        (16, 0.002, 10, []),  # one burst
        (0, 0.002, 10, []),  # pacing off
    ],
)
def test_retransmissions_leave_in_paced_bursts(sender, burst_size, burst_interval, count, waits):
    clock = Clock()
    responder = responder_for(sender, clock, burst_size=burst_size, burst_interval=burst_interval, share=1.0)
    sender.send_frames(4, responder)
    assert responder.answer(rtcp.Nack(OTHER, MEDIA, tuple(sender.sequences[:count]))).resent == count
    assert clock.waits == pytest.approx(waits)
    assert sender.resent() == sender.sequences[:count]


def test_options_out_of_range_are_refused(sender):
    for options in ({"share": -0.1}, {"share": float("nan")}, {"window_s": 0}, {"burst_size": -1},
                    {"burst_interval": float("inf")}):
        with pytest.raises(ValueError, match=next(iter(options))):
            NackResponder(sender.pipeline, sender.crypto, sender.transport.fileno(), **options)


# --- Any interleaving of media, NACKs and time --------------------------------------

class FakePipeline:
    """Records each retransmission with the clock's time; holds every number
    `media` sent, as the pipeline's history does."""

    def __init__(self, clock: Clock) -> None:
        self.clock, self.history, self.resent = clock, set(), []

    def send_video_rtx_packet(self, crypto, fd, ssrc, sequence, media_stream_type):
        held = ssrc == MEDIA and sequence in self.history
        if held:
            self.resent.append((self.clock.at, sequence))
        return (held, RTX if held else 0, 0, 0)


events = st.lists(st.one_of(
    st.tuples(st.just("media"), st.integers(1, 8)),
    st.tuples(st.just("nack"), st.lists(st.integers(0, 80), min_size=1, max_size=30)),
    st.tuples(st.just("tick"), st.floats(0.0, 0.7)),
), max_size=40)


@settings(max_examples=200, deadline=None)
@given(events, st.sampled_from([0.1, 0.5, 1.0]), st.sampled_from([0.0, 30.0, 200.0]))
def test_any_interleaving_keeps_once_per_round_trip_and_the_budget(steps, share, rtt):
    clock = Clock()
    pipeline = FakePipeline(clock)
    responder = NackResponder(pipeline, None, 0, rtt_ms=rtt, share=share, window_s=1.0, burst_size=2,
                              burst_interval=0.003, clock=clock, sleep=clock.sleep)
    media: list[tuple[float, int]] = []  # (sent at, packets), each packet 1000 octets
    next_sequence = 65500  # across the wrap
    for kind, value in steps:
        if kind == "media":
            last = (next_sequence + value - 1) & 0xFFFF
            pipeline.history.update((next_sequence + i) & 0xFFFF for i in range(value))
            responder.media_sent(MEDIA, (value, 1000 * value, 0, 0, last))
            media.append((clock.at, value))
            next_sequence = (last + 1) & 0xFFFF
        elif kind == "nack":
            responder.answer(rtcp.Nack(OTHER, MEDIA, tuple((65500 + o) & 0xFFFF for o in value)))
        else:
            clock.at += value
    last_at: dict[int, float] = {}
    for index, (at, sequence) in enumerate(pipeline.resent):
        assert sequence in pipeline.history
        assert sequence not in last_at or at - last_at[sequence] >= rtt / 1000 - 1e-9
        last_at[sequence] = at
        in_window = sum(1 for t, _ in pipeline.resent[: index + 1] if t > at - 1.0)
        assert in_window <= share * sum(n for t, n in media if t > at - 1.0) + 1e-6
    assert responder.totals.resent == len(pipeline.resent)


def test_a_packet_the_history_no_longer_holds_costs_nothing_of_the_budget():
    clock = Clock()
    pipeline = FakePipeline(clock)
    responder = NackResponder(pipeline, None, 0, share=0.5, burst_size=0, clock=clock, sleep=clock.sleep)
    responder.media_sent(MEDIA, (20, 20000, 0, 0, 19))  # numbers 0 to 19, 1000 octets each
    pipeline.history.update(range(10, 20))  # 0 to 9 already dropped from the history
    answer = responder.answer(rtcp.Nack(OTHER, MEDIA, tuple(range(20))))
    assert answer == NackAnswer(resent=10, repeated=0, over_budget=0, unavailable=10)
    assert [sequence for _, sequence in pipeline.resent] == list(range(10, 20))
