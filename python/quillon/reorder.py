"""Receive-side RTP: one stream put back in order, with loss recovery.

`ReorderBuffer` puts one stream's packets back in sequence order, asks for the
missing ones (`nacks`), waits for them for a time that follows the round trip,
and gives a gap up exactly once, saying so on the next packet it releases
(`Packet.lost_before`), so a video receiver can ask for a key frame instead of
waiting for good. `unwrap_rtx` turns a retransmission back into its media
packet; `ReceiveStatistics` counts what a receiver report needs.

Sequence numbers given to and returned by this module are the 16-bit values
of the wire; timestamps are 32-bit; times are `time.monotonic()` seconds.
"""

from __future__ import annotations

import time
from collections.abc import Callable
from typing import NamedTuple, Protocol

from .rtcp import ReportBlock

__all__ = [
    "DEFAULT_RTT_MS",
    "MAX_HOLD_S",
    "MIN_HOLD_S",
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

def hold_seconds(rtt_ms: float | None) -> float:
    """How long a gap is waited for: 1.5 round trips plus 10 ms, within
    20 to 500 ms (`DEFAULT_RTT_MS` when the round trip is not known)."""
    rtt = DEFAULT_RTT_MS if rtt_ms is None or rtt_ms != rtt_ms else rtt_ms
    return min(MAX_HOLD_S, max(MIN_HOLD_S, 0.0015 * rtt + 0.010))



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
    - `lost`: `expected - received`, never below 0;
    - `recovered`: sequence numbers that first arrived as a retransmission in
      time to be released;
    - `duplicated`: arrivals of a sequence number already held or released;
    - `late`: arrivals of a sequence number already given up;
    - `jitter`: interarrival jitter in timestamp units (RFC 3550 6.4.1),
      from first transmissions only, since a retransmission's delay is not
      the network's.
    """

    __slots__ = (
        "clock_rate",
        "_base",
        "_highest",
        "received",
        "recovered",
        "duplicated",
        "late",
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
        self._jitter = 0.0
        self._transit: float | None = None
        self._expected_prior = 0
        self._received_prior = 0

    @property
    def expected(self) -> int:
        return 0 if self._base is None else self._highest - self._base + 1

    @property
    def lost(self) -> int:
        return max(0, self.expected - self.received)

    @property
    def jitter(self) -> float:
        return self._jitter

    @property
    def extended_highest_sequence(self) -> int:
        """Highest sequence number seen, with the count of wraps in the upper
        16 bits, counted from the first packet's (0 before the first packet)."""
        base = self._base
        if base is None:
            return 0
        return (self._highest - base + (base & 0xFFFF)) & 0xFFFFFFFF

    def _first(self, extended: int, keep_highest: bool = False) -> None:
        self._base = extended
        if not keep_highest:
            self._highest = extended - 1

    def _arrived(self, extended: int, timestamp: int, arrival: float, retransmitted: bool) -> None:
        # A new sequence number: counted, and timed unless retransmitted.
        self.received += 1
        if extended > self._highest:
            self._highest = extended
        if retransmitted:
            return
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
            cumulative_lost=expected - self.received,
            highest_sequence=self.extended_highest_sequence,
            jitter=int(self._jitter),
            last_sr=last_sr,
            delay_since_last_sr=delay_since_last_sr,
        )


class _RttSource(Protocol):
    def __call__(self) -> float | None: ...


