"""Transport-wide congestion control feedback (RTPFB, packet type 205, format 15).

The receiver of a call reports, for every packet it got, its transport-wide
sequence number (header extension element 5) and its arrival time; the
sender matches those to its own send times and sizes and hands the pairs to
a congestion controller. The packet is the one of
draft-holmer-rmcat-transport-wide-cc-extensions-01, as libwebrtc and pion
write it:

- `FeedbackRecorder` (receive side) keeps arrival times for 500 ms and
  builds the feedback on its own schedule (every 100 ms by default, 50 to
  250 ms with the media rate); fed a batch at a time with `record_batch`.
- `SendHistory` (send side) is fed the records of
  `VideoSendPipeline.take_send_log()` and turns each parsed feedback into
  `PacketResult`s, in sequence order, ready for an estimator.
- `build_feedback` and `encode_feedback` write packets; `parse_feedback`
  reads the body `read_rtcp` gives for (205, 15), `parse_feedback_packet` a
  whole clear packet. Malformed input raises `ValueError`, nothing else.

Times are integer microseconds of one monotonic clock per side (the same as
`time.monotonic()`); they are passed in, never read here.
"""

from __future__ import annotations

import struct
from collections.abc import Iterable, Sequence
from dataclasses import dataclass
from itertools import groupby
from typing import NamedTuple

__all__ = [
    "FMT_TRANSPORT_FEEDBACK",
    "FeedbackRecorder",
    "PacketResult",
    "SendHistory",
    "TransportFeedback",
    "build_feedback",
    "encode_feedback",
    "feedback_interval_us",
    "parse_feedback",
    "parse_feedback_packet",
    "transport_sequence",
]

PT_RTPFB = 205
FMT_TRANSPORT_FEEDBACK = 15

# Packet status symbols. The draft's prose calls 11 reserved; its examples use
# it for "received, without a receive delta", and so does pion: read it so.
NOT_RECEIVED = 0
SMALL_DELTA = 1
LARGE_DELTA = 2
RECEIVED_WITHOUT_DELTA = 3

REFERENCE_UNIT_US = 64_000
DELTA_UNIT_US = 250
MAX_PACKET_SIZE = 1200
MAX_STATUS_COUNT = 0xFFFF
BACK_WINDOW_US = 500_000
DEFAULT_INTERVAL_US = 100_000
MIN_INTERVAL_US = 50_000
MAX_INTERVAL_US = 250_000
# libwebrtc sizes the interval so that a report of about 68 bytes takes 5 %
# of the media rate.
_REPORT_BITS = 68 * 8
_REPORT_FRACTION = 0.05

_MAX_RUN = 0x1FFF
_ONE_BIT_CAPACITY = 14
_TWO_BIT_CAPACITY = 7
_FIXED = struct.Struct("!BBHIIHHI")  # header, sender, media, base, count, reference and count
_BODY = struct.Struct("!IHHI")  # media SSRC, base, count, reference << 8 | feedback count
_HEADER_LEN = _FIXED.size  # 20
_LARGE = struct.Struct("!h")
_KEPT_NUMBERS = 1 << 15  # numbers each side keeps: half the 16-bit circle, so unwrapping stays sure
_EARLY_REORDER = 1024


class PacketResult(NamedTuple):
    """One sent packet as a feedback reported it: `sequence` is the
    transport-wide number unwrapped to a growing int, `send_time_us` the
    sender's clock, `arrival_time_us` the receiver's clock (only differences
    between arrivals mean anything) or None when reported lost, `size` the
    bytes on the wire."""

    sequence: int
    send_time_us: int
    arrival_time_us: int | None
    size: int


@dataclass(frozen=True, slots=True)
class TransportFeedback:
    """One transport-wide feedback packet, as on the wire.

    `statuses` has one symbol per packet from `base_sequence` on (0 not
    received, 1 received with a small delta, 2 received with a large or
    negative delta, 3 received without a delta); `deltas` one receive delta
    in 250 us units per symbol 1 or 2, the first relative to
    `reference_time` (signed, 64 ms units, 24 bits on the wire), each next
    one to the previous. `feedback_count` is the sender's 8-bit counter.
    """

    sender_ssrc: int
    media_ssrc: int
    base_sequence: int
    reference_time: int
    feedback_count: int
    statuses: tuple[int, ...]
    deltas: tuple[int, ...]

    def arrivals_us(self) -> list[int | None]:
        """Arrival time (us, in the feedback sender's time base: the
        reference time plus the deltas) per status, None where not received
        or received without a delta."""
        out: list[int | None] = []
        time = self.reference_time * REFERENCE_UNIT_US
        deltas = iter(self.deltas)
        for status in self.statuses:
            if status == SMALL_DELTA or status == LARGE_DELTA:
                time += next(deltas) * DELTA_UNIT_US
                out.append(time)
            else:
                out.append(None)
        return out

    def sequences(self) -> range:
        """The 16-bit sequence numbers reported, unwrapped from the base
        (take them modulo 65536)."""
        return range(self.base_sequence, self.base_sequence + len(self.statuses))


