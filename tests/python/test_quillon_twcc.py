"""quillon.twcc: the transport-wide feedback packet on the wire (the draft's
examples, malformed and hostile input), the receive-side recorder and its
schedule, the send history that matches feedback to sends, a feedback through
quillon.server, and pion's parser and recorder both ways."""

from __future__ import annotations

import json
import os
import pathlib
import random
import shutil
import struct
import subprocess

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from quillon.rtcp import RtcpPacket, parse_compound, read_rtcp
from quillon.twcc import (
    FeedbackRecorder,
    PacketResult,
    SendHistory,
    TransportFeedback,
    build_feedback,
    encode_feedback,
    feedback_interval_us,
    parse_feedback,
    parse_feedback_packet,
    transport_sequence,
)

SENDER, MEDIA = 0x01020304, 0x0A0B0C0D
T0 = 156 * 64_000  # an arrival time well after the clock's start, on a 64 ms boundary


def body(count, chunks, deltas=b"", base=0, reference=0, feedback_count=0):
    """The body `read_rtcp` gives for a transport feedback: media SSRC on."""
    return struct.pack("!IHHI", MEDIA, base, count, (reference & 0xFFFFFF) << 8 | feedback_count) + chunks + deltas


def every(packets):
    """All statuses and arrival times of consecutive feedback packets, by
    16-bit sequence number."""
    statuses, arrivals = {}, {}
    for packet in packets:
        fb = parse_feedback_packet(packet)
        for seq, status, arrival in zip(fb.sequences(), fb.statuses, fb.arrivals_us()):
            statuses[seq & 0xFFFF] = status
            if arrival is not None:
                arrivals[seq & 0xFFFF] = arrival
    return statuses, arrivals


# --- The wire ---------------------------------------------------------------------

# The draft's worked examples of chunks (section 3.1.3 and 3.1.4): where its
# prose disagrees (1-bit symbols, symbol 11 reserved), the examples rule.
DRAFT_CHUNKS = [
    # name, chunk, statuses, deltas that follow
    ("run of 221 not received", b"\x00\xdd", (0,) * 221, b""),  # T=0 S=00 L=221
    ("run of 24 received without delta", b"\x60\x18", (3,) * 24, b""),  # T=0 S=11 L=24
    (  # T=1 S=0: 1-bit symbols, 0 not received, 1 received (small delta)
        "1-bit vector",
        b"\x9f\x1c",
        (0, 1, 1, 1, 1, 1, 0, 0, 0, 1, 1, 1, 0, 0),
        bytes(range(1, 9)),
    ),
    (  # T=1 S=1: 2-bit symbols 00 11 01 01 01 00 00
        "2-bit vector",
        b"\xcd\x50",
        (0, 3, 1, 1, 1, 0, 0),
        b"\x04\x05\x06",
    ),
]


@pytest.mark.parametrize("name, chunk, statuses, deltas", DRAFT_CHUNKS, ids=[c[0] for c in DRAFT_CHUNKS])
def test_the_drafts_chunk_examples_read_and_write_both_ways(name, chunk, statuses, deltas):
    fb = parse_feedback(body(len(statuses), chunk, deltas, base=7), SENDER)
    assert fb.statuses == statuses
    assert fb.deltas == tuple(deltas)
    assert (fb.sender_ssrc, fb.media_ssrc, fb.base_sequence) == (SENDER, MEDIA, 7)
    written = encode_feedback(fb)
    assert written[20:22] == chunk
    assert parse_feedback_packet(written) == fb


