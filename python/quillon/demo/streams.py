"""The streams of the demo call, each side's record of what it sent and what
it received, in the form the final table and verdict read."""

from __future__ import annotations

import threading
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field, replace
from typing import Any

from _quillon import pcm16_mix, pcm16_mul

from .. import rtp
from ..audio import OpusDecoder, PlayoutBuffer, PlayoutStats
from ..retransmit import NackAnswer
from ..video import VideoReceiver
from .media import AUDIO_FRAME_SAMPLES, AUDIO_PAYLOAD_TYPE, Codec, VideoDecoder

_U32 = 0xFFFFFFFF


@dataclass
class SentFrame:
    timestamp: int
    expected: bytes  # what the depacketizer must give back
    key: bool
    requested: bool  # a key frame made because a PLI asked for one
    sent_at: float


@dataclass
class SendStream:
    """One outgoing stream (video or audio): counts, reports, and what its
    NACKs got from the sender's `NackResponder`."""

    label: str
    kind: str  # "video", "screen" or "audio"
    ssrc: int
    rtx_ssrc: int = 0
    codec: Codec | None = None
    frames: list[SentFrame] = field(default_factory=list)
    packets: int = 0
    octets: int = 0
    nacks_received: int = 0  # sequence numbers named by NACKs
    answered: NackAnswer = NackAnswer()  # the responder's answers to them, summed
    plis_received: int = 0
    key_frames_requested: int = 0  # key frames sent in answer to PLIs
    started: float | None = None
    stopped: float | None = None
    last_timestamp: int = 0
    sent_bytes: list[tuple[float, int]] = field(default_factory=list)  # (time, sealed bytes)
    key_wanted: bool = False
    lock: threading.Lock = field(default_factory=threading.Lock)

    def note_sent(self, now: float, packets: int, octets: int) -> None:
        with self.lock:
            self.packets += packets
            self.octets += octets
            self.sent_bytes.append((now, octets))

    def take_key_request(self) -> bool:
        with self.lock:
            wanted, self.key_wanted = self.key_wanted, False
            return wanted

    def sender_report(self, ntp_timestamp: int) -> bytes:
        """The stream's sender report at `ntp_timestamp` (from the sender's
        `RttEstimator`, which times the answer to it)."""
        with self.lock:
            # The counts wrap, as RFC 3550 has them.
            return rtp.sender_report(self.ssrc, ntp_timestamp, self.last_timestamp & _U32, self.packets & _U32,
                                     self.octets & _U32)

    def note_answer(self, answer: NackAnswer) -> None:
        with self.lock:
            self.answered = NackAnswer(*(a + b for a, b in zip(self.answered, answer)))


class ReceiveStream:
    """One incoming stream behind a reorder buffer. Callers hold the owning
    participant's receive lock."""

    def __init__(self, label: str, kind: str, ssrc: int, buffer: rtp.ReorderBuffer) -> None:
        self.label = label
        self.kind = kind
        self.ssrc = ssrc
        self.buffer = buffer
        self.first_arrivals: set[int] = set()  # media sequence numbers that came on the wire
        self.events: list[tuple[float, str, int]] = []  # (time, "lost"/"recovered"/"pli", count)

    def push(self, sequence: int, timestamp: int, marker: bool, payload: bytes, now: float) -> None:
        """Takes a media packet as it came on the wire."""
        self.first_arrivals.add(sequence)
        self.buffer.push(sequence, timestamp, marker, payload, now)


class VideoReceiveStream(ReceiveStream):
    """A video stream from the wire to decoded pictures: `quillon.video`'s
    receiver (reorder buffer, depacketizer, the policy after loss), then a
    decoder; this side records what it delivered and asked for."""

    def __init__(self, label: str, kind: str, ssrc: int, rtx_ssrc: int, own_ssrc: int, codec: Codec,
                 rtt_ms: Callable[[], float | None]) -> None:
        self.receiver = VideoReceiver(codec.name, ssrc, rtx_ssrc=rtx_ssrc, sender_ssrc=own_ssrc, rtt_ms=rtt_ms)
        super().__init__(label, kind, ssrc, self.receiver.buffer)
        self.codec = codec
        self.decoder: VideoDecoder | None = None
        self.delivered: dict[int, bytes] = {}  # RTP timestamp -> frame handed out
        self.nacked: set[int] = set()
        self.nack_requests = 0

    @property
    def plis(self) -> int:
        return self.receiver.plis_sent

    def push_rtx(self, timestamp: int, marker: bool, payload: bytes, now: float) -> None:
        """Takes an RTX packet as it came on the wire."""
        before = self.buffer.stats.recovered
        self.receiver.push_rtx(timestamp, marker, payload, now)
        if self.buffer.stats.recovered != before:
            self.events.append((now, "recovered", 1))

    def service(self, now: float) -> tuple[list[int], bytes | None]:
        """Decodes what the receiver hands out; returns the sequence numbers
        to NACK now and the PLI to send, if one is due."""
        given_up = self.buffer.packets_given_up
        for frame in self.receiver.frames(now):
            self.delivered[frame.timestamp] = frame.data
            if self.decoder is None:
                self.decoder = VideoDecoder(self.codec)
            self.decoder.decode(frame.data)
        if self.buffer.packets_given_up != given_up:
            self.events.append((now, "lost", self.buffer.packets_given_up - given_up))
        nacks = self.receiver.nacks(now)
        if nacks:
            fresh = len(self.nacked)
            self.nacked.update(nacks)
            fresh = len(self.nacked) - fresh
            if fresh:
                self.events.append((now, "nacked", fresh))
            self.nack_requests += 1
        pli = self.receiver.pli(now)
        if pli is not None:
            self.events.append((now, "pli", 1))
        return nacks, pli

    def finish(self) -> None:
        if self.decoder is not None:
            self.decoder.flush()


