"""An adaptive playout buffer for one Opus stream.

Packets go in with their arrival times (`push`); one 20 ms frame of PCM comes
out per playout tick (`pull`). Every time is in seconds on one monotonic
clock that the caller injects (`time.monotonic()` in a live call, a trace's
clock in a test).

The delay it plays at follows the arrivals: each packet's transit
(arrival minus its RTP time) relative to the fastest one of the last
`window` seconds, and the target is the `quantile` of those relative delays,
kept within `min_delay` and `max_delay`. The buffer reaches the target
without gaps:

- between talk spurts (a marker after a timestamp gap) the next spurt simply
  starts at the target delay;
- inside a stream, in pauses (`pause_frames` quiet frames in a row) it
  takes quiet frames out (the first cross-faded into the frame after the
  last) or inserts a frame of decoder concealment;
- inside speech it time-stretches (WSOLA, `_quillon.pcm16_time_stretch`):
  one pitch period (2.5 to 20 ms) out of or into the decoded audio per tick,
  spliced where the waveform matches itself (`min_similarity`) or is quiet.
  The output is then no longer cut at frame boundaries: what is left of a
  frame plays at the start of the next tick. Whole frames go in or out inside
  speech only as a last resort, when the delay is more than `max_excess` off;
- when nothing has arrived to play (a delay spike) it conceals without moving
  on, so the delayed packets still play when they come.

A missing frame with later ones already there is lost: it comes back
byte-exact from RED redundancy when a later packet carried it, else from the
next packet's in-band FEC, else from the decoder's concealment. A packet
whose frame was already played or concealed is counted in `late` and dropped.
"""

from __future__ import annotations

import math
from array import array
from collections import deque
from collections.abc import Sequence
from dataclasses import dataclass

from _quillon import pcm16_time_stretch

from . import red
from .codec import OpusDecoder

__all__ = ["PlayoutBuffer", "PlayoutStats", "crossfade"]

_PRIMARY, _RED = 0, 1


@dataclass
class PlayoutStats:
    """Frame and packet counts of one playout buffer."""

    received: int = 0  # packets pushed (RED packets once)
    played: int = 0  # frames decoded from their own packet
    recovered_red: int = 0  # lost frames played from a later packet's redundancy
    recovered_fec: int = 0  # lost frames decoded from the next packet's in-band FEC
    concealed: int = 0  # lost frames from decoder concealment
    late: int = 0  # packets that came after their frame's playout time, dropped
    duplicates: int = 0
    malformed: int = 0  # RED payloads that did not parse, packets that did not decode
    expanded: int = 0  # frames of concealment inserted to wait or to raise the delay
    accelerated: int = 0  # frames removed to lower the delay
    shortened: float = 0.0  # seconds of speech taken out by time-stretching
    lengthened: float = 0.0  # seconds of speech added by time-stretching
    silent: int = 0  # ticks of silence: before the first packet, between talk spurts
    delay_sum: float = 0.0  # of `delay` at each frame played from a packet
    delay_frames: int = 0

    @property
    def mean_delay(self) -> float:
        """Mean buffering delay of the frames played, seconds (0 when none)."""
        return self.delay_sum / self.delay_frames if self.delay_frames else 0.0


def crossfade(leaving: bytes, arriving: bytes) -> bytes:
    """`leaving` faded out into `arriving` over their whole (equal) length,
    16-bit PCM: starts where `leaving` starts and ends where `arriving` ends,
    so removing one frame this way leaves no step in the signal."""
    a = array("h", leaving)
    b = array("h", arriving)
    n = len(a)
    if len(b) != n:
        raise ValueError("PCM fragments must have the same length")
    out = array("h", bytes(2 * n))
    for i in range(n):
        out[i] = (a[i] * (n - i) + b[i] * i) // n
    return out.tobytes()


def _rms(pcm: bytes) -> float:
    samples = array("h", pcm)
    if not samples:
        return 0.0
    return math.sqrt(sum(s * s for s in samples[::4]) / len(samples[::4]))