# One whole packet, with a field per line: base across the wrap, a negative
# reference time, a lost packet, a negative (large) delta, RTCP padding.
PACKET = bytes.fromhex(
    "afcd0006"  # V=2 P=1 FMT=15, PT=205, length 6 (28 bytes)
    "01020304"  # SSRC of packet sender
    "0a0b0c0d"  # SSRC of media source
    "fffe0004"  # base sequence 65534, status count 4
    "ffffffff"  # reference time -1 (x 64 ms), feedback packet count 255
    "d240"  # 2-bit vector: 01 00 10 01 then unused 00 00 00
    "04"  # small delta +1 ms
    "fff8"  # large delta -2 ms
    "01"  # small delta +0.25 ms
    "0002"  # padding, its last byte the count
)
PACKET_FEEDBACK = TransportFeedback(SENDER, MEDIA, 65534, -1, 255, (1, 0, 2, 1), (4, -8, 1))


def test_a_whole_packet_reads_and_writes_field_by_field():
    assert parse_feedback_packet(PACKET) == PACKET_FEEDBACK
    assert encode_feedback(PACKET_FEEDBACK) == PACKET
    assert PACKET_FEEDBACK.arrivals_us() == [-63_000, None, -65_000, -64_750]
    assert [s & 0xFFFF for s in PACKET_FEEDBACK.sequences()] == [65534, 65535, 0, 1]
    # read_rtcp reads it too; malformed, it comes back as it came.
    (item,) = parse_compound(PACKET)
    assert read_rtcp(*item) == PACKET_FEEDBACK
    cut = read_rtcp(item.packet_type, item.subtype, item.ssrc, item.body[:11])
    assert isinstance(cut, RtcpPacket) and (cut.packet_type, cut.subtype) == (205, 15)


MALFORMED = [
    ("shorter than the fixed part", parse_feedback, body(1, b"")[:11]),
    ("chunks missing", parse_feedback, body(20, b"\x20\x0a")),  # a run of 10, 20 announced
    ("deltas missing", parse_feedback, body(3, b"\x20\x03", b"\x01\x02")),
    ("large delta cut short", parse_feedback, body(1, b"\x40\x01", b"\x01")),
    ("not version 2", parse_feedback_packet, bytes([0x4F]) + PACKET[1:]),
    ("not type 205", parse_feedback_packet, PACKET[:1] + b"\xce" + PACKET[2:]),
    ("not format 15", parse_feedback_packet, bytes([0xA1]) + PACKET[1:]),
    ("length beyond the datagram", parse_feedback_packet, PACKET[:24]),
    ("padding count zero", parse_feedback_packet, PACKET[:-1] + b"\x00"),
    ("padding count beyond the packet", parse_feedback_packet, PACKET[:-1] + b"\x40"),
    ("header only", parse_feedback_packet, PACKET[:7]),
]


@pytest.mark.parametrize("name, parser, data", MALFORMED, ids=[m[0] for m in MALFORMED])
def test_malformed_feedback_raises_value_error(name, parser, data):
    with pytest.raises(ValueError):
        parser(data)


def test_extra_chunk_bits_and_trailing_bytes_are_ignored():
    # The last vector's symbols past the status count (received ones here)
    # have no deltas; bytes after the deltas are padding.
    fb = parse_feedback(body(2, b"\xbf\xff", b"\x01\x02\xaa\xbb"))
    assert (fb.statuses, fb.deltas) == ((1, 1), (1, 2))
    assert parse_feedback(body(0, b"")).statuses == ()  # what pion sends with nothing to report


@settings(max_examples=400, deadline=None)
@given(st.binary(max_size=300))
def test_hostile_bodies_raise_only_value_error_and_what_parses_writes_back(data):
    try:
        fb = parse_feedback(data)
    except ValueError:
        return
    assert len(fb.statuses) == struct.unpack_from("!H", data, 6)[0]
    assert len(fb.deltas) == sum(1 for s in fb.statuses if s in (1, 2))
    assert parse_feedback_packet(encode_feedback(fb)) == fb