class ReorderBuffer:
    """One received stream put back in sequence order, across the 16-bit wrap.

    Feed every packet as it arrives with `push` (a retransmission after
    `unwrap_rtx`, with `retransmitted=True`), then call `release` for what can
    go out in order, `nacks` for the sequence numbers to ask for now, and
    wake up again at `next_deadline()`.

    - Duplicates and packets behind the play-out point are dropped (counted in
      `stats.duplicated` or `stats.late`).
    - A missing sequence number is held for `hold_seconds(rtt)` from when it
      was found missing; then its gap (the run of missing numbers it belongs
      to) is given up once, reported as `Packet.lost_before` on the next
      packet released and counted in `gaps_given_up`.
    - `nacks` returns a missing number as soon as it is found missing and
      again at most once per round trip while it is still held; never once it
      arrived or was given up.
    - A jump ahead of more than `capacity` sequence numbers (a restarted
      stream, or a loss too long to recover) gives up everything before it at
      once; so does a hold that would grow beyond `capacity` packets.
    - The stream's start is held for one hold too: packets sent before the
      first one to arrive still come out first if they arrive within it.

    `rtt_ms` is a number, a callable returning one (for instance
    `lambda: transport.ping_rtt_ms`), or None for `DEFAULT_RTT_MS`; a callable
    returning None also means the default. `clock` gives the time when a
    method is called without `now`.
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
        self.stats = ReceiveStatistics(clock_rate)
        self.capacity = capacity
        self.gaps_given_up = 0
        self.packets_given_up = 0
        self._clock = clock
        self._rtt_value: float | None = None
        self._rtt_source: _RttSource | None = None
        self.rtt_ms = rtt_ms
        # Extended (unwrapped) sequence numbers: `_next` is the play-out
        # point; every number from it to `_highest` is in `_held` or in
        # `_missing`, never both.
        self._started = False
        self._start_until: float | None = None  # the start is held till then
        self._first = 0  # the stream's first number
        self._next = 0
        self._highest = 0
        self._held: dict[int, Packet] = {}
        self._missing: dict[int, float] = {}  # number -> found missing at
        self._asked: dict[int, float] = {}  # number -> last asked for at
        # No missing number is due to be asked for before this time.
        self._next_ask = float("inf")
        # Recently given up numbers, to tell a late arrival from a duplicate.
        self._given_up: dict[int, None] = {}
        self._ready: list[Packet] = []

    @property
    def rtt_ms(self) -> float | None:
        """The round-trip time in use, in milliseconds (None: not known)."""
        if self._rtt_source is not None:
            return self._rtt_source()
        return self._rtt_value

    @rtt_ms.setter
    def rtt_ms(self, value: float | Callable[[], float | None] | None) -> None:
        if callable(value):
            self._rtt_source = value
            self._rtt_value = None
        else:
            self._rtt_source = None
            self._rtt_value = None if value is None else float(value)

    @property
    def hold(self) -> float:
        """Seconds a missing packet is waited for, from the current RTT."""
        return hold_seconds(self.rtt_ms)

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
        if (sequence - highest) & 0xFFFF == 1 and self._next > highest and self._start_until is None:
            # The next number with nothing waiting: straight out.
            self._highest = highest = highest + 1
            self._next = highest + 1
            self.stats._arrived(highest, timestamp, now, retransmitted)
            self._ready.append(_new_packet(Packet, (sequence & 0xFFFF, timestamp, marker, payload, 0)))
            return
        stats = self.stats
        if not self._started:
            self._started = True
            self._next = self._highest = self._first = sequence & 0xFFFF
            self._start_until = now + self.hold
            stats._first(self._next)
        highest = self._highest
        delta = (sequence - highest) & 0xFFFF
        if delta >= 0x8000:
            delta -= 0x10000
        ext = highest + delta
        lost_before = 0
        if ext < self._next:
            start_until = self._start_until
            if start_until is not None and now < start_until and highest - ext < self.capacity:
                self._extend_start(ext, now)
            elif ext in self._given_up or ext < self._first:
                # Given up, or from before the stream's start: too late.
                self._given_up.pop(ext, None)
                stats.late += 1
                stats.received += 1
                return
            else:
                stats.duplicated += 1
                return
        if ext in self._held:
            stats.duplicated += 1
            return
        if ext > highest:
            if ext - highest > self.capacity:
                lost_before = self._give_up_all(ext)
            else:
                missing = self._missing
                for gap in range(highest + 1, ext):
                    missing[gap] = now
                if ext > highest + 1 and now < self._next_ask:
                    self._next_ask = now
            self._highest = ext
        elif self._missing.pop(ext, None) is not None:
            self._asked.pop(ext, None)
            if retransmitted:
                stats.recovered += 1
        stats._arrived(ext, timestamp, now, retransmitted)
        self._held[ext] = Packet(sequence & 0xFFFF, timestamp, marker, payload, lost_before)
        if ext == self._next and self._start_until is None:
            self._drain()

    def release(self, now: float | None = None) -> list[Packet]:
        """The packets that can go out in sequence order now, giving up the
        gaps whose hold has run out. The returned list is the caller's."""
        start_until = self._start_until
        if start_until is not None:
            if now is None:
                now = self._clock()
            if now >= start_until or self._highest - self._next >= self.capacity:
                self._start_until = None
                self._drain()
        if self._missing and self._start_until is None:
            self._expire(self._clock() if now is None else now)
        ready = self._ready
        if not ready:
            return []
        self._ready = []
        return ready

    def nacks(self, now: float | None = None) -> list[int]:
        """The missing 16-bit sequence numbers to ask for now: each one when
        it is first found missing and again once a round trip later while it
        is still held. Marks them as asked for at `now`."""
        missing = self._missing
        if not missing:
            return []
        if now is None:
            now = self._clock()
        if now < self._next_ask:
            return []
        asked = self._asked
        interval = self._retry_interval()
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
        give a gap up, or `nacks` would ask again; None when nothing waits."""
        missing = self._missing
        start_until = self._start_until
        if not missing:
            return start_until
        # The first missing number was found first: its hold ends first.
        deadline = min(next(iter(missing.values())) + self.hold, self._next_ask)
        return deadline if start_until is None else min(deadline, start_until)

    def reset(self) -> None:
        """Forgets the stream's numbering (the statistics stay): the next
        packet pushed starts it again; what was held goes out with the next
        `release`."""
        self._start_until = None
        while self._held:
            if self._next in self._missing:
                self._give_up_from(self._next)
            self._drain()
        self._started = False
        self._next = self._highest = 0  # no fast path till the next start
        self._missing.clear()
        self._asked.clear()
        self._given_up.clear()
        self._next_ask = float("inf")

    # Internals.

    def _retry_interval(self) -> float:
        rtt = self.rtt_ms
        rtt_s = DEFAULT_RTT_MS / 1000.0 if rtt is None or rtt != rtt else rtt / 1000.0
        # Not more often than twice within the shortest hold.
        return max(rtt_s, MIN_HOLD_S / 2)

    def _extend_start(self, ext: int, now: float) -> None:
        # A packet from before the start, while the start is held: the stream
        # starts there, and the numbers between are missing.
        missing = self._missing
        for gap in range(ext + 1, self._next):
            missing[gap] = now
        if ext + 1 < self._next and now < self._next_ask:
            self._next_ask = now
        self._next = self._first = ext
        self.stats._first(ext, keep_highest=True)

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
        hold = self.hold
        missing = self._missing
        while missing:
            found = missing.get(self._next)
            if found is None:
                break
            if now < found + hold and self._highest - self._next < self.capacity:
                break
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
        self._start_until = None
        while self._held:
            if self._next in self._missing:
                self._give_up_from(self._next)
            self._drain()
        gap = new_highest - self._next
        if gap > 0:
            self._note_given_up(gap)
        self._next = new_highest
        return gap

    def _note_given_up(self, count: int) -> None:
        self.gaps_given_up += 1
        self.packets_given_up += count
        given_up = self._given_up
        while len(given_up) > 4 * self.capacity:
            del given_up[next(iter(given_up))]
