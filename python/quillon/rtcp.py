"""RTCP feedback for a calling client.

`nack`, `pli`, `receiver_report` and `sender_report` build packets,
`seal_rtcp` seals one (or a compound of several) with a
`_quillon.TransportCrypto`, and `open_rtcp` opens and reads one. A NACK's
`body` (media SSRC then PID/BLP entries) is exactly what
`VideoSendPipeline.send_video_rtx_for_nack` takes.

Builders refuse a field outside its wire width with a `ValueError` naming it
(an RTP timestamp, say, is reduced modulo 2**32 by the caller, never here);
only `cumulative_lost` saturates at 24 bits, as RFC 3550 A.3 says.

Padding (the P bit; the last octet counts the padding, the length includes
it) is taken off before a packet is read. `_quillon`'s RTCP opener does not
pass the P bit on: `open_rtcp` sees it only for the compound's first packet,
whose header travels in clear; see there.
"""

from __future__ import annotations

import operator
import struct
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from typing import NamedTuple, Protocol, Union

from .twcc import FMT_TRANSPORT_FEEDBACK, TransportFeedback, parse_feedback

__all__ = [
    "Nack",
    "Pli",
    "ReceiverReport",
    "ReportBlock",
    "Rtcp",
    "RtcpCrypto",
    "RtcpPacket",
    "SenderReport",
    "is_rtcp",
    "nack",
    "nack_entries",
    "nack_sequences",
    "open_rtcp",
    "parse_compound",
    "pli",
    "read_rtcp",
    "receiver_report",
    "seal_rtcp",
    "sender_report",
]

# RTCP packet types (RFC 3550, RFC 4585) and feedback formats.
PT_SR = 200
PT_RR = 201
PT_RTPFB = 205
PT_PSFB = 206
FMT_NACK = 1
FMT_PLI = 1

# The cleartext part of a sealed RTCP packet: its first 8 bytes (the common
# header and the sender SSRC); `decrypt_rtcp_packets` is called with it.
RTCP_HEADER_LEN = 8

_HEADER = struct.Struct("!BBHI")  # V/P/count, type, length in words - 1, SSRC
_SSRC = struct.Struct("!I")
_NACK_ENTRY = struct.Struct("!HH")
_BLOCK = struct.Struct("!IB3sIIII")
_SR_INFO = struct.Struct("!QIII")
_PADDING = 0x20
_U32 = 0xFFFFFFFF


def _field(name: str, value: int, high: int) -> int:
    # A value that does not fit its wire field is the caller's mistake: never
    # masked into another valid-looking value.
    value = operator.index(value)
    if not 0 <= value <= high:
        raise ValueError(f"{name} must be in range 0..={high}, not {value}")
    return value


def is_rtcp(packet: bytes) -> bool:
    """Whether a version-2 datagram is RTCP (packet type 194 to 223), as the
    transport sorts them."""
    return len(packet) > 1 and 194 <= packet[1] <= 223



class RtcpCrypto(Protocol):
    """What `seal_rtcp` and `open_rtcp` need of a `_quillon.TransportCrypto`."""

    def encrypt_rtcp(self, header: bytes, payload: bytes) -> bytes: ...

    def decrypt_rtcp_packets(self, packet: bytes, header_len: int) -> tuple[tuple[int, int, int, bytes], ...]: ...


class RtcpPacket(NamedTuple):
    """One RTCP packet of a compound as `TransportCrypto.decrypt_rtcp_packets`
    gives it with a header length of 8: packet type, the 5-bit field after
    the version and padding bits (report count or feedback format), the sender
    SSRC, and the bytes after the first 8 (from `parse_compound`, without
    padding)."""

    packet_type: int
    subtype: int
    ssrc: int
    body: bytes


@dataclass(frozen=True, slots=True)
class Nack:
    """Generic NACK (RFC 4585, packet type 205, format 1): the media sender
    `media_ssrc` is asked for `sequences` (16-bit, in the order packed)."""

    sender_ssrc: int
    media_ssrc: int
    sequences: tuple[int, ...]

    @property
    def body(self) -> bytes:
        """Media SSRC then the PID/BLP entries: what
        `VideoSendPipeline.send_video_rtx_for_nack` takes."""
        return _SSRC.pack(self.media_ssrc) + nack_entries(self.sequences)


