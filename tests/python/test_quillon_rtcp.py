"""quillon.rtcp: padding (RFC 3550: the P bit, the last octet counts the
padding, the length includes it) read in clear and sealed compounds, and the
builders refusing any out-of-range field with a ValueError that names it."""

from __future__ import annotations

import struct

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _quillon
from quillon import rtcp
from quillon.rtcp import Nack, Pli, ReceiverReport, ReportBlock, RtcpPacket, SenderReport

KEY = bytes(range(32))
MODES = ["aead_aes256_gcm_rtpsize", "aead_xchacha20_poly1305_rtpsize"]

BLOCK = ReportBlock(6, 64, -3, 0x0001FFFF, 90, 0x12345678, 65536)


def padded(packet: bytes, count: int, last: int | None = None, fill: int = 0) -> bytes:
    """`packet` with the P bit set and `count` octets of padding (`fill`),
    the last one saying `last` (the count itself unless given)."""
    assert (len(packet) + count) % 4 == 0
    tail = bytes([fill]) * (count - 1) + bytes([count if last is None else last])
    words = (len(packet) + count) // 4 - 1
    return bytes([packet[0] | 0x20, packet[1]]) + struct.pack("!H", words) + packet[4:] + tail


# --- Padding ---------------------------------------------------------------------

NACK_100 = bytes.fromhex(
    "a1"  # V=2 P=1 FMT=1
    "cd"  # PT 205
    "0004"  # length 4 (20 bytes)
    "00000001"  # sender SSRC
    "00000002"  # media SSRC
    "0064"  # PID 100
    "0000"  # BLP
    "00000004"  # padding: 4 octets, the last counts them
)

PADDED = [
    # name, compound, what it reads as
    ("NACK for 100 with 4 octets of padding", NACK_100, [Nack(1, 2, (100,))]),
    ("NACK with 8 octets of non-zero padding", padded(rtcp.nack(1, 2, [7, 9]), 8, fill=0xFF),
     [Nack(1, 2, (7, 9))]),
    ("PLI with padding", padded(rtcp.pli(3, 4), 4), [Pli(3, 4)]),
    ("RR with padding after its block", padded(rtcp.receiver_report(5, [BLOCK]), 12), [ReceiverReport(5, (BLOCK,))]),
    ("SR with padding", padded(rtcp.sender_report(7, 1 << 40, 9, 3, 4), 4), [SenderReport(7, 1 << 40, 9, 3, 4, ())]),
    ("RR then a padded NACK (the RFC's place for padding)", rtcp.receiver_report(5, [BLOCK]) + NACK_100,
     [ReceiverReport(5, (BLOCK,)), Nack(1, 2, (100,))]),
    ("a padded first packet, then another", NACK_100 + rtcp.pli(1, 2), [Nack(1, 2, (100,)), Pli(1, 2)]),
    ("padding count 0: malformed, the walk stops", rtcp.pli(1, 2) + padded(rtcp.nack(1, 2, [5]), 4, 0), [Pli(1, 2)]),
    ("padding longer than the body: malformed", rtcp.pli(1, 2) + padded(rtcp.pli(1, 2), 4, 9), [Pli(1, 2)]),
    ("padding that eats the whole body", padded(rtcp.pli(3, 4), 4, 8), [RtcpPacket(206, 1, 3, b"")]),
]


@pytest.mark.parametrize("name, compound, expected", PADDED, ids=[p[0] for p in PADDED])
def test_padding_is_not_read_as_content(name, compound, expected):
    assert [rtcp.read_rtcp(*item) for item in rtcp.parse_compound(compound)] == expected


def test_a_padded_nack_body_is_what_was_asked_for():
    (item,) = rtcp.parse_compound(NACK_100)
    assert item.body == bytes.fromhex("00000002" "00640000")
    assert rtcp.read_rtcp(*item).body == item.body


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize(
    "compound, expected",
    [
        (NACK_100, [Nack(1, 2, (100,))]),
        (NACK_100 + rtcp.pli(1, 2), [Nack(1, 2, (100,)), Pli(1, 2)]),
        (padded(rtcp.receiver_report(5, [BLOCK]), 4) + rtcp.nack(5, 2, [1]), [ReceiverReport(5, (BLOCK,)), Nack(5, 2, (1,))]),
        (rtcp.receiver_report(5, [BLOCK]) + NACK_100, [ReceiverReport(5, (BLOCK,)), Nack(1, 2, (100,))]),
        (rtcp.pli(1, 2) + padded(rtcp.nack(1, 2, [5]), 4, 0) + rtcp.pli(3, 4), [Pli(1, 2)]),
    ],
    ids=["padded NACK", "padded NACK then PLI", "padded RR then NACK", "RR then padded NACK", "bad padding ends the walk"],
)
def test_a_sealed_compound_opens_without_its_padding(mode, compound, expected):
    crypto = _quillon.TransportCrypto(mode, KEY)
    assert rtcp.open_rtcp(crypto, rtcp.seal_rtcp(crypto, compound)) == expected


