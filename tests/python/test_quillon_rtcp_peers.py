"""quillon.rtp's RTCP against parsers and builders nobody here wrote: aiortc's
RTCP classes and GStreamer's GstRtp and rtpsession, both ways."""

from __future__ import annotations

import json
import pathlib
import subprocess

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quillon import rtp
from quillon.rtp import Nack, Pli, ReceiverReport, ReportBlock, SenderReport

aiortc_rtp = pytest.importorskip("aiortc.rtp", reason="aiortc is not installed (requirements-dev.txt)")

GST_PYTHON = "/usr/bin/python3"
GST_SCRIPT = pathlib.Path(__file__).with_name("gst_rtcp.py")

BLOCK = ReportBlock(0x0A0B0C0D, 51, -7, 0x0002FFF0, 1234, 0xAABBCCDD, 0x00018000)


def ours():
    return [
        rtp.receiver_report(0x01020304, [BLOCK, ReportBlock(0x11223344, 0, 1000, 77, 0)]),
        rtp.nack(0x01020304, 0x0A0B0C0D, [65533, 65535, 0, 2, 40, 41]),
        rtp.pli(0x01020304, 0x0A0B0C0D),
        rtp.sender_report(0x01020304, 0xE1234567_89ABCDEF, 3000, 10, 12000, [BLOCK]),
    ]


def aiortc_info(block):
    return aiortc_rtp.RtcpReceiverInfo(
        ssrc=block.ssrc,
        fraction_lost=block.fraction_lost,
        packets_lost=block.cumulative_lost,
        highest_sequence=block.highest_sequence,
        jitter=block.jitter,
        lsr=block.last_sr,
        dlsr=block.delay_since_last_sr,
    )


def test_aiortc_reads_our_reports_nack_and_pli():
    rr, nack, pli, sr = (aiortc_rtp.RtcpPacket.parse(p) for p in ours())
    assert rr == [
        aiortc_rtp.RtcpRrPacket(ssrc=0x01020304, reports=[aiortc_info(BLOCK), aiortc_info(ReportBlock(0x11223344, 0, 1000, 77, 0))])
    ]
    (nack,) = nack
    assert (nack.fmt, nack.ssrc, nack.media_ssrc) == (rtp.FMT_NACK, 0x01020304, 0x0A0B0C0D)
    # Older aiortc releases (the newest for CPython 3.10) do not wrap the
    # numbers a BLP names past 65535: compare them modulo 2^16.
    assert [n & 0xFFFF for n in nack.lost] == [65533, 65535, 0, 2, 40, 41]
    assert pli == [aiortc_rtp.RtcpPsfbPacket(fmt=aiortc_rtp.RTCP_PSFB_PLI, ssrc=0x01020304, media_ssrc=0x0A0B0C0D)]
    (sr,) = sr
    assert (sr.ssrc, sr.sender_info.ntp_timestamp, sr.sender_info.rtp_timestamp) == (0x01020304, 0xE1234567_89ABCDEF, 3000)
    assert (sr.sender_info.packet_count, sr.sender_info.octet_count, sr.reports) == (10, 12000, [aiortc_info(BLOCK)])
    # One compound, as sealed and sent.
    assert [type(p).__name__ for p in aiortc_rtp.RtcpPacket.parse(b"".join(ours()))] == [
        "RtcpRrPacket", "RtcpRtpfbPacket", "RtcpPsfbPacket", "RtcpSrPacket",
    ]


@settings(max_examples=150, deadline=None)
@given(st.integers(0, 65535), st.sets(st.integers(0, 300), min_size=1, max_size=60))
def test_aiortc_reads_any_nack_we_pack(base, offsets):
    sequences = [(base + o) & 0xFFFF for o in sorted(offsets)]
    (parsed,) = aiortc_rtp.RtcpPacket.parse(rtp.nack(7, 8, sequences))
    assert [n & 0xFFFF for n in parsed.lost] == sequences


def test_we_read_aiortc_s_packets():
    info = aiortc_info(BLOCK)
    rr = aiortc_rtp.RtcpRrPacket(ssrc=5, reports=[info])
    # aiortc's NACK writer fails across the sequence wrap: lost numbers below it.
    nack = aiortc_rtp.RtcpRtpfbPacket(fmt=aiortc_rtp.RTCP_RTPFB_NACK, ssrc=5, media_ssrc=6, lost=[10, 11, 27, 28, 500])
    pli = aiortc_rtp.RtcpPsfbPacket(fmt=aiortc_rtp.RTCP_PSFB_PLI, ssrc=5, media_ssrc=6)
    sender_info = aiortc_rtp.RtcpSenderInfo(ntp_timestamp=1 << 40, rtp_timestamp=9, packet_count=3, octet_count=4)
    sr = aiortc_rtp.RtcpSrPacket(ssrc=5, sender_info=sender_info, reports=[info])
    compound = b"".join(bytes(p) for p in (rr, nack, pli, sr))
    read = [rtp.read_rtcp(*item) for item in rtp.parse_compound(compound)]
    assert read == [
        ReceiverReport(5, (BLOCK,)),
        Nack(5, 6, (10, 11, 27, 28, 500)),
        Pli(5, 6),
        SenderReport(5, 1 << 40, 9, 3, 4, (BLOCK,)),
    ]
    assert read[1].body == bytes(nack)[8:]  # what the pipeline's retransmission takes