@dataclass(frozen=True, slots=True)
class Pli:
    """Picture loss indication (RFC 4585, packet type 206, format 1)."""

    sender_ssrc: int
    media_ssrc: int


@dataclass(frozen=True, slots=True)
class ReportBlock:
    """Reception report block (RFC 3550 6.4.1) about the stream `ssrc`.

    `fraction_lost` is 0 to 255 (lost/expected x 256 since the previous
    report); `cumulative_lost` is signed (24 bits on the wire, clamped);
    `highest_sequence` is extended (wraps in the upper 16 bits); `jitter` in
    timestamp units; `last_sr` and `delay_since_last_sr` as in the RFC.
    Every field but `cumulative_lost` is unsigned 32-bit (`fraction_lost`
    8-bit): the builders refuse a value outside that with `ValueError`.
    """

    ssrc: int
    fraction_lost: int
    cumulative_lost: int
    highest_sequence: int
    jitter: int
    last_sr: int = 0
    delay_since_last_sr: int = 0


@dataclass(frozen=True, slots=True)
class ReceiverReport:
    """Receiver report (packet type 201)."""

    sender_ssrc: int
    blocks: tuple[ReportBlock, ...]


@dataclass(frozen=True, slots=True)
class SenderReport:
    """Sender report (packet type 200): 64-bit NTP time, RTP time, the
    sender's packet and octet counts, and its report blocks."""

    sender_ssrc: int
    ntp_timestamp: int
    rtp_timestamp: int
    packet_count: int
    octet_count: int
    blocks: tuple[ReportBlock, ...] = ()


Rtcp = Union[Nack, Pli, ReceiverReport, SenderReport, TransportFeedback, RtcpPacket]


def _circular_order(sequences: Iterable[int]) -> list[int]:
    # Distinct 16-bit numbers in sequence order across the wrap: sorted, then
    # started after the widest hole on the circle, so 65534, 65535, 0, 1 stay
    # together.
    values = sorted(set(sequences))
    if len(values) < 2:
        return values
    widest = values[0] + 0x10000 - values[-1]
    start = 0
    for i in range(1, len(values)):
        hole = values[i] - values[i - 1]
        if hole > widest:
            widest = hole
            start = i
    return values[start:] + values[:start]


def nack_entries(sequences: Iterable[int]) -> bytes:
    """PID/BLP entries (4 bytes each) covering a set of 16-bit sequence
    numbers, in sequence order across the wrap. Raises `ValueError` for a
    number outside 0 to 65535."""
    out = bytearray()
    pid = -1
    blp = 0
    for seq in _circular_order(_field("sequence", s, 0xFFFF) for s in sequences):
        offset = (seq - pid) & 0xFFFF
        if pid >= 0 and 1 <= offset <= 16:
            blp |= 1 << (offset - 1)
            continue
        if pid >= 0:
            out += _NACK_ENTRY.pack(pid, blp)
        pid, blp = seq, 0
    if pid >= 0:
        out += _NACK_ENTRY.pack(pid, blp)
    return bytes(out)


def nack_sequences(entries: bytes) -> list[int]:
    """The sequence numbers named by PID/BLP entries, in entry order; 1 to 3
    trailing bytes are ignored."""
    out: list[int] = []
    for pid, blp in _NACK_ENTRY.iter_unpack(entries[: len(entries) & ~3]):
        out.append(pid)
        bit = 0
        while blp:
            if blp & 1:
                out.append((pid + 1 + bit) & 0xFFFF)
            blp >>= 1
            bit += 1
    return out