def feedback_interval_us(media_bps: float) -> int:
    """How often to send feedback for media arriving at `media_bps`: a report
    takes about 5 % of it, but never more often than every 50 ms nor less
    often than every 250 ms (libwebrtc's rule; 100 ms when the rate is
    unknown)."""
    if media_bps <= 0:
        return MAX_INTERVAL_US
    interval = _REPORT_BITS / (_REPORT_FRACTION * media_bps) * 1e6
    return int(min(max(interval, MIN_INTERVAL_US), MAX_INTERVAL_US))


def transport_sequence(elements: Iterable[tuple[int, bytes]], extension_id: int = 5) -> int | None:
    """The transport-wide sequence number in a decrypted packet's header
    extension elements (`(id, data)` pairs), or None when absent."""
    for ident, data in elements:
        if ident == extension_id and len(data) == 2:
            return (data[0] << 8) | data[1]
    return None


# --- Status chunks --------------------------------------------------------------


class _Chunks:
    """Packet status chunks, written as libwebrtc does: statuses collect in a
    pending chunk that becomes a run length chunk while they are all the
    same, a 1-bit vector of 14 when they are mixed without large deltas,
    else 2-bit vectors of 7."""

    __slots__ = ("words", "syms", "size", "same", "large")

    def __init__(self) -> None:
        self.words: list[int] = []
        self.syms: list[int] = []  # the first 14 pending symbols; beyond 14 they are all the same
        self.size = 0
        self.same = True
        self.large = False

    def snapshot(self) -> tuple[int, list[int], int, bool, bool]:
        return len(self.words), self.syms[:], self.size, self.same, self.large

    def restore(self, saved: tuple[int, list[int], int, bool, bool]) -> None:
        count, self.syms, self.size, self.same, self.large = saved
        del self.words[count:]

    def _can_add(self, sym: int) -> bool:
        size = self.size
        if size < _TWO_BIT_CAPACITY:
            return True
        if size < _ONE_BIT_CAPACITY and not self.large and sym <= SMALL_DELTA:
            return True
        return size < _MAX_RUN and self.same and sym == self.syms[0]

    def add(self, sym: int, count: int = 1) -> None:
        while count > 0:
            if not self._can_add(sym):
                self._emit()
            syms = self.syms
            if self.size and self.same and sym == syms[0]:
                taken = min(count, _MAX_RUN - self.size)
                room = _ONE_BIT_CAPACITY - len(syms)
                if room > 0:
                    syms.extend([sym] * min(taken, room))
                self.size += taken
                count -= taken
            else:
                syms.append(sym)
                self.size += 1
                self.same = self.same and sym == syms[0]
                self.large = self.large or sym > SMALL_DELTA
                count -= 1

    def _emit(self) -> None:
        syms = self.syms
        if self.same:
            self.words.append(syms[0] << 13 | self.size)
        elif self.size == _ONE_BIT_CAPACITY:
            self.words.append(_one_bit(syms))
        else:
            self.words.append(_two_bit(syms[:_TWO_BIT_CAPACITY]))
            rest = syms[_TWO_BIT_CAPACITY:]
            self.syms = rest
            self.size = len(rest)
            self.same = all(s == rest[0] for s in rest)
            self.large = any(s > SMALL_DELTA for s in rest)
            return
        self.syms = []
        self.size = 0
        self.same = True
        self.large = False

    def pending_words(self) -> int:
        return 1 if self.size else 0

    def finish(self) -> list[int]:
        """All chunks, the pending one as the last (one chunk, never two)."""
        words = self.words[:]
        if self.size:
            if self.same:
                words.append(self.syms[0] << 13 | self.size)
            elif self.size <= _TWO_BIT_CAPACITY:
                words.append(_two_bit(self.syms))
            else:
                words.append(_one_bit(self.syms))
        return words