@settings(max_examples=300, deadline=None)
@given(st.binary(min_size=8, max_size=200), st.booleans())
def test_hostile_packets_raise_only_value_error(data, plausible):
    if plausible:  # get past the header checks more often
        data = bytes([0x8F | (data[0] & 0x20), 205]) + struct.pack("!H", (len(data) - 4) // 4) + data[4:]
    try:
        parse_feedback_packet(data)
    except ValueError:
        pass


@st.composite
def arrival_logs(draw):
    """Arrival times (us) or None per packet from a base sequence number:
    small steps, reordering, losses and gaps beyond what 16 bits of delta hold."""
    steps = draw(
        st.lists(
            st.one_of(
                st.integers(0, 2_000),
                st.integers(-3_000, 0),
                st.sampled_from([-9_000_000, 8_200_000, 70_000, -70_000]),
            ),
            min_size=1,
            max_size=300,
        )
    )
    lost = draw(st.lists(st.integers(0, 9), min_size=len(steps), max_size=len(steps)))
    arrivals, t = [], T0 + draw(st.integers(0, 64_000))
    for step, dice in zip(steps, lost):
        t += step
        arrivals.append(None if dice == 0 else t)
    return draw(st.integers(0, 65535)), arrivals


@settings(max_examples=100, deadline=None)
@given(arrival_logs(), st.sampled_from([64, 100, 1200]), st.integers(0, 255))
def test_built_feedback_covers_every_packet_once_within_the_limits(log, max_size, first_count):
    base, arrivals = log
    packets = build_feedback(SENDER, MEDIA, base, arrivals, feedback_count=first_count, max_size=max_size)
    feedbacks = [parse_feedback_packet(p) for p in packets]
    assert all(len(p) <= max_size and len(p) % 4 == 0 for p in packets)
    assert [fb.feedback_count for fb in feedbacks] == [(first_count + i) & 0xFF for i in range(len(packets))]
    # Consecutive: each packet starts where the one before ended.
    position = base
    for fb in feedbacks:
        assert fb.base_sequence == position & 0xFFFF
        position += len(fb.statuses)
    assert position == base + len(arrivals)
    reported = [a for fb in feedbacks for a in fb.arrivals_us()]
    # Quantised down to 250 us against a reference that is a multiple of
    # 250 us, so without drift: exactly the arrival rounded down.
    assert reported == [None if t is None else t - t % 250 for t in arrivals]


# --- Building: where a packet ends ---------------------------------------------------


@pytest.mark.parametrize(
    "gap_us, packets",
    [
        (8_191_750, 1),  # the largest delta that fits
        (8_192_000, 2),
        (-8_192_000, 1),  # the most negative one
        (-8_192_250, 2),
    ],
)
def test_a_delta_beyond_16_bits_starts_a_new_packet(gap_us, packets):
    arrivals = [T0, T0 + gap_us, T0 + gap_us + 1000]
    built = build_feedback(SENDER, MEDIA, 65535, arrivals)
    assert len(built) == packets
    statuses, times = every(built)
    assert times == {65535: T0, 0: T0 + gap_us, 1: T0 + gap_us + 1000}
    assert parse_feedback_packet(built[0]).statuses[:2] == ((1, 2) if packets == 1 else (1,))


def test_runs_of_losses_longer_than_a_chunk_and_than_a_packets_count():
    arrivals = [T0] + [None] * 20_000 + [T0 + 1000] + [None] * 70_000 + [T0 + 2000]
    built = build_feedback(SENDER, MEDIA, 100, arrivals)
    first = parse_feedback_packet(built[0])
    # A 1-bit vector (the received one and 13 lost), then runs of 8191,
    # 8191 and 3605 lost, then a run of one received.
    assert built[0][20:30] == bytes.fromhex("a000 1fff 1fff 0e15 2001")
    assert first.statuses == (1,) + (0,) * 20_000 + (1,)
    # The next run passes the 65535 statuses a packet holds: a packet of
    # nothing but losses, then the rest.
    assert [parse_feedback_packet(p).statuses for p in built[1:]] == [(0,) * 65535, (0,) * 4465 + (1,)]
    assert [t for p in built for t in parse_feedback_packet(p).arrivals_us() if t] == [T0, T0 + 1000, T0 + 2000]


def test_packets_stay_within_1200_bytes():
    # Alternating +-10 ms: every delta large, 2 bytes each.
    arrivals = [T0 + (10_000 if i % 2 else 0) for i in range(2000)]
    built = build_feedback(SENDER, MEDIA, 0, arrivals)
    assert len(built) > 3 and all(len(p) <= 1200 for p in built)
    assert max(len(p) for p in built) > 1150  # filled, not split early
    statuses, times = every(built)
    assert len(statuses) == 2000 and all(times[s] == arrivals[s] for s in range(2000))


# --- The recorder -----------------------------------------------------------------------


def recorded(recorder, log):
    recorder.record_batch([s for s, _ in log], [t for _, t in log])


def test_recorder_sends_on_its_schedule():
    recorder = FeedbackRecorder(SENDER, MEDIA)
    assert recorder.next_due_us() is None and recorder.feedback(T0) == []
    recorded(recorder, [(1, T0), (2, T0 + 1000)])
    assert recorder.next_due_us() == T0 + 100_000
    assert recorder.feedback(T0 + 99_999) == []
    assert len(recorder.feedback(T0 + 100_000)) == 1
    assert recorder.next_due_us() == T0 + 200_000
    assert recorder.feedback(T0 + 200_000) == []  # nothing new
    recorded(recorder, [(3, T0 + 250_000)])
    assert len(recorder.feedback(T0 + 450_000)) == 1  # late caller: the next one an interval from now
    assert recorder.next_due_us() == T0 + 550_000


@pytest.mark.parametrize(
    "bps, interval_us", [(0, 250_000), (20_000, 250_000), (100_000, 108_800), (1_000_000, 50_000)]
)
def test_the_interval_follows_the_media_rate_within_50_to_250_ms(bps, interval_us):
    assert feedback_interval_us(bps) == interval_us
    recorder = FeedbackRecorder(SENDER, MEDIA)
    recorder.set_media_rate(bps)
    assert recorder.interval_us == interval_us


def test_recorder_reports_losses_between_feedbacks_across_the_wrap_and_keeps_first_arrivals():
    recorder = FeedbackRecorder(SENDER, MEDIA)
    recorded(recorder, [(65533 + i & 0xFFFF, T0 + 1000 * i) for i in range(5)])  # 65533 .. 1
    (first,) = recorder.flush()
    # 2, 3, 4 lost; 6 arrives twice (the second a duplicate), 5 after 6.
    recorded(recorder, [(6, T0 + 9000), (6, T0 + 9500), (5, T0 + 9750)])
    (second,) = recorder.flush()
    a, b = parse_feedback_packet(first), parse_feedback_packet(second)
    assert (a.base_sequence, a.statuses, a.feedback_count) == (65533, (1,) * 5, 0)
    assert (b.base_sequence, b.statuses, b.feedback_count) == (2, (0, 0, 0, 1, 2), 1)
    assert b.arrivals_us()[3:] == [T0 + 9750, T0 + 9000]  # 5 then 6: a negative delta


def test_a_late_packet_is_reported_again_within_the_window_and_forgotten_after_it():
    recorder = FeedbackRecorder(SENDER, MEDIA)
    recorded(recorder, [(0, T0), (2, T0 + 1000)])
    recorder.flush()  # 1 reported missing
    recorded(recorder, [(1, T0 + 30_000)])
    fb = parse_feedback_packet(recorder.flush()[0])
    assert (fb.base_sequence, fb.statuses, fb.arrivals_us()) == (1, (1, 2), [T0 + 30_000, T0 + 1000])
    recorded(recorder, [(4, T0 + 600_000)])
    recorder.flush()
    recorded(recorder, [(3, T0 + 610_000)])  # 3 is recent: reported again with 4
    assert parse_feedback_packet(recorder.flush()[0]).statuses == (1, 2)
    recorded(recorder, [(5, T0 + 1_200_000), (1, T0 + 1_200_100)])  # 1: long forgotten
    assert parse_feedback_packet(recorder.flush()[0]).base_sequence == 5


def test_recorder_splits_large_intervals_and_its_count_wraps():
    recorder = FeedbackRecorder(SENDER, MEDIA)
    counts = []
    for round_ in range(300):
        recorded(recorder, [(round_ * 3 + i & 0xFFFF, T0 + 3000 * round_ + i) for i in range(3)])
        counts += [parse_feedback_packet(p).feedback_count for p in recorder.flush()]
    assert counts == [n & 0xFF for n in range(300)]
    recorded(recorder, [(900 + i, T0 + 10_000_000 + (20_000 if i % 2 else 0)) for i in range(3000)])
    packets = recorder.flush()
    assert len(packets) > 4 and all(len(p) <= 1200 for p in packets)
    assert [parse_feedback_packet(p).feedback_count for p in packets] == [(300 + i) & 0xFF for i in range(len(packets))]


def test_transport_sequence_reads_element_5():
    assert transport_sequence([(3, b"\x01\x02\x03"), (5, b"\xff\xfe")]) == 65534
    assert transport_sequence([(3, b"\x01\x02\x03")]) is None


# --- The send history -------------------------------------------------------------------


def test_send_history_matches_feedback_to_sends_across_the_wrap():
    history = SendHistory()
    sends = [((65530 + i) & 0xFFFF, 5_000_000 + 2000 * i, 1000 + i) for i in range(12)]
    history.sent(sends[:6])
    history.sent(sends[6:])
    lost = {3, 7}
    recorder = FeedbackRecorder(SENDER, MEDIA)
    recorded(recorder, [(seq, T0 + 2000 * i + 40_000) for i, (seq, _, _) in enumerate(sends) if i not in lost])
    results = [r for p in recorder.flush() for r in history.on_feedback(parse_feedback_packet(p))]
    assert [r.sequence for r in results] == list(range(65530, 65542))  # unwrapped, in order
    assert [r.size for r in results] == [1000 + i for i in range(12)]
    assert [r.send_time_us for r in results] == [5_000_000 + 2000 * i for i in range(12)]
    assert [i for i, r in enumerate(results) if r.arrival_time_us is None] == sorted(lost)
    received = [r for r in results if r.arrival_time_us is not None]
    # One time base: arrivals minus sends constant (the path's delay).
    assert len({r.arrival_time_us - r.send_time_us for r in received}) == 1


def test_send_history_reports_each_packet_once_as_received_and_a_late_one_again():
    history = SendHistory()
    history.sent([(s, 1000 * s, 100) for s in range(5)])
    first = TransportFeedback(SENDER, MEDIA, 0, 0, 0, (1, 0, 1), (4, 4))
    again = TransportFeedback(SENDER, MEDIA, 1, 0, 1, (1, 1, 0, 3), (12, 4))  # 1 late; 2 again; 3 lost; 4 no time
    later = TransportFeedback(SENDER, MEDIA, 3, 0, 2, (0, 0), ())
    assert history.on_feedback(first) == [
        PacketResult(0, 0, 1000, 100),
        PacketResult(1, 1000, None, 100),
        PacketResult(2, 2000, 2000, 100),
    ]
    assert history.on_feedback(again) == [PacketResult(1, 1000, 3000, 100), PacketResult(3, 3000, None, 100)]
    assert history.on_feedback(later) == []  # 3 already lost, 4 already received
    assert history.on_feedback(TransportFeedback(SENDER, MEDIA, 60, 0, 3, (1,), (1,))) == []
    assert history.unknown == 1


def test_send_history_unwraps_the_24_bit_reference_time():
    history = SendHistory()
    history.sent([(s, 0, 100) for s in range(3)])
    before = TransportFeedback(SENDER, MEDIA, 0, 0x7FFFFF, 0, (1,), (0,))
    after = TransportFeedback(SENDER, MEDIA, 1, -0x800000, 1, (1, 1), (0, 4))  # one 64 ms step on
    (a,) = history.on_feedback(before)
    b, c = history.on_feedback(after)
    assert (b.arrival_time_us - a.arrival_time_us, c.arrival_time_us - b.arrival_time_us) == (64_000, 1000)


@st.composite
def receptions(draw):
    """(first sequence number, count, arrivals in arrival order as (offset,
    time), batch sizes, flush after which batches): reordering by a few
    places, duplicates, losses, all within 500 ms."""
    count = draw(st.integers(2, 120))
    lateness = draw(st.lists(st.integers(0, 4), min_size=count, max_size=count))
    lost = draw(st.lists(st.integers(0, 7), min_size=count, max_size=count))
    order = [i for _, i in sorted((i + late, i) for i, late in enumerate(lateness)) if lost[i]]
    for again in draw(st.lists(st.integers(0, len(order) - 1), max_size=5)) if order else []:
        order.insert(min(again + 3, len(order)), order[again])
    steps = draw(st.lists(st.sampled_from([0, 250, 1000, 2000]), min_size=len(order), max_size=len(order)))
    times, t = [], T0
    for step in steps:
        t += step
        times.append(t)
    batches = draw(st.lists(st.integers(1, 20), min_size=1, max_size=40))
    flushes = draw(st.sets(st.integers(0, 40)))
    return draw(st.integers(0, 65535)), count, list(zip(order, times)), batches, flushes


@settings(max_examples=80, deadline=None)
@given(receptions())
def test_every_packet_is_reported_once_received_or_lost_whatever_the_batches(reception):
    first, count, arrivals, batches, flushes = reception
    history = SendHistory()
    history.sent([((first + i) & 0xFFFF, 1000 * i, 100 + i) for i in range(count)])
    recorder = FeedbackRecorder(SENDER, MEDIA)
    results, position = [], 0
    for n, size in enumerate(batches * (len(arrivals) // len(batches) + 1)):
        batch = arrivals[position : position + size]
        position += size
        recorded(recorder, [((first + i) & 0xFFFF, t) for i, t in batch])
        if n in flushes or position >= len(arrivals):
            results += [r for p in recorder.flush() for r in history.on_feedback(parse_feedback_packet(p))]
        if position >= len(arrivals):
            break
    arrived = {}
    for i, t in arrivals:
        arrived.setdefault(i, t)
    if not arrived:
        assert results == []
        return
    received = [(r.sequence - first, r.arrival_time_us) for r in results if r.arrival_time_us is not None]
    assert sorted(received) == sorted(arrived.items())  # each once, at its first arrival
    missing = [r.sequence - first for r in results if r.arrival_time_us is None]
    assert len(missing) == len(set(missing))
    never = set(range(min(arrived), max(arrived) + 1)) - set(arrived)
    assert never <= set(missing) <= never | set(arrived)  # late ones may be missed before they come
    assert all(r.size == 100 + r.sequence - first and r.send_time_us == 1000 * (r.sequence - first) for r in results)


# --- Through the media server -------------------------------------------------------------


def test_the_media_server_forwards_feedback_like_other_rtcp():
    from _quillon import NativeUDPTransport
    from datagrams import wait_until
    from quillon.server import MediaServer

    got = []
    with MediaServer() as server:
        transports = [NativeUDPTransport(None, None) for _ in range(2)]
        try:
            for transport in transports:
                server.connect(transport)
            transports[1].add_batch_listener(got.extend, False, True)
            transports[0].send_packet(PACKET)
            assert wait_until(lambda: got)
        finally:
            for transport in transports:
                transport.close()
    assert got == [PACKET] and parse_feedback_packet(got[0]) == PACKET_FEEDBACK


# --- pion, both ways -------------------------------------------------------------------------

PION_SOURCE = pathlib.Path(__file__).with_name("pion_twcc")
GOPATH = "/usr/share/gocode"


@pytest.fixture(scope="session")
def pion(tmp_path_factory):
    """pion's rtcp.TransportLayerCC and twcc.Recorder behind one JSON line
    per request (pion_twcc/main.go), built once from Debian's packages."""
    go = shutil.which("go")
    if go is None:
        pytest.skip("Go is not installed (Debian: golang-go)")
    for package in ("github.com/pion/rtcp", "github.com/pion/interceptor/pkg/twcc"):
        if not (pathlib.Path(GOPATH) / "src" / package).is_dir():
            pytest.skip(f"{package} is not installed (golang-github-pion-rtcp-dev, golang-github-pion-interceptor-dev)")
    work = tmp_path_factory.mktemp("pion_twcc")
    binary = work / "pion_twcc"
    environment = dict(os.environ, GOPATH=GOPATH, GO111MODULE="off", GOCACHE=str(work / "cache"), GOFLAGS="")
    subprocess.run([go, "build", "-o", str(binary), "."], cwd=PION_SOURCE, env=environment, check=True, timeout=300)

    def run(requests):
        lines = "".join(json.dumps(r) + "\n" for r in requests)
        out = subprocess.run([str(binary)], input=lines, capture_output=True, text=True, check=True, timeout=60)
        answers = [json.loads(line) for line in out.stdout.splitlines()]
        assert len(answers) == len(requests) and not any(a.get("error") for a in answers), answers
        return answers

    return run


def lossy_log(seed, count=300, loss=0.1):
    rng = random.Random(seed)
    log, t = [], T0
    for i in range(count):
        t += rng.choice([250, 500, 1000, 5000])
        if rng.random() >= loss:
            log.append((i, t))
    return log


def reordered_log():
    log = [(i, T0 + 1000 * i) for i in range(40)]
    log[10], log[11] = log[11], log[10]  # 11 arrives before 10
    log[20] = (20, T0 + 30_000)  # 20 three packets late: a negative delta after it
    log.sort(key=lambda entry: entry[1])
    return log


# Arrival logs, in arrival order, times multiples of 250 us so that neither
# side rounds; `same_bytes`: both make the same choices (no split, the last
# chunk not a mixed vector of 8 to 13, nothing lost before the first).
SCENARIOS = {
    "in order": ([(100 + i, T0 + 1000 * i) for i in range(100)], True),
    "sequence wrap": ([((65500 + i) & 0xFFFF, T0 + 1000 * i) for i in range(100)], True),
    "losses longer than 8191": ([(0, T0), (9001, T0 + 1000), (9002, T0 + 2000)], True),
    "reordered, negative deltas": (reordered_log(), True),
    "random losses": (lossy_log(1), False),
    "delta beyond +8191.75 ms": ([(0, T0), (1, T0 + 1000), (2, T0 + 9_500_000), (3, T0 + 9_501_000)], False),
    "delta beyond -8192 ms": ([(1, T0 + 9_500_000), (2, T0), (3, T0 + 1000)], False),
}


def expected(log):
    """Arrival per 16-bit number, and the numbers lost between the first and
    the last (in sequence order)."""
    first = {}
    for seq, t in log:
        first.setdefault(seq, t)
    unwrapped = sorted(first, key=lambda s: (s - log[0][0] + 0x8000) & 0xFFFF)
    span = (unwrapped[-1] - unwrapped[0]) & 0xFFFF
    return first, {(unwrapped[0] + i) & 0xFFFF for i in range(span + 1)} - set(first)


def pion_view(answer):
    """Statuses and arrival times as pion's parser reads one packet."""
    t = answer["reference"] * 64_000
    deltas = iter(answer["deltas_us"])
    arrivals = {}
    for i, status in enumerate(answer["statuses"]):
        if status in (1, 2):
            t += next(deltas)
            arrivals[(answer["base"] + i) & 0xFFFF] = t
    return arrivals


@pytest.mark.one_interpreter  # a Go build and pion: the same on every CPython
@pytest.mark.parametrize("name", SCENARIOS)
def test_pion_reads_our_feedback_as_we_wrote_it(pion, name):
    log, _ = SCENARIOS[name]
    recorder = FeedbackRecorder(SENDER, MEDIA)
    recorded(recorder, log)
    packets = recorder.flush()
    answers = pion([{"op": "parse", "packet": p.hex()} for p in packets])
    arrivals = {}
    for packet, answer in zip(packets, answers):
        ours = parse_feedback_packet(packet)
        assert tuple(answer["statuses"]) == ours.statuses
        assert answer["deltas_us"] == [d * 250 for d in ours.deltas]
        assert (answer["base"], answer["reference"], answer["feedback_count"]) == (
            ours.base_sequence,
            ours.reference_time,
            ours.feedback_count,
        )
        arrivals.update(pion_view(answer))
    first, lost = expected(log)
    assert arrivals == first
    statuses, _ = every(packets)
    assert {s for s, status in statuses.items() if status == 0} == lost


@pytest.mark.one_interpreter  # a Go build and pion: the same on every CPython
@pytest.mark.parametrize("name", SCENARIOS)
def test_we_read_pions_feedback_as_pion_does(pion, name):
    log, same_bytes = SCENARIOS[name]
    (answer,) = pion([{"op": "record", "sender_ssrc": SENDER, "media_ssrc": MEDIA, "batches": [log]}])
    packets = [bytes.fromhex(p) for p in answer["packets"][0]]
    parsed = pion([{"op": "parse", "packet": p.hex()} for p in packets])
    arrivals = {}
    for packet, theirs in zip(packets, parsed):
        ours = parse_feedback_packet(packet)
        assert ours.statuses == tuple(theirs["statuses"])
        assert [d * 250 for d in ours.deltas] == theirs["deltas_us"]
        assert (ours.sender_ssrc, ours.media_ssrc, ours.base_sequence, ours.reference_time, ours.feedback_count) == (
            SENDER,
            MEDIA,
            theirs["base"],
            theirs["reference"],
            theirs["feedback_count"],
        )
        arrivals.update({s & 0xFFFF: t for s, t in zip(ours.sequences(), ours.arrivals_us()) if t is not None})
    first, _ = expected(log)
    if "beyond" in name:
        # pion 0.1.12's recorder starts the packet after a delta it cannot
        # code without a base, and leaves the packets after the gap out: what
        # it does report is right.
        assert arrivals.items() <= first.items() and arrivals
    else:
        assert arrivals == first
    recorder = FeedbackRecorder(SENDER, MEDIA)
    recorded(recorder, log)
    if same_bytes:
        assert recorder.flush() == packets
    else:
        assert every(recorder.flush())[1].items() >= arrivals.items()


@pytest.mark.one_interpreter  # a Go build and pion: the same on every CPython
def test_pion_and_we_count_feedback_alike_through_the_wrap(pion):
    batches = [[(3 * n + i, T0 + 10_000 * n + 1000 * i) for i in range(3)] for n in range(300)]
    (answer,) = pion([{"op": "record", "sender_ssrc": SENDER, "media_ssrc": MEDIA, "batches": batches}])
    recorder = FeedbackRecorder(SENDER, MEDIA)
    ours = []
    for batch in batches:
        recorded(recorder, batch)
        ours.append([p.hex() for p in recorder.flush()])
    assert ours == answer["packets"]
    assert [parse_feedback_packet(bytes.fromhex(p[0])).feedback_count for p in ours[250:260]] == [
        250, 251, 252, 253, 254, 255, 0, 1, 2, 3
    ]
