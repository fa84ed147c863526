"""The bandwidth estimator in simulation: a sender whose encoder follows the
target through a pacer, a bottleneck link with a drop-tail queue, and a
receiver sending transport-wide feedback every 50 ms, on a simulated clock.
No sockets, no sleeps."""

from __future__ import annotations

import heapq
import math
import random
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

import pytest

from quillon.congestion import (
    BandwidthEstimator,
    BandwidthUsage,
    CongestionController,
    PacketResult,
    ProbeCluster,
    RateControlState,
)

MS = 1_000
S = 1_000_000
# The receiver's clock is unrelated to the sender's: only arrival differences may matter.
RECEIVER_CLOCK_OFFSET_US = 987_654_321


class Link:
    """A bottleneck of `capacity(t)` bits per second behind a drop-tail
    queue holding `queue_ms` of that capacity (as `tbf` with a latency),
    then `one_way_us` of propagation; `loss` drops at random in front.
    `burst_bytes` is the token bucket's depth: after a calm, that much
    passes at once with no queuing (tbf's burst)."""

    def __init__(
        self,
        capacity: Callable[[int], float],
        *,
        one_way_us: int = 25 * MS,
        queue_ms: int = 300,
        loss: float = 0.0,
        burst_bytes: int = 0,
        seed: int = 7,
    ) -> None:
        self.capacity, self.one_way_us, self.queue_ms, self.loss = capacity, one_way_us, queue_ms, loss
        self.burst_bytes = burst_bytes
        self._random = random.Random(seed)
        # Bytes queued less the tokens saved up: down to -burst_bytes when idle.
        self._queued_bytes = 0.0
        self._last_us = 0
        self._last_arrival = 0

    def queue_delay_us(self, now_us: int) -> float:
        self._drain(now_us)
        return max(0.0, self._queued_bytes) * 8e6 / self.capacity(now_us)

    def _drain(self, now_us: int) -> None:
        if now_us > self._last_us:
            drained = self._queued_bytes - self.capacity(now_us) * (now_us - self._last_us) / 8e6
            self._queued_bytes = max(-float(self.burst_bytes), drained)
            self._last_us = now_us

    def send(self, send_us: int, size: int) -> int | None:
        """The packet's arrival time (sender's clock), or None if dropped."""
        if self.loss and self._random.random() < self.loss:
            return None
        self._drain(send_us)
        rate = self.capacity(send_us)
        if self._queued_bytes + size > rate * self.queue_ms / 8000:
            return None
        self._queued_bytes += size
        arrival = send_us + int(max(0.0, self._queued_bytes) * 8e6 / rate) + self.one_way_us
        self._last_arrival = arrival = max(arrival, self._last_arrival)
        return arrival


@dataclass
class Trace:
    """Per 100 ms: time, target, capacity, queuing delay, sent and received rates, loss."""

    t_us: list[int] = field(default_factory=list)
    target: list[int] = field(default_factory=list)
    capacity: list[float] = field(default_factory=list)
    queue_ms: list[float] = field(default_factory=list)
    sent: list[float] = field(default_factory=list)
    received: list[float] = field(default_factory=list)
    lost: list[float] = field(default_factory=list)  # share of the media packets sent that the link dropped

    def first_time(self, condition: Callable[[int], bool], after_us: int = 0) -> float | None:
        """Seconds from `after_us` to the first sample meeting `condition` (on its index)."""
        for i, t in enumerate(self.t_us):
            if t >= after_us and condition(i):
                return (t - after_us) / S
        return None

    def between(self, series: list[float] | list[int], start_s: float, end_s: float) -> list[float]:
        return [float(v) for t, v in zip(self.t_us, series) if start_s * S <= t < end_s * S]