def _one_bit(syms: list[int]) -> int:
    word = 0x8000
    for i, s in enumerate(syms):
        word |= s << (13 - i)
    return word


def _two_bit(syms: list[int]) -> int:
    word = 0xC000
    for i, s in enumerate(syms):
        word |= s << (12 - 2 * i)
    return word


def _serialize(
    sender_ssrc: int,
    media_ssrc: int,
    base_sequence: int,
    reference_time: int,
    feedback_count: int,
    status_count: int,
    words: list[int],
    deltas: bytes | bytearray,
) -> bytes:
    length = _HEADER_LEN + 2 * len(words) + len(deltas)
    pad = -length % 4
    # RTCP padding (P bit, the last byte its count), as libwebrtc and pion write it.
    head = _FIXED.pack(
        0xA0 | FMT_TRANSPORT_FEEDBACK if pad else 0x80 | FMT_TRANSPORT_FEEDBACK,
        PT_RTPFB,
        (length + pad) // 4 - 1,
        sender_ssrc & 0xFFFFFFFF,
        media_ssrc & 0xFFFFFFFF,
        base_sequence & 0xFFFF,
        status_count,
        (reference_time & 0xFFFFFF) << 8 | (feedback_count & 0xFF),
    )
    tail = bytes(pad - 1) + bytes((pad,)) if pad else b""
    return b"".join((head, struct.pack(f"!{len(words)}H", *words), deltas, tail))


# --- Building --------------------------------------------------------------------


def build_feedback(
    sender_ssrc: int,
    media_ssrc: int,
    base_sequence: int,
    arrivals: Sequence[int | None],
    *,
    feedback_count: int = 0,
    max_size: int = MAX_PACKET_SIZE,
) -> list[bytes]:
    """Feedback packets for the packets from `base_sequence` on, one arrival
    time (us) per packet or None for one not received.

    A packet's reference time is its first received packet's arrival,
    rounded down to 64 ms; the receive deltas are quantised against it, so
    they do not drift. A new packet starts where a delta does not fit 16
    signed bits (+-8191.75 ms), where the packet would pass `max_size` bytes
    or 65535 statuses; the packets cover every status once, in order, and
    number themselves from `feedback_count` (8 bits, wrapping).
    """
    if max_size < 64:
        raise ValueError("a feedback packet needs at least 64 bytes")
    out: list[bytes] = []
    start = 0
    total = len(arrivals)
    while start < total:
        start, packet = _fill(
            sender_ssrc, media_ssrc, base_sequence + start, arrivals, start, feedback_count + len(out), max_size
        )
        out.append(packet)
    return out


def _fill(
    sender_ssrc: int,
    media_ssrc: int,
    base_sequence: int,
    arrivals: Sequence[int | None],
    start: int,
    feedback_count: int,
    max_size: int,
) -> tuple[int, bytes]:
    """One packet from `arrivals[start:]`: the index after its last status,
    and its bytes. Statuses and deltas are collected first and chunked run by
    run; only a packet that comes out over `max_size` is built again packet
    by packet, checking the size as it goes."""
    syms: list[int] = []
    deltas = bytearray()
    add_sym, add_delta, pack_large = syms.append, deltas.append, _LARGE.pack
    reference: int | None = None
    origin = last = 0
    committed = 0  # statuses up to the last received one
    window = arrivals[start : start + MAX_STATUS_COUNT]
    stopped = start + len(window) < len(arrivals)
    for offset, arrival in enumerate(window):
        if arrival is None:
            add_sym(NOT_RECEIVED)
            continue
        if reference is None:
            reference = arrival // REFERENCE_UNIT_US
            origin = reference * REFERENCE_UNIT_US
        ticks = (arrival - origin) // DELTA_UNIT_US
        delta = ticks - last
        if 0 <= delta <= 0xFF:
            add_sym(SMALL_DELTA)
            add_delta(delta)
        elif -0x8000 <= delta <= 0x7FFF:
            add_sym(LARGE_DELTA)
            deltas += pack_large(delta)
        else:
            del syms[offset:]
            stopped = True
            break
        last = ticks
        committed = offset + 1
    if stopped and committed:
        del syms[committed:]  # the losses after the last received start the next packet
    chunks = _Chunks()
    for sym, run in groupby(syms):
        chunks.add(sym, len(list(run)))
    words = chunks.finish()
    if (_HEADER_LEN + 2 * len(words) + len(deltas) + 3) & ~3 > max_size:
        return _fill_exact(sender_ssrc, media_ssrc, base_sequence, arrivals, start, feedback_count, max_size)
    packet = _serialize(
        sender_ssrc, media_ssrc, base_sequence, reference or 0, feedback_count, len(syms), words, deltas
    )
    return start + len(syms), packet


