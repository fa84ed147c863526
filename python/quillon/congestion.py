"""Send-side bandwidth estimation: Google Congestion Control.

`BandwidthEstimator` follows draft-ietf-rmcat-gcc-02 with libwebrtc's
refinements. It is fed the packets a sender puts on the wire and, per
transport-wide feedback, what became of them (`PacketResult`), and gives:

- `target_bps`: what the encoders together should produce, the smaller of a
  delay-based estimate (send groups of 5 ms, a trendline filter over the
  queuing-delay gradient, an adaptive threshold, an increase / hold /
  decrease rate controller) and a loss-based one;
- `pacing_bps`: the rate a pacer should let packets out at, `pacing_factor`
  times the target;
- probe requests (`ProbeCluster`) from `take_probes`: bursts the pacer sends
  as padding or retransmissions, tagged with the cluster's id, whose arrival
  spacing measures the path faster than the rate controller could climb.

`CongestionController` is the one object a client holds: the estimator plus a
callback when the target changes.

Units: every rate is an `int` in bits per second, every size in bytes on the
wire, every time an `int` in microseconds. Send times are the sender's
monotonic clock (`int(time.monotonic() * 1e6)`); arrival times are the
receiver's clock, of which only differences are used. Nothing here reads a
clock, opens a socket or starts a thread: the caller passes `now_us`, so a
simulation drives it exactly as a call does.
"""

from __future__ import annotations

import enum
import math
from collections import deque
from collections.abc import Callable, Iterable, Sequence
from typing import NamedTuple

from .twcc import PacketResult

__all__ = [
    "BandwidthEstimator",
    "BandwidthUsage",
    "CongestionController",
    "PacketResult",
    "ProbeCluster",
    "RateControlState",
]

# The round trip assumed until one is measured.
DEFAULT_RTT_US = 200_000


class ProbeCluster(NamedTuple):
    """A burst the pacer should send now: at `bitrate_bps`, at least
    `min_packets` packets and `min_bytes` bytes in all (padding or RTX), each
    reported to the estimator as sent with `probe_cluster_id=id`."""

    id: int
    bitrate_bps: int
    min_packets: int
    min_bytes: int


class BandwidthUsage(enum.Enum):
    """The delay detector's verdict on the path."""

    NORMAL = "normal"
    UNDERUSING = "underusing"
    OVERUSING = "overusing"


class RateControlState(enum.Enum):
    """The delay-based rate controller's state."""

    HOLD = "hold"
    INCREASE = "increase"
    DECREASE = "decrease"


# --- Send groups --------------------------------------------------------------

GROUP_SPAN_US = 5_000
# A packet arriving this soon after the group's last, sooner than it was sent,
# left a queue in a burst: it belongs to that group.
BURST_GAP_US = 5_000
MAX_BURST_US = 100_000
# Arrival deltas this large mean the receiver's clock or the path jumped.
ARRIVAL_JUMP_US = 3_000_000


class _Group:
    __slots__ = ("first_send", "last_send", "first_arrival", "last_arrival")

    def __init__(self, send_us: int, arrival_us: int) -> None:
        self.first_send = self.last_send = send_us
        self.first_arrival = self.last_arrival = arrival_us


class _SendGroups:
    """Gathers received packets into groups sent within 5 ms and gives, per
    completed group, (send delta, arrival delta, arrival time) against the
    group before it, all in microseconds."""

    def __init__(self) -> None:
        self._current: _Group | None = None
        self._previous: _Group | None = None

    def _belongs(self, group: _Group, send_us: int, arrival_us: int) -> bool:
        if send_us - group.first_send <= GROUP_SPAN_US:
            return True
        arrival_delta = arrival_us - group.last_arrival
        propagation = arrival_delta - (send_us - group.last_send)
        return propagation < 0 and arrival_delta <= BURST_GAP_US and arrival_us - group.first_arrival < MAX_BURST_US

    def add(self, send_us: int, arrival_us: int) -> tuple[int, int, int] | None:
        group = self._current
        if group is None:
            self._current = _Group(send_us, arrival_us)
            return None
        if send_us < group.first_send:
            return None  # reordered behind its group: no gradient to learn from
        if self._belongs(group, send_us, arrival_us):
            group.last_send = max(group.last_send, send_us)
            group.last_arrival = max(group.last_arrival, arrival_us)
            return None
        delta = None
        previous = self._previous
        if previous is not None:
            send_delta = group.last_send - previous.last_send
            arrival_delta = group.last_arrival - previous.last_arrival
            if arrival_delta < 0 or arrival_delta > ARRIVAL_JUMP_US:
                self._previous = None  # start over rather than learn a jump
                self._current = _Group(send_us, arrival_us)
                return None
            delta = (send_delta, arrival_delta, group.last_arrival)
        self._previous = group
        self._current = _Group(send_us, arrival_us)
        return delta


# --- Delay gradient -----------------------------------------------------------

TRENDLINE_WINDOW = 20
TRENDLINE_SMOOTHING = 0.9
TRENDLINE_GAIN = 4.0
THRESHOLD_START_MS = 12.5
THRESHOLD_MIN_MS = 6.0
THRESHOLD_MAX_MS = 600.0
# Trends further than this beyond the threshold are outliers: it does not follow them.
THRESHOLD_OUTLIER_MS = 15.0
THRESHOLD_K_UP = 0.0087
THRESHOLD_K_DOWN = 0.039
OVERUSE_TIME_MS = 10.0
# The trend is scaled by the number of deltas seen, up to this many.
MAX_DELTAS_SCALE = 60


