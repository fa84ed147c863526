"""The streams of the demo call, each side's record of what it sent and what
it received, in the form the final table and verdict read."""

from __future__ import annotations

import struct
import threading
from collections.abc import Callable
from dataclasses import dataclass, field

from _quillon import pcm16_mix, pcm16_mul

from .. import rtp
from ..retransmit import NackAnswer
from ..video import VideoReceiver
from .media import AUDIO_FRAME_SAMPLES, AudioDecoder, Codec, VideoDecoder

_RTP_HEADER = struct.Struct("!BBHII")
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
    """Opus from the wire to the speaker: reorder buffer (no retransmission
    for audio), decoder, concealment of lost frames, mixing with the local
    side tone."""

    def __init__(self, label: str, ssrc: int, rtt_ms: Callable[[], float | None],
                 local: Callable[[int], bytes]) -> None:
        super().__init__(label, "audio", ssrc, rtp.ReorderBuffer(rtt_ms=rtt_ms, clock_rate=48000))
        self.decoder = AudioDecoder()
        self.local = local
        self.played = 0  # frames that came from received packets
        self.concealed = 0
        self.mixed = 0
        self.peak = 0
        self._last = bytes(2 * AUDIO_FRAME_SAMPLES)
        self._index = 0

    def service(self, now: float) -> None:
        for packet in self.buffer.release(now):
            for _ in range(packet.lost_before):
                # Fade the last frame out over the gap instead of a click.
                self._last = pcm16_mul(self._last, 0.5)
                self.concealed += 1
                self._play(self._last)
            if packet.lost_before:
                self.events.append((now, "lost", packet.lost_before))
            pcm = self.decoder.decode(packet.payload)
            if pcm:
                self._last = pcm
                self.played += 1
                self._play(pcm)

    def _play(self, remote: bytes) -> None:
        mixed = pcm16_mix([remote, pcm16_mul(self.local(self._index), 0.25)])
        self._index += 1
        self.mixed += 1
        if self.mixed % 25 == 0:  # a level meter's sampling
            samples = memoryview(mixed).cast("h")
            self.peak = max(self.peak, max(abs(min(samples)), max(samples)))

    def finish(self, now: float) -> None:
        self.buffer.reset()
        self.service(now)


def rtp_header(payload_type: int, marker: bool, sequence: int, timestamp: int, ssrc: int) -> bytes:
    return _RTP_HEADER.pack(0x80, (0x80 if marker else 0) | payload_type, sequence & 0xFFFF,
                            timestamp & 0xFFFFFFFF, ssrc)