def _fill_exact(
    sender_ssrc: int,
    media_ssrc: int,
    base_sequence: int,
    arrivals: Sequence[int | None],
    start: int,
    feedback_count: int,
    max_size: int,
) -> tuple[int, bytes]:
    """`_fill`, checking the size after each received packet."""
    chunks = _Chunks()
    deltas = bytearray()
    reference: int | None = None
    origin = last = 0
    count = lost = 0
    index = start
    total = len(arrivals)
    stopped = False
    while index < total:
        arrival = arrivals[index]
        if arrival is None:
            if count + lost >= MAX_STATUS_COUNT:
                stopped = True
                break
            lost += 1
            index += 1
            continue
        if reference is None:
            reference = arrival // REFERENCE_UNIT_US
            origin = reference * REFERENCE_UNIT_US
        ticks = (arrival - origin) // DELTA_UNIT_US
        delta = ticks - last
        if delta < -0x8000 or delta > 0x7FFF or count + lost >= MAX_STATUS_COUNT:
            stopped = True
            break
        small = 0 <= delta <= 0xFF
        saved = chunks.snapshot() if count else None
        if lost:
            chunks.add(NOT_RECEIVED, lost)
        chunks.add(SMALL_DELTA if small else LARGE_DELTA)
        size = _HEADER_LEN + 2 * (len(chunks.words) + chunks.pending_words()) + len(deltas) + (1 if small else 2)
        if saved is not None and (size + 3) & ~3 > max_size:
            chunks.restore(saved)
            stopped = True
            break
        deltas += bytes((delta,)) if small else _LARGE.pack(delta)
        count += lost + 1
        lost = 0
        last = ticks
        index += 1
    if lost and (count == 0 or not stopped):
        # Losses at the end of the list (or a packet of nothing but losses),
        # unless they would not fit after the rest.
        saved = chunks.snapshot()
        chunks.add(NOT_RECEIVED, lost)
        size = _HEADER_LEN + 2 * (len(chunks.words) + chunks.pending_words()) + len(deltas)
        if count and (size + 3) & ~3 > max_size:
            chunks.restore(saved)
        else:
            count += lost
            lost = 0
    words = chunks.finish()
    packet = _serialize(
        sender_ssrc, media_ssrc, base_sequence, reference or 0, feedback_count, count, words, deltas
    )
    return index - lost, packet


def encode_feedback(feedback: TransportFeedback) -> bytes:
    """The packet for a `TransportFeedback` exactly as given (any symbols,
    deltas as listed), chunked as `build_feedback` does; nothing is split.
    Raises ValueError when the deltas do not match the statuses or do not
    fit their symbols."""
    statuses = feedback.statuses
    if len(statuses) > MAX_STATUS_COUNT:
        raise ValueError("a feedback packet reports at most 65535 statuses")
    chunks = _Chunks()
    deltas = bytearray()
    pending = iter(feedback.deltas)
    i = 0
    while i < len(statuses):
        sym = statuses[i]
        if not 0 <= sym <= 3:
            raise ValueError(f"status symbol {sym} is not 0 to 3")
        j = i + 1
        while j < len(statuses) and statuses[j] == sym:
            j += 1
        chunks.add(sym, j - i)
        if sym == SMALL_DELTA or sym == LARGE_DELTA:
            for _ in range(j - i):
                delta = next(pending, None)
                if delta is None:
                    raise ValueError("fewer deltas than received statuses")
                if sym == SMALL_DELTA and not 0 <= delta <= 0xFF:
                    raise ValueError(f"delta {delta} does not fit a small delta")
                if sym == LARGE_DELTA and not -0x8000 <= delta <= 0x7FFF:
                    raise ValueError(f"delta {delta} does not fit a large delta")
                deltas += bytes((delta,)) if sym == SMALL_DELTA else _LARGE.pack(delta)
        i = j
    if next(pending, None) is not None:
        raise ValueError("more deltas than received statuses")
    return _serialize(
        feedback.sender_ssrc,
        feedback.media_ssrc,
        feedback.base_sequence,
        feedback.reference_time,
        feedback.feedback_count,
        len(statuses),
        chunks.finish(),
        deltas,
    )


