"""quillon.rtt: the round trip of RFC 3550 6.4.1 from our sender reports and
the LSR/DLSR of the report blocks that answer them, with injected clocks;
then over quillon.server with a known delay, as a reorder buffer's RTT."""

from __future__ import annotations

import threading
import time

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _quillon
from quillon import rtcp
from quillon.reorder import ReceiveStatistics, ReorderBuffer, hold_seconds
from quillon.rtcp import ReportBlock, SenderReport
from quillon.rtt import RttEstimator
from quillon.server import Impairment, MediaServer

OURS, THEIRS = 0xA1, 0xB0
NTP_UNIX_OFFSET = 2208988800


class Clock:
    """A settable monotonic and wall clock."""

    def __init__(self, at: float = 100.0, wall: float = 1_700_000_000.0) -> None:
        self.at, self.wall_offset = at, wall - at

    def __call__(self) -> float:
        return self.at

    def wall(self) -> float:
        return self.at + self.wall_offset


def round_trip(ours: RttEstimator, theirs: RttEstimator, clock: Clock, there: float, held: float, back: float):
    """Our sender report takes `there` seconds to them, they answer `held`
    seconds after it arrived with a report block about our stream, which
    takes `back` seconds. Returns the sample our side takes from it."""
    report = SenderReport(OURS, ours.ntp_timestamp(OURS), 0, 0, 0)
    clock.at += there
    theirs.on_sender_report(report)
    clock.at += held
    block = theirs.report_block(ReceiveStatistics(), OURS)
    clock.at += back
    return ours.on_report_block(block)


@pytest.mark.parametrize(
    "there, held, back",
    [(0.010, 0.0, 0.010), (0.030, 0.200, 0.030), (0.005, 1.5, 0.120), (0.0, 0.0, 0.0), (0.250, 30.0, 0.250)],
)
def test_the_round_trip_leaves_out_the_time_the_other_side_held_the_report(there, held, back):
    clock = Clock()
    ours = RttEstimator(clock=clock, wall_clock=clock.wall)
    theirs = RttEstimator(clock=clock, wall_clock=clock.wall)
    sample = round_trip(ours, theirs, clock, there, held, back)
    # LSR and DLSR are in 1/65536 s: the sample is exact to 16 microseconds.
    assert sample == pytest.approx((there + back) * 1000, abs=0.02)
    assert ours.latest_ms == sample and ours.rtt_ms() == sample


def test_a_step_of_our_wall_clock_between_report_and_answer_does_not_move_the_round_trip():
    clock = Clock()
    ours = RttEstimator(clock=clock, wall_clock=clock.wall)
    theirs = RttEstimator(clock=clock, wall_clock=lambda: clock.wall() + 3600)  # their wall clock is an hour off
    report = SenderReport(OURS, ours.ntp_timestamp(OURS), 0, 0, 0)
    clock.at += 0.02
    theirs.on_sender_report(report)
    clock.wall_offset -= 7.0  # our clock is set back
    clock.at += 0.5
    block = theirs.report_block(ReceiveStatistics(), OURS)
    clock.at += 0.02
    assert ours.on_report_block(block) == pytest.approx(40, abs=0.02)


def test_ntp_time_and_what_the_report_block_echoes():
    clock = Clock(at=5.0, wall=1.5)  # 1.5 s after the Unix epoch
    estimator = RttEstimator(clock=clock, wall_clock=clock.wall)
    ntp = estimator.ntp_timestamp(OURS)
    assert ntp == (NTP_UNIX_OFFSET << 32) + (3 << 31)
    assert estimator.last_sr(THEIRS) == (0, 0)  # no sender report from them yet
    estimator.on_sender_report(SenderReport(THEIRS, 0x0123456789ABCDEF, 0, 0, 0))
    clock.at += 1.25
    assert estimator.last_sr(THEIRS) == (0x456789AB, int(1.25 * 65536))
    stats = ReceiveStatistics()
    assert estimator.report_block(stats, THEIRS) == ReportBlock(THEIRS, 0, 0, 0, 0, 0x456789AB, int(1.25 * 65536))