class Call:
    """One sender on the simulated link: the encoder makes frames at the
    target (or at `app_bps(t)` when lower) from `start_us` on, the pacer
    sends them at the pacing rate in packets of at most 1200 bytes, probes
    go out as asked, and the receiver's feedback every `feedback_interval_us`
    reaches the sender one `one_way_us` after it is sent."""

    def __init__(
        self,
        estimator: BandwidthEstimator,
        *,
        app_bps: Callable[[int], float] | None = None,
        start_us: int = 0,
        feedback_interval_us: int = 50 * MS,
        fps: int = 30,
    ) -> None:
        self.estimator, self.app_bps, self.start_us, self.fps = estimator, app_bps, start_us, fps
        self.feedback_interval_us = feedback_interval_us
        self.trace = Trace()
        self._pacer: list[int] = []  # packet sizes waiting
        self._next_pace_us = 0
        self._probes: list[tuple[int, int, int]] = []  # heap of (send_us, size, cluster id)
        self._sequence = 0
        self._in_flight: list[PacketResult] = []  # sent, not yet reported, in sequence order
        self._deliveries: list[tuple[int, list[PacketResult]]] = []  # (sender time, results)
        self._next_frame_us = start_us
        self._next_feedback_us = start_us + feedback_interval_us
        self._sent_bytes = self._received_bytes = self._sent_packets = self._dropped = 0

    def leaving(self, now: int) -> list[tuple[int, int, int | None]]:
        """The packets leaving in this millisecond: (send time, size, probe cluster id)."""
        if now < self.start_us:
            return []
        estimator = self.estimator
        for cluster in estimator.take_probes(now):
            schedule_probe(self._probes, cluster, now)
        if now >= self._next_frame_us:
            rate = float(estimator.target_bps)
            if self.app_bps is not None:
                rate = min(rate, self.app_bps(now))
            frame = int(rate / 8 / self.fps)
            count = max(1, math.ceil(frame / 1200))
            self._pacer.extend([max(50, frame // count)] * count)
            self._next_frame_us += S // self.fps
        leaving: list[tuple[int, int, int | None]] = []
        if self._probes:  # media waits while a probe goes out, as a pacer sending the probe would make it
            self._next_pace_us = max(self._next_pace_us, max(p[0] for p in self._probes) + 1)
        self._next_pace_us = max(self._next_pace_us, now)
        while self._pacer and self._next_pace_us < now + MS:
            size = self._pacer.pop(0)
            leaving.append((self._next_pace_us, size, None))
            self._next_pace_us += int(size * 8e6 / estimator.pacing_bps)
        while self._probes and self._probes[0][0] < now + MS:
            leaving.append(heapq.heappop(self._probes))
        return leaving

    def sent(self, send_us: int, size: int, cluster_id: int | None, arrival: int | None) -> None:
        self._sequence += 1
        self.estimator.on_packet_sent(self._sequence & 0xFFFF, send_us, size, cluster_id)
        if cluster_id is None:
            self._sent_bytes += size
            self._sent_packets += 1
            self._dropped += arrival is None
        self._in_flight.append(PacketResult(self._sequence, send_us, arrival, size))

    def feedback(self, now: int, link: Link) -> None:
        if now >= self._next_feedback_us:
            # The receiver reports what arrived by now, and as lost what is
            # missing before the newest arrival.
            arrived = [p for p in self._in_flight if p.arrival_time_us is not None and p.arrival_time_us <= now]
            if arrived:
                newest = max(p.sequence for p in arrived)
                report = [
                    p._replace(arrival_time_us=None if p.arrival_time_us is None else p.arrival_time_us + RECEIVER_CLOCK_OFFSET_US)
                    for p in self._in_flight
                    if p.sequence <= newest
                ]
                self._in_flight = [p for p in self._in_flight if p.sequence > newest]
                self._received_bytes += sum(p.size for p in report if p.arrival_time_us is not None)
                self._deliveries.append((now + link.one_way_us, report))
            self._next_feedback_us += self.feedback_interval_us
        while self._deliveries and self._deliveries[0][0] <= now:
            self.estimator.on_feedback(self._deliveries.pop(0)[1], now)

    def record(self, now: int, link: Link) -> None:
        trace = self.trace
        trace.t_us.append(now)
        trace.target.append(self.estimator.target_bps)
        trace.capacity.append(link.capacity(now))
        trace.queue_ms.append(link.queue_delay_us(now) / MS)
        trace.sent.append(self._sent_bytes * 8 * 10)
        trace.received.append(self._received_bytes * 8 * 10)
        trace.lost.append(self._dropped / max(1, self._sent_packets))
        self._sent_bytes = self._received_bytes = self._sent_packets = self._dropped = 0


def run_calls(calls: list[Call], link: Link, seconds: float) -> None:
    """Runs the calls over one link for `seconds`, a millisecond at a time."""
    for now in range(0, int(seconds * S), MS):
        leaving = [(send_us, size, cluster_id, call) for call in calls for send_us, size, cluster_id in call.leaving(now)]
        leaving.sort(key=lambda p: p[0])  # the link takes packets in time order
        for send_us, size, cluster_id, call in leaving:
            call.sent(send_us, size, cluster_id, link.send(send_us, size))
        for call in calls:
            call.feedback(now, link)
            if now % (100 * MS) == 0:
                call.record(now, link)


def simulate(estimator: BandwidthEstimator, link: Link, seconds: float, **options: Any) -> Trace:
    """One call alone on the link (`options` as `Call`'s); its trace."""
    call = Call(estimator, **options)
    run_calls([call], link, seconds)
    return call.trace


def schedule_probe(heap: list[tuple[int, int, int]], cluster: ProbeCluster, now_us: int) -> None:
    """A probe cluster as padding: at least its packets and bytes, at its rate."""
    count = max(cluster.min_packets, math.ceil(cluster.min_bytes / 1200))
    size = math.ceil(cluster.min_bytes / count)
    gap = size * 8e6 / cluster.bitrate_bps
    for i in range(count):
        heapq.heappush(heap, (now_us + int(i * gap), size, cluster.id))


def steps(*phases: tuple[float, float]) -> Callable[[int], float]:
    """A capacity schedule: (start second, bits per second) phases."""

    def capacity(t_us: int) -> float:
        rate = phases[0][1]
        for start, bps in phases:
            if t_us >= start * S:
                rate = bps
        return rate

    return capacity


def mean(values: list[float]) -> float:
    return sum(values) / len(values)


def p95(values: list[float]) -> float:
    return sorted(values)[int(0.95 * (len(values) - 1))]


class Feeder:
    """Packets of 1200 bytes sent at `bps`, arriving 25 ms later plus
    `extra_delay_us(send time)`, lost where `lost(sequence)`, reported every
    50 ms and the report received 25 ms later: the feedback an estimator
    sees on a path whose queue the test draws by hand."""

    def __init__(
        self,
        estimator: BandwidthEstimator | CongestionController,
        *,
        bps: int = 1_000_000,
        extra_delay_us: Callable[[int], int] = lambda t: 0,
        lost: Callable[[int], bool] = lambda seq: False,
    ) -> None:
        self.estimator, self.extra_delay_us, self.lost = estimator, extra_delay_us, lost
        self.gap_us = int(1200 * 8e6 / bps)
        self.now_us = 0
        self._sequence = 0
        self._next_send_us = 0
        self._batch: list[PacketResult] = []

    def run(self, seconds: float) -> None:
        end_us = self.now_us + int(seconds * S)
        while self.now_us < end_us:
            self.now_us += 50 * MS
            while self._next_send_us < self.now_us:
                self._send(self._next_send_us)
                self._next_send_us += self.gap_us
            self.estimator.on_feedback(self._batch, self.now_us + 25 * MS)
            self._batch = []

    def _send(self, send_us: int) -> None:
        sequence, self._sequence = self._sequence, self._sequence + 1
        if isinstance(self.estimator, CongestionController):
            self.estimator.on_sent([(sequence & 0xFFFF, send_us, 1200)])
        else:
            self.estimator.on_packet_sent(sequence, send_us, 1200)
        arrival = None
        if not self.lost(sequence):
            arrival = send_us + 25 * MS + self.extra_delay_us(send_us) + RECEIVER_CLOCK_OFFSET_US
        self._batch.append(PacketResult(sequence, send_us, arrival, 1200))


# --- Delay-based --------------------------------------------------------------


@pytest.mark.parametrize(
    "name, extra_delay_us, overuse_expected",
    [
        ("steady delay", lambda t: 0, False),
        ("jitter of +-4 ms without a trend", lambda t: random.Random(t).randrange(-4 * MS, 4 * MS), False),
        # A radio that stalls 100 ms every 2 s and then delivers everything at once: one burst, no queue.
        ("100 ms stalls", lambda t: max(0, 100 * MS - t % (2 * S)), False),
        # From 3 s on the queue grows 10 ms every 100 ms: the path carries 1/1.1 of what is sent.
        ("delay ramp", lambda t: max(0, t - 3 * S) // 10, True),
    ],
)
def test_delay_gradient_drives_increase_or_decrease(name, extra_delay_us, overuse_expected):
    estimator = BandwidthEstimator(100_000, 1_000_000, 5_000_000, initial_probing=False)
    decreases: list[tuple[int, int, int]] = []  # (time, delay-based estimate after, acknowledged rate then)
    first_overuse = None
    feeder = Feeder(estimator, extra_delay_us=extra_delay_us)
    for _ in range(120):  # 6 s, one feedback at a time
        before = estimator.delay_based_bps
        feeder.run(0.05)
        if first_overuse is None and estimator.usage is BandwidthUsage.OVERUSING:
            first_overuse = feeder.now_us
        if estimator.delay_based_bps < before:
            decreases.append((feeder.now_us, estimator.delay_based_bps, estimator.acknowledged_bps or 0))
    print(f"{name}: delay-based {estimator.delay_based_bps} bps, acknowledged {estimator.acknowledged_bps}, "
          f"threshold {estimator.threshold_ms:.1f} ms, first over-use at {first_overuse} us, decreases {decreases}")
    assert (first_overuse is not None) == overuse_expected
    if overuse_expected:
        assert first_overuse is not None and 3 * S < first_overuse < 3.5 * S
        assert decreases and all(estimate == pytest.approx(0.85 * acked, abs=1) for _, estimate, acked in decreases)
        # The acknowledged rate comes down to what the path carries as the ramp fills the window.
        assert decreases[-1][2] == pytest.approx(1_000_000 / 1.1, rel=0.03)
    else:
        assert not decreases
        assert estimator.rate_state is RateControlState.INCREASE
        # Up by 8 % a second until capped at 1.5 times what is acknowledged plus 10 kbit/s.
        acked = estimator.acknowledged_bps
        assert acked is not None and acked == pytest.approx(1_000_000, rel=0.03)
        assert estimator.delay_based_bps == int(1.5 * acked + 10_000)


def test_increase_is_multiplicative_then_additive_after_an_overuse():
    """Sending 1 Mbit/s from an estimate of 500 kbit/s; at 3 s half a second
    of queue builds and stays: the over-use marks where the path filled."""
    estimator = BandwidthEstimator(100_000, 500_000, 5_000_000, initial_probing=False)
    feeder = Feeder(estimator, extra_delay_us=lambda t: min(max(0, t - 3 * S), S // 2) // 10)
    at: dict[float, int] = {}
    for step in range(1, 81):
        feeder.run(0.1)
        at[step / 10] = estimator.delay_based_bps
    multiplicative = (at[3.0] / at[0.5]) ** (1 / 2.5)
    additive = (at[8.0] - at[4.0]) / 4
    print(f"increase: {100 * (multiplicative - 1):.1f} % a second before the over-use, "
          f"{additive / 1000:.1f} kbit/s a second after it (rtt {estimator.rtt_us / 1000:.0f} ms)")
    assert 1.07 < multiplicative < 1.0805
    # Half a packet of a 30 fps frame (about 900 bytes here) per round trip plus 100 ms.
    assert 20_000 < additive < 35_000


# --- Loss-based ---------------------------------------------------------------


@pytest.mark.parametrize("every, band", [(100, "increase"), (20, "hold"), (5, "decrease")])
def test_loss_bands(every, band):
    """1 %, 5 % and 20 % of packets lost on a path with no queue."""
    start = 1_000_000
    estimator = BandwidthEstimator(100_000, start, 5_000_000, initial_probing=False)
    changes: list[tuple[int, int, int]] = []  # (time, target, rtt)
    feeder = Feeder(estimator, lost=lambda seq: seq % every == every - 1)
    for _ in range(100):  # 5 s, one feedback at a time
        before = estimator.target_bps
        feeder.run(0.05)
        if estimator.target_bps != before:
            changes.append((feeder.now_us, estimator.target_bps, estimator.rtt_us))
    print(f"{100 / every:.0f} % loss: target {start} -> {estimator.target_bps} bps, "
          f"loss fraction {estimator.loss_fraction:.3f}, {len(changes)} changes")
    if band == "increase":
        assert estimator.target_bps > 1.25 * start
    elif band == "hold":
        assert not changes and estimator.target_bps == start
    else:
        assert len(changes) >= 5 and estimator.target_bps < 0.6 * start
        previous_time, previous_target = None, start
        for when, target, rtt in changes:
            assert 0.87 <= target / previous_target <= 0.92  # (1 - 0.5 * loss) with the loss near 0.2
            assert previous_time is None or when - previous_time >= 300 * MS + rtt
            previous_time, previous_target = when, target


def test_receiver_report_loss_cuts_once_per_sample():
    estimator = BandwidthEstimator(100_000, 1_000_000, 5_000_000, initial_probing=False)
    estimator.on_loss_report(0.25, 100, 0)
    assert estimator.target_bps == 875_000  # 1 - 0.25 / 2
    for now in (1 * S, 2 * S):  # feedback without packets brings no new sample
        estimator.on_feedback([], now)
    assert estimator.target_bps == 875_000
    estimator.on_loss_report(0.3, 10, 3 * S)  # too few packets yet for a sample
    assert estimator.target_bps == 875_000
    estimator.on_loss_report(0.3, 10, 3 * S + 1)
    assert estimator.target_bps == 743_750  # 6 of 20 lost


# --- Bounds -------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, bounds, link, bound_held",
    [
        ("30 % loss, minimum 200 kbit/s", (200_000, 1_000_000, 5_000_000), Link(steps((0, 2e6)), loss=0.3), "min"),
        ("link of 100 kbit/s, minimum 200 kbit/s", (200_000, 300_000, 5_000_000), Link(steps((0, 1e5))), "min"),
        ("link of 10 Mbit/s, maximum 1 Mbit/s", (100_000, 300_000, 1_000_000), Link(steps((0, 1e7))), "max"),
    ],
)
def test_minimum_and_maximum_are_held(name, bounds, link, bound_held):
    low, _, high = bounds
    trace = simulate(BandwidthEstimator(*bounds), link, 15)
    print(f"{name}: target from {min(trace.target)} to {max(trace.target)} bps, last {trace.target[-1]}")
    assert low <= min(trace.target) and max(trace.target) <= high
    assert trace.target[-1] == (low if bound_held == "min" else high)


# --- Probing and the application's rate ----------------------------------------


@pytest.mark.parametrize("probing", [True, False])
def test_start_up_probing_reaches_the_link_in_seconds(probing):
    capacity = 2_500_000
    estimator = BandwidthEstimator(50_000, 300_000, 10_000_000, initial_probing=probing, periodic_probing=probing)
    trace = simulate(estimator, Link(steps((0, capacity))), 8)
    reached = trace.first_time(lambda i: trace.target[i] >= 0.9 * capacity)
    print(f"from 300 kbit/s on 2.5 Mbit/s, probing {probing}: 90 % of the link after {reached} s; "
          f"utilisation 5-8 s {mean(trace.between(trace.received, 5, 8)) / capacity:.2f}, "
          f"p95 queue {p95(trace.between(trace.queue_ms, 5, 8)):.1f} ms")
    if probing:
        assert reached is not None and reached < 5
    else:
        assert reached is None  # 8 % a second from 300 kbit/s: the probes are what makes it fast


@pytest.mark.parametrize("capacity", [600_000, 1_000_000])
def test_probes_swallowed_by_a_shaper_burst_do_not_overshoot(capacity):
    """A token bucket with a 10 kB burst (tbf's) lets a probe of 15 ms pass at
    its own rate below about 5 Mbit/s: a probe there reads as its own rate, so
    taken at its word the target climbs to several times the link."""
    estimator = BandwidthEstimator(50_000, 300_000, 10_000_000)
    link = Link(steps((0, capacity)), one_way_us=50 * MS, burst_bytes=10_000)
    trace = simulate(estimator, link, 20, feedback_interval_us=100 * MS)
    used = mean(trace.between(trace.received, 5, 20)) / capacity
    queue = p95(trace.between(trace.queue_ms, 2, 20))
    lost = mean(trace.between(trace.lost, 2, 20))
    print(f"{capacity / 1e6} Mbit/s, 10 kB burst: target at most {max(trace.target) / 1e3:.0f} kbit/s, "
          f"used {used:.2f} from 5 s, p95 queue {queue:.0f} ms from 2 s, lost {100 * lost:.1f} %, "
          f"last probe {estimator.last_probe_bps}")
    assert max(trace.target) <= 1.5 * capacity
    assert queue <= 100 and lost <= 0.02
    assert used >= 0.85


@pytest.mark.parametrize("probing", [True, False])
def test_application_sending_less_leaves_the_estimate_bounded(probing):
    """An application sending 300 kbit/s on a 10 Mbit/s link for 20 s."""
    estimator = BandwidthEstimator(50_000, 300_000, 50_000_000, initial_probing=probing, periodic_probing=probing)
    trace = simulate(estimator, Link(steps((0, 1e7))), 20, app_bps=lambda t: 300_000)
    settled = trace.between(trace.target, 5, 20)
    print(f"application at 300 kbit/s, probing {probing}: target {min(settled):.0f}-{max(settled):.0f} bps "
          f"over 5-20 s, last probe {estimator.last_probe_bps}, application-limited {estimator.application_limited}")
    assert estimator.application_limited
    if probing:
        assert max(settled) <= 1e7  # what the probes measured, no more
    else:  # 1.5 times what arrives, plus 10 kbit/s; a frame more or less in the window moves it 5 %
        assert max(settled) <= 1.5 * 300_000 * 1.05 + 10_000


def test_application_wanting_more_again_probes_before_climbing():
    capacity = 2_500_000
    estimator = BandwidthEstimator(50_000, 300_000, 10_000_000, initial_probing=False, periodic_probing=False)
    trace = simulate(
        estimator, Link(steps((0, capacity))), 12, app_bps=lambda t: 300_000 if t < 8 * S else math.inf
    )
    reached = trace.first_time(lambda i: trace.target[i] >= 0.9 * capacity, 8 * S)
    print(f"application back to full rate at 8 s: 90 % of the link {reached} s later, probe {estimator.last_probe_bps}")
    assert estimator.last_probe_bps is not None and reached is not None and reached < 3


# --- Following the link ---------------------------------------------------------


def test_step_down_brings_target_and_queue_down():
    """2 Mbit/s, then 0.6 Mbit/s from 12 s; 25 ms one way, 300 ms of queue."""
    trace = simulate(BandwidthEstimator(50_000, 300_000, 10_000_000), Link(steps((0, 2e6), (12, 6e5))), 18)
    before = mean(trace.between(trace.received, 7, 12)) / 2e6
    under = trace.first_time(lambda i: all(v < 700_000 for v in trace.target[i:]), 12 * S)
    drained = trace.first_time(lambda i: all(q < 150 for q in trace.queue_ms[i:]), 12 * S)
    after = mean(trace.between(trace.received, 15, 18)) / 6e5
    print(f"step 2 -> 0.6 Mbit/s: utilisation before {before:.2f}; target under 0.7 Mbit/s after {under} s, "
          f"queue under 150 ms after {drained} s (peak {max(trace.queue_ms):.0f} ms); utilisation 3-6 s after {after:.2f}")
    assert before > 0.8
    assert under is not None and under < 3
    assert drained is not None and drained < 3
    assert after > 0.7


def test_controller_reports_target_changes_with_pacing_rate():
    seen: list[tuple[int, int]] = []
    controller = CongestionController(100_000, 1_000_000, 5_000_000, on_target=lambda t, p: seen.append((t, p)),
                                      pacing_factor=2.0, initial_probing=False)
    Feeder(controller, lost=lambda seq: seq % 5 == 0).run(3)
    assert seen and seen[-1] == (controller.target_bps, controller.pacing_bps)
    assert all(p == 2 * t for t, p in seen) and all(a != b for a, b in zip(seen, seen[1:]))
    assert controller.target_bps < 1_000_000


@pytest.mark.one_interpreter  # 80 simulated seconds, the same on every CPython
def test_variable_capacity():
    """1, 2.5, 0.6 and 1 Mbit/s for 20 s each, 50 ms one way: from 5 s into
    each phase at least 85 % used, p95 queuing delay at most 100 ms (the
    2 s after a step down left out), at most 2 % lost."""
    capacities = [1e6, 2.5e6, 0.6e6, 1e6]
    link = Link(steps(*[(20 * i, c) for i, c in enumerate(capacities)]), one_way_us=50 * MS)
    trace = simulate(BandwidthEstimator(50_000, 300_000, 10_000_000), link, 80)
    rows = []
    for i, capacity in enumerate(capacities):
        start = 20 * i
        used = mean(trace.between(trace.received, start + 5, start + 20)) / capacity
        queue = p95(trace.between(trace.queue_ms, start + 2, start + 20))
        lost = mean(trace.between(trace.lost, start + 5, start + 20))
        rows.append((capacity, used, queue, lost))
    print("variable capacity: " + "; ".join(f"{c / 1e6} Mbit/s used {u:.2f}, p95 queue {q:.0f} ms, lost {100 * l:.1f} %"
                                            for c, u, q, l in rows))
    for _, used, queue, lost in rows:
        assert used >= 0.85 and queue <= 100 and lost <= 0.02


@pytest.mark.parametrize("loss, goal", [(0.03, "80 % used"), (0.10, "above 300 kbit/s")])
def test_random_loss(loss, goal):
    """A 2 Mbit/s link losing packets at random, 50 ms one way."""
    estimator = BandwidthEstimator(50_000, 300_000, 10_000_000)
    trace = simulate(estimator, Link(steps((0, 2e6)), one_way_us=50 * MS, loss=loss), 30)
    used = mean(trace.between(trace.received, 10, 30)) / 2e6
    target = trace.between(trace.target, 10, 30)
    print(f"{100 * loss:.0f} % random loss on 2 Mbit/s: used {used:.2f}, target {min(target) / 1e3:.0f}-"
          f"{max(target) / 1e3:.0f} kbit/s (mean {mean(target) / 1e3:.0f})")
    if goal == "80 % used":
        assert used >= 0.8
    else:
        assert mean(target) > 300_000


@pytest.mark.one_interpreter  # 80 simulated seconds of two calls
def test_two_calls_share_the_link():
    """3.5 Mbit/s, 25 ms one way; the second call joins at 20 s. From 20 s
    after it joined to the end (40 to 80 s), their rates are within a factor of 2."""
    link = Link(steps((0, 3.5e6)))
    calls = [Call(BandwidthEstimator(50_000, 300_000, 10_000_000)),
             Call(BandwidthEstimator(50_000, 300_000, 10_000_000), start_us=20 * S)]
    run_calls(calls, link, 80)
    first, second = (mean(c.trace.between(c.trace.received, 40, 80)) for c in calls)
    queue = p95(calls[0].trace.between(calls[0].trace.queue_ms, 40, 80))
    print(f"two calls on 3.5 Mbit/s: {first / 1e3:.0f} and {second / 1e3:.0f} kbit/s over 40-80 s, "
          f"together {(first + second) / 3.5e6:.2f} of the link, p95 queue {queue:.0f} ms")
    assert max(first, second) / min(first, second) <= 2
    assert (first + second) / 3.5e6 >= 0.8