# --- Parsing ---------------------------------------------------------------------


def parse_feedback(body: bytes, sender_ssrc: int = 0) -> TransportFeedback:
    """Reads the body of a transport-wide feedback: what `read_rtcp` gives
    as `RtcpPacket.body` for packet type 205 and subtype 15 (the media SSRC
    onwards). Bytes after the last delta (padding) are ignored. Raises
    ValueError when malformed, and nothing else."""
    size = len(body)
    if size < _BODY.size:
        raise ValueError("transport feedback shorter than its 12 fixed bytes")
    media_ssrc, base, count, packed = _BODY.unpack_from(body)
    reference = packed >> 8
    if reference & 0x800000:
        reference -= 0x1000000
    statuses: list[int] = []
    received = 0
    large = 0
    pos = _BODY.size
    while len(statuses) < count:
        if pos + 2 > size:
            raise ValueError("transport feedback ends inside its status chunks")
        word = body[pos] << 8 | body[pos + 1]
        pos += 2
        left = count - len(statuses)
        if word & 0x8000 == 0:
            sym = word >> 13
            run = min(word & _MAX_RUN, left)
            statuses += [sym] * run
        elif word & 0x4000 == 0:
            syms = [(word >> (13 - i)) & 1 for i in range(min(_ONE_BIT_CAPACITY, left))]
            statuses += syms
        else:
            syms = [(word >> (12 - 2 * i)) & 3 for i in range(min(_TWO_BIT_CAPACITY, left))]
            statuses += syms
    received = statuses.count(SMALL_DELTA)
    large = statuses.count(LARGE_DELTA)
    if pos + received + 2 * large > size:
        raise ValueError("transport feedback ends inside its receive deltas")
    if not large:
        deltas = tuple(body[pos : pos + received])
    else:
        out = []
        for sym in statuses:
            if sym == SMALL_DELTA:
                out.append(body[pos])
                pos += 1
            elif sym == LARGE_DELTA:
                value = body[pos] << 8 | body[pos + 1]
                out.append(value - 0x10000 if value & 0x8000 else value)
                pos += 2
        deltas = tuple(out)
    return TransportFeedback(sender_ssrc, media_ssrc, base, reference, packed & 0xFF, tuple(statuses), deltas)


def parse_feedback_packet(packet: bytes) -> TransportFeedback:
    """Reads one whole clear RTCP transport feedback packet (header
    included; padding by the P bit honoured; bytes after its length
    ignored). Raises ValueError when it is not one or is malformed."""
    if len(packet) < 8:
        raise ValueError("RTCP packet shorter than its 8-byte header")
    first, packet_type, words, sender_ssrc = struct.unpack_from("!BBHI", packet)
    length = (words + 1) * 4
    if first & 0xC0 != 0x80 or packet_type != PT_RTPFB or first & 0x1F != FMT_TRANSPORT_FEEDBACK:
        raise ValueError("not an RTCP transport feedback packet (version 2, type 205, format 15)")
    if length > len(packet):
        raise ValueError("RTCP packet shorter than its length field")
    if first & 0x20:
        pad = packet[length - 1]
        if pad == 0 or pad > length - 8:
            raise ValueError("RTCP padding count out of range")
        length -= pad
    return parse_feedback(packet[8:length], sender_ssrc)


# --- Receive side ----------------------------------------------------------------


