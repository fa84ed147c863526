"""Answering NACKs within a budget, in front of a `VideoSendPipeline`.

`VideoSendPipeline.send_video_rtx_for_nack` resends whatever a NACK names,
every time it names it. A sender that answers its peers puts a
`NackResponder` in front of the pipeline's history instead, as libwebrtc's
sender does:

- a packet is resent at most once per round trip (a NACK repeated before
  the first retransmission could have arrived is not answered again);
- retransmissions stay within a share of the media rate: over the last
  `window_s` seconds, their bytes are at most `share` times the bytes of
  media sent (each retransmission counted as large as the mean media packet
  of the window), so one NACK naming thousands of packets costs at most
  that;
- they leave paced, `burst_size` packets every `burst_interval` seconds,
  one packet per pipeline call, so frames being sent are not held up
  behind a long answer (the pipeline is locked per packet, not for the
  whole answer).

    responder = NackResponder(pipeline, crypto, transport.fileno(), rtt_ms=rtt.rtt_ms)
    responder.media_sent(ssrc, pipeline.send_video_frame(crypto, fd, ssrc, frame, ...))
    responder.answer(nack)           # for each Nack that open_rtcp returns
"""

from __future__ import annotations

import math
import threading
import time
from collections import OrderedDict, deque
from collections.abc import Callable
from typing import TYPE_CHECKING, NamedTuple

from .reorder import DEFAULT_RTT_MS
from .rtcp import Nack

if TYPE_CHECKING:
    from _quillon import TransportCrypto, VideoSendPipeline

__all__ = ["HISTORY_PACKETS", "NackAnswer", "NackResponder"]

# Packets a pipeline stream keeps for retransmission.
HISTORY_PACKETS = 16384


class NackAnswer(NamedTuple):
    """What became of the sequence numbers a NACK named (or, as
    `NackResponder.totals`, of all of them so far).

    - `resent`: sent again on the RTX stream;
    - `repeated`: resent less than a round trip before (or named twice);
    - `over_budget`: not resent, the retransmission budget being spent
      (once it is, the rest of the NACK is not looked at: all of it counts
      here);
    - `unavailable`: not in the history (never sent, too old, another
      stream, or a stream without RTX).
    """

    resent: int = 0
    repeated: int = 0
    over_budget: int = 0
    unavailable: int = 0


class _Sent:
    # The numbers of one stream that can still be in its history: the
    # `count` numbers up to `latest`.
    __slots__ = ("latest", "count")

    def __init__(self, latest: int, count: int) -> None:
        self.latest = latest
        self.count = count

    def add(self, last: int, packets: int) -> None:
        ahead = (last - self.latest) & 0xFFFF
        if 0 < ahead <= HISTORY_PACKETS:
            self.count = min(HISTORY_PACKETS, self.count + ahead)
            self.latest = last
        elif (self.latest - last) & 0xFFFF >= self.count:
            # Neither ahead nor a late report of a frame already counted: new
            # numbering (a stream configured for another codec).
            self.latest, self.count = last, min(HISTORY_PACKETS, packets)

    def holds(self, sequence: int) -> bool:
        return (self.latest - sequence) & 0xFFFF < self.count