class _Trendline:
    """The slope of the smoothed accumulated delay over the last 20 groups,
    judged against an adaptive threshold."""

    def __init__(self) -> None:
        self.usage = BandwidthUsage.NORMAL
        self.threshold_ms = THRESHOLD_START_MS
        self.trend = 0.0
        self.modified_trend = 0.0
        self._deltas = 0
        self._first_arrival_ms: float | None = None
        self._accumulated_ms = 0.0
        self._smoothed_ms = 0.0
        self._history: deque[tuple[float, float]] = deque(maxlen=TRENDLINE_WINDOW)
        self._previous_trend = 0.0
        self._over_ms = -1.0
        self._over_count = 0
        self._threshold_updated_ms: float | None = None

    def update(self, send_delta_ms: float, arrival_delta_ms: float, arrival_ms: float) -> BandwidthUsage:
        if self._first_arrival_ms is None:
            self._first_arrival_ms = arrival_ms
        self._deltas = min(self._deltas + 1, 1000)
        self._accumulated_ms += arrival_delta_ms - send_delta_ms
        self._smoothed_ms = TRENDLINE_SMOOTHING * self._smoothed_ms + (1 - TRENDLINE_SMOOTHING) * self._accumulated_ms
        self._history.append((arrival_ms - self._first_arrival_ms, self._smoothed_ms))
        if len(self._history) == TRENDLINE_WINDOW:
            self.trend = _slope(self._history, self.trend)
        self._detect(send_delta_ms, arrival_ms)
        return self.usage

    def _detect(self, send_delta_ms: float, now_ms: float) -> None:
        if self._deltas < 2:
            self.usage = BandwidthUsage.NORMAL
            return
        modified = min(self._deltas, MAX_DELTAS_SCALE) * self.trend * TRENDLINE_GAIN
        self.modified_trend = modified
        if modified > self.threshold_ms:
            if self._over_ms < 0:
                self._over_ms = send_delta_ms / 2  # assume half the gap since the last group was over
            else:
                self._over_ms += send_delta_ms
            self._over_count += 1
            if self._over_ms > OVERUSE_TIME_MS and self._over_count > 1 and self.trend >= self._previous_trend:
                self._over_ms = 0.0
                self._over_count = 0
                self.usage = BandwidthUsage.OVERUSING
        elif modified < -self.threshold_ms:
            self._over_ms = -1.0
            self._over_count = 0
            self.usage = BandwidthUsage.UNDERUSING
        else:
            self._over_ms = -1.0
            self._over_count = 0
            self.usage = BandwidthUsage.NORMAL
        self._previous_trend = self.trend
        self._update_threshold(modified, now_ms)

    def _update_threshold(self, modified: float, now_ms: float) -> None:
        last = self._threshold_updated_ms if self._threshold_updated_ms is not None else now_ms
        self._threshold_updated_ms = now_ms
        if abs(modified) > self.threshold_ms + THRESHOLD_OUTLIER_MS:
            return
        k = THRESHOLD_K_DOWN if abs(modified) < self.threshold_ms else THRESHOLD_K_UP
        step_ms = min(now_ms - last, 100.0)
        self.threshold_ms += k * (abs(modified) - self.threshold_ms) * step_ms
        self.threshold_ms = min(THRESHOLD_MAX_MS, max(THRESHOLD_MIN_MS, self.threshold_ms))


def _slope(points: Iterable[tuple[float, float]], fallback: float) -> float:
    """Least-squares slope of (x, y) points; `fallback` when x does not vary."""
    pts = list(points)
    mean_x = sum(p[0] for p in pts) / len(pts)
    mean_y = sum(p[1] for p in pts) / len(pts)
    num = sum((x - mean_x) * (y - mean_y) for x, y in pts)
    den = sum((x - mean_x) ** 2 for x, _ in pts)
    return num / den if den else fallback


# --- Acknowledged rate --------------------------------------------------------

ACKED_WINDOW_US = 500_000


class _AcknowledgedRate:
    """The rate packets reached the receiver at, over the last 0.5 s of its
    clock; None until 0.5 s of arrivals have been seen."""

    def __init__(self) -> None:
        self._packets: deque[tuple[int, int]] = deque()
        self._bytes = 0
        self._first_arrival: int | None = None
        self._last_arrival: int | None = None
        self.bps: int | None = None

    def add(self, arrival_us: int, size: int) -> None:
        if self._first_arrival is None:
            self._first_arrival = arrival_us
        if self._last_arrival is not None and arrival_us < self._last_arrival:
            arrival_us = self._last_arrival  # reordered: counted at the newest time seen
        self._last_arrival = arrival_us
        self._packets.append((arrival_us, size))
        self._bytes += size
        horizon = arrival_us - ACKED_WINDOW_US
        while self._packets and self._packets[0][0] <= horizon:
            self._bytes -= self._packets.popleft()[1]
        if arrival_us - self._first_arrival >= ACKED_WINDOW_US:
            self.bps = self._bytes * 8 * 1_000_000 // ACKED_WINDOW_US


# --- Delay-based rate control -------------------------------------------------

BACKOFF = 0.85
MAX_INCREASE_PER_S = 1.08
# Increases stop at 1.5 times what is acknowledged (plus this much).
ACKED_HEADROOM = 1.5
ACKED_HEADROOM_BPS = 10_000
ADDITIVE_RESPONSE_US = 100_000
MIN_ADDITIVE_BPS_PER_S = 4_000
MIN_MULTIPLICATIVE_BPS = 1_000
ASSUMED_FPS = 30
ASSUMED_PACKET_BYTES = 1200


