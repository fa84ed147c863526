"""Receive-side RTP: one stream put back in order, with loss recovery.

`ReorderBuffer` puts one stream's packets back in sequence order, asks for the
missing ones (`nacks`), waits for them for a time that follows the round trip
and the jitter, and gives a gap up exactly once, saying so on the next packet
it releases (`Packet.lost_before`), so a video receiver can ask for a key
frame instead of waiting for good. A packet far from the stream's numbers is
believed only when the next packets confirm it (RFC 3550 A.1), so one stray
number costs nothing. `unwrap_rtx` turns a retransmission back into its media
packet; `ReceiveStatistics` counts what a receiver report needs.

Neither class is thread-safe: one thread, or one lock around every call.

Sequence numbers given to and returned by this module are the 16-bit values
of the wire; timestamps are 32-bit; times are `time.monotonic()` seconds.
"""

from __future__ import annotations

import time
from collections import deque
from collections.abc import Callable
from typing import NamedTuple, Protocol

from .rtcp import ReportBlock

__all__ = [
    "DEFAULT_RTT_MS",
    "MAX_DROPOUT",
    "MAX_HOLD_S",
    "MAX_JUMP",
    "MAX_MISORDER",
    "MIN_HOLD_S",
    "PROBATION",
    "RTT_WINDOW_S",
    "Packet",
    "ReceiveStatistics",
    "ReorderBuffer",
    "hold_seconds",
    "unwrap_rtx",
]

# Used until a round-trip time is known.
DEFAULT_RTT_MS = 100.0
MIN_HOLD_S = 0.020
MAX_HOLD_S = 0.500
# The largest round trip of this many seconds is the one in use.
RTT_WINDOW_S = 5.0
_RTT_SAMPLE_S = 0.2
# Probation for strays (RFC 3550 A.1, in sequence numbers): a jump ahead of
# more than MAX_JUMP, or a step more than MAX_MISORDER behind the play-out
# point, waits for a packet within MAX_JUMP of it, for at most PROBATION new
# numbers of the stream; a confirmed jump of MAX_DROPOUT or more restarts
# the counts.
MAX_JUMP = 32
MAX_MISORDER = 100
MAX_DROPOUT = 3000
PROBATION = 2


def hold_seconds(rtt_ms: float | None, jitter_ms: float = 0.0) -> float:
    """How long a gap is waited for: 1.5 round trips plus four times the
    interarrival jitter plus 10 ms, within 20 to 500 ms (`DEFAULT_RTT_MS`
    when the round trip is not known)."""
    rtt = DEFAULT_RTT_MS if rtt_ms is None or rtt_ms != rtt_ms else rtt_ms
    jitter = jitter_ms if jitter_ms == jitter_ms and jitter_ms > 0.0 else 0.0
    return min(MAX_HOLD_S, max(MIN_HOLD_S, 0.0015 * rtt + 0.004 * jitter + 0.010))


def unwrap_rtx(payload: bytes) -> tuple[int, bytes]:
    """An RTX payload (RFC 4588) as (original sequence number, original
    payload). Raises `ValueError` when it is shorter than the 2-byte original
    sequence number."""
    if len(payload) < 2:
        raise ValueError("RTX payload is shorter than its original sequence number")
    return (payload[0] << 8) | payload[1], payload[2:]

# --- Receiving ----------------------------------------------------------------


class Packet(NamedTuple):
    """A packet as the reorder buffer releases it, in sequence order.

    `lost_before` is the number of sequence numbers given up just before this
    packet (0 normally): each given-up gap is reported exactly once, on the
    packet that follows it.
    """

    sequence: int
    timestamp: int
    marker: bool
    payload: bytes
    lost_before: int = 0


# Builds a Packet without the Python-level constructor call (hot path).
_new_packet: Callable[[type[Packet], tuple[int, int, bool, bytes, int]], Packet] = tuple.__new__