def pad(packet, count, fill=0):
    # The P bit set and `count` octets of padding, the last one counting them.
    words = (len(packet) + count) // 4 - 1
    return bytes([packet[0] | 0x20, packet[1]]) + words.to_bytes(2, "big") + packet[4:] + bytes([fill]) * (count - 1) + bytes([count])


def test_padded_nack_reads_as_aiortc_reads_it():
    # The NACK for [100] with 4 octets of padding, alone and last in a compound.
    padded_nack = bytes.fromhex("a1cd0004" "00000001" "00000002" "00640000" "00000004")
    for compound in (padded_nack, ours()[0] + padded_nack):
        theirs = aiortc_rtp.RtcpPacket.parse(compound)[-1]
        read = [rtp.read_rtcp(*item) for item in rtp.parse_compound(compound)][-1]
        assert theirs.lost == [100] and read == Nack(1, 2, (100,))


@settings(max_examples=100, deadline=None)
@given(st.lists(st.tuples(st.sampled_from(range(4)), st.sampled_from([0, 4, 8, 64, 252]), st.integers(0, 255)),
                min_size=1, max_size=6))
def test_aiortc_and_we_read_any_padded_compound_alike(parts):
    compound = b"".join(pad(ours()[kind], count, fill) if count else ours()[kind] for kind, count, fill in parts)
    theirs = aiortc_rtp.RtcpPacket.parse(compound)
    read = [rtp.read_rtcp(*item) for item in rtp.parse_compound(compound)]
    assert len(theirs) == len(read) == len(parts)
    for their, our in zip(theirs, read):
        if isinstance(our, Nack):
            assert [n & 0xFFFF for n in their.lost] == list(our.sequences)
        elif isinstance(our, Pli):
            assert (their.ssrc, their.media_ssrc) == (our.sender_ssrc, our.media_ssrc)
        else:
            assert [aiortc_info(b) for b in our.blocks] == their.reports


# --- GStreamer -------------------------------------------------------------------


def gst(*args):
    if not pathlib.Path(GST_PYTHON).exists():
        pytest.skip(f"{GST_PYTHON} (with python3-gi) is not installed")
    done = subprocess.run([GST_PYTHON, str(GST_SCRIPT), *args], capture_output=True, timeout=60, text=True)
    if done.returncode != 0 and ("gi" in done.stderr and "Error" in done.stderr or "Namespace" in done.stderr):
        pytest.skip(f"GStreamer's Python bindings are missing: {done.stderr[-200:]}")
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_gstreamer_reads_our_compound():
    rr, nack, pli, _ = ours()
    seen = json.loads(gst("read", (rr + nack + pli).hex()))
    assert seen["valid_reduced"]
    first, second, third = seen["packets"]
    assert (first["type"], first["ssrc"]) == (201, 0x01020304)
    assert first["blocks"] == [[0x0A0B0C0D, 51, -7, 0x0002FFF0, 1234, 0xAABBCCDD, 0x00018000], [0x11223344, 0, 1000, 77, 0, 0, 0]]
    assert (second["type"], second["fb_type"], second["sender"], second["media"]) == (205, 1, 0x01020304, 0x0A0B0C0D)
    assert (third["type"], third["fb_type"], third["media"], third["fci_words"]) == (206, 1, 0x0A0B0C0D, 0)
    # rtpsession hands the NACK's entries on as they are: they are ours.
    assert seen["feedback"] == [
        [205, 1, 0x01020304, 0x0A0B0C0D, rtp.nack_entries([65533, 65535, 0, 2, 40, 41]).hex()],
        [206, 1, 0x01020304, 0x0A0B0C0D, ""],
    ]
    assert second["fci_words"] == len(rtp.nack_entries([65533, 65535, 0, 2, 40, 41])) // 4


def test_we_read_gstreamer_s_report_and_pli():
    compound = bytes.fromhex(gst("write"))
    assert [rtp.read_rtcp(*item) for item in rtp.parse_compound(compound)] == [
        ReceiverReport(0x01020304, (BLOCK, ReportBlock(0x11223344, 0, 1000, 77, 0))),
        Pli(0x01020304, 0x0A0B0C0D),
    ]