class FeedbackRecorder:
    """Arrival times of the packets received on one transport, reported as
    transport-wide feedback on the recorder's own schedule.

    `record_batch(sequences, arrivals)` takes a batch as it comes (16-bit
    transport-wide numbers and arrival times in us); the work per packet
    (unwrapping, duplicates, the 500 ms window) is done when feedback is
    built. `feedback(now_us)` gives the packets due at `now_us` (clear; seal
    them with `quillon.rtcp.seal_rtcp`), `next_due_us()` says when to call
    again. Each feedback starts right after the last number reported, so
    packets lost between two feedbacks are reported too, and ends at the
    newest number received. A packet that arrives after it was reported
    missing moves the next feedback's start back to it (as libwebrtc does),
    and the ones after it are reported again with their times.
    """

    def __init__(
        self,
        sender_ssrc: int,
        media_ssrc: int,
        *,
        interval_us: int = DEFAULT_INTERVAL_US,
        max_size: int = MAX_PACKET_SIZE,
    ) -> None:
        self.sender_ssrc = sender_ssrc
        self.media_ssrc = media_ssrc
        self.interval_us = interval_us
        self.max_size = max_size
        self.feedback_count = 0
        self._sequences: list[int] = []
        self._arrivals: list[int] = []
        self._times: dict[int, int] = {}  # unwrapped number -> first arrival
        self._oldest = 0  # unwrapped: nothing below it is kept
        self._high: int | None = None  # highest unwrapped number received
        self._newest_arrival = 0
        self._start: int | None = None  # first unwrapped number not yet reported
        self._next_due: int | None = None

    def set_media_rate(self, bps: float) -> None:
        """Sets the feedback interval for media arriving at `bps`
        (`feedback_interval_us`)."""
        self.interval_us = feedback_interval_us(bps)

    def record(self, sequence: int, arrival_us: int) -> None:
        """One packet's transport-wide number (16 bits) and arrival time."""
        self.record_batch((sequence,), (arrival_us,))

    def record_batch(self, sequences: Sequence[int], arrivals: Sequence[int]) -> None:
        """A batch of packets: their transport-wide numbers (16 bits) and
        arrival times (us), in arrival order."""
        if len(sequences) != len(arrivals):
            raise ValueError("one arrival time per sequence number")
        if not sequences:
            return
        if self._next_due is None:
            self._next_due = arrivals[0] + self.interval_us
        self._sequences += sequences
        self._arrivals += arrivals
        if len(self._sequences) > _KEPT_NUMBERS:
            self._absorb()

    def next_due_us(self) -> int | None:
        """When the next feedback is due (us), or None before the first
        packet."""
        return self._next_due

    def feedback(self, now_us: int) -> list[bytes]:
        """The feedback packets due at `now_us` (none before it is due, or
        when nothing new arrived); the next one is due an interval later."""
        if self._next_due is None or now_us < self._next_due:
            return []
        self._next_due += self.interval_us
        if self._next_due <= now_us:
            self._next_due = now_us + self.interval_us
        return self.flush()

    def flush(self) -> list[bytes]:
        """Feedback for everything not yet reported, now, whatever the
        schedule."""
        self._absorb()
        start, high = self._start, self._high
        if start is None or high is None or start > high:
            return []
        times = self._times
        arrivals = [times.get(seq) for seq in range(start, high + 1)]
        packets = build_feedback(
            self.sender_ssrc,
            self.media_ssrc,
            start & 0xFFFF,
            arrivals,
            feedback_count=self.feedback_count,
            max_size=self.max_size,
        )
        self.feedback_count = (self.feedback_count + len(packets)) & 0xFF
        self._start = high + 1
        return packets

    def _absorb(self) -> None:
        sequences, arrivals = self._sequences, self._arrivals
        if not sequences:
            return
        self._sequences, self._arrivals = [], []
        times = self._times
        high = self._high
        start = self._start
        newest = self._newest_arrival
        for s16, arrival in zip(sequences, arrivals):
            if high is None:
                seq = high = s16 & 0xFFFF
                self._oldest = seq - _EARLY_REORDER  # packets overtaken by the first are still taken
            else:
                seq = high + (((s16 - high) + 0x8000) & 0xFFFF) - 0x8000
                if seq < self._oldest or seq in times:
                    continue  # too old to report, or a duplicate: the first arrival counts
                if seq > high:
                    high = seq
            times[seq] = arrival
            if start is None or seq < start:
                start = seq
            if arrival > newest:
                newest = arrival
        self._high, self._start, self._newest_arrival = high, start, newest
        self._cull()

    def _cull(self) -> None:
        # Forget reported arrivals more than 500 ms older than the newest (a
        # late packet can still move the start back onto them), and keep
        # every number within half the 16-bit circle of the highest.
        high, start = self._high, self._start
        if high is None or start is None:
            return
        get, pop = self._times.get, self._times.pop
        horizon = self._newest_arrival - BACK_WINDOW_US
        floor = high - _KEPT_NUMBERS + 1
        seq = self._oldest
        while seq < floor:
            pop(seq, None)
            seq += 1
        while seq < start:
            arrival = get(seq)
            if arrival is not None and arrival >= horizon:
                break
            pop(seq, None)
            seq += 1
        self._oldest = seq
        if start < seq:
            self._start = seq


