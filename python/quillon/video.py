"""Receive-side video: one stream from decrypted RTP packets to frames a
decoder can take.

`VideoReceiver` puts a stream's packets back in order (`ReorderBuffer`),
feeds them to the codec's depacketizer and hands out only frames that
decode: after a gap that was given up, or a frame that could not be
rebuilt, it drops every frame until a key frame that starts cleanly, and
asks for one with a PLI, again only when the key frame has not come in a
round trip plus the hold. NACKs and the PLI come out as RTCP values for the
caller to seal and send.

A depacketizer compares sequence numbers only inside a frame, so a frame
whose leading packets were lost (single NAL units, STAP-A, H.265 single
units) comes out as if whole. The receiver catches that: a frame is handed
out only when nothing was lost since the last packet of the frame before
it, or when it is a key frame whose first unit begins a frame.

`is_key_frame` and `starts_cleanly` tell a depacketized frame's kind per
codec. Times are `time.monotonic()` seconds.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Iterable
from typing import TYPE_CHECKING, NamedTuple, Protocol

import _quillon

from .reorder import DEFAULT_RTT_MS, ReorderBuffer, unwrap_rtx
from .rtcp import nack, pli

if TYPE_CHECKING:
    from _quillon import DecryptedRtpPacket

__all__ = ["CODECS", "VideoFrame", "VideoReceiver", "is_key_frame", "starts_cleanly"]


class Depacketizer(Protocol):
    def push_packet(self, payload: bytes, marker: bool, sequence: int, timestamp: int) -> bytes | None: ...


# Codec names as `VideoSendPipeline.configure_stream` takes them.
CODECS: dict[str, Callable[[], Depacketizer]] = {
    "H264": _quillon.H264Depacketizer,
    "H265": _quillon.H265Depacketizer,
    "VP8": _quillon.VP8Depacketizer,
    "VP9": _quillon.VP9Depacketizer,
    "AV1": _quillon.AV1Depacketizer,
}

_START_CODE = b"\x00\x00\x00\x01"

# H.264 NAL unit types (ITU-T H.264 table 7-1).
_H264_IDR = 5
_H264_SPS = 7
_H264_AUD = 9
# H.265 NAL unit types (ITU-T H.265 table 7-1).
_H265_RASL = (8, 9)
_H265_IRAP = range(16, 24)  # BLA, IDR, CRA and the reserved IRAP types
_H265_IDR = (19, 20)
_H265_VPS = 32
_H265_AUD = 35
# AV1 OBU types.
_AV1_SEQUENCE_HEADER = 1
_AV1_TEMPORAL_DELIMITER = 2
_AV1_FRAME_HEADER = 3
_AV1_FRAME = 6


def _annexb_units(frame: bytes, limit: int = 64) -> Iterable[bytes]:
    # The first bytes (up to 3) of each unit of a frame as the H.264 and
    # H.265 depacketizers give it (every unit behind 00 00 00 01); enough
    # for the NAL header and the first slice header bit.
    at = frame.find(_START_CODE)
    while at >= 0 and limit:
        limit -= 1
        at += 4
        yield frame[at : at + 3]
        at = frame.find(_START_CODE, at)


def _h264_first_vcl(frame: bytes) -> tuple[int, bytes] | None:
    for unit in _annexb_units(frame):
        if unit and 1 <= unit[0] & 0x1F <= 5:
            return unit[0] & 0x1F, unit
    return None


def _h265_first_vcl(frame: bytes) -> tuple[int, bytes] | None:
    for unit in _annexb_units(frame):
        if len(unit) >= 2 and (unit[0] >> 1) & 0x3F < 32:
            return (unit[0] >> 1) & 0x3F, unit
    return None


def _vp9_key(frame: bytes) -> bool:
    # Uncompressed header: frame_marker (2), profile_low_bit, profile_high_bit,
    # [reserved_zero for profile 3], show_existing_frame, frame_type (0: key),
    # show_frame, error_resilient_mode, then a key frame's sync code 49 83 42.
    if len(frame) < 5:
        return False
    bits = int.from_bytes(frame[:5], "big")
    if bits >> 38 != 2:
        return False
    at = 36  # bits left after marker and profile
    if (bits >> 36) & 0x3 == 0x3:
        at -= 1  # profile 3's reserved bit
    if (bits >> (at - 1)) & 1:
        return False  # show_existing_frame
    if (bits >> (at - 2)) & 1:
        return False  # not a key frame
    return (bits >> (at - 4 - 24)) & 0xFFFFFF == 0x498342


def _av1_obus(frame: bytes, limit: int = 16) -> Iterable[tuple[int, bytes]]:
    # (type, first payload byte or b"") of each OBU of a temporal unit as the
    # depacketizer gives it (obu_size on every OBU but the last).
    at = 0
    while at < len(frame) and limit:
        limit -= 1
        header = frame[at]
        at += 2 if header & 0x04 else 1
        size = len(frame) - at
        if header & 0x02:
            size = shift = 0
            while at < len(frame):
                byte = frame[at]
                at += 1
                size |= (byte & 0x7F) << shift
                shift += 7
                if not byte & 0x80 or shift > 56:
                    break
        yield (header >> 3) & 0x0F, frame[at : at + min(size, 1)]
        at += size


def _av1_key(frame: bytes) -> bool:
    # The first frame header's show_existing_frame (1 bit) and frame_type
    # (2 bits, 0: KEY_FRAME) lead the uncompressed header.
    for kind, first in _av1_obus(frame):
        if kind in (_AV1_FRAME_HEADER, _AV1_FRAME):
            return bool(first) and first[0] & 0xE0 == 0
    return False


def is_key_frame(codec: str, frame: bytes) -> bool:
    """Whether a depacketized frame of `codec` ("H264", "H265", "VP8", "VP9",
    "AV1") decodes without any frame before it: H.264 IDR, H.265 IRAP (IDR,
    CRA, BLA), VP8 and VP9 key frames, AV1 KEY_FRAME (by its first frame
    header). Only the first bytes of the frame and of its units are read."""
    if not frame:
        return False
    codec = codec.upper()
    if codec == "H264":
        first = _h264_first_vcl(frame)
        return first is not None and first[0] == _H264_IDR
    if codec == "H265":
        first = _h265_first_vcl(frame)
        return first is not None and first[0] in _H265_IRAP
    if codec == "VP8":
        # P bit clear, and the key frame start code after the 3-byte tag.
        return frame[0] & 0x01 == 0 and frame[3:6] == b"\x9d\x01\x2a"
    if codec == "VP9":
        return _vp9_key(frame)
    if codec == "AV1":
        return _av1_key(frame)
    raise ValueError(f"unknown codec {codec!r}")


def starts_cleanly(codec: str, frame: bytes, parameter_sets_seen: bool = True) -> bool:
    """Whether a depacketized frame begins where a frame begins, so that no
    packet of it can have been lost in front of it: an access unit
    delimiter or the sequence parameter set (H.264; VPS for H.265), a VP8 or
    VP9 key frame's start code, an AV1 sequence header. With
    `parameter_sets_seen` false (a stream whose parameter sets travel out of
    band), an H.264 IDR or H.265 IRAP slice that starts its picture counts
    too."""
    if not frame:
        return False
    codec = codec.upper()
    if codec in ("H264", "H265"):
        units = iter(_annexb_units(frame, 1))
        unit = next(units, b"")
        if len(unit) < 2:
            return False
        if codec == "H264":
            kind = unit[0] & 0x1F
            if kind in (_H264_AUD, _H264_SPS):
                return True
            # first_mb_in_slice, ue(v), is 0 when its first bit is 1.
            return not parameter_sets_seen and kind == _H264_IDR and bool(unit[1] & 0x80)
        kind = (unit[0] >> 1) & 0x3F
        if kind in (_H265_AUD, _H265_VPS):
            return True
        # first_slice_segment_in_pic_flag after the 2-byte NAL header.
        return not parameter_sets_seen and kind in _H265_IRAP and len(unit) > 2 and bool(unit[2] & 0x80)
    if codec in ("VP8", "VP9"):
        return is_key_frame(codec, frame)
    if codec == "AV1":
        first = next(iter(_av1_obus(frame, 1)), None)
        return first is not None and first[0] in (_AV1_SEQUENCE_HEADER, _AV1_TEMPORAL_DELIMITER)
    raise ValueError(f"unknown codec {codec!r}")


def _carries_parameter_sets(codec: str, frame: bytes) -> bool:
    if codec == "H264":
        return any(unit and unit[0] & 0x1F == _H264_SPS for unit in _annexb_units(frame, 8))
    if codec == "H265":
        return any(unit and (unit[0] >> 1) & 0x3F == _H265_VPS for unit in _annexb_units(frame, 8))
    return False


class VideoFrame(NamedTuple):
    """A frame handed out by `VideoReceiver`: its RTP timestamp, its bytes in
    the depacketizer's form, and whether it is a key frame."""

    timestamp: int
    data: bytes
    key: bool


