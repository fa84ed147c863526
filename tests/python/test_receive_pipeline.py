"""_quillon.VideoReceivePipeline against quillon.video.VideoReceiver, the
policy it moves into native code: drawn packet traces (loss, reordering,
duplicates, RTX, stray numbers, restarts, resets, round-trip changes) fed
to both must give the same frames, NACKed numbers, PLIs and counters."""

from __future__ import annotations

import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import _quillon
from quillon import rtcp
from quillon.video import VideoReceiver

from video_frames import PACKETS

MEDIA_SSRC, RTX_SSRC, OTHER_SSRC, OWN_SSRC = 0x1111, 0x2222, 0x3333, 0x4444
PT, RTX_PT = 96, 97
FRAME_US = 33_000


def decrypted(ssrc, pt, sequence, timestamp, marker, payload):
    """A packet as decrypt_rtp_packets gives it (11-tuple)."""
    return (0, pt, marker, False, sequence, timestamp, ssrc, False, b"", (), payload)


def rtx_of(sequence, payload):
    return bytes([sequence >> 8, sequence & 0xFF]) + payload


@st.composite
def traces(draw):
    """(codec, rtt_ms, capacity, events): events sorted by time, each
    ("packets", t, [(arrival, packet tuple)]), ("poll", t), ("rtt", t, ms)
    or ("reset", t)."""
    codec = draw(st.sampled_from(sorted(PACKETS)))
    capacity = draw(st.sampled_from([16, 64, 1024]))
    kinds = sorted(PACKETS[codec])
    rtt_ms = draw(st.sampled_from([None, 10.0, 50.0, 100.0, 300.0]))
    sequence = draw(st.integers(0, 0xFFFF))
    rtx_sequence = draw(st.integers(0, 0xFFFF))
    timestamp = draw(st.integers(0, 0xFFFFFFFF))
    arrivals = []  # (time, order, packet)
    order = 0
    frames = draw(st.integers(1, 24))
    for index in range(frames):
        sent_at = index * FRAME_US
        if draw(st.integers(0, 30)) == 0:
            # The sender restarts its numbering.
            sequence = draw(st.integers(0, 0xFFFF))
        kind = "K" if index == 0 and draw(st.booleans()) else draw(st.sampled_from(kinds))
        payloads = PACKETS[codec][kind]
        for number, payload in enumerate(payloads):
            marker = number == len(payloads) - 1
            packet = decrypted(MEDIA_SSRC, PT, sequence, timestamp, marker, payload)
            fate = draw(st.sampled_from(["sent"] * 6 + ["lost", "lost_rtx", "late", "dup", "rtx_dup"]))
            delay = draw(st.integers(0, 20_000))
            if fate in ("sent", "dup", "rtx_dup", "late"):
                extra = draw(st.integers(30_000, 400_000)) if fate == "late" else 0
                arrivals.append((sent_at + delay + extra, order, packet))
                order += 1
            if fate == "dup":
                arrivals.append((sent_at + delay + draw(st.integers(0, 50_000)), order, packet))
                order += 1
            if fate in ("lost_rtx", "rtx_dup"):
                rtx = decrypted(RTX_SSRC, RTX_PT, rtx_sequence, timestamp, marker, rtx_of(sequence, payload))
                rtx_sequence = (rtx_sequence + 1) & 0xFFFF
                arrivals.append((sent_at + delay + draw(st.integers(5_000, 600_000)), order, rtx))
                order += 1
            sequence = (sequence + 1) & 0xFFFF
        timestamp = (timestamp + 3000) & 0xFFFFFFFF
    for _ in range(draw(st.integers(0, 3))):
        # Strays: far numbers, garbage RTX, another stream's packets.
        at = draw(st.integers(0, frames * FRAME_US))
        stray = draw(st.sampled_from(["far", "short_rtx", "other"]))
        if stray == "far":
            packet = decrypted(MEDIA_SSRC, PT, (sequence + draw(st.integers(100, 30_000))) & 0xFFFF, timestamp,
                               True, draw(st.binary(min_size=0, max_size=6)))
        elif stray == "short_rtx":
            packet = decrypted(RTX_SSRC, RTX_PT, rtx_sequence, timestamp, False, draw(st.binary(max_size=1)))
        else:
            packet = decrypted(OTHER_SSRC, PT, 1, 2, True, b"\x10\x00")
        arrivals.append((at, order, packet))
        order += 1
    arrivals.sort(key=lambda a: (a[0], a[1]))
    events = []
    batch, batch_at = [], None
    for at, _, packet in arrivals:
        # Datagrams arriving within 2 ms of each other come as one batch.
        if batch and at - batch_at > 2_000:
            events.append(("packets", batch_at, batch))
            batch = []
        if not batch:
            batch_at = at
        batch.append((at, packet))
    if batch:
        events.append(("packets", batch_at, batch))
    end = max([a[0] for a in arrivals], default=0) + 1_000_000
    for at in draw(st.lists(st.integers(0, end), max_size=10)):
        events.append(("poll", at))
    if draw(st.integers(0, 4)) == 0:
        events.append(("rtt", draw(st.integers(0, end)), draw(st.sampled_from([None, 20.0, 200.0]))))
    if draw(st.integers(0, 6)) == 0:
        events.append(("reset", draw(st.integers(0, end))))
    events.append(("poll", end))
    events.sort(key=lambda e: e[1])
    return codec, rtt_ms, capacity, events


