"""quillon.reorder under hostile and awkward input: stray sequence numbers,
restarts, outages, a batch flooding the buffer, timers woken for nothing,
late first transmissions in the jitter, and a hold that follows the path."""

from __future__ import annotations

import heapq
import pydoc
import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quillon import rtp
from quillon.reorder import Packet, ReorderBuffer, unwrap_rtx

RATE = 100  # packets a second, 900 timestamp units apart at 90 kHz
STRAY = b"stray"


def genuine(start: int, count: int, t0: float = 0.0, ts0: int = 0) -> list[tuple[int, int, float, bytes]]:
    """A clean stream as (sequence, timestamp, arrival, payload)."""
    return [
        ((start + i) & 0xFFFF, (ts0 + 900 * i) & 0xFFFFFFFF, t0 + i / RATE, b"g%d" % i) for i in range(count)
    ]


def play(buffer: ReorderBuffer, arrivals, nacking: bool = True):
    """Pushes each arrival (sequence, timestamp, time, payload[, retransmitted]),
    waking at `next_deadline()` in between as a receiver's timer would.
    Returns (released packets, NACKed numbers, wake-ups that did nothing)."""
    released: list[Packet] = []
    nacked: list[int] = []
    idle = 0
    for arrival in arrivals + [(None, 0, arrivals[-1][2] + 5.0, b"")]:
        sequence, timestamp, at, payload = arrival[:4]
        while True:
            wake = buffer.next_deadline()
            if wake is None or wake > at:
                break
            before = (buffer.pending, buffer.missing, len(released), len(nacked))
            released += buffer.release(now=wake)
            if nacking:
                nacked += buffer.nacks(now=wake)
            if (buffer.pending, buffer.missing, len(released), len(nacked)) == before:
                idle += 1
                assert idle < 50, f"woken at {wake} again and again for nothing"
                break
        if sequence is None:
            break
        retransmitted = len(arrival) > 4 and arrival[4]
        buffer.push(sequence, timestamp, False, payload, now=at, retransmitted=retransmitted)
        released += buffer.release(now=at)
        if nacking:
            nacked += buffer.nacks(now=at)
    return released, nacked, idle


# --- 1. Stray sequence numbers, restarts and outages ------------------------------

BASE = 40000  # so that +30 000 lands across the 16-bit wrap


@pytest.mark.parametrize(
    "name, stray",
    [
        ("+100", lambda s: ((s + 100) & 0xFFFF, False)),
        ("+1000", lambda s: ((s + 1000) & 0xFFFF, False)),
        ("+30000", lambda s: ((s + 30000) & 0xFFFF, False)),
        ("-1000", lambda s: ((s - 1000) & 0xFFFF, False)),
        ("garbage RTX", lambda s: (unwrap_rtx(b"\x1b\xad" + STRAY)[0], True)),
    ],
)
@pytest.mark.parametrize("lossy", [False, True])
def test_a_stray_packet_costs_at_most_a_couple_of_packets(name, stray, lossy):
    stream = genuine(BASE, 2500)
    lost = {i for i in range(700, 2500, 37)} | {1500, 1501} if lossy else set()
    arrivals = [a for i, a in enumerate(stream) if i not in lost]
    at = next(i for i, a in enumerate(arrivals) if a[2] >= 5.0)
    sequence, retransmitted = stray(arrivals[at][0])
    arrivals.insert(at, (sequence, 123456, arrivals[at][2] - 0.001, STRAY, retransmitted))
    buffer = ReorderBuffer(rtt_ms=50)
    released, nacked, _ = play(buffer, arrivals)
    got = [p.payload for p in released]
    assert STRAY not in got
    expected = [a[3] for i, a in enumerate(stream) if i not in lost]
    assert len(got) >= len(expected) - 2 and set(got) <= set(expected)
    assert got == sorted(got, key=expected.index)  # in order
    assert set(nacked) <= {stream[i][0] for i in lost}  # nothing asked for that was not lost


@pytest.mark.parametrize("step", [-1450, -30000, 4000, 20000, 32000])
def test_a_restarted_numbering_is_followed_within_two_packets_and_reported_clean(step):
    old = genuine(1000, 500)
    new = genuine((1000 + 500 + step) & 0xFFFF, 500, t0=5.0, ts0=777777)
    buffer = ReorderBuffer(rtt_ms=50)
    released, nacked, _ = play(buffer, old[:400])
    buffer.stats.report_block(1)  # the previous report
    more, nacked2, _ = play(buffer, old[400:] + new)
    released += more
    got = [p.payload for p in released]
    assert got[:500] == [a[3] for a in old]
    new_payloads = [a[3] for a in new]
    assert new_payloads[2:] == [g for g in got[500:] if g in new_payloads[2:]]
    assert len(got) >= 1000 - 2 and nacked == nacked2 == []
    block = buffer.stats.report_block(1)
    assert (block.fraction_lost, block.cumulative_lost) == (0, 0)
    assert buffer.stats.lost == 0