def sent_report(estimator: RttEstimator, ssrc: int = OURS) -> int:
    return estimator.ntp_timestamp(ssrc) >> 16 & 0xFFFFFFFF


NO_SAMPLE = [
    ("no sender report received yet (LSR 0)", lambda e: ReportBlock(OURS, 0, 0, 0, 0, 0, 0)),
    ("an LSR we never sent", lambda e: ReportBlock(OURS, 0, 0, 0, 0, sent_report(e) ^ 0x10000, 65)),
    ("about a stream that is not ours", lambda e: ReportBlock(THEIRS, 0, 0, 0, 0, sent_report(e), 65)),
    ("our report, echoed for another of our streams", lambda e: ReportBlock(OURS + 1, 0, 0, 0, 0, sent_report(e), 65)),
    ("a delay longer than the time since we sent it", lambda e: ReportBlock(OURS, 0, 0, 0, 0, sent_report(e), 65536 * 2)),
]


@pytest.mark.parametrize("name, block", NO_SAMPLE, ids=[n[0] for n in NO_SAMPLE])
def test_a_block_that_cannot_answer_one_of_our_reports_gives_no_sample(name, block):
    clock = Clock()
    estimator = RttEstimator(clock=clock, wall_clock=clock.wall)
    sent_report(estimator, OURS + 1)
    clock.at += 0.1
    made = block(estimator)
    clock.at += 1.0
    assert estimator.on_report_block(made) is None
    assert estimator.rtt_ms() is None and estimator.latest_ms is None


def test_an_old_report_is_forgotten_once_many_newer_ones_were_sent():
    clock = Clock()
    estimator = RttEstimator(clock=clock, wall_clock=clock.wall)
    first = sent_report(estimator)
    for _ in range(RttEstimator.REMEMBERED_REPORTS):
        clock.at += 1.0
        sent_report(estimator)
    assert estimator.on_report_block(ReportBlock(OURS, 0, 0, 0, 0, first, 0)) is None


def test_the_rtt_is_the_largest_recent_sample_or_the_smoothed_one():
    clock = Clock()
    ours = RttEstimator(window_s=5.0, clock=clock, wall_clock=clock.wall)
    theirs = RttEstimator(clock=clock, wall_clock=clock.wall)
    samples = []
    for one_way in (0.020, 0.020, 0.100, 0.020, 0.020, 0.020):
        samples.append(round_trip(ours, theirs, clock, one_way, 0.5, one_way))
    smoothed = samples[0]
    for sample in samples[1:]:
        smoothed += (sample - smoothed) / 8
    assert ours.smoothed_ms == pytest.approx(smoothed)
    assert ours.rtt_ms() == pytest.approx(200, abs=0.02)  # the spike is in the last 5 s
    clock.at += 5.01  # no sample in the window: the smoothed value
    assert ours.rtt_ms() == pytest.approx(smoothed) and smoothed > 40
    assert ours.age() == pytest.approx(5.01)


def test_a_reorder_buffer_takes_it_as_its_rtt_source():
    clock = Clock()
    ours = RttEstimator(clock=clock, wall_clock=clock.wall)
    buffer = ReorderBuffer(rtt_ms=ours.rtt_ms)
    assert buffer.rtt_ms is None and buffer.hold == hold_seconds(None)
    round_trip(ours, RttEstimator(clock=clock, wall_clock=clock.wall), clock, 0.1, 0.3, 0.1)
    assert buffer.rtt_ms == pytest.approx(200, abs=0.02) and buffer.hold == hold_seconds(buffer.rtt_ms)


