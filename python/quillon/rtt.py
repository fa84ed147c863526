"""Round-trip time from RTCP sender and receiver reports (RFC 3550 6.4.1).

A sender report carries our NTP time; the other side's report block about
our stream echoes its middle 32 bits (LSR) and says how long it held it
(DLSR, in 1/65536 s). The round trip is the time since we sent that report
less DLSR. One `RttEstimator` per call does all three parts:

    rtt = RttEstimator()
    sender_report(ssrc, rtt.ntp_timestamp(ssrc), ...)     # the NTP time of our reports
    rtt.on_rtcp(open_rtcp(crypto, datagram))              # their reports and blocks
    rtt.report_block(buffer.stats, their_ssrc)            # LSR/DLSR for our blocks
    ReorderBuffer(rtt_ms=rtt.rtt_ms)                      # the RTT in use

The round trip is timed with the monotonic clock from when we sent the
report the block echoes (remembered by its LSR), so a step of the wall
clock between the two does not move it, and a block echoing no report we
sent gives no sample.
"""

from __future__ import annotations

import threading
import time
from collections import OrderedDict, deque
from collections.abc import Callable, Iterable
from typing import Protocol

from .rtcp import ReceiverReport, ReportBlock, Rtcp, SenderReport

__all__ = ["NTP_UNIX_OFFSET", "ReportSource", "RttEstimator", "ntp_middle", "ntp_time"]

# Seconds from the NTP epoch (1900) to the Unix epoch (1970).
NTP_UNIX_OFFSET = 2208988800
_U32 = 0xFFFFFFFF
_DLSR_UNIT = 65536.0  # DLSR counts 1/65536 s


def ntp_time(wall: float) -> int:
    """Unix time in seconds as the 64-bit NTP timestamp of a sender report
    (32.32 fixed point, seconds since 1900)."""
    return int((wall + NTP_UNIX_OFFSET) * 2**32) & 0xFFFFFFFFFFFFFFFF


def ntp_middle(ntp: int) -> int:
    """The middle 32 bits of a 64-bit NTP timestamp: the LSR that a report
    block echoing it carries."""
    return (ntp >> 16) & _U32


class ReportSource(Protocol):
    """What `RttEstimator.report_block` needs of a stream's receive counters:
    `quillon.reorder.ReceiveStatistics` (a `ReorderBuffer`'s `stats`)."""

    def report_block(self, ssrc: int, last_sr: int = 0, delay_since_last_sr: int = 0) -> ReportBlock: ...