def test_an_outage_of_200_packets_is_given_up_once_and_reported_on_the_next_packet():
    stream = genuine(65000, 1000)  # across the wrap
    arrivals = stream[:400] + stream[600:]
    buffer = ReorderBuffer(rtt_ms=50)
    released, nacked, _ = play(buffer, arrivals)
    assert [p.payload for p in released] == [a[3] for a in arrivals]
    assert [(p.sequence, p.lost_before) for p in released if p.lost_before] == [(stream[600][0], 200)]
    assert set(nacked) == {a[0] for a in stream[400:600]}
    assert (buffer.gaps_given_up, buffer.packets_given_up, buffer.stats.lost) == (1, 200, 200)


@settings(max_examples=150, deadline=None)
@given(
    start=st.integers(0, 65535),
    count=st.integers(3, 200),
    where=st.floats(0.0, 1.0),
    distance=st.integers(40, 65535 - 240),
    retransmitted=st.booleans(),
    shuffle=st.randoms(use_true_random=False),
)
def test_any_clean_trace_with_one_stray_releases_every_genuine_packet(
    start, count, where, distance, retransmitted, shuffle
):
    stream = genuine(start, count)
    # Mild reordering: a packet overtakes at most its next neighbour.
    i = 1
    while i < count - 1:
        if shuffle.random() < 0.1:
            stream[i], stream[i + 1] = stream[i + 1], stream[i]
            i += 1
        i += 1
    at = 1 + int(where * (count - 2))
    # Anywhere at least 40 beyond the stream's numbers or 40 behind them.
    sequence = (start + count + distance) & 0xFFFF
    arrivals = [(s, t, i / RATE, p) for i, (s, t, _, p) in enumerate(stream)]
    clean = play(ReorderBuffer(rtt_ms=50), list(arrivals))
    arrivals.insert(at, (sequence, 1, arrivals[at][2], STRAY, retransmitted))
    buffer = ReorderBuffer(rtt_ms=50)
    released, nacked, _ = play(buffer, arrivals)
    assert [p.payload for p in released] == [b"g%d" % i for i in range(count)]
    assert (released, nacked) == clean[:2]  # the same as without the stray
    assert buffer.packets_given_up == 0 and buffer.stats.discarded <= 1  # or still waiting


# --- 2. Receiver report after reset() -----------------------------------------------


@pytest.mark.parametrize("second", [0, 2000, 40000])
def test_counts_start_again_after_reset(second):
    buffer = ReorderBuffer(rtt_ms=50)
    first = genuine(1000, 1500)
    play(buffer, first[:300] + first[301:])  # one lost
    assert buffer.stats.report_block(1).cumulative_lost == 1
    buffer.reset()
    play(buffer, genuine(second, 300, t0=20.0))
    block = buffer.stats.report_block(1)
    assert (block.fraction_lost, block.cumulative_lost) == (0, 0) == (0, buffer.stats.lost)
    assert (buffer.stats.expected, buffer.stats.received) == (300, 300)


# --- 3. next_deadline() never in the past while there is nothing to do ---------------


def test_a_receiver_that_never_asks_for_nacks_is_not_woken_for_them():
    buffer = ReorderBuffer(rtt_ms=50, clock_rate=48000)
    stream = genuine(10, 100)
    released, _, idle = play(buffer, stream[:50] + stream[51:], nacking=False)
    assert idle == 0 and len(released) == 99
    buffer.push(110, 0, False, b"", now=3.0)
    buffer.push(112, 0, False, b"", now=3.0)  # 111 missing, then a pause
    assert [p.sequence for p in buffer.release(now=3.0)] == [110]
    wake = buffer.next_deadline()
    assert wake is not None and wake > 3.0
    assert [(p.sequence, p.lost_before) for p in buffer.release(now=wake)] == [(112, 1)]


def test_packets_from_before_the_start_while_a_later_gap_is_open_do_not_make_the_deadline_spin():
    buffer = ReorderBuffer(rtt_ms=50)  # hold 85 ms
    for sequence, at in ((5, 0.0), (7, 0.0), (3, 0.06)):  # 6 missing, then 4 missing 60 ms later
        buffer.push(sequence, int(at * 90000), False, b"", now=at)
    out = buffer.release(now=0.1)  # the start's hold is over
    assert [p.sequence for p in out] == [3]
    wake = buffer.next_deadline()
    assert wake == pytest.approx(0.06 + buffer.hold)
    assert [(p.sequence, p.lost_before) for p in buffer.release(now=wake)] == [(5, 1), (7, 1)]


# --- 4. capacity holds within one batch --------------------------------------------


@pytest.mark.parametrize("followed", [False, True])
def test_capacity_holds_while_a_batch_jumps_ahead(followed):
    buffer = ReorderBuffer(rtt_ms=50, capacity=1024)
    buffer.push(0, 0, False, b"", now=0.0)
    buffer.release(now=1.0)
    sequence = 0
    for _ in range(128):
        sequence = (sequence + 1000) & 0xFFFF
        buffer.push(sequence, 0, False, b"", now=1.0)
        if followed:
            buffer.push((sequence + 1) & 0xFFFF, 0, False, b"", now=1.0)
            sequence += 1
        assert buffer.missing <= 1024 and buffer.pending <= 1024