class _LinkCapacity:
    """Average of the acknowledged rates at which over-use was seen, in
    kbit/s, with a normalised variance: the rate of past decreases."""

    def __init__(self) -> None:
        self.estimate_kbps: float | None = None
        self._variance = 0.4

    def _deviation(self) -> float:
        assert self.estimate_kbps is not None
        return math.sqrt(self._variance * self.estimate_kbps)

    def upper_bps(self) -> float:
        assert self.estimate_kbps is not None
        return (self.estimate_kbps + 3 * self._deviation()) * 1000

    def lower_bps(self) -> float:
        assert self.estimate_kbps is not None
        return (self.estimate_kbps - 3 * self._deviation()) * 1000

    def on_overuse(self, acked_bps: float) -> None:
        sample = acked_bps / 1000
        if self.estimate_kbps is None:
            self.estimate_kbps = sample
        else:
            self.estimate_kbps = 0.95 * self.estimate_kbps + 0.05 * sample
        norm = max(self.estimate_kbps, 1.0)
        self._variance = 0.95 * self._variance + 0.05 * (self.estimate_kbps - sample) ** 2 / norm
        self._variance = min(2.5, max(0.4, self._variance))

    def reset(self) -> None:
        self.estimate_kbps = None


class _AimdRateControl:
    """Increase / hold / decrease on the detector's verdict."""

    def __init__(self, min_bps: int, start_bps: int, max_bps: int) -> None:
        self.min_bps, self.max_bps = min_bps, max_bps
        self.bps = float(start_bps)
        self.state = RateControlState.HOLD
        self.capacity = _LinkCapacity()
        self.changed_us: int | None = None
        self.last_decrease_bps: float | None = None

    def set_estimate(self, bps: float, now_us: int) -> None:
        self.bps = min(self.max_bps, max(self.min_bps, bps))
        self.changed_us = now_us

    def time_to_reduce_further(self, now_us: int, acked_bps: int, rtt_us: int) -> bool:
        interval = min(200_000, max(10_000, rtt_us))
        if self.changed_us is None or now_us - self.changed_us >= interval:
            return True
        return acked_bps < 0.5 * self.bps  # far off already: no need to wait

    def update(self, usage: BandwidthUsage, acked_bps: int | None, now_us: int, rtt_us: int) -> None:
        if usage is BandwidthUsage.OVERUSING:
            self.state = RateControlState.DECREASE
        elif usage is BandwidthUsage.UNDERUSING:
            self.state = RateControlState.HOLD
        elif self.state is RateControlState.HOLD:
            self.state = RateControlState.INCREASE
            self.changed_us = now_us
        if self.changed_us is None:
            self.changed_us = now_us
        if self.state is RateControlState.INCREASE:
            self._increase(acked_bps, now_us, rtt_us)
        elif self.state is RateControlState.DECREASE and acked_bps is not None:
            self._decrease(acked_bps, now_us)

    def _increase(self, acked_bps: int | None, now_us: int, rtt_us: int) -> None:
        assert self.changed_us is not None
        capacity = self.capacity
        if acked_bps is not None and capacity.estimate_kbps is not None and acked_bps > capacity.upper_bps():
            capacity.reset()  # the path grew past where it used to fill: climb fast again
        limit = math.inf if acked_bps is None else ACKED_HEADROOM * acked_bps + ACKED_HEADROOM_BPS
        elapsed_s = (now_us - self.changed_us) / 1e6
        self.changed_us = now_us
        if self.bps >= limit:
            return  # the application sends less: do not climb on rates nobody tried
        if capacity.estimate_kbps is not None:
            step = self._additive_bps_per_s(rtt_us) * elapsed_s
        else:
            step = max(self.bps * (MAX_INCREASE_PER_S ** min(elapsed_s, 1.0) - 1), MIN_MULTIPLICATIVE_BPS)
        self.bps = min(self.max_bps, self.bps + step, max(limit, self.bps))

    def _additive_bps_per_s(self, rtt_us: int) -> float:
        # About half a packet of the current frame size per response time.
        frame_bytes = self.bps / 8 / ASSUMED_FPS
        packets = max(1, math.ceil(frame_bytes / ASSUMED_PACKET_BYTES))
        packet_bits = frame_bytes * 8 / packets
        response_s = (rtt_us + ADDITIVE_RESPONSE_US) / 1e6
        return max(MIN_ADDITIVE_BPS_PER_S, 0.5 * packet_bits / response_s)

    def _decrease(self, acked_bps: int, now_us: int) -> None:
        capacity = self.capacity
        target = BACKOFF * acked_bps
        if target > self.bps and capacity.estimate_kbps is not None:
            target = BACKOFF * capacity.estimate_kbps * 1000
        if target < self.bps:
            self.last_decrease_bps = self.bps - target
            self.bps = max(self.min_bps, target)
        if capacity.estimate_kbps is not None and acked_bps < capacity.lower_bps():
            capacity.reset()  # the path shrank: forget where it used to fill
        capacity.on_overuse(acked_bps)
        self.state = RateControlState.HOLD
        self.changed_us = now_us


# --- Loss-based control -------------------------------------------------------

LOSS_LOW = 0.02
LOSS_HIGH = 0.10
LOSS_MIN_PACKETS = 20
LOSS_DECREASE_INTERVAL_US = 300_000
LOSS_HISTORY_US = 1_000_000