def test_on_rtcp_takes_sender_reports_and_the_blocks_of_both_report_kinds():
    clock = Clock()
    ours = RttEstimator(clock=clock, wall_clock=clock.wall)
    lsr = sent_report(ours)
    clock.at += 0.5
    items = [
        SenderReport(THEIRS, 0x0000_1234_5678_0000, 0, 0, 0, (ReportBlock(OURS, 0, 0, 0, 0, lsr, 65536 // 4),)),
        rtcp.Pli(THEIRS, OURS),
        rtcp.ReceiverReport(THEIRS, (ReportBlock(OURS, 0, 0, 0, 0, lsr, 65536 // 2),)),
    ]
    assert ours.on_rtcp(items) == [pytest.approx(250, abs=0.02), pytest.approx(0, abs=0.02)]
    assert ours.last_sr(THEIRS) == (0x12345678, 0)


def test_a_flood_of_sender_reports_from_new_ssrcs_stays_bounded():
    clock = Clock()
    estimator = RttEstimator(clock=clock, wall_clock=clock.wall)
    for ssrc in range(10_000):
        estimator.on_sender_report(SenderReport(ssrc, 1 << 40, 0, 0, 0))
    assert estimator.last_sr(9_999) != (0, 0)
    assert estimator.last_sr(0) == (0, 0)  # the oldest forgotten


@settings(max_examples=200, deadline=None)
@given(st.binary(max_size=300), st.floats(0, 100))
def test_any_compound_fed_in_gives_only_plausible_samples(data, later):
    clock = Clock()
    estimator = RttEstimator(clock=clock, wall_clock=clock.wall)
    lsr = sent_report(estimator)
    clock.at += later
    # A block that really echoes our report, before any bytes at all.
    echo = rtcp.receiver_report(THEIRS, [ReportBlock(OURS, 0, 0, 0, 0, lsr, int(later * 65536) // 2)])
    samples = estimator.on_rtcp([rtcp.read_rtcp(*item) for item in rtcp.parse_compound(echo + data)])
    samples += estimator.on_rtcp([rtcp.read_rtcp(*item) for item in rtcp.parse_compound(data)])
    assert samples[0] == pytest.approx(later * 500, abs=0.02)
    assert all(0 <= sample <= later * 1000 + 1 for sample in samples)


# --- Over quillon.server ----------------------------------------------------------


def test_reports_through_the_server_measure_its_delay():
    """Alice sends sealed sender reports; Bob answers each with a receiver
    report whose block carries LSR and DLSR (after holding it 50 ms); the
    server delays each direction by 15 ms."""
    key = bytes(range(32))
    mode = "aead_xchacha20_poly1305_rtpsize"
    with MediaServer(impairment=Impairment(delay_ms=15), seed=1) as server:
        alice, bob = _quillon.NativeUDPTransport(None, None), _quillon.NativeUDPTransport(None, None)
        crypto = _quillon.TransportCrypto(mode, key)
        ours, theirs = RttEstimator(), RttEstimator()
        samples: list[float] = []
        answered = threading.Event()
        try:
            for transport in (alice, bob):
                server.connect(transport)

            def bob_hears(batch):
                for datagram in batch:
                    for item in rtcp.open_rtcp(crypto, datagram):
                        theirs.on_rtcp([item])
                        if isinstance(item, SenderReport):
                            time.sleep(0.05)
                            block = theirs.report_block(ReceiveStatistics(), item.sender_ssrc)
                            bob.send_packet(rtcp.seal_rtcp(crypto, rtcp.receiver_report(THEIRS, [block])))

            def alice_hears(batch):
                for datagram in batch:
                    samples.extend(ours.on_rtcp(rtcp.open_rtcp(crypto, datagram)))
                    answered.set()

            bob.add_batch_listener(bob_hears, False, True)
            alice.add_batch_listener(alice_hears, False, True)
            for _ in range(5):
                answered.clear()
                alice.send_packet(rtcp.seal_rtcp(crypto, rtcp.sender_report(OURS, ours.ntp_timestamp(OURS), 0, 1, 2)))
                assert answered.wait(2.0)
        finally:
            alice.close()
            bob.close()
    assert len(samples) == 5
    # 30 ms of delay and loopback's scheduling; never the 50 ms Bob held it.
    assert all(29 <= s < 75 for s in samples), samples
    assert 29 <= ours.rtt_ms() < 75
