"""quillon.rtp: the reorder buffer (order, duplicates, NACK timing, gaps given
up once), receive statistics, RTX unwrapping, and RTCP feedback sealed with
the module and answered by its retransmission path."""

from __future__ import annotations

import socket
import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _quillon
from quillon import rtp
from quillon.rtp import Nack, Pli, ReceiverReport, ReorderBuffer, ReportBlock, SenderReport

KEY = bytes(range(32))
MODES = ["aead_aes256_gcm_rtpsize", "aead_xchacha20_poly1305_rtpsize"]

# --- Reorder buffer: properties ------------------------------------------------

starts = st.one_of(st.integers(0, 65535), st.integers(65400, 65535))


@st.composite
def arrivals_within_hold(draw, lossy=False):
    """(first sequence number, count, arrivals as (offset, time), lost
    offsets). Packets arrive reordered within the hold of the RTT used
    (50 ms: hold 85 ms) and within the buffer's reorder allowance (each at
    most 12 places early, runs of loss of at most 15); the first and the last
    are never lost, so every gap lies between packets that arrived."""
    start = draw(starts)
    count = draw(st.integers(2, 300))
    lost = set()
    if lossy and count > 2:
        lost = set(draw(st.lists(st.integers(1, count - 2).filter(lambda i: i % 16), max_size=count // 3)))
    arriving = [i for i in range(count) if i not in lost]
    early = draw(st.lists(st.floats(0, 12, exclude_max=True), min_size=len(arriving), max_size=len(arriving)))
    order = [i for _, i in sorted(zip((i + e for i, e in zip(arriving, early)), arriving))]
    duplicates = draw(st.lists(st.sampled_from(range(count)), max_size=20)) if not lossy else []
    times = sorted(draw(st.lists(st.floats(0, 0.08), min_size=len(order), max_size=len(order))))
    arrivals = list(zip(order, times))
    for d in duplicates:
        arrivals.insert(draw(st.integers(1, len(arrivals))), (d, arrivals[-1][1]))
    return start, count, arrivals, lost


def run(buffer, start, arrivals, release_at=None):
    """Pushes arrivals (releasing and asking for NACKs after each one);
    returns (released packets, NACKed sequence numbers with the index of the
    arrival after which they were asked for)."""
    out, nacked = [], []
    for step, (offset, at) in enumerate(arrivals):
        buffer.push((start + offset) & 0xFFFF, offset * 3000, False, offset.to_bytes(4, "big"), now=at)
        out += buffer.release(now=at)
        nacked += [(s, step) for s in buffer.nacks(now=at)]
    if release_at is not None:
        out += buffer.release(now=release_at)
    return out, nacked


@settings(max_examples=200, deadline=None)
@given(arrivals_within_hold())
def test_any_order_within_the_hold_comes_out_in_sequence_once(case):
    start, count, arrivals, _ = case
    buffer = ReorderBuffer(rtt_ms=50)
    out, _ = run(buffer, start, arrivals, release_at=0.2)
    assert [p.sequence for p in out] == [(start + i) & 0xFFFF for i in range(count)]
    assert [int.from_bytes(p.payload, "big") for p in out] == list(range(count))
    assert all(p.lost_before == 0 for p in out)
    assert buffer.gaps_given_up == 0 and buffer.pending == 0 and buffer.missing == 0
    stats = buffer.stats
    assert (stats.expected, stats.received, stats.lost) == (count, count, 0)
    # A duplicate far ahead of the stream is a stray: set aside, not counted twice.
    assert stats.duplicated + stats.discarded == len(arrivals) - count


@settings(max_examples=200, deadline=None)
@given(arrivals_within_hold(lossy=True))
def test_each_gap_is_given_up_exactly_once_and_never_asked_for_after_arrival(case):
    start, count, arrivals, lost = case
    buffer = ReorderBuffer(rtt_ms=50)
    out, nacked = run(buffer, start, arrivals, release_at=10.0)
    delivered = [(start + i) & 0xFFFF for i in range(count) if i not in lost]
    assert [p.sequence for p in out] == delivered
    runs = sum(1 for i in lost if i - 1 not in lost)
    assert buffer.gaps_given_up == runs
    assert sum(p.lost_before for p in out) == len(lost) == buffer.packets_given_up
    # Each given-up run is reported on the packet right after it.
    for p in out:
        offset = (p.sequence - start) & 0xFFFF
        gap = 0
        while offset - gap - 1 in lost:
            gap += 1
        assert p.lost_before == gap
    arrived_at = {}
    for step, (offset, _) in enumerate(arrivals):
        arrived_at.setdefault((start + offset) & 0xFFFF, step)
    for seq, step in nacked:
        assert seq not in arrived_at or step < arrived_at[seq]
    # A lost number is asked for at once: when the packet after it arrives.
    assert {(start + i) & 0xFFFF for i in lost} <= {s for s, _ in nacked}
    assert buffer.stats.lost == len(lost) and buffer.next_deadline() is None


@settings(max_examples=100, deadline=None)
@given(st.integers(0, 65535), st.lists(st.integers(0, 65535), min_size=1, max_size=40))
def test_nack_entries_round_trip_any_set_across_the_wrap(base, offsets):
    sequences = {(base + o % 2000) & 0xFFFF for o in offsets}
    entries = rtp.nack_entries(sequences)
    assert set(rtp.nack_sequences(entries)) == sequences
    assert len(rtp.nack_sequences(entries)) == len(sequences)


# --- Reorder buffer: behaviour --------------------------------------------------


@pytest.mark.parametrize(
    "rtt_ms, hold",
    [(None, 0.160), (0.1, 0.020), (5, 0.020), (100, 0.160), (300, 0.460), (400, 0.500), (float("nan"), 0.160)],
)
def test_hold_follows_the_round_trip_within_20_to_500_ms(rtt_ms, hold):
    assert rtp.hold_seconds(rtt_ms) == pytest.approx(hold)
    buffer = ReorderBuffer(rtt_ms=rtt_ms)
    buffer.push(9, 0, False, b"", now=0.0)
    assert buffer.release(now=hold - 0.001) == []  # the start is held
    assert [p.sequence for p in buffer.release(now=hold)] == [9]
    assert buffer.nacks(now=hold) == []  # a receiver that asks for what is missing
    for seq in (10, 12):
        buffer.push(seq, 90000, False, b"", now=1.0)  # no jitter: as late as 9 was
    assert [p.sequence for p in buffer.release(now=1.0)] == [10]
    assert buffer.next_deadline() == pytest.approx(1.0)  # the NACK is due at once
    buffer.nacks(now=1.0)
    assert buffer.release(now=1.0 + hold - 0.001) == []
    released = buffer.release(now=1.0 + hold)
    assert [(p.sequence, p.lost_before) for p in released] == [(12, 1)]


def test_rtt_from_a_callable_is_read_when_used():
    rtt = {"ms": None}
    buffer = ReorderBuffer(rtt_ms=lambda: rtt["ms"])
    assert buffer.hold == pytest.approx(0.160)
    rtt["ms"] = 20.0
    assert buffer.hold == pytest.approx(0.040)
    buffer.rtt_ms = 300
    assert buffer.rtt_ms == 300.0 and buffer.hold == pytest.approx(0.460)


def test_nack_once_per_round_trip_and_never_after_arrival():
    buffer = ReorderBuffer(rtt_ms=100)  # hold 160 ms
    buffer.push(1, 0, False, b"a", now=0.0)
    buffer.push(4, 0, False, b"d", now=0.0)
    assert buffer.nacks(now=0.0) == [2, 3]
    assert buffer.nacks(now=0.05) == []
    assert buffer.next_deadline() == pytest.approx(0.1)
    buffer.push(2, 0, False, b"b", now=0.08, retransmitted=True)
    assert buffer.nacks(now=0.1) == [3]
    assert buffer.nacks(now=0.15) == []
    buffer.push(3, 0, False, b"c", now=0.15, retransmitted=True)
    assert buffer.nacks(now=0.3) == [] and buffer.next_deadline() == pytest.approx(0.16)  # the start's hold
    assert [p.payload for p in buffer.release(now=0.3)] == [b"a", b"b", b"c", b"d"]
    assert buffer.next_deadline() is None
    assert buffer.stats.recovered == 2 and buffer.gaps_given_up == 0


def test_late_and_duplicate_arrivals_are_told_apart():
    buffer = ReorderBuffer(rtt_ms=10)
    for seq in (100, 101, 103):
        buffer.push(seq, 0, False, b"", now=0.0)
    buffer.push(101, 0, False, b"", now=0.0)  # duplicate of a released one
    buffer.push(103, 0, False, b"", now=0.0)  # duplicate of a held one
    assert [(p.sequence, p.lost_before) for p in buffer.release(now=1.0)] == [(100, 0), (101, 0), (103, 1)]
    buffer.push(102, 0, False, b"", now=1.0, retransmitted=True)  # too late
    buffer.push(102, 0, False, b"", now=1.0)  # and again
    assert buffer.release(now=1.0) == []
    stats = buffer.stats
    assert (stats.duplicated, stats.late, stats.recovered) == (3, 1, 0)
    assert (stats.expected, stats.received, stats.lost) == (4, 4, 0)


def test_a_jump_beyond_capacity_gives_everything_before_it_up_at_once():
    buffer = ReorderBuffer(rtt_ms=10, capacity=64)
    for seq in (65530, 65532):
        buffer.push(seq, 0, False, b"", now=0.0)
    buffer.push(1000, 0, False, b"", now=0.0)
    assert buffer.release(now=0.0) == []  # a stray until the packet after it comes
    buffer.push(1001, 0, False, b"", now=0.0)
    out = buffer.release(now=0.0)
    assert [(p.sequence, p.lost_before) for p in out] == [(65530, 0), (65532, 1), (1000, 1003), (1001, 0)]
    assert buffer.gaps_given_up == 2 and buffer.missing == 0


def test_a_hold_longer_than_capacity_gives_the_oldest_gap_up():
    buffer = ReorderBuffer(rtt_ms=400, capacity=16)
    buffer.push(0, 0, False, b"", now=0.0)
    for seq in range(2, 19):
        buffer.push(seq, 0, False, b"", now=0.0)
    out = buffer.release(now=0.0)
    assert [p.sequence for p in out] == [0] + list(range(2, 19)) and out[1].lost_before == 1


def test_packets_from_before_the_first_arrival_come_first_within_the_start_hold():
    buffer = ReorderBuffer(rtt_ms=100)  # hold 160 ms
    buffer.push(5, 0, False, b"", now=0.0)
    buffer.push(3, 0, False, b"", now=0.01)
    assert buffer.nacks(now=0.01) == [4] and buffer.release(now=0.01) == []
    buffer.push(4, 0, False, b"", now=0.02, retransmitted=True)
    assert [p.sequence for p in buffer.release(now=0.16)] == [3, 4, 5]
    buffer.push(2, 0, False, b"", now=0.2)  # after the start's hold: late
    buffer.push(5, 0, False, b"", now=0.2)
    assert buffer.release(now=0.2) == []
    stats = buffer.stats
    assert (stats.expected, stats.received, stats.late, stats.duplicated, stats.recovered) == (3, 4, 1, 1, 1)


def test_a_start_reaching_back_across_the_wrap_counts_its_wraps_from_there():
    buffer = ReorderBuffer(rtt_ms=10)
    buffer.push(1, 0, False, b"", now=0.0)
    buffer.push(65534, 0, False, b"", now=0.001)  # sent before 1: the start moves back
    for seq in (65535, 0):
        buffer.push(seq, 0, False, b"", now=0.002)
    assert [p.sequence for p in buffer.release(now=1.0)] == [65534, 65535, 0, 1]
    block = buffer.stats.report_block(1)
    assert (block.highest_sequence, block.cumulative_lost) == (65536 + 1, 0)


def test_reset_lets_out_what_was_held_and_starts_again():
    buffer = ReorderBuffer()
    buffer.push(7, 0, False, b"", now=0.0)
    buffer.push(9, 0, False, b"", now=0.0)
    buffer.reset()
    buffer.push(30000, 0, False, b"", now=0.0)
    assert [(p.sequence, p.lost_before) for p in buffer.release(now=0.0)] == [(7, 0), (9, 1)]
    assert [(p.sequence, p.lost_before) for p in buffer.release(now=1.0)] == [(30000, 0)]


# --- Receive statistics ------------------------------------------------------------


def test_jitter_follows_rfc3550_for_alternating_delays():
    # Packets every 20 ms of an 8 kHz clock; every other one 10 ms late: each
    # transit difference is 80 units, so J_n = 80 (1 - (15/16)^(n-1)).
    buffer = ReorderBuffer(clock_rate=8000)
    for n in range(40):
        buffer.push(n, n * 160, False, b"", now=n * 0.020 + (0.010 if n % 2 else 0.0))
    assert buffer.stats.jitter == pytest.approx(80 * (1 - (15 / 16) ** 39))
    # A retransmission's delay is not the network's: it leaves jitter alone.
    before = buffer.stats.jitter
    buffer.push(41, 41 * 160, False, b"", now=0.83)  # as late as 39: no difference
    buffer.push(40, 40 * 160, False, b"", now=5.0, retransmitted=True)
    assert buffer.stats.jitter == pytest.approx(before * 15 / 16)


def test_report_block_counts_since_the_previous_report_across_the_wrap():
    buffer = ReorderBuffer(rtt_ms=10)
    for seq in [65530 + i for i in range(6)] + [0, 3]:  # 1, 2 missing
        buffer.push(seq & 0xFFFF, 0, False, b"", now=0.0)
    buffer.release(now=1.0)
    first = buffer.stats.report_block(0xAABBCCDD)
    assert (first.fraction_lost, first.cumulative_lost, first.highest_sequence) == (2 * 256 // 10, 2, 65536 + 3)
    for seq in range(4, 14):
        buffer.push(seq, 0, False, b"", now=1.0)
    second = buffer.stats.report_block(0xAABBCCDD)
    assert (second.fraction_lost, second.cumulative_lost, second.highest_sequence) == (0, 2, 65536 + 13)


# --- RTX --------------------------------------------------------------------------


def test_unwrap_rtx():
    assert rtp.unwrap_rtx(b"\xff\xfepayload") == (65534, b"payload")
    assert rtp.unwrap_rtx(b"\x00\x01") == (1, b"")
    with pytest.raises(ValueError):
        rtp.unwrap_rtx(b"\x01")


# --- RTCP wire forms ---------------------------------------------------------------

WIRE = [
    (
        "NACK 100, 101, 103",
        rtp.nack(0x01020304, 0x0A0B0C0D, [103, 100, 101]),
        bytes.fromhex(
            "81"  # V=2 P=0 FMT=1
            "cd"  # PT 205
            "0003"  # length 3 (16 bytes)
            "01020304"  # sender SSRC
            "0a0b0c0d"  # media SSRC
            "0064"  # PID 100
            "0005"  # BLP: 101, 103
        ),
        Nack(0x01020304, 0x0A0B0C0D, (100, 101, 103)),
    ),
    (
        "NACK across the wrap",
        rtp.nack(1, 2, [1, 65535, 65534, 0, 20]),
        bytes.fromhex("81cd0004" "00000001" "00000002" "fffe" "0007" "0014" "0000"),  # 65534 +65535 +0 +1
        Nack(1, 2, (65534, 65535, 0, 1, 20)),
    ),
    (
        "PLI",
        rtp.pli(0x11111111, 0x22222222),
        bytes.fromhex("81ce0002" "11111111" "22222222"),  # FMT 1, PT 206, length 2
        Pli(0x11111111, 0x22222222),
    ),
    (
        "RR with one block",
        rtp.receiver_report(5, [ReportBlock(6, 64, -3, 0x0001FFFF, 90, 0x12345678, 65536)]),
        bytes.fromhex(
            "81c90007"  # RC 1, PT 201, length 7
            "00000005"  # sender SSRC
            "00000006"  # source SSRC
            "40"  # fraction lost 64/256
            "fffffd"  # cumulative lost -3, 24-bit two's complement
            "0001ffff"  # extended highest sequence
            "0000005a"  # jitter 90
            "12345678"  # LSR
            "00010000"  # DLSR: 1 s
        ),
        ReceiverReport(5, (ReportBlock(6, 64, -3, 0x0001FFFF, 90, 0x12345678, 65536),)),
    ),
    (
        "empty RR",
        rtp.receiver_report(9),
        bytes.fromhex("80c90001" "00000009"),
        ReceiverReport(9, ()),
    ),
    (
        "SR",
        rtp.sender_report(7, 0x0102030405060708, 90000, 10, 12000),
        bytes.fromhex("80c80006" "00000007" "0102030405060708" "00015f90" "0000000a" "00002ee0"),
        SenderReport(7, 0x0102030405060708, 90000, 10, 12000, ()),
    ),
]


@pytest.mark.parametrize("name, built, wire, decoded", WIRE, ids=[w[0] for w in WIRE])
def test_rtcp_wire_forms_both_ways(name, built, wire, decoded):
    assert built == wire
    (item,) = rtp.parse_compound(wire)
    assert rtp.read_rtcp(*item) == decoded


def test_cumulative_lost_is_clamped_to_24_bits():
    for value, wire in [(10**9, "7fffff"), (-(10**9), "800000")]:
        packet = rtp.receiver_report(1, [ReportBlock(2, 0, value, 0, 0)])
        assert packet[13:16] == bytes.fromhex(wire)


def test_malformed_rtcp_stops_the_walk_and_odd_kinds_come_back_raw():
    good = rtp.pli(1, 2)
    assert rtp.parse_compound(good + b"\x00" * 5) == rtp.parse_compound(good)
    assert rtp.parse_compound(good + bytes.fromhex("80cd00ff00000001")) == rtp.parse_compound(good)  # too long
    remb = bytes.fromhex("8fce0005" "00000001" "00000000" "52454d42" "01000000" "00000002")
    (item,) = rtp.parse_compound(remb)
    assert rtp.read_rtcp(*item) == rtp.RtcpPacket(206, 15, 1, remb[8:])
    short_nack = rtp.RtcpPacket(205, 1, 1, b"\x00\x00")
    assert rtp.read_rtcp(*short_nack) == short_nack
    with pytest.raises(ValueError):
        rtp.nack(1, 2, [])


@pytest.mark.parametrize("mode", MODES)
def test_sealed_compound_opens_to_the_same_packets(mode):
    crypto = _quillon.TransportCrypto(mode, KEY)
    compound = rtp.receiver_report(1, [ReportBlock(2, 1, 2, 3, 4)]) + rtp.nack(1, 2, [7, 9]) + rtp.pli(1, 2)
    sealed = rtp.seal_rtcp(crypto, compound)
    assert sealed[:8] == compound[:8]  # the header stays in clear
    assert _quillon.NativeUDPTransport is not None and 194 <= sealed[1] <= 223
    assert rtp.open_rtcp(crypto, sealed) == [rtp.read_rtcp(*item) for item in rtp.parse_compound(compound)]
    with pytest.raises(RuntimeError, match="transport decryption failed"):
        rtp.open_rtcp(crypto, sealed[:-5] + bytes([sealed[-5] ^ 1]) + sealed[-4:])


def test_a_nack_body_is_what_the_pipeline_retransmits_from():
    crypto = _quillon.TransportCrypto(MODES[0], KEY)
    pipeline = _quillon.VideoSendPipeline()
    pipeline.configure_stream("VP8", 0x1234, 96, 97, 0x5678, "")
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        receiver.bind(("127.0.0.1", 0))
        receiver.settimeout(2.0)
        sender.connect(receiver.getsockname())
        frame = bytes([0x10]) + bytes(range(256)) * 20  # a VP8 key frame's first byte; 5 packets
        sent, _, _, _, last = pipeline.send_video_frame(crypto, sender.fileno(), 0x1234, frame, None, 33.3, "video", 0, 0.0)
        originals = [receiver.recv(2048) for _ in range(sent)]
        wanted = [last - 3, last - 1, last]
        (feedback,) = rtp.open_rtcp(crypto, rtp.seal_rtcp(crypto, rtp.nack(0x99, 0x1234, wanted)))
        count, media, rtx_ssrc, _, _ = pipeline.send_video_rtx_for_nack(
            crypto, sender.fileno(), feedback.body, "video", 0, 0.0
        )
        assert (count, media, rtx_ssrc) == (3, 0x1234, 0x5678)
        _, packets = crypto.decrypt_rtp_packets([receiver.recv(2048) for _ in range(count)])
        recovered = [rtp.unwrap_rtx(p[10]) for p in packets]
        assert [seq for seq, _ in recovered] == [s & 0xFFFF for s in wanted]
        _, first = crypto.decrypt_rtp_packets(originals)
        by_seq = {p[4]: p[10] for p in first}
        assert all(payload == by_seq[seq] for seq, payload in recovered)
        assert all(p[6] == 0x5678 and p[1] == 97 for p in packets)
    finally:
        receiver.close()
        sender.close()


def test_rtcp_type_test_matches_the_transport():
    assert rtp.is_rtcp(rtp.pli(1, 2)) and rtp.is_rtcp(bytes([0x80, 223]))
    assert not rtp.is_rtcp(bytes([0x80, 0x60])) and not rtp.is_rtcp(bytes([0x80, 193])) and not rtp.is_rtcp(b"\x80")
    assert struct.unpack("!H", rtp.pli(1, 2)[2:4])[0] == 2