class NackResponder:
    """Answers NACKs from a `VideoSendPipeline`'s history: once per round
    trip per packet, within a share of the media rate, paced.

    Tell it of every frame sent with `media_sent(media_ssrc, result)` (the
    result of `send_video_frame`): it measures the media rate from them
    and learns which numbers the history can hold. Then `answer(nack)` for
    each `Nack` received; it returns a `NackAnswer`, and `totals` sums them.

    - `rtt_ms`: a number, a callable returning one (for instance a
      `quillon.rtt.RttEstimator`'s `rtt_ms`), or None; None (or a callable
      returning None) means `DEFAULT_RTT_MS`.
    - `share`: retransmitted bytes allowed per media byte over the last
      `window_s` seconds (0.5 by default; 0 resends nothing).
    - `burst_size`, `burst_interval`: pacing, as `send_video_frame` takes it
      (packets per burst, seconds between bursts); `burst_size` 0 or
      `burst_interval` 0 sends without waiting.
    - `clock` and `sleep`: for tests.

    `answer` waits between bursts in the calling thread (an RTCP listener,
    typically): an answer of n packets takes about
    `(n - 1) // burst_size * burst_interval` seconds. `media_sent` and
    `answer` may be called from different threads; answers in several
    threads share one budget.
    """

    def __init__(
        self,
        pipeline: VideoSendPipeline,
        crypto: TransportCrypto,
        fd: int,
        *,
        rtt_ms: float | Callable[[], float | None] | None = None,
        share: float = 0.5,
        window_s: float = 1.0,
        burst_size: int = 4,
        burst_interval: float = 0.002,
        clock: Callable[[], float] = time.monotonic,
        sleep: Callable[[float], None] = time.sleep,
    ) -> None:
        if not (math.isfinite(share) and share >= 0):
            raise ValueError("share must be a finite number, 0 or more")
        if not (math.isfinite(window_s) and window_s > 0):
            raise ValueError("window_s must be a finite number above 0")
        if burst_size < 0:
            raise ValueError("burst_size must be 0 or more")
        if not (math.isfinite(burst_interval) and burst_interval >= 0):
            raise ValueError("burst_interval must be a finite number, 0 or more")
        self.pipeline = pipeline
        self.crypto = crypto
        self.fd = fd
        self.rtt_ms = rtt_ms
        self.share = share
        self.window_s = window_s
        self.burst_size = burst_size
        self.burst_interval = burst_interval
        self._clock = clock
        self._sleep = sleep
        self._lock = threading.Lock()
        self._streams: dict[int, _Sent] = {}
        self._media: deque[tuple[float, int, int]] = deque()  # (sent at, packets, octets)
        self._media_packets = 0
        self._media_octets = 0
        self._rtx: deque[tuple[float, float]] = deque()  # (sent at, octets counted)
        self._rtx_octets = 0.0
        self._resent: OrderedDict[tuple[int, int], float] = OrderedDict()  # (SSRC, sequence) -> last resent at
        self._totals = NackAnswer()

    @property
    def totals(self) -> NackAnswer:
        """Every answer so far, summed."""
        return self._totals

    def media_sent(self, media_ssrc: int, result: tuple[int, int, int, int, int | None], now: float | None = None) -> None:
        """Counts a frame sent on the stream `media_ssrc`: `result` is what
        `send_video_frame` returned (packets, octets, ..., last sequence
        number)."""
        packets, octets, last = result[0], result[1], result[4]
        if packets <= 0 or last is None:
            return
        at = self._clock() if now is None else now
        with self._lock:
            self._media.append((at, packets, octets))
            self._media_packets += packets
            self._media_octets += octets
            stream = self._streams.get(media_ssrc)
            if stream is None:
                self._streams[media_ssrc] = _Sent(last, min(HISTORY_PACKETS, packets))
            else:
                stream.add(last, packets)

    def answer(self, nack: Nack, media_stream_type: str = "video") -> NackAnswer:
        """Resends what `nack` names (in its order) that the budget allows,
        one packet per `send_video_rtx_packet` call, paced;
        `media_stream_type` goes into the RTX packets' header extension, as
        `send_video_rtx_packet` takes it. Raises what that raises (OSError,
        RuntimeError), after counting what was sent."""
        ssrc = nack.media_ssrc
        rtt_s = self._rtt_seconds()
        resent = repeated = over_budget = 0
        with self._lock:
            stream = self._streams.get(ssrc)
            latest, count = (stream.latest, stream.count) if stream is not None else (0, 0)
        # Numbers the history cannot hold are dropped here, without a
        # pipeline call: a NACK may name tens of thousands.
        held = [s for s in nack.sequences if (latest - s) & 0xFFFF < count]
        unavailable = len(nack.sequences) - len(held)
        started = self._clock()
        # The window is slid once per answer (and after each wait): an
        # answer lasts milliseconds.
        with self._lock:
            self._forget(started, rtt_s)
        try:
            for index, sequence in enumerate(held):
                if resent and self._pace(started, resent):
                    with self._lock:
                        self._forget(self._clock(), rtt_s)
                key = (ssrc, sequence)
                with self._lock:
                    now = self._clock()
                    last = self._resent.get(key)
                    if last is not None and now - last < rtt_s:
                        repeated += 1
                        continue
                    cost = self._media_octets / self._media_packets if self._media_packets else 0.0
                    if not self._media_packets or self._rtx_octets + cost > self.share * self._media_octets * (1 + 1e-9):
                        # Spent: the rest is not looked at.
                        over_budget = len(held) - index
                        break
                    # Taken before sending, so that answers in two threads
                    # cannot both take the last of the budget.
                    self._charge(key, now, cost)
                try:
                    sent = self.pipeline.send_video_rtx_packet(self.crypto, self.fd, ssrc, sequence, media_stream_type)[0]
                except BaseException:
                    self._refund(key, now, cost, last)
                    raise
                if not sent:
                    self._refund(key, now, cost, last)
                    unavailable += 1
                    continue
                resent += 1
        finally:
            answer = NackAnswer(resent, repeated, over_budget, unavailable)
            with self._lock:
                self._totals = NackAnswer(*(a + b for a, b in zip(self._totals, answer)))
        return answer

    def _charge(self, key: tuple[int, int], now: float, cost: float) -> None:
        self._rtx.append((now, cost))
        self._rtx_octets += cost
        self._resent[key] = now
        self._resent.move_to_end(key)

    def _refund(self, key: tuple[int, int], now: float, cost: float, previous: float | None) -> None:
        # Nothing was sent: the charge is undone (as a negative entry, which
        # leaves the window about when the charge does).
        with self._lock:
            self._rtx.append((self._clock(), -cost))
            self._rtx_octets -= cost
            if self._resent.get(key) == now:
                if previous is None:
                    del self._resent[key]
                else:
                    self._resent[key] = previous

    def _pace(self, started: float, resent: int) -> bool:
        # Burst k leaves no earlier than k burst intervals after the first;
        # whether it waited.
        if self.burst_size and self.burst_interval and resent % self.burst_size == 0:
            wait = started + resent // self.burst_size * self.burst_interval - self._clock()
            if wait > 0:
                self._sleep(wait)
                return True
        return False

    def _rtt_seconds(self) -> float:
        rtt = self.rtt_ms() if callable(self.rtt_ms) else self.rtt_ms
        if rtt is None or not rtt == rtt:
            rtt = DEFAULT_RTT_MS
        return max(0.0, rtt) / 1000.0

    def _forget(self, now: float, rtt_s: float) -> None:
        # Out of the window: media and retransmissions no longer counted, and
        # retransmissions that no longer hold a repeat back.
        since = now - self.window_s
        while self._media and self._media[0][0] <= since:
            _, packets, octets = self._media.popleft()
            self._media_packets -= packets
            self._media_octets -= octets
        while self._rtx and self._rtx[0][0] <= since:
            self._rtx_octets -= self._rtx.popleft()[1]
        if not self._rtx:
            self._rtx_octets = 0.0
        keep = now - max(rtt_s, self.window_s)
        while self._resent and next(iter(self._resent.values())) <= keep:
            self._resent.popitem(last=False)