class RttEstimator:
    """Round-trip time of one call from RTCP reports (RFC 3550 6.4.1).

    - `ntp_timestamp(ssrc)`: the NTP time to put in the sender report of our
      stream `ssrc`; it is remembered (the last `REMEMBERED_REPORTS` per
      stream) to time the answer.
    - `on_sender_report(report)`: a sender report received; remembered per
      SSRC (middle 32 bits and arrival time, for the last
      `REMEMBERED_SOURCES` senders) for `last_sr` and `report_block`, which
      fill LSR/DLSR of the report blocks we send about their stream.
    - `on_report_block(block)`: a block about one of our streams; when it
      echoes a report we sent, a sample: time since we sent it less DLSR.
      `on_rtcp(items)` feeds everything `open_rtcp` returned.

    `rtt_ms()` is the RTT to use, in milliseconds (None before the first
    sample): the largest sample of the last `window_s` seconds, or the
    smoothed RTT when that is larger or no sample is that recent. The
    smoothed RTT (`smoothed_ms`) is an exponentially weighted moving average
    with gain 1/8 (TCP's SRTT, RFC 6298). The window's maximum follows a
    rise at once and a fall only after `window_s`, as a receiver's hold
    needs (a packet still on its way must not be given up); it is what
    `ReorderBuffer(rtt_ms=estimator.rtt_ms)` reads.

    `clock` (monotonic seconds) times everything; `wall_clock` (Unix
    seconds) only gives the NTP times we send. Methods taking `now` read
    `clock` when it is None. Safe to use from several threads (an RTCP
    listener feeding it, a receive loop reading `rtt_ms`).
    """

    REMEMBERED_REPORTS = 16
    REMEMBERED_SOURCES = 256
    _MAX_SAMPLES = 256
    # A sample below zero by more than this is not a rounding of DLSR: the
    # block is not an answer to that report.
    _NEGATIVE_SLACK_S = 0.001

    def __init__(
        self,
        *,
        window_s: float = 5.0,
        clock: Callable[[], float] = time.monotonic,
        wall_clock: Callable[[], float] = time.time,
    ) -> None:
        if not window_s >= 0:
            raise ValueError("window_s must be 0 or more")
        self.window_s = window_s
        self._clock = clock
        self._wall_clock = wall_clock
        self._lock = threading.Lock()
        self._sent: dict[int, OrderedDict[int, float]] = {}  # our SSRC -> LSR -> sent at
        self._received: OrderedDict[int, tuple[int, float]] = OrderedDict()  # their SSRC -> (LSR, arrived at)
        self._samples: deque[tuple[float, float]] = deque(maxlen=self._MAX_SAMPLES)  # (taken at, ms)
        self._smoothed: float | None = None
        self._latest: float | None = None
        self._latest_at: float | None = None

    # Our sender reports.

    def ntp_timestamp(self, ssrc: int) -> int:
        """The 64-bit NTP time (from `wall_clock`) for the sender report of
        our stream `ssrc` sent now; remembered to time the block that
        answers it."""
        now = self._clock()
        ntp = ntp_time(self._wall_clock())
        with self._lock:
            sent = self._sent.get(ssrc)
            if sent is None:
                if len(self._sent) >= self.REMEMBERED_SOURCES:
                    del self._sent[next(iter(self._sent))]
                sent = self._sent[ssrc] = OrderedDict()
            sent.pop(ntp_middle(ntp), None)
            sent[ntp_middle(ntp)] = now
            while len(sent) > self.REMEMBERED_REPORTS:
                sent.popitem(last=False)
        return ntp

    # Their sender reports, for our report blocks.

    def on_sender_report(self, report: SenderReport, now: float | None = None) -> None:
        """Remembers a received sender report: its NTP time's middle 32 bits
        and when it arrived (`now`)."""
        at = self._clock() if now is None else now
        with self._lock:
            self._received.pop(report.sender_ssrc, None)
            self._received[report.sender_ssrc] = (ntp_middle(report.ntp_timestamp), at)
            if len(self._received) > self.REMEMBERED_SOURCES:
                self._received.popitem(last=False)

    def last_sr(self, ssrc: int, now: float | None = None) -> tuple[int, int]:
        """`(last_sr, delay_since_last_sr)` for a report block about the
        stream `ssrc`: the middle 32 bits of its last sender report and the
        time since it arrived in 1/65536 s; `(0, 0)` when none arrived (or
        it is older than the 18 hours DLSR can say)."""
        at = self._clock() if now is None else now
        with self._lock:
            last = self._received.get(ssrc)
        if last is None:
            return 0, 0
        lsr, arrived = last
        delay = max(0, int((at - arrived) * _DLSR_UNIT))
        return (lsr, delay) if delay <= _U32 else (0, 0)

    def report_block(self, stats: ReportSource, ssrc: int, now: float | None = None) -> ReportBlock:
        """`stats.report_block(ssrc, *last_sr(ssrc))`: the block to send
        about the stream `ssrc` (its fraction lost counts since the previous
        call, as `ReceiveStatistics.report_block` does)."""
        return stats.report_block(ssrc, *self.last_sr(ssrc, now))

    # Their report blocks about our streams.

    def on_report_block(self, block: ReportBlock, now: float | None = None) -> float | None:
        """Takes a sample from a report block about one of our streams: the
        round trip in milliseconds, or None when the block echoes no sender
        report we sent for `block.ssrc` (LSR 0, too old, another stream's)
        or claims a delay longer than the time since we sent it."""
        if block.last_sr == 0:
            return None
        at = self._clock() if now is None else now
        with self._lock:
            sent = self._sent.get(block.ssrc)
            sent_at = None if sent is None else sent.get(block.last_sr)
            if sent_at is None:
                return None
            seconds = at - sent_at - block.delay_since_last_sr / _DLSR_UNIT
            if seconds < -self._NEGATIVE_SLACK_S:
                return None
            ms = max(0.0, seconds) * 1000.0
            self._samples.append((at, ms))
            self._smoothed = ms if self._smoothed is None else self._smoothed + (ms - self._smoothed) / 8.0
            self._latest, self._latest_at = ms, at
        return ms

    def on_rtcp(self, items: Iterable[Rtcp], now: float | None = None) -> list[float]:
        """Feeds what `open_rtcp` (or `read_rtcp`) returned: each sender
        report to `on_sender_report`, the blocks of sender and receiver
        reports to `on_report_block`; the rest is ignored. Returns the
        samples taken, in milliseconds."""
        at = self._clock() if now is None else now
        samples = []
        for item in items:
            if isinstance(item, SenderReport):
                self.on_sender_report(item, at)
            if isinstance(item, (SenderReport, ReceiverReport)):
                for block in item.blocks:
                    sample = self.on_report_block(block, at)
                    if sample is not None:
                        samples.append(sample)
        return samples

    # Reading.

    def rtt_ms(self, now: float | None = None) -> float | None:
        """The round trip to use, in milliseconds: the larger of the smoothed
        RTT and the largest sample of the last `window_s` seconds; None
        before the first sample. Pass the bound method as a
        `ReorderBuffer`'s `rtt_ms`."""
        at = self._clock() if now is None else now
        with self._lock:
            smoothed = self._smoothed
            if smoothed is None:
                return None
            since = at - self.window_s
            samples = self._samples
            while samples and samples[0][0] <= since:
                samples.popleft()
            return max(smoothed, max((ms for _, ms in samples), default=smoothed))

    @property
    def smoothed_ms(self) -> float | None:
        """The smoothed RTT (EWMA, gain 1/8) in milliseconds; None before the
        first sample."""
        return self._smoothed

    @property
    def latest_ms(self) -> float | None:
        """The last sample in milliseconds; None before the first."""
        return self._latest

    def age(self, now: float | None = None) -> float | None:
        """Seconds since the last sample (None before the first): reports
        that stop coming back say the path may be gone, while `rtt_ms`
        keeps its last value."""
        at = self._clock() if now is None else now
        latest = self._latest_at
        return None if latest is None else at - latest