# --- 9. jitter counts every first transmission ----------------------------------------


def rfc3550_jitter(arrivals, clock_rate):
    jitter, previous = 0.0, None
    for timestamp, at in arrivals:
        transit = at * clock_rate - timestamp
        if previous is not None:
            jitter += (abs(transit - previous) - jitter) / 16
        previous = transit
    return jitter


@pytest.mark.parametrize("retransmitted", [False, True])
def test_jitter_counts_a_first_transmission_that_came_after_its_gap_was_given_up(retransmitted):
    buffer = ReorderBuffer(rtt_ms=10, clock_rate=8000)
    times = [(n * 160, n * 0.020) for n in range(40)]
    for n, (timestamp, at) in enumerate(times):
        if n != 20:
            buffer.push(n, timestamp, False, b"", now=at)
            buffer.release(now=at)
    assert buffer.packets_given_up == 1
    buffer.push(20, 20 * 160, False, b"", now=0.9, retransmitted=retransmitted)  # 500 ms late
    assert buffer.stats.late == 1
    first = [t for n, t in enumerate(times) if n != 20] + ([] if retransmitted else [(20 * 160, 0.9)])
    assert buffer.stats.jitter == pytest.approx(rfc3550_jitter(first, 8000))


# --- 13. the hold follows the path ---------------------------------------------------


def test_hold_keeps_the_largest_round_trip_of_the_last_seconds_and_adds_the_jitter():
    rtt = {"ms": 70.0}
    clock = {"now": 0.0}
    buffer = ReorderBuffer(rtt_ms=lambda: rtt["ms"], clock=lambda: clock["now"])
    buffer.release(now=0.0)
    rtt["ms"] = 14.5
    clock["now"] = 1.0
    assert buffer.rtt_ms == pytest.approx(70.0) and buffer.hold == pytest.approx(rtp.hold_seconds(70.0))
    for t in (3.0, 5.0, 6.0, 7.0):
        buffer.release(now=t)
    clock["now"] = 7.0
    assert buffer.rtt_ms == pytest.approx(14.5)  # 70 ms is older than the window now
    # Arrivals 10 ms late every other packet: the hold grows by the jitter.
    for n in range(200):
        buffer.push(n, n * 900, False, b"", now=8.0 + n / RATE + (0.010 if n % 2 else 0.0))
    clock["now"] = 10.0
    jitter_ms = buffer.stats.jitter / 90.0
    assert jitter_ms == pytest.approx(10.0, rel=0.01)
    assert buffer.hold == pytest.approx(rtp.hold_seconds(14.5, jitter_ms)) and buffer.hold > rtp.hold_seconds(14.5)


@pytest.mark.parametrize("seed", [13, 14, 15])
def test_packets_still_on_their_way_are_not_given_up_under_jitter(seed):
    """A 20 s stream at 100 packets/s, 5 % loss in bursts of 2, each way 7 ms
    plus up to 30 ms of jitter, NACKs answered by retransmission, and an RTT
    source that is the last ping (one a second): nothing given up may arrive
    afterwards."""
    rnd = random.Random(seed)

    def one_way() -> float:
        return 0.007 + 0.030 * rnd.random()

    ping: dict[str, float | None] = {"ms": None}
    clock = {"now": 0.0}
    buffer = ReorderBuffer(rtt_ms=lambda: ping["ms"], clock=lambda: clock["now"])
    events: list[tuple[float, int, int, bool]] = []  # (arrival, sequence, timestamp, retransmitted)
    dropping = False
    for n in range(2000):
        if 10 <= n < 1990 and (dropping or rnd.random() < 0.025):
            dropping = not dropping
            continue
        heapq.heappush(events, (n / RATE + one_way(), n, n * 900, False))
    pings = [(k + one_way() + one_way(), k) for k in range(20)]
    released = []
    at = 0.0
    while events:
        at, sequence, timestamp, retransmitted = heapq.heappop(events)
        clock["now"] = at
        while pings and pings[0][0] <= at:
            done, k = pings.pop(0)
            ping["ms"] = (done - k) * 1000.0
        buffer.push(sequence, timestamp, False, b"", now=at, retransmitted=retransmitted)
        released += buffer.release(now=at)
        for missing in buffer.nacks(now=at):
            heapq.heappush(events, (at + one_way() + one_way(), missing, missing * 900, True))
    clock["now"] = at + 10
    released += buffer.release(now=at + 10)
    assert buffer.stats.late == 0
    assert buffer.packets_given_up == 0 and len(released) == 2000


# --- Documentation --------------------------------------------------------------------


@pytest.mark.parametrize("name", ["stats", "packets_given_up", "gaps_given_up", "hold", "rtt_ms"])
def test_the_buffer_s_counters_are_documented_in_help(name):
    attribute = vars(ReorderBuffer)[name]
    assert isinstance(attribute, property) and attribute.__doc__
    assert attribute.__doc__.splitlines()[0] in pydoc.render_doc(ReorderBuffer, renderer=pydoc.plaintext)
    assert "thread" in (ReorderBuffer.__doc__ or "") and "thread" in (rtp.ReceiveStatistics.__doc__ or "")