class ReceiveStatistics:
    """Receive counters of one stream, as RFC 3550 defines them for a receiver
    report, fed by the `ReorderBuffer` of the stream.

    - `expected`: sequence numbers from the first packet to the highest seen;
    - `received`: distinct sequence numbers that arrived (first transmissions,
      retransmissions and late ones; duplicates not);
    - `lost`: `expected - received`, never below 0 (also in `report_block`);
    - `recovered`: sequence numbers that first arrived as a retransmission in
      time to be released;
    - `duplicated`: arrivals of a sequence number already held or released;
    - `late`: arrivals of a sequence number already given up;
    - `discarded`: strays, arrivals far from the stream's numbers that the
      packets after them did not confirm (see `ReorderBuffer`);
    - `jitter`: interarrival jitter in timestamp units (RFC 3550 A.8), from
      every first transmission, late ones included; not from
      retransmissions, whose delay is not the network's.

    When the stream's numbering starts again (a restart confirmed by the
    packet after it, or the first packet after `ReorderBuffer.reset`),
    `expected`, `received`, `lost` and the report's fraction and cumulative
    loss count from the new start, as RFC 3550 A.1 `init_seq` does; the other
    counters and the jitter go on.

    Not thread-safe, like its buffer: read it (and call `report_block`)
    under the same lock as the buffer's calls, or on the same thread.
    """

    __slots__ = (
        "clock_rate",
        "_base",
        "_highest",
        "received",
        "recovered",
        "duplicated",
        "late",
        "discarded",
        "_jitter",
        "_transit",
        "_expected_prior",
        "_received_prior",
    )

    def __init__(self, clock_rate: int = 90000) -> None:
        if clock_rate <= 0:
            raise ValueError("clock_rate must be positive")
        self.clock_rate = clock_rate
        self._base: int | None = None
        self._highest = -1
        self.received = 0
        self.recovered = 0
        self.duplicated = 0
        self.late = 0
        self.discarded = 0
        self._jitter = 0.0
        self._transit: float | None = None
        self._expected_prior = 0
        self._received_prior = 0

    @property
    def expected(self) -> int:
        """Sequence numbers from the (re)start to the highest seen."""
        return 0 if self._base is None else self._highest - self._base + 1

    @property
    def lost(self) -> int:
        """`expected - received`, never below 0."""
        return max(0, self.expected - self.received)

    @property
    def jitter(self) -> float:
        """Interarrival jitter in timestamp units (RFC 3550 A.8)."""
        return self._jitter

    @property
    def extended_highest_sequence(self) -> int:
        """Highest sequence number seen, with the count of wraps in the upper
        16 bits, counted from the first packet's (0 before the first packet)."""
        base = self._base
        if base is None:
            return 0
        return (self._highest - base + (base & 0xFFFF)) & 0xFFFFFFFF

    def _start(self, extended: int) -> None:
        # RFC 3550 A.1 init_seq: the counts start again at `extended`.
        self._base = extended
        self._highest = extended - 1
        self.received = 0
        self._expected_prior = 0
        self._received_prior = 0
        self._transit = None

    def _move_base(self, extended: int) -> None:
        self._base = extended

    def _arrived(self, extended: int, timestamp: int, arrival: float, retransmitted: bool) -> None:
        # A new sequence number: counted, and timed unless retransmitted.
        self.received += 1
        if extended > self._highest:
            self._highest = extended
        if not retransmitted:
            self._time(timestamp, arrival)

    def _time(self, timestamp: int, arrival: float) -> None:
        transit = arrival * self.clock_rate - timestamp
        previous = self._transit
        self._transit = transit
        if previous is not None:
            d = transit - previous
            if d < 0:
                d = -d
            # RTP timestamps wrap at 2^32: a jump of more than half of that
            # is the wrap, not a delay.
            if d > 2147483648.0:
                d = 4294967296.0 - d
            self._jitter += (d - self._jitter) / 16.0

    def report_block(self, ssrc: int, last_sr: int = 0, delay_since_last_sr: int = 0) -> ReportBlock:
        """The report block for this stream (media SSRC `ssrc`), with the
        fraction lost since the previous call (RFC 3550 A.3). `last_sr` and
        `delay_since_last_sr` are the middle 32 bits of the last sender
        report's NTP time and the delay since it in 1/65536 s (0 when none)."""
        expected = self.expected
        interval_expected = expected - self._expected_prior
        interval_received = self.received - self._received_prior
        self._expected_prior = expected
        self._received_prior = self.received
        interval_lost = interval_expected - interval_received
        fraction = 0
        if interval_expected > 0 and interval_lost > 0:
            fraction = min(255, (interval_lost << 8) // interval_expected)
        return ReportBlock(
            ssrc=ssrc,
            fraction_lost=fraction,
            cumulative_lost=max(0, expected - self.received),
            highest_sequence=self.extended_highest_sequence,
            jitter=int(self._jitter),
            last_sr=last_sr,
            delay_since_last_sr=delay_since_last_sr,
        )


class _RttSource(Protocol):
    def __call__(self) -> float | None: ...


# A stray waiting for the packet that confirms it: (extended number, sequence,
# timestamp, marker, payload, arrival, retransmitted).
_Stray = tuple[int, int, int, bool, bytes, float, bool]


class ReorderBuffer:
    """One received stream put back in sequence order, across the 16-bit wrap.

    Feed every packet as it arrives with `push` (a retransmission after
    `unwrap_rtx`, with `retransmitted=True`), then call `release` for what can
    go out in order, `nacks` for the sequence numbers to ask for now, and
    wake up again at `next_deadline()`.

    - Duplicates and packets behind the play-out point are dropped (counted in
      `stats.duplicated` or `stats.late`).
    - A missing sequence number is held for `hold` seconds from when it was
      found missing; then its gap (the run of missing numbers it belongs to)
      is given up once, reported as `Packet.lost_before` on the next packet
      released and counted in `gaps_given_up`.
    - `nacks` returns a missing number as soon as it is found missing and
      again at most once per round trip while it is still held; never once it
      arrived or was given up.
    - Strays (RFC 3550 A.1 probation): a packet more than `MAX_JUMP` numbers
      ahead of the highest so far, or more than `MAX_MISORDER` behind the
      play-out point (and not a late one), is believed only when a packet
      within `MAX_JUMP` of it arrives before `PROBATION` new numbers of the
      stream do; otherwise it is dropped (`stats.discarded`) and costs
      nothing: no numbers found missing, nothing asked for. A garbage RTX
      header, a mis-routed packet or a buggy sender's number is a stray; a
      real outage is confirmed by the packet after it, then its numbers are
      missing like any.
    - A confirmed jump ahead of more than `capacity` numbers (a loss too long
      to recover) gives up everything before it at once; so does a hold that
      would grow beyond `capacity` numbers, whatever a batch of pushes does.
    - A confirmed jump ahead of `MAX_DROPOUT` numbers or more, or a confirmed
      step back, is a new numbering (a sender that restarted its sequence
      numbers): the buffer follows it from the packet that made it, and the
      statistics' counts start again there. A jump ahead still reports the
      numbers it skipped in `lost_before`, since a long outage looks the same.
    - The stream's start is held for one hold too: packets sent before the
      first one to arrive still come out first if they arrive within it.

    The hold is `hold_seconds(rtt, jitter)`: 1.5 round trips plus four times
    the stream's own interarrival jitter (`stats.jitter`) plus 10 ms, within
    20 to 500 ms. `rtt_ms` is a number, a callable returning the latest
    round-trip sample (for instance `lambda: transport.ping_rtt_ms`), or None
    for `DEFAULT_RTT_MS`. A callable is read at every use and at most every
    200 ms in `release`, and the largest of its values over the last
    `RTT_WINDOW_S` seconds is the round trip in use, so one short sample does
    not cut the hold while retransmissions are still on their way; a callable
    returning None (or NaN) adds no sample. `clock` gives the time when a
    method is called without `now`.

    Not thread-safe: call every method (and read `stats`) from one thread,
    or hold one lock of your own around each call, for instance when a batch
    listener pushes on the transport's thread while a timer thread wakes at
    `next_deadline()` to call `release` and `nacks`.
    """

    def __init__(
        self,
        *,
        rtt_ms: float | Callable[[], float | None] | None = None,
        clock_rate: int = 90000,
        capacity: int = 1024,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        if not 16 <= capacity <= 16384:
            raise ValueError("capacity must be in range 16..=16384")
        self._stats = ReceiveStatistics(clock_rate)
        self.capacity = capacity
        self._gaps_given_up = 0
        self._packets_given_up = 0
        self._clock = clock
        self._rtt_value: float | None = None
        self._rtt_source: _RttSource | None = None
        # (time, value) of the source's samples, values decreasing: the
        # first is the largest of the window.
        self._rtt_window: deque[tuple[float, float]] = deque()
        self._rtt_sample_at = float("-inf")  # release samples the source again then
        # The latest time given to (or read by) push, release or nacks: the
        # properties and next_deadline use it rather than reading the clock.
        self._last_now = float("-inf")
        self.rtt_ms = rtt_ms
        # Extended (unwrapped) sequence numbers: `_next` is the play-out
        # point; every number from it to `_highest` is in `_held` or in
        # `_missing`, never both.
        self._started = False
        self._start_until: float | None = None  # the start is held till then
        # No start hold and no stray waiting: the fast path in push may run.
        self._plain = False
        self._stray: _Stray | None = None
        self._stray_left = 0  # new numbers still allowed before it is dropped
        self._first = 0  # the stream's first number
        self._next = 0
        self._highest = 0
        self._held: dict[int, Packet] = {}
        # number -> found missing at; in number order, so the first is the
        # one whose hold `release` ends first.
        self._missing: dict[int, float] = {}
        self._asked: dict[int, float] = {}  # number -> last asked for at
        # No missing number is due to be asked for before this time.
        self._next_ask = float("inf")
        self._nacking = False  # nacks() was called: its times count as deadlines
        # Recently given up numbers, to tell a late arrival from a duplicate.
        self._given_up: dict[int, None] = {}
        self._ready: list[Packet] = []

    @property
    def stats(self) -> ReceiveStatistics:
        """The stream's receive counters and jitter, for receiver reports."""
        return self._stats

    @property
    def gaps_given_up(self) -> int:
        """Gaps (runs of missing numbers) given up so far, each reported once
        as `Packet.lost_before`."""
        return self._gaps_given_up

    @property
    def packets_given_up(self) -> int:
        """Sequence numbers given up so far: the sum of every `lost_before`."""
        return self._packets_given_up

    @property
    def rtt_ms(self) -> float | None:
        """The round-trip time in use, in milliseconds (None: not known): the
        number given, or the largest of a callable's values over the last
        `RTT_WINDOW_S` seconds. Set a number, a callable or None."""
        return self._smoothed_rtt(self._last_now)

    @rtt_ms.setter
    def rtt_ms(self, value: float | Callable[[], float | None] | None) -> None:
        self._rtt_window.clear()
        if callable(value):
            self._rtt_source = value
            self._rtt_value = None
        else:
            self._rtt_source = None
            self._rtt_value = None if value is None else float(value)

    @property
    def hold(self) -> float:
        """Seconds a missing packet is waited for now: `hold_seconds` of the
        round trip in use and the stream's jitter."""
        return self._hold(self._last_now)

    @property
    def pending(self) -> int:
        """Packets held waiting for a missing one."""
        return len(self._held)

    @property
    def missing(self) -> int:
        """Sequence numbers currently missing and still waited for."""
        return len(self._missing)

    def push(
        self,
        sequence: int,
        timestamp: int,
        marker: bool,
        payload: bytes,
        now: float | None = None,
        retransmitted: bool = False,
    ) -> None:
        """Takes one arrived packet (16-bit `sequence`). What it lets out in
        order is returned by the next `release`."""
        if now is None:
            now = self._clock()
        highest = self._highest
        if (sequence - highest) & 0xFFFF == 1 and self._next > highest and self._plain:
            # The next number with nothing waiting: straight out.
            self._highest = highest = highest + 1
            self._next = highest + 1
            self._stats._arrived(highest, timestamp, now, retransmitted)
            self._ready.append(_new_packet(Packet, (sequence & 0xFFFF, timestamp, marker, payload, 0)))
            return
        sequence &= 0xFFFF
        self._last_now = now
        if not self._started:
            self._started = True
            self._next = self._highest = self._first = sequence
            self._start_until = now + self._hold(now)
            self._plain = False
            self._stats._start(sequence)
        highest = self._highest
        delta = (sequence - highest) & 0xFFFF
        if delta >= 0x8000:
            delta -= 0x10000
        ext = highest + delta
        stray = self._stray
        if stray is not None and ext != stray[0] and -MAX_JUMP <= ext - stray[0] <= MAX_JUMP:
            # Its neighbour came: the stray was the stream.
            self._stray = None
            self._plain = self._start_until is None
            s_ext, s_sequence, s_timestamp, s_marker, s_payload, s_at, s_retransmitted = stray
            target = min(ext, s_ext)
            if target < self._next and not self._may_extend_start(target, now):
                self._restart(target)
            if ext < s_ext:
                self._insert(ext, sequence, timestamp, marker, payload, now, retransmitted)
            self._insert(s_ext, s_sequence, s_timestamp, s_marker, s_payload, s_at, s_retransmitted)
            if ext > s_ext:
                self._insert(ext, sequence, timestamp, marker, payload, now, retransmitted)
            return
        if self._is_stray(ext, now):
            if stray is not None:
                self._stats.discarded += 1
            self._stray = (ext, sequence, timestamp, marker, payload, now, retransmitted)
            self._stray_left = PROBATION
            self._plain = False
            return
        self._insert(ext, sequence, timestamp, marker, payload, now, retransmitted)
        if stray is not None and ext > highest:
            # A new number of the stream that is not near the stray.
            self._stray_left -= 1
            if self._stray_left <= 0:
                self._stats.discarded += 1
                self._stray = None
                self._plain = self._start_until is None

    def release(self, now: float | None = None) -> list[Packet]:
        """The packets that can go out in sequence order now, giving up the
        gaps whose hold has run out. The returned list is the caller's."""
        if now is None:
            now = self._clock()
        self._last_now = now
        if now >= self._rtt_sample_at and self._rtt_source is not None:
            self._smoothed_rtt(now)
        start_until = self._start_until
        if start_until is not None and (now >= start_until or self._highest - self._next >= self.capacity):
            self._start_until = None
            self._plain = self._stray is None
            self._drain()
        if self._missing and self._start_until is None:
            self._expire(now)
        ready = self._ready
        if not ready:
            return []
        self._ready = []
        return ready

    def nacks(self, now: float | None = None) -> list[int]:
        """The missing 16-bit sequence numbers to ask for now: each one when
        it is first found missing and again once a round trip later while it
        is still held. Marks them as asked for at `now`. A receiver that never
        calls it (audio, say) is not woken by `next_deadline` for NACKs."""
        self._nacking = True
        missing = self._missing
        if not missing:
            return []
        if now is None:
            now = self._clock()
        self._last_now = now
        if now < self._next_ask:
            return []
        asked = self._asked
        interval = self._retry_interval(now)
        due: list[int] = []
        for ext in missing:
            last = asked.get(ext)
            if last is None or now >= last + interval:
                asked[ext] = now
                due.append(ext & 0xFFFF)
        self._next_ask = min(asked.values()) + interval
        return due

    def next_deadline(self) -> float | None:
        """The earliest time at which `release` would let the start out or
        give a gap up, or `nacks` (once called) would ask again; None when
        nothing waits. After `release` (and `nacks`) at a time, the deadline
        is later than that time."""
        missing = self._missing
        start_until = self._start_until
        if not missing:
            return start_until
        # The lowest missing number's hold ends first: release gives gaps up
        # in order.
        deadline = next(iter(missing.values())) + self.hold
        if self._nacking and self._next_ask < deadline:
            deadline = self._next_ask
        if start_until is not None and start_until < deadline:
            deadline = start_until
        return deadline

    def reset(self) -> None:
        """Forgets the stream's numbering: the next packet pushed starts it
        again, and the statistics' counts (`expected`, `received`, `lost`)
        start again with it; what was held goes out with the next `release`."""
        self._flush()
        if self._stray is not None:
            self._stats.discarded += 1
            self._stray = None
        self._started = False
        self._plain = False
        self._next = self._highest = 0
        self._missing.clear()
        self._asked.clear()
        self._given_up.clear()
        self._next_ask = float("inf")

    # Internals.

    def _smoothed_rtt(self, now: float) -> float | None:
        source = self._rtt_source
        if source is None:
            return self._rtt_value
        value = source()
        window = self._rtt_window
        if value is not None and value == value:
            value = float(value)
            while window and window[-1][1] <= value:
                window.pop()
            window.append((now, value))
        horizon = now - RTT_WINDOW_S
        while window and window[0][0] < horizon:
            window.popleft()
        self._rtt_sample_at = now + _RTT_SAMPLE_S
        return window[0][1] if window else None

    def _hold(self, now: float) -> float:
        stats = self._stats
        return hold_seconds(self._smoothed_rtt(now), stats._jitter * 1000.0 / stats.clock_rate)

    def _retry_interval(self, now: float) -> float:
        rtt = self._smoothed_rtt(now)
        rtt_s = DEFAULT_RTT_MS / 1000.0 if rtt is None or rtt != rtt else rtt / 1000.0
        # Not more often than twice within the shortest hold.
        return max(rtt_s, MIN_HOLD_S / 2)

    def _is_stray(self, ext: int, now: float) -> bool:
        if ext > self._highest + MAX_JUMP:
            return True
        behind = self._next - ext
        if behind <= 0:
            return False
        start_until = self._start_until
        if start_until is not None and now < start_until:
            return behind > MAX_JUMP
        return behind > MAX_MISORDER and ext not in self._given_up

    def _may_extend_start(self, ext: int, now: float) -> bool:
        start_until = self._start_until
        return start_until is not None and now < start_until and self._highest - ext < self.capacity

    def _insert(
        self, ext: int, sequence: int, timestamp: int, marker: bool, payload: bytes, now: float, retransmitted: bool
    ) -> None:
        stats = self._stats
        highest = self._highest
        lost_before = 0
        if ext < self._next:
            if self._may_extend_start(ext, now):
                self._extend_start(ext, now)
            elif ext in self._given_up or ext < self._first:
                # Given up, or from before the stream's start: too late, but
                # its delay is the network's all the same.
                self._given_up.pop(ext, None)
                stats.late += 1
                stats.received += 1
                if not retransmitted:
                    stats._time(timestamp, now)
                return
            else:
                stats.duplicated += 1
                return
        held = self._held
        if ext in held:
            stats.duplicated += 1
            return
        if ext > highest:
            jump = ext - highest
            if jump > self.capacity or jump >= MAX_DROPOUT:
                lost_before = self._give_up_all(ext)
                if jump >= MAX_DROPOUT:
                    stats._start(ext)
            else:
                missing = self._missing
                for gap in range(highest + 1, ext):
                    missing[gap] = now
                if jump > 1 and now < self._next_ask:
                    self._next_ask = now
            self._highest = ext
        elif self._missing.pop(ext, None) is not None:
            self._asked.pop(ext, None)
            if retransmitted:
                stats.recovered += 1
        stats._arrived(ext, timestamp, now, retransmitted)
        held[ext] = Packet(sequence, timestamp, marker, payload, lost_before)
        if self._highest - self._next >= self.capacity:
            self._trim()
        elif ext == self._next and self._start_until is None:
            self._drain()

    def _extend_start(self, ext: int, now: float) -> None:
        # A packet from before the start, while the start is held: the stream
        # starts there, and the numbers between are missing (kept first, to
        # keep the missing numbers in order).
        missing = {gap: now for gap in range(ext + 1, self._next)}
        if missing and now < self._next_ask:
            self._next_ask = now
        missing.update(self._missing)
        self._missing = missing
        self._next = self._first = ext
        self._stats._move_base(ext)

    def _drain(self) -> None:
        held = self._held
        nxt = self._next
        append = self._ready.append
        packet = held.pop(nxt, None)
        while packet is not None:
            append(packet)
            nxt += 1
            packet = held.pop(nxt, None)
        self._next = nxt

    def _expire(self, now: float) -> None:
        hold = self._hold(now)
        missing = self._missing
        while missing:
            found = missing.get(self._next)
            if found is None:
                break
            if now < found + hold and self._highest - self._next < self.capacity:
                break
            self._give_up_from(self._next)
            self._drain()

    def _trim(self) -> None:
        # The hold would span more than `capacity` numbers: the oldest gaps go.
        self._start_until = None
        self._plain = self._stray is None
        while self._highest - self._next >= self.capacity:
            before = self._next
            if before in self._missing:
                self._give_up_from(before)
            self._drain()
            if self._next == before:
                break

    def _flush(self) -> None:
        # Everything held goes out now, every gap before it given up.
        self._start_until = None
        self._plain = self._stray is None
        while self._held:
            if self._next in self._missing:
                self._give_up_from(self._next)
            self._drain()

    def _give_up_from(self, start: int) -> None:
        # Gives up the run of missing numbers at `start`; the number after it
        # is held (a run ends at a packet that arrived).
        missing = self._missing
        asked = self._asked
        given_up = self._given_up
        ext = start
        while ext in missing:
            del missing[ext]
            asked.pop(ext, None)
            given_up[ext] = None
            ext += 1
        count = ext - start
        self._note_given_up(count)
        self._next = ext
        packet = self._held.get(ext)
        if packet is not None:
            self._held[ext] = packet._replace(lost_before=packet.lost_before + count)

    def _give_up_all(self, new_highest: int) -> int:
        # A jump too far to wait for: everything held goes out now and every
        # gap is given up; the numbers skipped by the jump make one more gap,
        # whose size is returned for the packet that made it.
        self._flush()
        gap = new_highest - self._next
        if gap > 0:
            self._note_given_up(gap)
        self._next = new_highest
        return gap

    def _restart(self, ext: int) -> None:
        # A new numbering from `ext`: what was held goes out, and the counts
        # start again.
        self._flush()
        self._missing.clear()
        self._asked.clear()
        self._given_up.clear()
        self._next_ask = float("inf")
        self._next = self._first = ext
        self._highest = ext - 1
        self._stats._start(ext)

    def _note_given_up(self, count: int) -> None:
        self._gaps_given_up += 1
        self._packets_given_up += count
        given_up = self._given_up
        while len(given_up) > 4 * self.capacity:
            del given_up[next(iter(given_up))]