def reference_step(receiver, now_us):
    """What the Python receiver gives at a time: frames, NACKed numbers, PLI
    and the feedback packet."""
    now = now_us / 1_000_000
    frames = [(f.timestamp, f.data, f.key) for f in receiver.frames(now)]
    nacked = receiver.nacks(now)
    request = receiver.pli(now)
    packet = (rtcp.nack(OWN_SSRC, MEDIA_SSRC, nacked) if nacked else b"") + (request or b"")
    return frames, nacked, request is not None, packet


def native_step(result):
    frames, feedback = result
    assert all(f[0] == MEDIA_SSRC for f in frames)
    assert len(feedback) <= 1
    nacked = list(feedback[0][1]) if feedback else []
    pli = feedback[0][2] if feedback else False
    packet = feedback[0][3] if feedback else b""
    assert not feedback or nacked or pli
    return [(f[1], f[2], f[3]) for f in frames], nacked, pli, packet


def new_pair(codec, rtt_ms, capacity=1024):
    receiver = VideoReceiver(codec, MEDIA_SSRC, rtx_ssrc=RTX_SSRC, sender_ssrc=OWN_SSRC, rtt_ms=rtt_ms,
                             capacity=capacity)
    pipeline = _quillon.VideoReceivePipeline()
    pipeline.add_stream(MEDIA_SSRC, codec, RTX_SSRC, RTX_PT, OWN_SSRC, rtt_ms, capacity)
    return receiver, pipeline


STAT_NAMES = ("frames_handed_out", "frames_dropped", "key_frames", "payload_errors", "rtx_errors", "plis_sent")
BUFFER_STAT_NAMES = ("received", "recovered", "duplicated", "late", "discarded", "jitter")


def run_trace(codec, rtt_ms, capacity, events):
    receiver, pipeline = new_pair(codec, rtt_ms, capacity)
    dropped_seen = 0
    handed = 0
    for event in events:
        kind, at = event[0], event[1]
        if kind == "packets":
            for arrival, packet in event[2]:
                receiver.receive([packet], arrival / 1_000_000)
            result = pipeline.push([p for _, p in event[2]], [a for a, _ in event[2]])
            now = max(a for a, _ in event[2])
        elif kind == "poll":
            result, now = pipeline.poll(at), at
        elif kind == "rtt":
            receiver.buffer.rtt_ms = event[2]
            pipeline.set_rtt_ms(MEDIA_SSRC, event[2])
            continue
        else:
            receiver.buffer.reset()
            pipeline.reset_stream(MEDIA_SSRC)
            continue
        expected = reference_step(receiver, now)
        assert native_step(result) == expected, (kind, now)
        for frame in result[0]:
            # Frames dropped since the previous frame handed out, as the
            # reference's counter moved.
            handed += 1
            dropped_seen += frame[4]
        assert pipeline.next_deadline_us() == _deadline_us(receiver), now
    stats = pipeline.stats(MEDIA_SSRC)
    assert {name: stats[name] for name in STAT_NAMES} == {name: getattr(receiver, name) for name in STAT_NAMES}
    buffer_stats = receiver.buffer.stats
    assert {name: stats[name] for name in BUFFER_STAT_NAMES} == {
        name: getattr(buffer_stats, name) for name in BUFFER_STAT_NAMES}
    assert (stats["gaps_given_up"], stats["packets_given_up"]) == (
        receiver.buffer.gaps_given_up, receiver.buffer.packets_given_up)
    assert stats["waiting_for_key_frame"] == receiver.waiting_for_key_frame
    assert handed == receiver.frames_handed_out
    assert dropped_seen <= receiver.frames_dropped
    return handed


def _deadline_us(receiver):
    deadline = receiver.next_deadline()
    if deadline is None:
        return None
    return max(0, math.ceil(deadline * 1e6))


@settings(max_examples=200, deadline=None)
@given(traces())
def test_same_frames_nacks_and_plis_as_the_python_receiver(trace):
    run_trace(*trace)


@pytest.mark.parametrize("codec", sorted(PACKETS))
def test_a_clean_stream_comes_out_whole(codec):
    # A check that the equivalence above is not between two empty outputs.
    events, sequence, timestamp = [], 100, 0
    for index, kind in enumerate("K" + "P" * 9 if codec != "H264" else "KPPSIPP"):
        packets = []
        for number, payload in enumerate(PACKETS[codec][kind]):
            marker = number == len(PACKETS[codec][kind]) - 1
            packets.append((index * FRAME_US, decrypted(MEDIA_SSRC, PT, sequence, timestamp, marker, payload)))
            sequence += 1
        events.append(("packets", index * FRAME_US, packets))
        timestamp += 3000
    events.append(("poll", 10_000_000))
    frames = run_trace(codec, 50.0, 1024, events)
    assert frames == len(events) - 1


