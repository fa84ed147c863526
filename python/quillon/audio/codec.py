"""The Opus decoder the playout buffer drives, as a protocol, and an adapter
for `opuslib` (PyPI, on the system's libopus), imported only when made.

Anything with the three methods below and a `sample_rate` will do; PCM is
16-bit little-endian mono, one 20 ms frame per call.
"""

from __future__ import annotations

import importlib
from typing import Any, Protocol, runtime_checkable

__all__ = ["OpusDecoder", "OpuslibDecoder"]


@runtime_checkable
class OpusDecoder(Protocol):
    """What the playout buffer needs from a decoder."""

    @property
    def sample_rate(self) -> int:
        """Output samples per second (8000, 12000, 16000, 24000 or 48000)."""
        ...

    def decode(self, packet: bytes) -> bytes:
        """The PCM of one Opus packet; ValueError when it does not decode."""
        ...

    def decode_fec(self, packet: bytes) -> bytes:
        """The frame before `packet`, from the in-band FEC data it carries
        (the decoder's concealment when it carries none); then `decode` the
        same packet for its own frame."""
        ...

    def conceal(self) -> bytes:
        """One frame of packet-loss concealment, continuing the last output."""
        ...


class OpuslibDecoder:
    """`OpusDecoder` on `opuslib` (needs libopus, Debian's `libopus0`).

    Raises ImportError (from the constructor) when opuslib or libopus is
    missing."""

    def __init__(self, sample_rate: int = 48000, frame_ms: int = 20) -> None:
        try:
            opuslib: Any = importlib.import_module("opuslib")
        except ImportError:
            raise
        except Exception as error:  # opuslib raises a bare Exception when libopus is missing
            raise ImportError(f"opuslib cannot load libopus: {error}") from error
        self._decoder: Any = opuslib.Decoder(sample_rate, 1)
        self._error: type[Exception] = opuslib.OpusError
        self._rate = sample_rate
        self._samples = sample_rate * frame_ms // 1000

    @property
    def sample_rate(self) -> int:
        return self._rate

    def _run(self, packet: bytes, fec: bool) -> bytes:
        try:
            pcm: bytes = self._decoder.decode(packet, self._samples, decode_fec=fec)
        except self._error as error:
            raise ValueError(f"Opus packet does not decode: {error}") from None
        return pcm

    def decode(self, packet: bytes) -> bytes:
        return self._run(packet, False)

    def decode_fec(self, packet: bytes) -> bytes:
        return self._run(packet, True)

    def conceal(self) -> bytes:
        # An empty packet is libopus's signal for a lost one.
        return self._run(b"", False)