# --- Send side -------------------------------------------------------------------


class SendHistory:
    """The packets sent on one transport, matched to the feedback about them.

    `sent(records)` takes `VideoSendPipeline.take_send_log()` as it is:
    `(transport_sequence, send_time_us, size)` per packet, oldest first
    (take the log before handing in a feedback, so the packets it reports
    are known). `on_feedback(feedback)` gives a `PacketResult` per packet
    the feedback reports, in sequence order: each packet once as received
    (with its arrival time on one time base across feedbacks, the 24-bit
    reference time unwrapped), and once as lost while it has not been
    reported received; a packet reported lost and received later comes
    again with its arrival time. Packets reported received without a delta
    (symbol 3) are neither lost nor timed, and left out. The last 32768
    numbers are kept; `unknown` counts reported numbers that were not (never
    sent, or forgotten).
    """

    def __init__(self) -> None:
        self._records: list[tuple[int, int, int]] = []
        self._packets: dict[int, tuple[int, int, int]] = {}  # unwrapped number -> its send record
        self._received: set[int] = set()
        self._lost: set[int] = set()  # reported lost, not (yet) received
        self._high: int | None = None
        self._oldest = 0
        self._reference: int | None = None  # last reference time as on the wire (24 bits)
        self._reference_base = 0  # its unwrapped value
        self.unknown = 0

    def sent(self, records: Iterable[tuple[int, int, int]]) -> None:
        """Packets sent: `(transport_sequence, send_time_us, size)` each."""
        self._records += records
        if len(self._records) > _KEPT_NUMBERS:
            self._absorb()

    def _absorb(self) -> None:
        records = self._records
        if not records:
            return
        self._records = []
        packets = self._packets
        high = self._high
        for record in records:
            s16 = record[0]
            if high is None:
                seq = high = s16 & 0xFFFF
                self._oldest = seq
            else:
                seq = high + (((s16 - high) + 0x8000) & 0xFFFF) - 0x8000
                if seq > high:
                    high = seq
                elif seq < self._oldest:
                    continue
            packets[seq] = record
        if high is None:
            return
        self._high = high
        floor = high - _KEPT_NUMBERS + 1
        seq = self._oldest
        if seq < floor:
            received, lost = self._received, self._lost
            while seq < floor:
                packets.pop(seq, None)
                received.discard(seq)
                lost.discard(seq)
                seq += 1
            self._oldest = seq

    def _unwrap_reference(self, reference: int) -> int:
        raw = reference & 0xFFFFFF
        if self._reference is None:
            self._reference_base = reference
        else:
            self._reference_base += ((raw - self._reference + 0x800000) & 0xFFFFFF) - 0x800000
        self._reference = raw
        return self._reference_base

    def on_feedback(self, feedback: TransportFeedback) -> list[PacketResult]:
        """The packets `feedback` reports, matched to their send records."""
        self._absorb()
        high = self._high
        if high is None:
            self.unknown += len(feedback.statuses)
            return []
        base = high + (((feedback.base_sequence - high) + 0x8000) & 0xFFFF) - 0x8000
        time = self._unwrap_reference(feedback.reference_time) * REFERENCE_UNIT_US
        packets, received, lost = self._packets, self._received, self._lost
        deltas = iter(feedback.deltas)
        new = tuple.__new__
        out: list[PacketResult] = []
        for seq, status in enumerate(feedback.statuses, base):
            if status == SMALL_DELTA or status == LARGE_DELTA:
                time += next(deltas) * DELTA_UNIT_US
                if seq in received:
                    continue
                record = packets.get(seq)
                if record is None:
                    self.unknown += 1
                    continue
                out.append(new(PacketResult, (seq, record[1], time, record[2])))
                received.add(seq)
                lost.discard(seq)
            elif seq in received or seq in lost:
                continue
            elif seq not in packets:
                self.unknown += 1
            elif status == RECEIVED_WITHOUT_DELTA:
                received.add(seq)
            else:
                record = packets[seq]
                out.append(new(PacketResult, (seq, record[1], None, record[2])))
                lost.add(seq)
        return out