class VideoReceiver:
    """One received video stream, from decrypted RTP packets to decodable
    frames, with the NACKs and PLIs it needs as RTCP values.

    - `receive(packets)` takes `decrypt_rtp_packets` results (packets of
      other SSRCs are left alone); `push` and `push_rtx` take one packet's
      fields. RTX packets are unwrapped with `unwrap_rtx`.
    - `frames()` returns the frames that can go to the decoder now, in order.
      A frame is handed out when nothing was lost since the previous frame's
      last packet and the chain of frames since the last key frame is
      whole; after a gap given up by the reorder buffer, a frame the
      depacketizer dropped or a payload it refused, only a key frame that
      starts cleanly (`starts_cleanly`) resumes the stream. H.265 leading
      pictures that skip the resuming CRA (RASL) are dropped too.
    - `nacks()` gives the sequence numbers to ask for now; `pli()` gives a
      PLI when a key frame is wanted: at once, then again only when none
      came within a round trip plus the reorder buffer's hold, and never
      twice within a round trip. `feedback()` is both as one compound.
    - Wake at `next_deadline()` (call `frames()` and `feedback()`) when no
      packet arrives, so that gaps are given up and PLIs repeated on time.

    Until the first key frame arrives nothing is handed out; a PLI is asked
    for once a frame comes that is not one. `sender_ssrc` is this side's
    RTCP SSRC. `rtt_ms` and `clock` go to the `ReorderBuffer` (`buffer`),
    whose round trip also paces the PLIs. Not thread-safe: one thread, or
    one lock around every call.
    """

    def __init__(
        self,
        codec: str,
        media_ssrc: int,
        *,
        rtx_ssrc: int | None = None,
        sender_ssrc: int = 0,
        rtt_ms: float | Callable[[], float | None] | None = None,
        capacity: int = 1024,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        name = codec.upper()
        if name not in CODECS:
            raise ValueError(f"unknown codec {codec!r}: one of {', '.join(CODECS)}")
        self.codec = name
        self.media_ssrc = media_ssrc
        self.rtx_ssrc = rtx_ssrc
        self.sender_ssrc = sender_ssrc
        self.buffer = ReorderBuffer(rtt_ms=rtt_ms, clock_rate=90000, capacity=capacity, clock=clock)
        self.depacketizer = CODECS[name]()
        self._clock = clock
        # Counters.
        self.frames_handed_out = 0
        self.frames_dropped = 0  # rebuilt by the depacketizer, then not handed out
        self.key_frames = 0  # handed out
        self.payload_errors = 0  # payloads the depacketizer refused
        self.rtx_errors = 0  # RTX payloads too short to unwrap
        self.plis_sent = 0
        # The chain since the last key frame is whole.
        self._decodable = False
        # Something was lost since the last frame-ending packet.
        self._gap = True
        self._frame_timestamp: int | None = None  # of the frame under way
        self._damaged = False  # the frame under way had a payload refused
        self._parameter_sets_seen = False
        self._skip_rasl = False
        self._wanted_since: float | None = None  # a key frame is wanted since
        self._pli_at: float | None = None
        self._awaiting = False  # a PLI went out and its key frame has not come

    @property
    def waiting_for_key_frame(self) -> bool:
        """Whether frames are being dropped until a key frame."""
        return not self._decodable

    # Input.

    def receive(self, packets: Iterable[DecryptedRtpPacket], now: float | None = None) -> int:
        """Takes the packets of this stream (media and RTX SSRC) from a
        `decrypt_rtp_packets` result; returns how many were taken."""
        if now is None:
            now = self._clock()
        taken = 0
        for packet in packets:
            ssrc = packet[6]
            if ssrc == self.media_ssrc:
                self.buffer.push(packet[4], packet[5], packet[2], packet[10], now)
            elif ssrc == self.rtx_ssrc and self.rtx_ssrc is not None:
                self.push_rtx(packet[5], packet[2], packet[10], now)
            else:
                continue
            taken += 1
        return taken

    def push(self, sequence: int, timestamp: int, marker: bool, payload: bytes, now: float | None = None,
             retransmitted: bool = False) -> None:
        """Takes one media packet (or an unwrapped retransmission)."""
        self.buffer.push(sequence, timestamp, marker, payload, now, retransmitted)

    def push_rtx(self, timestamp: int, marker: bool, payload: bytes, now: float | None = None) -> None:
        """Takes one RTX packet (RFC 4588); one too short to carry the original
        sequence number is counted in `rtx_errors` and dropped."""
        try:
            sequence, original = unwrap_rtx(payload)
        except ValueError:
            self.rtx_errors += 1
            return
        self.buffer.push(sequence, timestamp, marker, original, now, True)

    # Output.

    def frames(self, now: float | None = None) -> list[VideoFrame]:
        """The frames that can be decoded now, in order (see the class)."""
        if now is None:
            now = self._clock()
        out: list[VideoFrame] = []
        for packet in self.buffer.release(now):
            if packet.lost_before:
                self._lose(now)
            if self._frame_timestamp is not None and packet.timestamp != self._frame_timestamp:
                self._lose(now)  # the frame under way never ended: it is gone
                self._frame_timestamp = None
            if self._frame_timestamp is None:
                self._frame_timestamp = packet.timestamp
                self._damaged = False
            if not packet.payload:
                continue  # padding only: no media, and the depacketizer would refuse it
            try:
                frame = self.depacketizer.push_packet(packet.payload, packet.marker, packet.sequence,
                                                      packet.timestamp)
            except ValueError:
                self.payload_errors += 1
                self._damaged = True
                self._lose(now)
                frame = None
            if frame is not None:
                handed = self._judge(packet.timestamp, frame, now)
                if handed is not None:
                    out.append(handed)
            elif packet.marker:
                self._lose(now)  # the frame ended without coming out whole
            if frame is not None or packet.marker:
                # A frame ended here: what comes next starts clean.
                self._frame_timestamp = None
                self._gap = False
        return out

    def nacks(self, now: float | None = None) -> list[int]:
        """The sequence numbers to ask for now (`ReorderBuffer.nacks`)."""
        return self.buffer.nacks(now)

    def pli(self, now: float | None = None) -> bytes | None:
        """A PLI (RTCP, unsealed) when a key frame is wanted and one may be
        asked for now, else None. Counts it as sent."""
        if self._wanted_since is None:
            return None
        if now is None:
            now = self._clock()
        if now < self._pli_due():
            return None
        self._pli_at = now
        self._awaiting = True
        self.plis_sent += 1
        return pli(self.sender_ssrc, self.media_ssrc)

    def feedback(self, now: float | None = None) -> bytes | None:
        """The NACK and the PLI due now as one compound RTCP packet
        (unsealed; `quillon.rtcp.seal_rtcp` it), or None when none is due."""
        if now is None:
            now = self._clock()
        parts: list[bytes] = []
        missing = self.nacks(now)
        if missing:
            parts.append(nack(self.sender_ssrc, self.media_ssrc, missing))
        request = self.pli(now)
        if request is not None:
            parts.append(request)
        return b"".join(parts) if parts else None

    def next_deadline(self) -> float | None:
        """The earliest time at which `frames` or `feedback` has something to
        do without a new packet; None when nothing waits."""
        deadline = self.buffer.next_deadline()
        if self._wanted_since is not None:
            due = self._pli_due()
            deadline = due if deadline is None else min(deadline, due)
        return deadline

    # Internals.

    def _rtt_s(self) -> float:
        rtt = self.buffer.rtt_ms
        return (DEFAULT_RTT_MS if rtt is None or rtt != rtt else rtt) / 1000.0

    def _pli_due(self) -> float:
        wanted = self._wanted_since
        assert wanted is not None
        if self._pli_at is None:
            return wanted
        # Never twice within a round trip; while one is unanswered, wait for
        # its key frame as long as a lost packet of it could still be repaired.
        wait = self._rtt_s() + (self.buffer.hold if self._awaiting else 0.0)
        return max(wanted, self._pli_at + wait)

    def _lose(self, now: float) -> None:
        self._gap = True
        self._decodable = False
        if self._wanted_since is None:
            self._wanted_since = now

    def _judge(self, timestamp: int, frame: bytes, now: float) -> VideoFrame | None:
        codec = self.codec
        if codec == "H264" and _h264_first_vcl(frame) is None or codec == "H265" and _h265_first_vcl(frame) is None:
            # No picture (parameter sets sent on their own, say): harmless to
            # the decoder and perhaps needed by the next key frame.
            if self._damaged or self._gap and not starts_cleanly(codec, frame, True):
                self.frames_dropped += 1
                return None
            self._parameter_sets_seen = self._parameter_sets_seen or _carries_parameter_sets(codec, frame)
            self.frames_handed_out += 1
            return VideoFrame(timestamp, frame, False)
        key = is_key_frame(codec, frame)
        if self._damaged:
            usable = False
        elif self._gap:
            usable = key and starts_cleanly(codec, frame, self._parameter_sets_seen)
        else:
            usable = key or self._decodable
        if usable and not key and self._skip_rasl:
            first = _h265_first_vcl(frame)
            if first is not None and first[0] in _H265_RASL:
                # Refers to pictures before the CRA it follows; nothing after
                # the leading pictures refers to it, so the chain stays whole.
                self.frames_dropped += 1
                return None
            self._skip_rasl = False
        if not usable:
            self.frames_dropped += 1
            self._decodable = False
            if self._wanted_since is None:
                self._wanted_since = now
            return None
        if key:
            if codec == "H265" and not self._decodable:
                # Resuming at a CRA or BLA: its leading pictures that refer
                # to what came before it (RASL) cannot be decoded.
                first = _h265_first_vcl(frame)
                self._skip_rasl = first is not None and first[0] not in _H265_IDR
            self._decodable = True
            self._wanted_since = None
            self._awaiting = False
            self.key_frames += 1
        if not self._parameter_sets_seen and _carries_parameter_sets(codec, frame):
            self._parameter_sets_seen = True
        self.frames_handed_out += 1
        return VideoFrame(timestamp, frame, key)