class _LossBasedControl:
    """Raise by 8 % over the lowest rate of the last second under 2 % loss,
    hold from 2 to 10 %, cut by half the loss fraction above 10 %, at most
    once per 300 ms plus a round trip."""

    def __init__(self, start_bps: int) -> None:
        self.bps = float(start_bps)
        self.fraction: float | None = None
        self._lost = 0
        self._expected = 0
        self._history: deque[tuple[int, float]] = deque()
        self._decreased_us: int | None = None
        self._acted_on_fraction = False  # one decrease per sample, however often it is looked at

    def add(self, lost: int, expected: int) -> None:
        self._lost += lost
        self._expected += expected
        if self._expected >= LOSS_MIN_PACKETS:
            self.fraction = self._lost / self._expected
            self._lost = self._expected = 0
            self._acted_on_fraction = False

    def set(self, bps: float) -> None:
        self.bps = bps
        self._history.clear()

    def _remember(self, now_us: int) -> None:
        while self._history and self._history[-1][1] >= self.bps:
            self._history.pop()  # only the lowest since matters
        self._history.append((now_us, self.bps))
        while self._history[0][0] < now_us - LOSS_HISTORY_US:
            self._history.popleft()

    def update(self, now_us: int, rtt_us: int, ceiling_bps: float) -> bool:
        """Returns whether the loss made it decrease."""
        self._remember(now_us)
        decreased = False
        fraction = self.fraction
        if fraction is not None and fraction < LOSS_LOW:
            # From the lowest of the last second, so feedback coming often does not compound.
            self.bps = max(self.bps, self._history[0][1] * MAX_INCREASE_PER_S + MIN_MULTIPLICATIVE_BPS)
        elif fraction is not None and fraction > LOSS_HIGH:
            due = self._decreased_us is None or now_us - self._decreased_us >= LOSS_DECREASE_INTERVAL_US + rtt_us
            if due and not self._acted_on_fraction:
                self.bps *= 1 - 0.5 * fraction
                self._decreased_us = now_us
                self._acted_on_fraction = True
                decreased = True
        self.bps = min(self.bps, ceiling_bps)
        return decreased


# --- Probing ------------------------------------------------------------------

PROBE_MIN_PACKETS = 5
PROBE_MIN_DURATION_US = 15_000
# Short probes at low rates span a few ms, where timer jitter decides the result.
PROBE_MIN_BYTES = 2500
INITIAL_PROBE_FACTORS = (3, 6)
# A result above this share of the probed rate means the path may hold more: once the raise it
# gave is confirmed, probe again a step higher.
PROBE_FURTHER_SHARE = 0.7
PROBE_FURTHER_FACTOR = 2
# A shaper's token bucket lets a probe smaller than its burst through at the probe's own rate,
# so a result proves nothing beyond what media confirms: it raises the estimate at most this
# many times the acknowledged rate, and only for as long as the delay does not rise.
PROBE_STEP_START = 2.0  # at the start and when the application comes back: far below the path
PROBE_STEP_PERIODIC = 1.3  # from a rate the path was carrying: a small step
# A periodic probe raises the estimate only if the path carried nearly all of it.
PROBE_PERIODIC_HELD = 0.9
PROBE_CHECK_MIN_US = 500_000
PROBE_CHECK_MAX_US = 1_000_000
# Beyond a round trip, the time an overshoot takes to show as a queue.
PROBE_CHECK_QUEUE_US = 500_000
PROBE_DELAY_RISE_US = 25_000
PROBE_DELAY_BASE_US = 1_000_000
# A raise the delay refuted falls back to no more than this share of the acknowledged rate, so
# the queue it left drains; a probe reading below the estimate lowers it no further either.
PROBE_DROP_ACKED = 0.85
PROBE_MAX_INTERVAL_US = 1_000_000
PROBE_MIN_RECEIVED_SHARE = 0.8
# Received well below the sent rate: the path is full and the received rate is its capacity.
PROBE_SATURATED_SHARE = 0.9
PROBE_SATURATED_USE = 0.95
PROBE_MAX_RATIO = 2.0
# After this long without over-use, loss-based decrease or probe, and not application-limited,
# probe a step over the target: capacity that grew is found in seconds, not at 8 % a second.
PERIODIC_PROBE_US = 3_000_000
# Each periodic probe whose raise the delay refuted doubles the wait before the next, up to this.
PERIODIC_PROBE_MAX_US = 12_000_000
MAX_PROBE_CLUSTERS = 16
MAX_PROBE_PACKETS = 4096
# Sending less than this share of the target means the application, not the path, sets the rate
# (above 1 / 1.5: held at 1.5 times what is acknowledged, an application sending less is still seen).
ALR_START_SHARE = 0.75
ALR_END_SHARE = 0.85
SENT_WINDOW_US = 500_000


class _ProbeRecord:
    __slots__ = ("cluster", "step", "sent", "received")

    def __init__(self, cluster: ProbeCluster, step: float) -> None:
        self.cluster = cluster
        self.step = step
        self.sent = 0
        self.received: list[tuple[int, int, int]] = []  # (send_us, arrival_us, size)


def _probe_rate(record: _ProbeRecord) -> float | None:
    """The rate a probe cluster measured, or None when it measured nothing
    trustworthy."""
    cluster, received = record.cluster, record.received
    if len(received) < PROBE_MIN_RECEIVED_SHARE * cluster.min_packets:
        return None
    if sum(r[2] for r in received) < PROBE_MIN_RECEIVED_SHARE * cluster.min_bytes:
        return None
    by_send = sorted(received)
    by_arrival = sorted(received, key=lambda r: r[1])
    send_interval = by_send[-1][0] - by_send[0][0]
    arrival_interval = by_arrival[-1][1] - by_arrival[0][1]
    if not (0 < send_interval <= PROBE_MAX_INTERVAL_US and 0 < arrival_interval <= PROBE_MAX_INTERVAL_US):
        return None
    total = sum(r[2] for r in received)
    # The last packet sent adds no send time, the first to arrive no arrival time.
    send_bps = (total - by_send[-1][2]) * 8e6 / send_interval
    receive_bps = (total - by_arrival[0][2]) * 8e6 / arrival_interval
    if receive_bps > PROBE_MAX_RATIO * send_bps:
        return None
    if receive_bps < PROBE_SATURATED_SHARE * send_bps:
        return PROBE_SATURATED_USE * receive_bps
    return min(send_bps, receive_bps)