@pytest.mark.parametrize("last", [0, 13])
def test_a_sealed_first_packet_with_bad_padding_is_refused(last):
    crypto = _quillon.TransportCrypto(MODES[0], KEY)
    with pytest.raises(ValueError, match="padding"):
        rtcp.open_rtcp(crypto, rtcp.seal_rtcp(crypto, padded(rtcp.nack(1, 2, [5]), 4, last)))


def test_read_rtcp_takes_the_padding_bit_of_the_packet_it_reads():
    assert rtcp.read_rtcp(205, 1, 1, NACK_100[8:], padded=True) == Nack(1, 2, (100,))
    assert rtcp.read_rtcp(205, 1, 1, NACK_100[8:]) == Nack(1, 2, (100, 0, 3))  # without it, content
    with pytest.raises(ValueError, match="padding"):
        rtcp.read_rtcp(205, 1, 1, b"", padded=True)


# --- Builders: fields out of range -----------------------------------------------

U32 = 2**32
OUT_OF_RANGE = [
    # name, call, the field the message names
    ("nack sender SSRC", lambda: rtcp.nack(U32, 2, [1]), "sender_ssrc"),
    ("nack media SSRC", lambda: rtcp.nack(1, -1, [1]), "media_ssrc"),
    ("nack sequence above 16 bits", lambda: rtcp.nack(1, 2, [5, 65536]), "sequence"),
    ("nack negative sequence", lambda: rtcp.nack(1, 2, [-1]), "sequence"),
    ("nack entries", lambda: rtcp.nack_entries([70000]), "sequence"),
    ("Nack.body", lambda: Nack(1, 2, (1, 1 << 16)).body, "sequence"),
    ("pli sender SSRC", lambda: rtcp.pli(-5, 2), "sender_ssrc"),
    ("pli media SSRC", lambda: rtcp.pli(1, U32 + 1), "media_ssrc"),
    ("RR sender SSRC", lambda: rtcp.receiver_report(U32), "sender_ssrc"),
    ("block SSRC", lambda: rtcp.receiver_report(1, [ReportBlock(U32, 0, 0, 0, 0)]), "ssrc"),
    ("fraction lost 256", lambda: rtcp.receiver_report(1, [ReportBlock(2, 256, 0, 0, 0)]), "fraction_lost"),
    ("fraction lost negative", lambda: rtcp.receiver_report(1, [ReportBlock(2, -1, 0, 0, 0)]), "fraction_lost"),
    ("highest sequence", lambda: rtcp.receiver_report(1, [ReportBlock(2, 0, 0, U32, 0)]), "highest_sequence"),
    ("highest sequence negative", lambda: rtcp.receiver_report(1, [ReportBlock(2, 0, 0, -1, 0)]), "highest_sequence"),
    ("jitter 2**32 + 5", lambda: rtcp.receiver_report(1, [ReportBlock(2, 0, 0, 0, U32 + 5)]), "jitter"),
    ("jitter negative", lambda: rtcp.receiver_report(1, [ReportBlock(2, 0, 0, 0, -1)]), "jitter"),
    ("LSR", lambda: rtcp.receiver_report(1, [ReportBlock(2, 0, 0, 0, 0, U32)]), "last_sr"),
    ("DLSR negative", lambda: rtcp.receiver_report(1, [ReportBlock(2, 0, 0, 0, 0, 0, -1)]), "delay_since_last_sr"),
    ("DLSR", lambda: rtcp.receiver_report(1, [ReportBlock(2, 0, 0, 0, 0, 0, U32)]), "delay_since_last_sr"),
    ("SR sender SSRC", lambda: rtcp.sender_report(-1, 0, 0, 0, 0), "sender_ssrc"),
    ("SR NTP time", lambda: rtcp.sender_report(1, 2**64, 0, 0, 0), "ntp_timestamp"),
    ("SR NTP time negative", lambda: rtcp.sender_report(1, -1, 0, 0, 0), "ntp_timestamp"),
    ("SR RTP time", lambda: rtcp.sender_report(1, 0, U32, 0, 0), "rtp_timestamp"),
    ("SR packet count", lambda: rtcp.sender_report(1, 0, 0, U32, 0), "packet_count"),
    ("SR octet count", lambda: rtcp.sender_report(1, 0, 0, 0, -1), "octet_count"),
    ("SR block", lambda: rtcp.sender_report(1, 0, 0, 0, 0, [ReportBlock(2, 300, 0, 0, 0)]), "fraction_lost"),
    ("32 blocks", lambda: rtcp.receiver_report(1, [ReportBlock(2, 0, 0, 0, 0)] * 32), "report blocks"),
]