def test_sealed_datagrams_give_the_frames_of_their_opened_packets():
    crypto = _quillon.TransportCrypto("aead_aes256_gcm_rtpsize", b"\x07" * 32)
    _, pipeline = new_pair("VP8", 50.0)
    datagrams = []
    sequence = 500
    for timestamp, kind in ((0, "K"), (3000, "P")):
        for number, payload in enumerate(PACKETS["VP8"][kind]):
            header = bytes([0x80, (0x80 if number == 1 else 0) | PT]) + sequence.to_bytes(2, "big") + \
                timestamp.to_bytes(4, "big") + MEDIA_SSRC.to_bytes(4, "big")
            datagrams.append(crypto.encrypt_rtp(header, payload))
            sequence += 1
    datagrams.append(datagrams[0][:-1] + bytes([datagrams[0][-1] ^ 1]))  # nonce altered: does not open
    dropped, frames, feedback = pipeline.push_sealed(crypto, datagrams, [1000] * len(datagrams))
    assert (dropped, frames, feedback) == (1, (), ())  # the start is held
    frames, feedback = pipeline.poll(200_000)
    assert [(f[1], f[2], f[3], f[4]) for f in frames] == [
        (0, PACKETS["VP8"]["K"][0][1:] + PACKETS["VP8"]["K"][1][1:], True, 0),
        (3000, PACKETS["VP8"]["P"][0][1:] + PACKETS["VP8"]["P"][1][1:], False, 0),
    ]
    assert feedback == ()


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda p: p.add_stream(MEDIA_SSRC, "VP8", None, None, 0, None, 1024), "already registered"),
        (lambda p: p.add_stream(5, "VP8", RTX_SSRC, None, 0, None, 1024), "already registered"),
        (lambda p: p.add_stream(5, "MPEG2", None, None, 0, None, 1024), "unknown codec"),
        (lambda p: p.add_stream(5, "VP8", 5, None, 0, None, 1024), "must differ"),
        (lambda p: p.add_stream(5, "VP8", None, 128, 0, None, 1024), "rtx_payload_type"),
        (lambda p: p.add_stream(5, "VP8", None, None, 0, None, 15), "capacity"),
        (lambda p: p.add_stream(5, "VP8", None, None, 0, None, 2**40), "capacity"),
        (lambda p: p.remove_stream(5), "no stream"),
        (lambda p: p.set_rtt_ms(5, 10.0), "no stream"),
        (lambda p: p.stats(5), "no stream"),
        (lambda p: p.push([decrypted(MEDIA_SSRC, PT, 1, 0, True, b"\x10")], []), "one time per packet"),
    ],
)
def test_refusals(call, error):
    _, pipeline = new_pair("VP8", None)
    with pytest.raises(ValueError, match=error):
        call(pipeline)


def test_refuses_items_that_are_not_opened_packets():
    _, pipeline = new_pair("VP8", None)
    with pytest.raises(TypeError):
        pipeline.push([b"\x80\x60"], [0])
    with pytest.raises(TypeError):
        pipeline.push_sealed(object(), [], [])


def test_threads_feeding_their_own_streams_get_every_frame_once():
    # Batches above and below the size handled without letting the
    # interpreter lock go, and a third thread polling: the pipeline's lock
    # keeps each stream whole.
    import threading

    pipeline = _quillon.VideoReceivePipeline()
    ssrcs = (0x100, 0x200)
    for ssrc in ssrcs:
        pipeline.add_stream(ssrc, "VP8", ssrc + 1, RTX_PT, 0, 20.0, 1024)
    got = {ssrc: [] for ssrc in ssrcs}
    lock = threading.Lock()
    stop = threading.Event()

    def keep(result):
        with lock:
            for frame in result[0]:
                got[frame[0]].append(frame[1])

    def packets_of(ssrc, indexes):
        packets = []
        for index in indexes:
            kind = "K" if index == 0 else "P"
            for number, payload in enumerate(PACKETS["VP8"][kind]):
                packets.append(decrypted(ssrc, PT, 2 * index + number, index * 3000, number == 1, payload))
        return packets

    for ssrc in ssrcs:
        # The first frame, and the start hold over.
        keep(pipeline.push(packets_of(ssrc, [0]), [0, 0]))
    keep(pipeline.poll(1_000_000))

    def feed(ssrc, batch):
        packets = packets_of(ssrc, range(1, 600))
        for at in range(0, len(packets), batch):
            chunk = packets[at:at + batch]
            keep(pipeline.push(chunk, [1_000_000] * len(chunk)))

    def poll():
        while not stop.is_set():
            keep(pipeline.poll(1_000_000))

    poller = threading.Thread(target=poll)
    feeders = [threading.Thread(target=feed, args=(ssrc, batch)) for ssrc, batch in zip(ssrcs, (40, 3))]
    poller.start()
    for thread in feeders:
        thread.start()
    for thread in feeders:
        thread.join()
    stop.set()
    poller.join()
    for ssrc in ssrcs:
        assert got[ssrc] == [index * 3000 for index in range(600)]