def _rtcp(count: int, packet_type: int, ssrc: int, body: bytes) -> bytes:
    if len(body) & 3:
        raise ValueError("RTCP body must be a whole number of 32-bit words")
    return _HEADER.pack(0x80 | count, packet_type, (len(body) + 8) // 4 - 1, _field("sender_ssrc", ssrc, _U32)) + body


def nack(sender_ssrc: int, media_ssrc: int, sequences: Iterable[int]) -> bytes:
    """A generic NACK asking `media_ssrc` for `sequences` (at least one, each
    0 to 65535)."""
    media = _SSRC.pack(_field("media_ssrc", media_ssrc, _U32))
    entries = nack_entries(sequences)
    if not entries:
        raise ValueError("a NACK needs at least one sequence number")
    return _rtcp(FMT_NACK, PT_RTPFB, sender_ssrc, media + entries)


def pli(sender_ssrc: int, media_ssrc: int) -> bytes:
    """A picture loss indication for `media_ssrc`."""
    return _rtcp(FMT_PLI, PT_PSFB, sender_ssrc, _SSRC.pack(_field("media_ssrc", media_ssrc, _U32)))


def _block(block: ReportBlock) -> bytes:
    # RFC 3550 A.3: the 24-bit loss count is clamped, not wrapped.
    lost = max(-0x800000, min(0x7FFFFF, operator.index(block.cumulative_lost))) & 0xFFFFFF
    return _BLOCK.pack(
        _field("ssrc", block.ssrc, _U32),
        _field("fraction_lost", block.fraction_lost, 0xFF),
        lost.to_bytes(3, "big"),
        _field("highest_sequence", block.highest_sequence, _U32),
        _field("jitter", block.jitter, _U32),
        _field("last_sr", block.last_sr, _U32),
        _field("delay_since_last_sr", block.delay_since_last_sr, _U32),
    )


def _report_blocks(blocks: Sequence[ReportBlock]) -> bytes:
    if len(blocks) > 31:
        raise ValueError("an RTCP report holds at most 31 report blocks")
    return b"".join(map(_block, blocks))


def receiver_report(sender_ssrc: int, blocks: Sequence[ReportBlock] = ()) -> bytes:
    """A receiver report with up to 31 report blocks."""
    return _rtcp(len(blocks), PT_RR, sender_ssrc, _report_blocks(blocks))


def sender_report(
    sender_ssrc: int,
    ntp_timestamp: int,
    rtp_timestamp: int,
    packet_count: int,
    octet_count: int,
    blocks: Sequence[ReportBlock] = (),
) -> bytes:
    """A sender report with up to 31 report blocks. `ntp_timestamp` is the
    64-bit NTP time (`quillon.rtt.RttEstimator.ntp_timestamp` gives one);
    the RTP timestamp and the counts are 32-bit: wrap them modulo 2**32
    before, as RFC 3550 does."""
    info = _SR_INFO.pack(
        _field("ntp_timestamp", ntp_timestamp, 0xFFFFFFFFFFFFFFFF),
        _field("rtp_timestamp", rtp_timestamp, _U32),
        _field("packet_count", packet_count, _U32),
        _field("octet_count", octet_count, _U32),
    )
    return _rtcp(len(blocks), PT_SR, sender_ssrc, info + _report_blocks(blocks))


def seal_rtcp(crypto: RtcpCrypto, packet: bytes) -> bytes:
    """Seals an RTCP packet or compound (packets joined back to back): its
    first 8 bytes stay in clear as the authenticated header, the rest is
    encrypted, as `open_rtcp` and `decrypt_rtcp_packets(..., 8)` expect."""
    if len(packet) < RTCP_HEADER_LEN:
        raise ValueError("RTCP packet is shorter than its 8-byte header")
    return crypto.encrypt_rtcp(packet[:RTCP_HEADER_LEN], packet[RTCP_HEADER_LEN:])


def open_rtcp(crypto: RtcpCrypto, packet: bytes) -> list[Rtcp]:
    """Opens a sealed RTCP packet or compound and reads each packet in it
    (`read_rtcp`). Raises what `decrypt_rtcp_packets` raises, and
    `ValueError` when the first packet's padding count is impossible.

    `decrypt_rtcp_packets` takes each packet's padding off its body; it keeps
    a first packet with an impossible count whole (told here by its length,
    which is in clear) and ends the walk at a later one."""
    items = crypto.decrypt_rtcp_packets(packet, RTCP_HEADER_LEN)
    if packet[0] & _PADDING and items:
        whole = ((packet[2] << 8 | packet[3]) + 1) * 4 - RTCP_HEADER_LEN
        if len(items[0][3]) == whole:
            raise ValueError("RTCP padding count is 0 or longer than the packet")
    return [read_rtcp(*item) for item in items]


def _unpad(body: bytes) -> bytes | None:
    # RFC 3550 6.4.1: the last octet counts the padding, itself included;
    # None when that count is impossible.
    if not body or not 1 <= body[-1] <= len(body):
        return None
    return body[: len(body) - body[-1]]


def parse_compound(data: bytes) -> list[RtcpPacket]:
    """Splits a clear compound RTCP packet into its packets, as
    `decrypt_rtcp_packets(..., 8)` would, with the padding of any packet
    whose P bit is set taken off; stops at the first packet that is
    malformed, an impossible padding count included (trailing bytes are
    ignored, as there)."""
    out: list[RtcpPacket] = []
    offset = 0
    size = len(data)
    while size - offset >= RTCP_HEADER_LEN:
        first, packet_type, words, ssrc = _HEADER.unpack_from(data, offset)
        length = (words + 1) * 4
        if first & 0xC0 != 0x80 or length < RTCP_HEADER_LEN or offset + length > size:
            break
        body = data[offset + RTCP_HEADER_LEN : offset + length]
        if first & _PADDING:
            unpadded = _unpad(body)
            if unpadded is None:
                break
            body = unpadded
        out.append(RtcpPacket(packet_type, first & 0x1F, ssrc, body))
        offset += length
    return out


def _blocks(count: int, body: bytes, offset: int) -> tuple[ReportBlock, ...]:
    blocks = []
    for _ in range(count):
        if offset + _BLOCK.size > len(body):
            break
        ssrc, fraction, lost, highest, jitter, lsr, dlsr = _BLOCK.unpack_from(body, offset)
        cumulative = int.from_bytes(lost, "big")
        if cumulative & 0x800000:
            cumulative -= 0x1000000
        blocks.append(ReportBlock(ssrc, fraction, cumulative, highest, jitter, lsr, dlsr))
        offset += _BLOCK.size
    return tuple(blocks)


def read_rtcp(packet_type: int, count: int, ssrc: int, body: bytes, *, padded: bool = False) -> Rtcp:
    """One RTCP packet (the 4 items `decrypt_rtcp_packets` gives per packet
    with a header length of 8) as a `Nack`, `Pli`, `ReceiverReport`,
    `SenderReport` or transport-wide feedback (`quillon.twcc.TransportFeedback`);
    anything else, or a body malformed or too short for its kind, comes back
    as an `RtcpPacket`.

    `padded`: the packet's P bit; its padding is then taken off `body` first
    (`ValueError` when the count in the last octet is 0 or longer than the
    body). `parse_compound` has already done so."""
    if padded:
        unpadded = _unpad(body)
        if unpadded is None:
            raise ValueError("RTCP padding count is 0 or longer than the packet")
        body = unpadded
    if len(body) >= 4:
        if packet_type == PT_RTPFB and count == FMT_NACK:
            return Nack(ssrc, _SSRC.unpack_from(body)[0], tuple(nack_sequences(body[4:])))
        if packet_type == PT_PSFB and count == FMT_PLI:
            return Pli(ssrc, _SSRC.unpack_from(body)[0])
        if packet_type == PT_RTPFB and count == FMT_TRANSPORT_FEEDBACK:
            try:
                return parse_feedback(body, ssrc)
            except ValueError:
                pass  # malformed: handed back as it came
    if packet_type == PT_RR:
        return ReceiverReport(ssrc, _blocks(count, body, 0))
    if packet_type == PT_SR and len(body) >= _SR_INFO.size:
        ntp, rtp_ts, packets, octets = _SR_INFO.unpack_from(body)
        return SenderReport(ssrc, ntp, rtp_ts, packets, octets, _blocks(count, body, _SR_INFO.size))
    return RtcpPacket(packet_type, count, ssrc, body)