@pytest.mark.parametrize("name, call, field", OUT_OF_RANGE, ids=[c[0] for c in OUT_OF_RANGE])
def test_an_out_of_range_field_is_a_value_error_naming_it(name, call, field):
    with pytest.raises(ValueError, match=field):
        call()


@pytest.mark.parametrize("value, wire", [(2**23 - 1, "7fffff"), (2**23, "7fffff"), (10**12, "7fffff"),
                                         (-(2**23), "800000"), (-(2**23) - 1, "800000"), (-(10**12), "800000")])
def test_cumulative_lost_saturates_at_24_bits_as_rfc3550_a3_says(value, wire):
    assert rtcp.receiver_report(1, [ReportBlock(2, 0, value, 0, 0)])[13:16] == bytes.fromhex(wire)


# --- Fuzzing -----------------------------------------------------------------------

u32 = st.integers(0, U32 - 1)
blocks = st.builds(ReportBlock, u32, st.integers(0, 255), st.integers(-(2**23), 2**23 - 1), u32, u32, u32, u32)
packets = st.one_of(
    st.builds(lambda s, m, q: (rtcp.nack(s, m, q), Nack(s, m, tuple(rtcp.nack_sequences(rtcp.nack_entries(q))))),
              u32, u32, st.lists(st.integers(0, 65535), min_size=1, max_size=40)),
    st.builds(lambda s, m: (rtcp.pli(s, m), Pli(s, m)), u32, u32),
    st.builds(lambda s, b: (rtcp.receiver_report(s, b), ReceiverReport(s, tuple(b))), u32, st.lists(blocks, max_size=4)),
    st.builds(lambda s, n, r, p, o, b: (rtcp.sender_report(s, n, r, p, o, b), SenderReport(s, n, r, p, o, tuple(b))),
              u32, st.integers(0, 2**64 - 1), u32, u32, u32, st.lists(blocks, max_size=3)),
)


@settings(max_examples=200, deadline=None)
@given(st.lists(st.tuples(packets, st.sampled_from([0, 4, 8, 252])), min_size=1, max_size=5))
def test_any_padding_on_any_packet_reads_as_without_it(items):
    compound = b"".join(padded(wire, pad) if pad else wire for (wire, _), pad in items)
    assert [rtcp.read_rtcp(*item) for item in rtcp.parse_compound(compound)] == [decoded for (_, decoded), _ in items]


@settings(max_examples=300, deadline=None)
@given(st.binary(max_size=200))
def test_parse_compound_and_read_rtcp_never_raise_on_any_bytes(data):
    parsed = rtcp.parse_compound(data)
    assert sum(len(item.body) + 8 for item in parsed) <= len(data)
    for item in parsed:
        rtcp.read_rtcp(*item)


@settings(max_examples=200, deadline=None)
@given(st.integers(0, 255), st.integers(0, 31), u32, st.binary(max_size=64), st.booleans())
def test_read_rtcp_on_any_body_gives_a_packet_or_a_padding_error(packet_type, count, ssrc, body, is_padded):
    try:
        rtcp.read_rtcp(packet_type, count, ssrc, body, padded=is_padded)
    except ValueError as error:
        assert is_padded and "padding" in str(error)


fields = st.one_of(st.integers(-(2**66), 2**66), st.integers(-3, 3), st.sampled_from([U32 - 1, U32, 2**64 - 1, 2**64]))


@settings(max_examples=300, deadline=None)
@given(fields, fields, fields, fields, fields, fields, fields, fields, fields, fields)
def test_builders_either_refuse_with_a_value_error_or_write_what_reads_back(s, n, r, p, o, b_ssrc, fl, hs, ji, dl):
    try:
        block = ReportBlock(b_ssrc, fl, 0, hs, ji, 0, dl)
        built = rtcp.sender_report(s, n, r, p, o, [block])
    except ValueError:
        in_range = (all(0 <= v < U32 for v in (s, r, p, o, b_ssrc, hs, ji, dl)) and 0 <= n < 2**64 and 0 <= fl < 256)
        assert not in_range
        return
    (item,) = rtcp.parse_compound(built)
    assert rtcp.read_rtcp(*item) == SenderReport(s, n, r, p, o, (block,))
