"""Opus frames in, sealed RTP packets out.

    sender = AudioSender(crypto, ssrc=0x1234, red_payload_type=63, redundancy=1)
    transport.send_packet(sender.packet(opus_frame))   # every 20 ms
    sender.skip()                                      # a frame not sent (silence)
    sender.update_loss(0.04)                           # from the peer's receiver reports

Sequence numbers and timestamps start at random values; the marker is set on
the first packet of each talk spurt (the first one, and the first after
`skip`). With a RED payload type the packet carries the previous `redundancy`
frames (RFC 2198) in front of the current one.
"""

from __future__ import annotations

import os
import struct
from collections import deque
from typing import Protocol

from . import red

__all__ = ["AudioSender", "RtpSealer"]

_HEADER = struct.Struct("!BBHII")


class RtpSealer(Protocol):
    """What seals a packet: `_quillon.TransportCrypto` has it."""

    def encrypt_rtp(self, header: bytes, payload: bytes) -> bytes: ...


class AudioSender:
    """RTP packetisation of one Opus stream.

    - `sealer`: a `TransportCrypto` (or anything with `encrypt_rtp`).
    - `payload_type`: Opus's; `red_payload_type`: RED's as negotiated (None:
      no redundancy ever).
    - `redundancy`: previous frames carried in each packet, 0 to
      `max_redundancy` (2 by default); `update_loss` may change it.
    - `frame_ticks`: RTP clock ticks per frame (960: 20 ms at 48 kHz).
    - `sequence`, `timestamp`: the first packet's (random when None).
    """

    def __init__(
        self,
        sealer: RtpSealer,
        ssrc: int,
        *,
        payload_type: int = 111,
        red_payload_type: int | None = None,
        redundancy: int = 1,
        max_redundancy: int = 2,
        frame_ticks: int = 960,
        sequence: int | None = None,
        timestamp: int | None = None,
    ) -> None:
        self.sealer = sealer
        self.ssrc = ssrc
        self.payload_type = payload_type
        self.red_payload_type = red_payload_type
        self.max_redundancy = max_redundancy
        self.frame_ticks = frame_ticks
        self.sequence = int.from_bytes(os.urandom(2), "big") if sequence is None else sequence & 0xFFFF
        self.timestamp = int.from_bytes(os.urandom(4), "big") if timestamp is None else timestamp & 0xFFFFFFFF
        self.redundancy = redundancy
        self.sent = 0
        self._talk_start = True
        self._history: deque[tuple[int, bytes]] = deque(maxlen=max(max_redundancy, 1))

    @property
    def redundancy(self) -> int:
        """Previous frames carried in each packet (0 without RED)."""
        return self._redundancy if self.red_payload_type is not None else 0

    @redundancy.setter
    def redundancy(self, level: int) -> None:
        if not 0 <= level <= self.max_redundancy:
            raise ValueError(f"redundancy must be in range 0..={self.max_redundancy}")
        self._redundancy = level

    def update_loss(self, fraction: float) -> int:
        """Follows the loss the receiver reports (0 to 1, e.g. a receiver
        report's fraction lost / 256): no redundancy under 1 %, one frame
        under 5 %, then two (within `max_redundancy`). Returns the level."""
        level = 0 if fraction < 0.01 else 1 if fraction < 0.05 else 2
        self._redundancy = min(level, self.max_redundancy)
        return self.redundancy

    def build(self, frame: bytes, *, talk_start: bool = False) -> tuple[bytes, bytes]:
        """The next packet's cleartext header and payload, unsealed; advances
        the sequence number and timestamp."""
        marker = talk_start or self._talk_start
        self._talk_start = False
        level = self.redundancy
        if self.red_payload_type is not None and level:
            blocks = [red.RedundantBlock(self.payload_type, (self.timestamp - ts) & 0xFFFFFFFF, data)
                      for ts, data in list(self._history)[-level:]
                      if (self.timestamp - ts) & 0xFFFFFFFF <= red.MAX_TIMESTAMP_OFFSET
                      and len(data) <= red.MAX_BLOCK_LENGTH]
            payload_type = self.red_payload_type
            payload = red.build(self.payload_type, frame, blocks)
        else:
            payload_type, payload = self.payload_type, frame
        header = _HEADER.pack(0x80, (0x80 if marker else 0) | payload_type, self.sequence, self.timestamp, self.ssrc)
        self._history.append((self.timestamp, frame))
        self.sequence = (self.sequence + 1) & 0xFFFF
        self.timestamp = (self.timestamp + self.frame_ticks) & 0xFFFFFFFF
        self.sent += 1
        return header, payload

    def packet(self, frame: bytes, *, talk_start: bool = False) -> bytes:
        """The next sealed packet carrying `frame` (one Opus packet)."""
        header, payload = self.build(frame, talk_start=talk_start)
        return self.sealer.encrypt_rtp(header, payload)

    def skip(self, frames: int = 1) -> None:
        """Leaves `frames` frames unsent (silence): the timestamp moves on and
        the next packet starts a talk spurt."""
        self.timestamp = (self.timestamp + frames * self.frame_ticks) & 0xFFFFFFFF
        self._talk_start = True