class PlayoutBuffer:
    """One Opus stream's packets in, one frame of PCM per `pull` out.

    - `decoder`: an `OpusDecoder` (its `sample_rate` sets the PCM's).
    - `payload_type`: Opus's; `red_payload_type`: RED's (None: no RED).
    - `clock_rate`: of the RTP timestamps (48000 for Opus); `frame_ms`: the
      packets' frame duration and the tick.
    - `min_delay`, `max_delay`, `initial_delay`: bounds of the target and the
      target before `window` seconds of arrivals are known, seconds.
    - `quantile` of the relative delays the target follows, over the
      arrivals of the last `window` seconds.
    - `quiet_rms`: frames below this RMS level are quiet enough to insert or
      remove without being heard.
    - `loss_memory`: for this many seconds after a packet loss the target
      has one frame more, for the next packet's redundancy or FEC to come in
      time.
    - `max_excess`: how far (seconds) the delay may be off the target before
      whole frames are inserted or removed inside speech too, where
      time-stretching has not got it there.
    - `min_similarity`: the normalised cross-correlation a time-stretch
      splice needs inside speech (quiet audio needs none); below it the
      audio plays unchanged and the next tick tries again.
    - `stretch_excess`: how far (seconds) over the target the delay must be
      before speech is shortened by time-stretching (at least two frames);
      below it the delay comes down in pauses. Speech is lengthened from
      half a frame under the target.
    - `pause_frames`: quiet frames in a row that make a pause between talk
      spurts, where the delay changes unheard.

    Not thread-safe: a receiver thread that pushes and an audio thread that
    pulls share one lock around both.
    """

    def __init__(
        self,
        decoder: OpusDecoder,
        *,
        payload_type: int = 111,
        red_payload_type: int | None = None,
        clock_rate: int = 48000,
        frame_ms: int = 20,
        min_delay: float = 0.0,
        max_delay: float = 1.0,
        initial_delay: float = 0.06,
        quantile: float = 0.95,
        window: float = 2.0,
        quiet_rms: float = 300.0,
        loss_memory: float = 10.0,
        max_excess: float = 0.3,
        pause_frames: int = 5,
        min_similarity: float = 0.95,
        stretch_excess: float = 0.1,
    ) -> None:
        if not 0.0 < quantile <= 1.0:
            raise ValueError("quantile must be in range (0, 1]")
        if not 0.0 <= min_delay <= max_delay:
            raise ValueError("delays must satisfy 0 <= min_delay <= max_delay")
        self.decoder = decoder
        self.payload_type = payload_type
        self.red_payload_type = red_payload_type
        self.frame = frame_ms / 1000.0
        self._ticks = clock_rate * frame_ms // 1000
        self.min_delay = min_delay
        self.max_delay = max_delay
        self.initial_delay = initial_delay
        self.quantile = quantile
        self.window = window
        self.quiet_rms = quiet_rms
        self.loss_memory = loss_memory
        self.max_excess = max_excess
        self.pause_frames = pause_frames
        self.min_similarity = min_similarity
        self.stretch_excess = stretch_excess
        self._sample_rate = decoder.sample_rate
        self._frame_bytes = 2 * decoder.sample_rate * frame_ms // 1000
        self._pending = b""  # decoded, not yet played: a time-stretch leaves part of a frame
        self._carry = 0.0  # its length, seconds, when the frame being played was taken
        self._steer: float | None = None  # the time-stretch the frame just taken asks for, seconds
        self.stats = PlayoutStats()
        self.last_timestamp: int | None = None
        self.delay = 0.0
        self._silence = bytes(self._frame_bytes)
        self.reset()

    def reset(self) -> None:
        """Forgets the stream (not the counts), as for a new sender."""
        self._frames: dict[int, tuple[bytes, int]] = {}
        self._markers: set[int] = set()
        self._next: int | None = None
        self._base: int | None = None  # extended timestamp of frame 0
        self._last_ext = 0
        self._arrivals: deque[tuple[float, float]] = deque()  # (arrival, transit)
        self._losses: deque[float] = deque()  # when frames were found lost
        self._target = self.initial_delay
        self._offset: float | None = None
        self._last_out = self._silence
        self._since_change = 0
        self._waited = 0  # frames concealed while waiting for `_next`
        self._quiet_run = 0  # quiet frames played in a row

    # Arrival side.

    @property
    def target_delay(self) -> float:
        """The delay the buffer steers to, seconds."""
        return self._target

    def push(self, arrival: float, timestamp: int, payload: bytes, *, payload_type: int | None = None,
             marker: bool = False) -> None:
        """Takes one packet that arrived at `arrival` (seconds). Its payload
        type defaults to Opus's; RED payloads are split and their redundant
        blocks kept for frames not yet played. Malformed RED is counted."""
        is_red = payload_type is not None and payload_type == self.red_payload_type
        if payload_type is not None and payload_type != self.payload_type and not is_red:
            return
        self.stats.received += 1
        index = self._index(timestamp)
        if self._next is not None and abs(index - self._next) > 500:
            # Ten seconds off the playout point: the sender started over (or
            # came back from a long silence); take it as a new stream.
            self.reset()
            index = self._index(timestamp)
        self._note_arrival(arrival, index)
        if is_red:
            try:
                parsed = red.parse(payload)
            except ValueError:
                self.stats.malformed += 1
                return
            for block in parsed.blocks:
                if block.payload_type == self.payload_type and block.timestamp_offset % self._ticks == 0:
                    self._keep(index - block.timestamp_offset // self._ticks, block.data, _RED)
            if parsed.primary_payload_type != self.payload_type:
                return
            payload = parsed.primary
        if self._next is not None and index < self._next:
            self.stats.late += 1
            return
        held = self._frames.get(index)
        if held is not None and held[1] == _PRIMARY:
            self.stats.duplicates += 1
            return
        self._keep(index, payload, _PRIMARY)
        if marker:
            self._markers.add(index)

    def push_rtp(self, packet: Sequence[object], arrival: float) -> None:
        """`push` for an opened packet of `TransportCrypto.decrypt_rtp_packets`
        (the 11-tuple)."""
        payload_type, marker, timestamp, payload = packet[1], packet[2], packet[5], packet[10]
        assert isinstance(payload_type, int) and isinstance(timestamp, int) and isinstance(payload, bytes)
        self.push(arrival, timestamp, payload, payload_type=payload_type, marker=bool(marker))

    def _index(self, timestamp: int) -> int:
        if self._base is None:
            self._base = self._last_ext = timestamp
        ext = self._last_ext + ((timestamp - self._last_ext + (1 << 31)) & 0xFFFFFFFF) - (1 << 31)
        self._last_ext = max(self._last_ext, ext)
        return round((ext - self._base) / self._ticks)

    def _keep(self, index: int, payload: bytes, origin: int) -> None:
        if self._next is not None and index < self._next:
            return
        if origin == _RED and index in self._frames:
            return
        self._frames[index] = (payload, origin)

    def _note_arrival(self, arrival: float, index: int) -> None:
        arrivals = self._arrivals
        arrivals.append((arrival, arrival - index * self.frame))
        while arrivals and arrivals[0][0] < arrival - self.window:
            arrivals.popleft()
        transits = sorted(transit for _, transit in arrivals)
        self._offset = transits[0]
        rank = min(len(transits) - 1, max(0, math.ceil(self.quantile * len(transits)) - 1))
        target = transits[rank] - transits[0]
        losses = self._losses
        while losses and losses[0] < arrival - self.loss_memory:
            losses.popleft()
        if losses:
            # Losses lately: wait for the next packet too, whose redundancy or
            # in-band FEC brings a lost frame back.
            target += self.frame
        if arrivals[0][0] > arrival - self.window / 2:  # too short a history yet
            target = max(target, self.initial_delay)
        self._target = min(self.max_delay, max(self.min_delay, target))

    # Playout side.

    def pull(self, now: float) -> bytes:
        """One frame of PCM for the tick at `now` (seconds): played,
        recovered, concealed or (before the stream and between talk spurts)
        silence. `last_timestamp` tells which frame's own packet starts in it
        (RTP timestamp; the later one where a time-stretch made two start),
        None for any other. Audio a time-stretch left over plays first."""
        self.last_timestamp = None
        size = self._frame_bytes
        while len(self._pending) < size:
            self._carry = len(self._pending) / (2 * self._sample_rate)
            piece = self._pull(now)  # may take the pending audio in and return it changed
            self._pending += piece or self._silence
        out, self._pending = self._pending[:size], self._pending[size:]
        self._last_out = out
        self._since_change += 1
        self._quiet_run = self._quiet_run + 1 if _rms(out) < self.quiet_rms else 0
        return out

    def _delay_of(self, index: int, now: float) -> float:
        assert self._offset is not None
        return now - (index * self.frame + self._offset)

    def _pull(self, now: float) -> bytes:
        pcm = self._pull_frame(now)
        if len(pcm) != self._frame_bytes:
            pcm = pcm[: self._frame_bytes].ljust(self._frame_bytes, b"\0")
        steer = self._steer
        self._steer = None
        if steer is not None:
            # Time-stretch the audio not yet played, this frame's included.
            stretched = self._stretch(self._pending + pcm, steer)
            if stretched is not None:
                self._pending = b""
                return stretched
        return pcm

    def _pull_frame(self, now: float) -> bytes:
        self._steer = None
        frames = self._frames
        if self._next is None:
            if not frames or self._delay_of(min(frames), now) < self._target:
                self.stats.silent += 1
                return self._silence
            self._next = min(frames)
        k = self._next
        target = self._target
        delay = self._delay_of(k, now)
        while k not in frames:
            later = [j for j in frames if j > k]
            if later and min(later) in self._markers:
                # A pause between talk spurts: start the next at the target delay.
                start = min(later)
                if self._delay_of(start, now) < target:
                    self.stats.silent += 1
                    return self._silence
                self._next = k = start
                delay = self._delay_of(k, now)
            elif not later or delay < target - self.frame:
                # Nothing to play yet (or below target, and it may still come):
                # conceal and wait for it; silence once the stream has stopped.
                if not later and delay > self.max_delay + self.max_excess:
                    self.stats.silent += 1
                    return self._silence
                self.stats.expanded += 1
                self._waited += 1
                self._since_change = 0
                return self._conceal()
            elif self._waited:
                # Lost after all: the concealment played while waiting stood in for it.
                self._waited -= 1
                self.stats.expanded -= 1
                self.stats.concealed += 1
                self._losses.append(now)
                self._next = k = k + 1
                delay = self._delay_of(k, now)
            else:
                self._next = k + 1
                self._losses.append(now)
                return self._recover(k)
        self._waited = 0
        if delay > self.max_delay + self.max_excess:
            # Back after a long stall: skip to the frames that play at the target.
            skip_to = min((j for j in frames if self._delay_of(j, now) <= target), default=max(frames))
            for j in [j for j in frames if j < skip_to]:
                del frames[j]
                self.stats.late += 1
            self._next = k = skip_to
            delay = self._delay_of(k, now)
        # Frame k is here: play it, or steer the delay on the way. The pending
        # audio plays before it.
        delay += self._carry
        self.delay = delay
        quiet = self._quiet_run >= self.pause_frames
        if delay < target - self.frame / 2 and (quiet or (delay < target - self.max_excess and self._since_change > 2)):
            self.stats.expanded += 1
            self._since_change = 0
            return self._conceal()
        pcm = self._decode(k)
        self._next = k + 1
        if self._since_change > 0 and not quiet:
            # Inside speech: a pitch period out from `stretch_excess` over
            # (down to one frame over) or in from half a frame under. PESQ
            # charges for every splice in speech, so small excesses wait for
            # a pause.
            if delay >= target + max(self.stretch_excess, 2 * self.frame):
                self._steer = -(delay - target - self.frame)
            elif delay < target - self.frame / 2:
                self._steer = target + self.frame / 2 - delay
        # Shorten only from two frames over (then down to within one): a
        # one-frame trigger changes the delay back and forth with every loss.
        if delay >= target + 2 * self.frame and k + 1 in frames:
            first = pcm
            if quiet and _rms(pcm) < self.quiet_rms:
                # In a pause: take out as many quiet frames as the delay allows.
                while delay >= target + self.frame and k + 1 in frames and _rms(pcm) < self.quiet_rms:
                    self._discard(k)
                    k += 1
                    pcm = self._decode(k)
                    delay = self._delay_of(k, now) + self._carry
            elif delay >= target + self.max_excess and self._since_change > 2:
                # Far off inside speech: one frame now and then.
                self._discard(k)
                k += 1
                pcm = self._decode(k)
            if pcm is not first:
                self._steer = None
                self._since_change = 0
                self._next = k + 1
                self._played(k, now)
                return crossfade(first, pcm)
        self._played(k, now)
        return pcm

    def _stretch(self, pcm: bytes, change: float) -> bytes | None:
        """`pcm` shortened (`change` < 0) or lengthened by one pitch period
        of at most |change| seconds, or None where no splice fits: too
        little audio, or speech that does not match itself well enough."""
        if not 8000 <= self._sample_rate <= 192000:  # the kernel's range
            return None
        window = self._sample_rate // 100  # the kernel's correlation and cross-fade window
        samples = len(pcm) // 2
        room = samples - window
        if change < 0 and self._next not in self._frames:
            # The next frame is not here yet: a whole frame stays to play.
            room = min(room, samples - self._frame_bytes // 2)
        most = min(round(abs(change) * self._sample_rate), room)
        if most < -(-self._sample_rate // 400):
            return None
        out, similarity = pcm16_time_stretch(pcm, self._sample_rate, most if change > 0 else -most)
        if similarity < self.min_similarity and _rms(pcm) >= self.quiet_rms:
            return None
        seconds = abs(len(out) - len(pcm)) / (2 * self._sample_rate)
        if change < 0:
            self.stats.shortened += seconds
        else:
            self.stats.lengthened += seconds
        self._since_change = 0
        return out

    def _discard(self, index: int) -> None:
        self._frames.pop(index, None)
        self._markers.discard(index)
        self.stats.accelerated += 1

    def _played(self, index: int, now: float) -> None:
        payload, origin = self._frames.pop(index, (b"", _PRIMARY))
        del payload
        self._markers.discard(index)
        if origin == _RED:
            self.stats.recovered_red += 1
            self._losses.append(now)
        else:
            self.stats.played += 1
            self.stats.delay_sum += self._delay_of(index, now) + self._carry
            self.stats.delay_frames += 1
        assert self._base is not None
        self.last_timestamp = (self._base + index * self._ticks) & 0xFFFFFFFF
        for old in [j for j in self._frames if j < index]:
            del self._frames[old]

    def _decode(self, index: int) -> bytes:
        payload, _ = self._frames[index]
        try:
            return self.decoder.decode(payload)
        except ValueError:
            self.stats.malformed += 1
            return self.decoder.conceal()

    def _recover(self, index: int) -> bytes:
        following = self._frames.get(index + 1)
        if following is not None and following[0] and following[0][0] >> 3 < 16:
            # SILK or hybrid packets may carry the frame before in-band.
            try:
                pcm = self.decoder.decode_fec(following[0])
            except ValueError:
                pass
            else:
                self.stats.recovered_fec += 1
                return pcm
        self.stats.concealed += 1
        return self._conceal()

    def _conceal(self) -> bytes:
        try:
            return self.decoder.conceal()
        except ValueError:
            return self._silence