class AudioReceiveStream(ReceiveStream):
    """Opus from the wire to the speaker: `quillon.audio`'s playout buffer
    (a delay that follows the arrivals' jitter, lost frames recovered from
    RED or in-band FEC, else concealed by the decoder), pulled once per tick
    of the audio clock and mixed with the local voice. Audio is never
    retransmitted: the reorder buffer only counts, for the receiver reports."""

    def __init__(self, label: str, ssrc: int, rtt_ms: Callable[[], float | None], local: Callable[[int], bytes],
                 decoder: OpusDecoder, red_payload_type: int | None) -> None:
        super().__init__(label, "audio", ssrc, rtp.ReorderBuffer(rtt_ms=rtt_ms, clock_rate=48000))
        self.playout = PlayoutBuffer(decoder, payload_type=AUDIO_PAYLOAD_TYPE, red_payload_type=red_payload_type)
        self.local = local
        self.heard: list[bytes] = []  # each tick's PCM from the stream's first frame on
        self.heard_stats = PlayoutStats()  # the counts at the last tick that played a frame of the stream
        self.first_timestamp: int | None = None  # RTP timestamps of the stream's first frame played out (or removed)
        self.last_timestamp: int | None = None  # and of the last frame played from a packet
        self.mixed = 0
        self.peak = 0
        self._end = 0  # `heard` up to the last tick that played a frame of the stream
        self._ticks = 0
        self._last_tick: float | None = None

    @property
    def stats(self) -> PlayoutStats:
        return self.playout.stats

    def push_rtp(self, packet: Sequence[Any], now: float) -> None:
        """Takes an opened packet (`decrypt_rtp_packets`'s tuple) as it came on the wire."""
        sequence, timestamp, marker = packet[4], packet[5], packet[2]
        self.first_arrivals.add(sequence)
        self.buffer.push(sequence, timestamp, marker, b"", now)
        self.playout.push_rtp(packet, now)

    def service(self, now: float) -> None:
        self.buffer.release(now)  # counted already: nothing to keep

    def tick(self, now: float) -> bytes:
        """One tick of the audio clock: the next 20 ms of the stream, played
        (mixed with the local voice) and kept for the recording."""
        stats = self.playout.stats
        before = _frames_passed(stats), stats.concealed, stats.recovered_red + stats.recovered_fec
        pcm = self.playout.pull(now)
        self._last_tick = now
        passed = _frames_passed(stats)
        if passed != before[0] or self.heard:
            self.heard.append(pcm)
        if passed != before[0]:
            self._end = len(self.heard)
            self.heard_stats = replace(stats)
        if self.playout.last_timestamp is not None:
            if self.first_timestamp is None:
                # The frames passed so far run up to this one (the first may
                # have been removed to shorten the delay, never played).
                self.first_timestamp = (self.playout.last_timestamp - (passed - 1) * AUDIO_FRAME_SAMPLES) & _U32
            self.last_timestamp = self.playout.last_timestamp
        if stats.concealed != before[1]:
            self.events.append((now, "lost", stats.concealed - before[1]))
        recovered = stats.recovered_red + stats.recovered_fec
        if recovered != before[2]:
            self.events.append((now, "recovered", recovered - before[2]))
        self._play(pcm)
        return pcm

    def recording(self) -> bytes:
        """What was heard from the stream's first frame to its last, 16-bit
        mono PCM at the decoder's rate."""
        return b"".join(self.heard[: self._end])

    def frames_between(self) -> int:
        """Frames from the first played out (or removed) to the last played from a packet, both counted."""
        if self.first_timestamp is None or self.last_timestamp is None:
            return 0
        return ((self.last_timestamp - self.first_timestamp) & _U32) // AUDIO_FRAME_SAMPLES + 1

    def _play(self, remote: bytes) -> None:
        mixed = pcm16_mix([remote, pcm16_mul(self.local(self._ticks), 0.25)])
        self._ticks += 1
        self.mixed += 1
        if self.mixed % 25 == 0:  # a level meter's sampling
            samples = memoryview(mixed).cast("h")
            self.peak = max(self.peak, max(abs(min(samples)), max(samples)))

    def finish(self, now: float, ticks: int = 100) -> None:
        """Plays out what the buffer still holds once the audio clock has
        stopped: ticks on from the clock's last tick (or `now`) until the
        stream has ended, at most `ticks`."""
        silent = self.playout.stats.silent
        start = now if self._last_tick is None else self._last_tick + 0.02
        for index in range(ticks):
            self.tick(start + index * 0.02)
            if self.heard and self.playout.stats.silent != silent:
                break


def _frames_passed(stats: PlayoutStats) -> int:
    # Every frame of the stream the playout moved past, each counted once.
    return stats.played + stats.recovered_red + stats.recovered_fec + stats.concealed + stats.accelerated