class _ProbeCheck:
    """A raise on a probe's word, on trial until media sent after it arrives
    without the queuing delay rising."""

    __slots__ = ("base_bps", "raised_us", "until_us", "delay_base_us", "step", "further", "media_seen")

    def __init__(self, base_bps: float, raised_us: int, until_us: int, delay_base_us: int | None,
                 step: float, further: bool) -> None:
        self.base_bps, self.raised_us, self.until_us = base_bps, raised_us, until_us
        self.delay_base_us, self.step, self.further = delay_base_us, step, further
        self.media_seen = 0


# --- The estimator ------------------------------------------------------------


class BandwidthEstimator:
    """Google Congestion Control on the sender (see the module text).

    `min_bps <= start_bps <= max_bps`, in bits per second, bound every target.
    `pacing_factor` (1.5 to 2.5 is usual) scales the target into the pacing
    rate. Probes are asked for at the start (3 and 6 times the start rate;
    `initial_probing=False` leaves them out), when the application sends its
    full rate again after sending less, and at 1.3 times the target after 3 s
    without over-use, loss-based decrease or probe while the application is
    not limited (`periodic_probing=False` leaves those out; each one the
    delay refutes doubles the wait, up to 12 s); `request_probe` asks for one.

    A probe may pass a shaper's token bucket within its burst and read as
    its own rate, so a result above the estimate raises it at most twice
    the acknowledged rate (twice the estimate before one is known; 1.3
    times for a periodic probe), on trial: if media sent after the raise
    arrives with its one-way delay 25 ms above the lowest of the second
    before, the raise is undone (to 0.85 times the acknowledged rate, so
    the queue drains); if not within a round trip plus 0.5 s (1 s at most),
    it stands, and when the result filled at least 70 % of its probe
    another probe a step higher follows.

    Feed it, in time order, every packet sent (`on_packet_sent` or
    `on_packets_sent`: media, retransmissions, padding and probes alike) and
    every feedback (`on_feedback`); after each, read `target_bps` and
    `pacing_bps`, and send what `take_probes` returns.

    `application_limited` says whether the sender has been sending less
    than 3/4 of the target over the last 0.5 s (then the target does not
    climb beyond 1.5 times what is acknowledged, and no periodic probe is
    sent); `last_probe_bps` is the last rate a probe measured, or None.
    """

    def __init__(
        self,
        min_bps: int,
        start_bps: int,
        max_bps: int,
        *,
        pacing_factor: float = 2.5,
        initial_probing: bool = True,
        periodic_probing: bool = True,
    ) -> None:
        if not 0 < min_bps <= start_bps <= max_bps:
            raise ValueError("the bitrates must satisfy 0 < min_bps <= start_bps <= max_bps")
        if pacing_factor < 1.0:
            raise ValueError("pacing_factor must be at least 1")
        self.min_bps, self.start_bps, self.max_bps = min_bps, start_bps, max_bps
        self.pacing_factor = pacing_factor
        self._groups = _SendGroups()
        self._trendline = _Trendline()
        self._acked = _AcknowledgedRate()
        self._rate = _AimdRateControl(min_bps, start_bps, max_bps)
        self._loss = _LossBasedControl(start_bps)
        self._rtt_us = DEFAULT_RTT_US
        self._rtt_reported = False
        self._rtt_measured = False
        # Probing.
        self._initial_probing = initial_probing
        self._periodic_probing = periodic_probing
        self._calm_since_us: int | None = None
        self._probes_taken = False
        self._pending: list[ProbeCluster] = []
        self._probes: dict[int, _ProbeRecord] = {}
        self._probe_of: dict[int, tuple[int, int]] = {}  # sequence & 0xFFFF -> (send_us, cluster id)
        self._next_cluster = 1
        self._check: _ProbeCheck | None = None
        self._periodic_wait_us = PERIODIC_PROBE_US
        # (feedback time, smallest one-way delay of its media packets), for the delay before a raise.
        self._delays: deque[tuple[int, int]] = deque()
        self.last_probe_bps: int | None = None
        # Application-limited detection, from what is sent outside probes.
        self._sent: deque[tuple[int, int]] = deque()
        self._sent_bytes = 0
        self._first_sent_us: int | None = None
        self.application_limited = False

    # -- Results ------------------------------------------------------------

    @property
    def target_bps(self) -> int:
        """What the encoders together should produce, in bits per second."""
        bps = min(self._rate.bps, self._loss.bps)
        return int(min(self.max_bps, max(self.min_bps, bps)))

    @property
    def pacing_bps(self) -> int:
        """The rate the pacer should send at, in bits per second."""
        return int(self.target_bps * self.pacing_factor)

    @property
    def delay_based_bps(self) -> int:
        """The delay-based rate controller's estimate, in bits per second."""
        return int(self._rate.bps)

    @property
    def loss_based_bps(self) -> int:
        """The loss-based estimate, in bits per second (never above the delay-based one)."""
        return int(min(self._loss.bps, self._rate.bps))

    @property
    def acknowledged_bps(self) -> int | None:
        """The rate feedback says packets arrived at over the last 0.5 s, in
        bits per second (probes left out); None until known."""
        return self._acked.bps

    @property
    def usage(self) -> BandwidthUsage:
        """The delay detector's latest verdict."""
        return self._trendline.usage

    @property
    def rate_state(self) -> RateControlState:
        """The delay-based rate controller's state."""
        return self._rate.state

    @property
    def threshold_ms(self) -> float:
        """The adaptive over-use threshold, in milliseconds."""
        return self._trendline.threshold_ms

    @property
    def loss_fraction(self) -> float | None:
        """The last loss fraction taken over at least 20 packets, or None."""
        return self._loss.fraction

    @property
    def rtt_us(self) -> int:
        """The round trip used, in microseconds (200 ms until measured)."""
        return self._rtt_us

    # -- Inputs -------------------------------------------------------------

    def on_packet_sent(self, sequence: int, send_time_us: int, size: int, probe_cluster_id: int | None = None) -> None:
        """One packet put on the wire: its transport-wide sequence number
        (16-bit or unwrapped), send time, size in bytes, and the id of the
        probe cluster it belongs to, if any."""
        if probe_cluster_id is not None:
            record = self._probes.get(probe_cluster_id)
            if record is not None:
                record.sent += 1
                self._probe_of[sequence & 0xFFFF] = (send_time_us, probe_cluster_id)
                if len(self._probe_of) > MAX_PROBE_PACKETS:  # their feedback was lost
                    del self._probe_of[next(iter(self._probe_of))]
            return
        self._track_sent(send_time_us, size)

    def on_packets_sent(self, records: Iterable[tuple[int, int, int]], probe_cluster_id: int | None = None) -> None:
        """Packets put on the wire, as (sequence, send_time_us, size) records
        in send order (the shape of `VideoSendPipeline.take_send_log()`)."""
        for sequence, send_time_us, size in records:
            self.on_packet_sent(sequence, send_time_us, size, probe_cluster_id)

    def on_rtt(self, rtt_us: int) -> None:
        """A round trip measured elsewhere (RTCP reports), in microseconds;
        preferred to the one feedback gives."""
        self._rtt_us = max(1, rtt_us)
        self._rtt_reported = True

    def on_loss_report(self, fraction_lost: float, packets: int, now_us: int) -> None:
        """Loss seen by the receiver over `packets` packets (an RTCP receiver
        report's fraction lost, 0 to 1), for a sender whose feedback does not
        report losses. Feedback that does should not also be counted here."""
        lost = round(fraction_lost * packets)
        self._loss.add(lost, packets)
        self._update_loss(now_us)

    def on_feedback(self, results: Sequence[PacketResult], now_us: int) -> int:
        """One transport-wide feedback's results, in sequence order, received
        at `now_us` (sender's clock). Returns the new `target_bps`."""
        received = [r for r in results if r.arrival_time_us is not None]
        self._update_rtt(received, now_us)
        probe, probe_sequences = self._read_probes(results)
        media = [r for r in received if r.sequence not in probe_sequences]
        for r in sorted(received, key=_arrival):
            assert r.arrival_time_us is not None
            if r.sequence not in probe_sequences:  # a probe's burst is not the rate the media gets through
                self._acked.add(r.arrival_time_us, r.size)
            delta = self._groups.add(r.send_time_us, r.arrival_time_us)
            if delta is not None:
                send_delta, arrival_delta, arrival_us = delta
                self._trendline.update(send_delta / 1000, arrival_delta / 1000, arrival_us / 1000)
        refuted = self._check_probe_raise(media, now_us)
        if not refuted:
            self._update_delay_based(probe, now_us)
        self._note_delays(media, now_us)
        self._loss.add(len(results) - len(received), len(results))
        self._update_loss(now_us)
        self._update_probing(probe[0] if probe is not None else None, now_us)
        return self.target_bps

    # -- Probes -------------------------------------------------------------

    def take_probes(self, now_us: int) -> list[ProbeCluster]:
        """The probe clusters to send now (the start-up ones on the first
        call), each once."""
        if not self._probes_taken:
            self._probes_taken = True
            if self._initial_probing and self.start_bps < self.max_bps:
                rates = sorted({min(f * self.start_bps, self.max_bps) for f in INITIAL_PROBE_FACTORS})
                for bps in rates:
                    self._queue_probe(bps, now_us, PROBE_STEP_START)
        pending, self._pending = self._pending, []
        return pending

    def request_probe(self, now_us: int, bitrate_bps: int | None = None) -> ProbeCluster | None:
        """Asks for a probe at `bitrate_bps` (default twice the target), for
        when the application is about to send more than it has been, so the
        target is raised on a measurement rather than on trust. None when
        the target is already at the maximum."""
        bps = bitrate_bps if bitrate_bps is not None else PROBE_FURTHER_FACTOR * self.target_bps
        if self.target_bps >= self.max_bps:
            return None
        return self._queue_probe(bps, now_us, PROBE_STEP_START)

    def _queue_probe(self, bps: float, now_us: int, step: float) -> ProbeCluster:
        bps = min(bps, self.max_bps)
        min_bytes = max(PROBE_MIN_BYTES, math.ceil(bps * PROBE_MIN_DURATION_US / 8e6))
        cluster = ProbeCluster(self._next_cluster, int(bps), PROBE_MIN_PACKETS, min_bytes)
        self._next_cluster += 1
        self._pending.append(cluster)
        self._probes[cluster.id] = _ProbeRecord(cluster, step)
        self._calm_since_us = now_us
        while len(self._probes) > MAX_PROBE_CLUSTERS:
            del self._probes[next(iter(self._probes))]
        return cluster

    def _read_probes(self, results: Sequence[PacketResult]) -> tuple[tuple[float, _ProbeRecord] | None, set[int]]:
        """The best rate a probe cluster with new results measured with its
        cluster, and the sequence numbers of the probe packets among `results`."""
        touched: dict[int, _ProbeRecord] = {}
        sequences: set[int] = set()
        for r in results:
            entry = self._probe_of.get(r.sequence & 0xFFFF)
            if entry is None or entry[0] != r.send_time_us:
                continue
            del self._probe_of[r.sequence & 0xFFFF]
            sequences.add(r.sequence)
            record = self._probes.get(entry[1])
            if record is not None and r.arrival_time_us is not None:
                record.received.append((r.send_time_us, r.arrival_time_us, r.size))
                touched[entry[1]] = record
        best: tuple[float, _ProbeRecord] | None = None
        for record in touched.values():
            bps = _probe_rate(record)
            if bps is not None and (best is None or bps > best[0]):
                best = (bps, record)
        return best, sequences

    def _update_probing(self, probe_bps: float | None, now_us: int) -> None:
        if probe_bps is not None:
            self.last_probe_bps = int(probe_bps)
        check = self._check
        if check is not None:
            if now_us < check.until_us or check.media_seen == 0:
                return
            # Media at the raised rate arrived without the delay rising: the raise stands.
            self._check = None
            if check.step == PROBE_STEP_PERIODIC:
                self._periodic_wait_us = PERIODIC_PROBE_US
            if check.further and self.target_bps < self.max_bps:
                self._queue_probe(check.step * self._rate.bps, now_us, check.step)
            return
        self._probe_when_calm(now_us)

    def _probe_when_calm(self, now_us: int) -> None:
        if self._calm_since_us is None:
            self._calm_since_us = now_us
        if not self._periodic_probing or not self._probes_taken or self.application_limited:
            return
        if now_us - self._calm_since_us >= self._periodic_wait_us and self.target_bps < self.max_bps:
            self._queue_probe(PROBE_STEP_PERIODIC * self.target_bps, now_us, PROBE_STEP_PERIODIC)

    # -- Estimates ----------------------------------------------------------

    def _update_rtt(self, received: list[PacketResult], now_us: int) -> None:
        if self._rtt_reported or not received:
            return
        # Includes how long the receiver held the feedback: an upper bound, as libwebrtc's.
        sample = now_us - max(r.send_time_us for r in received)
        if sample <= 0:
            return
        if not self._rtt_measured:
            self._rtt_us, self._rtt_measured = sample, True
        else:
            self._rtt_us = (7 * self._rtt_us + sample) // 8

    def _update_delay_based(self, probe: tuple[float, _ProbeRecord] | None, now_us: int) -> None:
        usage = self._trendline.usage
        acked = self._acked.bps
        rate = self._rate
        if usage is BandwidthUsage.OVERUSING:
            self._calm_since_us = now_us
            if self._check is not None:  # the detector has its own answer to the raise
                if self._check.step == PROBE_STEP_PERIODIC:
                    self._periodic_wait_us = min(PERIODIC_PROBE_MAX_US, 2 * self._periodic_wait_us)
                self._check = None
            if acked is not None and rate.time_to_reduce_further(now_us, acked, self._rtt_us):
                rate.update(usage, acked, now_us, self._rtt_us)
        elif probe is not None:
            self._adopt_probe(probe[0], probe[1], acked, now_us)
        else:
            rate.update(usage, acked, now_us, self._rtt_us)

    def _adopt_probe(self, probe_bps: float, record: _ProbeRecord, acked: int | None, now_us: int) -> None:
        rate = self._rate
        if probe_bps <= rate.bps:
            # The path is full below the estimate; but a probe sharing the queue with media reads
            # low: never below slightly under what media gets through.
            floor = rate.bps if acked is None else min(rate.bps, PROBE_DROP_ACKED * acked)
            rate.set_estimate(max(probe_bps, floor), now_us)
            return
        # Above the estimate a probe may have passed in a shaper's burst: raise at most a step over
        # what media gets through, on trial.
        if record.step == PROBE_STEP_PERIODIC and probe_bps < PROBE_PERIODIC_HELD * record.cluster.bitrate_bps:
            return  # asked whether the path holds a step more, and it does not: the detector has the rest
        check = self._check
        reference = float(acked) if acked is not None else rate.bps
        if check is not None:
            reference = min(reference, check.base_bps)  # a chain of results before media caught up
        raised = min(probe_bps, record.step * reference)
        if raised <= rate.bps:
            return
        base_bps = check.base_bps if check is not None else rate.bps
        delay_base = min((d for _, d in self._delays), default=None)
        window = min(PROBE_CHECK_MAX_US, max(PROBE_CHECK_MIN_US, self._rtt_us + PROBE_CHECK_QUEUE_US))
        further = probe_bps >= PROBE_FURTHER_SHARE * record.cluster.bitrate_bps
        self._check = _ProbeCheck(base_bps, now_us, now_us + window, delay_base, record.step, further)
        rate.set_estimate(raised, now_us)
        self._loss.set(max(self._loss.bps, min(raised, self.max_bps)))

    def _note_delays(self, media: list[PacketResult], now_us: int) -> None:
        delays = [r.arrival_time_us - r.send_time_us for r in media if r.arrival_time_us is not None]
        if delays:
            self._delays.append((now_us, min(delays)))
        while self._delays and self._delays[0][0] < now_us - PROBE_DELAY_BASE_US:
            self._delays.popleft()

    def _check_probe_raise(self, media: list[PacketResult], now_us: int) -> bool:
        """Whether media sent since a raise on a probe's word queued up: then
        the raise is undone, and the estimate set where the queue drains."""
        check = self._check
        if check is None:
            return False
        after = sorted((r.send_time_us, r.arrival_time_us) for r in media
                       if r.arrival_time_us is not None and r.send_time_us >= check.raised_us)
        if not after:
            return False
        check.media_seen += len(after)
        if check.delay_base_us is None:
            return False
        newest = after[len(after) // 2:]
        delays = sorted(arrival - send for send, arrival in newest)
        if delays[len(delays) // 2] - check.delay_base_us <= PROBE_DELAY_RISE_US:
            return False
        self._check = None
        acked = self._acked.bps
        # Below what media got through while on trial, or where it stood before the raise.
        undo = check.base_bps if acked is None else min(self._rate.bps, PROBE_DROP_ACKED * acked)
        self._rate.set_estimate(undo, now_us)
        self._rate.state = RateControlState.HOLD
        self._loss.bps = min(self._loss.bps, max(undo, self.min_bps))
        self._calm_since_us = now_us
        if check.step == PROBE_STEP_PERIODIC:
            self._periodic_wait_us = min(PERIODIC_PROBE_MAX_US, 2 * self._periodic_wait_us)
        return True

    def _update_loss(self, now_us: int) -> None:
        if self._loss.update(now_us, self._rtt_us, self._rate.bps):
            self._calm_since_us = now_us

    def _track_sent(self, send_time_us: int, size: int) -> None:
        if self._first_sent_us is None:
            self._first_sent_us = send_time_us
        self._sent.append((send_time_us, size))
        self._sent_bytes += size
        while self._sent[0][0] <= send_time_us - SENT_WINDOW_US:
            self._sent_bytes -= self._sent.popleft()[1]
        if send_time_us - self._first_sent_us < SENT_WINDOW_US:
            return
        sent_bps = self._sent_bytes * 8e6 / SENT_WINDOW_US
        if not self.application_limited and sent_bps < ALR_START_SHARE * self.target_bps:
            self.application_limited = True
        elif self.application_limited and sent_bps > ALR_END_SHARE * self.target_bps:
            # The application wants the rate again: measure the path before climbing on it.
            self.application_limited = False
            if self._probes_taken:
                self.request_probe(send_time_us)


def _arrival(r: PacketResult) -> int:
    assert r.arrival_time_us is not None
    return r.arrival_time_us


# --- For the client -----------------------------------------------------------


class CongestionController:
    """The one object a sending client holds for congestion control.

    Rates are bits per second, sizes bytes, times microseconds on the
    sender's monotonic clock. Wire it as follows:

    - every packet sent: `on_sent(take_send_log())` (media, RTX, padding), or
      `on_sent(records, probe_cluster_id=c.id)` for a probe's packets;
    - every transport-wide feedback: `on_feedback(results, now_us)`;
    - the encoders: set them to `target_bps` (split among streams), from the
      `on_target(target_bps, pacing_bps)` callback or by polling;
    - the pacer: let packets out at `pacing_bps`; send each `ProbeCluster`
      that `take_probes(now_us)` returns at its own rate.
    """

    def __init__(
        self,
        min_bps: int,
        start_bps: int,
        max_bps: int,
        *,
        on_target: Callable[[int, int], None] | None = None,
        pacing_factor: float = 2.5,
        initial_probing: bool = True,
        periodic_probing: bool = True,
    ) -> None:
        self.estimator = BandwidthEstimator(
            min_bps,
            start_bps,
            max_bps,
            pacing_factor=pacing_factor,
            initial_probing=initial_probing,
            periodic_probing=periodic_probing,
        )
        self._on_target = on_target
        self._reported = self.estimator.target_bps

    @property
    def target_bps(self) -> int:
        """What the encoders together should produce, in bits per second."""
        return self.estimator.target_bps

    @property
    def pacing_bps(self) -> int:
        """The rate the pacer should send at, in bits per second."""
        return self.estimator.pacing_bps

    def on_sent(self, records: Iterable[tuple[int, int, int]], probe_cluster_id: int | None = None) -> None:
        """Packets sent, as (sequence, send_time_us, size) records in send order."""
        self.estimator.on_packets_sent(records, probe_cluster_id)

    def on_feedback(self, results: Sequence[PacketResult], now_us: int) -> int:
        """One feedback's results in sequence order; returns `target_bps`
        and calls `on_target` when it changed."""
        self.estimator.on_feedback(results, now_us)
        self._notify()
        return self.target_bps

    def on_loss_report(self, fraction_lost: float, packets: int, now_us: int) -> None:
        """Loss from RTCP receiver reports, when feedback does not carry it."""
        self.estimator.on_loss_report(fraction_lost, packets, now_us)
        self._notify()

    def on_rtt(self, rtt_us: int) -> None:
        """A round trip measured from RTCP reports, in microseconds."""
        self.estimator.on_rtt(rtt_us)

    def take_probes(self, now_us: int) -> list[ProbeCluster]:
        """Probe clusters for the pacer to send now."""
        return self.estimator.take_probes(now_us)

    def _notify(self) -> None:
        target = self.target_bps
        if target != self._reported:
            self._reported = target
            if self._on_target is not None:
                self._on_target(target, self.pacing_bps)
