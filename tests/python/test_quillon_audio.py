"""quillon.audio: RFC 2198 redundancy, the adaptive playout buffer on
synthetic arrival traces (an injected clock, in seconds), the audio sender,
and one call through quillon.server scored with PESQ."""

from __future__ import annotations

import importlib.util
import math
import random
import shutil
import struct
import subprocess
import tempfile
import threading
import time
import wave
from pathlib import Path

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from _quillon import NativeUDPTransport, TransportCrypto
from datagrams import wait_until
from quillon.audio import AudioSender, PlayoutBuffer, crossfade, red
from quillon.audio.red import RedundantBlock

RATE = 16000
N = RATE // 50  # samples per 20 ms frame
TICKS = 960
CELT = 0xF8  # a TOC byte of a CELT-only packet: no in-band FEC possible
SILK = 0x08  # SILK-only, 20 ms: may carry the frame before


# --- RED ------------------------------------------------------------------------


def test_red_layout_is_the_rfc_one():
    # Two redundant blocks, then the primary (PT 0). Each block header is
    # F=1 | PT (7 bits) | timestamp offset (14) | length (10):
    # PT 5, offset 320, length 3 -> 1 0000101 00000101000000 0000000011.
    payload = red.build(0, b"PPP", [RedundantBlock(5, 320, b"abc"), RedundantBlock(0, 160, b"de")])
    assert payload == bytes([0b10000101, 0b00000101, 0b00000000, 0b00000011,
                             0b10000000, 0b00000010, 0b10000000, 0b00000010, 0x00]) + b"abcdePPP"


@pytest.mark.parametrize("blocks", [
    [],
    [RedundantBlock(111, 960, b"\x01" * 40)],
    [RedundantBlock(111, 1920, b""), RedundantBlock(100, 960, b"x")],
    [RedundantBlock(127, red.MAX_TIMESTAMP_OFFSET, b"y" * red.MAX_BLOCK_LENGTH)],
])
def test_red_round_trip(blocks):
    parsed = red.parse(red.build(111, b"primary", blocks))
    assert parsed == red.RedPayload(tuple(blocks), 111, b"primary")


@pytest.mark.parametrize("payload_type, blocks", [
    (128, []),
    (111, [RedundantBlock(128, 960, b"")]),
    (111, [RedundantBlock(111, red.MAX_TIMESTAMP_OFFSET + 1, b"")]),
    (111, [RedundantBlock(111, -1, b"")]),
    (111, [RedundantBlock(111, 960, bytes(red.MAX_BLOCK_LENGTH + 1))]),
])
def test_red_build_refuses_what_the_format_cannot_say(payload_type, blocks):
    with pytest.raises(ValueError):
        red.build(payload_type, b"", blocks)


@pytest.mark.parametrize("payload", [
    b"",
    b"\x80",  # a redundant block header cut short
    b"\x80\x00\x05",
    b"\x80\x00\x05\x03",  # no primary header after it
    b"\x80\x00\x05\x03\x00ab",  # block of 3 bytes, 2 there
])
def test_red_parse_refuses_malformed(payload):
    with pytest.raises(ValueError):
        red.parse(payload)


@settings(max_examples=400, deadline=None)
@given(st.binary(max_size=64))
def test_red_parse_of_any_bytes_returns_or_raises_value_error(payload):
    try:
        parsed = red.parse(payload)
    except ValueError:
        return
    # What parses builds back to the same bytes.
    assert red.build(parsed.primary_payload_type, parsed.primary, parsed.blocks) == payload


@settings(max_examples=200, deadline=None)
@given(st.lists(st.tuples(st.integers(0, 127), st.integers(0, red.MAX_TIMESTAMP_OFFSET), st.binary(max_size=40)),
                max_size=4),
       st.integers(0, 127), st.binary(max_size=80))
def test_red_round_trip_property(blocks, payload_type, primary):
    made = tuple(RedundantBlock(*block) for block in blocks)
    assert red.parse(red.build(payload_type, primary, made)) == red.RedPayload(made, payload_type, primary)


# --- A decoder with known output ------------------------------------------------


def envelope(n: np.ndarray) -> np.ndarray:
    """Talk spurts: 1.2 s of voice, 0.4 s of silence, with 60 ms ramps."""
    t = (n / RATE) % 1.6
    rise = np.clip(t / 0.06, 0, 1)
    fall = np.clip((1.2 - t) / 0.06, 0, 1)
    return np.minimum(rise, fall) ** 2


def voice(start: int, count: int, amplitude: float = 9000.0) -> np.ndarray:
    n = np.arange(start, start + count, dtype=np.float64)
    return amplitude * envelope(n) * np.sin(2 * np.pi * 233 * n / RATE)


def frame_payload(index: int, toc: int = CELT) -> bytes:
    return bytes([toc]) + struct.pack("!I", index)


class ToneDecoder:
    """Frame k's packet decodes to the tone's samples k*N to k*N+N, as a codec
    would; concealment continues the last output, and the frame after it is
    cross-faded from that continuation, as Opus smooths a loss. Records what
    it was asked."""

    sample_rate = RATE

    def __init__(self):
        self.calls = []
        self._next = 0  # the sample a continuation starts from
        self._concealed = False

    def _pcm(self, samples: np.ndarray) -> bytes:
        return np.round(samples).astype("<i2").tobytes()

    def _frame(self, index: int) -> bytes:
        own = self._pcm(voice(index * N, N))
        if self._concealed:
            own = crossfade(self._pcm(voice(self._next, N)), own)
        self._next = index * N + N
        self._concealed = False
        return own

    def decode(self, packet: bytes) -> bytes:
        self.calls.append(("decode", packet))
        return self._frame(struct.unpack("!I", packet[1:5])[0])

    def decode_fec(self, packet: bytes) -> bytes:
        self.calls.append(("fec", packet))
        return self._frame(struct.unpack("!I", packet[1:5])[0] - 1)

    def conceal(self) -> bytes:
        self.calls.append(("conceal", b""))
        pcm = self._pcm(voice(self._next, N))
        self._next += N
        self._concealed = True
        return pcm


def play(buffer, arrivals, ticks, packets):
    """Pushes `packets[k]` = (timestamp, payload, payload_type, marker) at
    its arrival and pulls at every tick; returns the output frames and the
    timestamps played."""
    arrivals = sorted(arrivals)
    out, played, i = [], [], 0
    for tick in ticks:
        while i < len(arrivals) and arrivals[i][0] <= tick:
            at, k = arrivals[i]
            timestamp, payload, payload_type, marker = packets[k]
            buffer.push(at, timestamp, payload, payload_type=payload_type, marker=marker)
            i += 1
        out.append(buffer.pull(tick))
        played.append(buffer.last_timestamp)
    return out, played


def plain_packets(count, toc=CELT):
    return [(k * TICKS, frame_payload(k, toc), 111, k == 0) for k in range(count)]


def ticks_for(count, phase=0.005):
    return [phase + n * 0.02 for n in range(count)]


# --- The target delay -----------------------------------------------------------


def test_target_follows_a_jitter_step_up_and_down():
    rnd = random.Random(5)
    frames = 1500  # 30 s: 10 s of 10 ms jitter, 10 s of 80 ms, 10 s of 10 ms again
    spread = [0.01 if k < 500 or k >= 1000 else 0.08 for k in range(frames)]
    arrivals = [(0.02 + k * 0.02 + spread[k] * rnd.random(), k) for k in range(frames)]
    buffer = PlayoutBuffer(ToneDecoder(), clock_rate=48000)
    targets = {}
    for at, k in sorted(arrivals):
        buffer.push(at, k * TICKS, frame_payload(k))
        targets[round(at, 1)] = buffer.target_delay
    # (time, lowest, highest): settled low; up within 1 s of the step (measured: 72 ms after
    # 1 s); down again once the window (2 s) has passed the wide arrivals.
    for at, low, high in [(9.0, 0.0, 0.015), (11.0, 0.065, 0.085), (19.5, 0.065, 0.085), (20.5, 0.065, 0.085),
                          (22.5, 0.0, 0.015), (29.0, 0.0, 0.015)]:
        assert low <= targets[at] <= high, (at, targets[at])


def test_target_stays_within_its_bounds():
    buffer = PlayoutBuffer(ToneDecoder(), min_delay=0.04, max_delay=0.1)
    rnd = random.Random(1)
    for k in range(300):
        buffer.push(k * 0.02 + (0.5 if k % 50 == 0 else 0.0) + 0.001 * rnd.random(), k * TICKS, frame_payload(k))
        assert 0.04 <= buffer.target_delay <= 0.1


# --- Late packets ---------------------------------------------------------------


@pytest.mark.parametrize("after_tick, plays", [(-0.0005, True), (0.0005, False)])
def test_a_packet_just_in_time_plays_one_too_late_is_dropped_and_counted(after_tick, plays):
    # A fixed 60 ms target; frame 40 comes behind frame 41, just before or
    # just after the tick that plays it.
    ticks = ticks_for(120)
    arrivals = [(0.01 + k * 0.02, k) for k in range(100) if k != 40]
    _, played = play(PlayoutBuffer(ToneDecoder(), min_delay=0.06, max_delay=0.06), arrivals, ticks,
                     plain_packets(100))
    tick_of = {ts // TICKS: tick for tick, ts in zip(ticks, played) if ts is not None}
    assert 40 not in tick_of and tick_of[41] == pytest.approx(tick_of[39] + 0.04)
    # Replay with frame 40 arriving around the tick at which it was due.
    due = tick_of[39] + 0.02
    buffer = PlayoutBuffer(ToneDecoder(), min_delay=0.06, max_delay=0.06)
    out, played = play(buffer, arrivals + [(due + after_tick, 40)], ticks, plain_packets(100))
    assert (40 * TICKS in played) is plays
    assert buffer.stats.late == (0 if plays else 1)
    assert buffer.stats.concealed == (0 if plays else 1)
    assert all(len(frame) == 2 * N for frame in out)


# --- Loss: redundancy, FEC, concealment -----------------------------------------


class Sealer:
    def encrypt_rtp(self, header: bytes, payload: bytes) -> bytes:
        return header + payload


@pytest.mark.parametrize("redundancy, toc, recovered_by", [
    (1, CELT, "red"),
    (2, CELT, "red"),
    (0, SILK, "fec"),
    (0, CELT, "conceal"),
])
def test_a_lost_frame_is_recovered_from_redundancy_byte_exact_else_fec_else_concealed(redundancy, toc, recovered_by):
    sender = AudioSender(Sealer(), 7, red_payload_type=63, redundancy=redundancy, sequence=65530,
                         timestamp=2**32 - 3 * TICKS)
    built = [sender.build(frame_payload(k, toc)) for k in range(60)]
    packets = []
    for header, payload in built:
        payload_type, marker = header[1] & 0x7F, bool(header[1] & 0x80)
        packets.append((struct.unpack("!I", header[4:8])[0], payload, payload_type, marker))
    lost = 30
    decoder = ToneDecoder()
    buffer = PlayoutBuffer(decoder, red_payload_type=63, min_delay=0.06, max_delay=0.06)
    arrivals = [(0.01 + k * 0.02, k) for k in range(60) if k != lost]
    play(buffer, arrivals, ticks_for(80), packets)
    asked = [call for call in decoder.calls if call[0] != "decode" or call[1] == frame_payload(lost, toc)]
    stats = buffer.stats
    if recovered_by == "red":
        assert ("decode", frame_payload(lost, toc)) in decoder.calls  # the original bytes
        assert (stats.recovered_red, stats.recovered_fec, stats.concealed) == (1, 0, 0)
    elif recovered_by == "fec":
        assert ("fec", frame_payload(lost + 1, toc)) in asked
        assert (stats.recovered_red, stats.recovered_fec, stats.concealed) == (0, 1, 0)
    else:
        assert ("conceal", b"") in asked
        assert (stats.recovered_red, stats.recovered_fec, stats.concealed) == (0, 0, 1)
    assert stats.played == 59 and stats.late == 0


# --- Delay changes without gaps -------------------------------------------------


def max_step(pcm: bytes) -> int:
    samples = np.frombuffer(pcm, dtype="<i2").astype(np.int32)
    return int(np.abs(np.diff(samples)).max())


@pytest.mark.parametrize("spike, step, jitter, max_excess", [
    (0.3, 0.0, 0.0, 0.3),  # 300 ms more for 1 s, then a queue draining
    (0.3, 0.0, 0.0, 0.06),  # the same, whole frames out inside the tone too
    (0.0, 0.12, 0.0, 0.3),  # 120 ms more for 4 s, then back
    (0.0, 0.12, 0.0, 0.06),
    (0.0, 0.0, 0.08, 0.3),  # every other packet 80 ms late for 4 s: the target rises while packets flow
])
def test_delay_changes_leave_no_gap_or_step_in_the_signal(spike, step, jitter, max_excess):
    frames = 600
    delays = []
    for k in range(frames):
        sent = k * 0.02
        extra = spike if 3.3 <= sent < 4.3 else 0.0  # starting inside a talk spurt
        extra += step if 3.3 <= sent < 7.3 else 0.0
        extra += jitter * (k % 2) if 3.3 <= sent < 7.3 else 0.0
        delays.append(0.02 + extra)
    arrivals, last = [], 0.0
    for k, delay in enumerate(delays):
        last = max(last, k * 0.02 + delay)
        arrivals.append((last, k))
    decoder = ToneDecoder()
    buffer = PlayoutBuffer(decoder, max_excess=max_excess)
    ticks = ticks_for(frames + 40)
    out, played = play(buffer, arrivals, ticks, plain_packets(frames))
    assert all(len(frame) == 2 * N for frame in out)
    # Every frame is decoded once, in order (a time-stretch can start two
    # frames in one tick, so not every one is a tick's `last_timestamp`).
    assert [struct.unpack("!I", p[1:5])[0] for kind, p in decoder.calls if kind == "decode"] == list(range(frames))
    indexes = [ts // TICKS for ts in played if ts is not None]
    assert indexes == sorted(set(indexes))
    stats = buffer.stats
    # Lengthened and shortened: in the pauses by whole frames, inside the
    # tone by time-stretching.
    assert stats.expanded + stats.lengthened > 0 and stats.accelerated + stats.shortened > 0
    assert stats.late == 0 and stats.concealed == 0
    # No step larger than the tone itself makes (plus the cross-fades' slope).
    reference = max_step(np.round(voice(0, frames * N)).astype("<i2").tobytes())
    started = next(n for n, ts in enumerate(played) if ts is not None)
    assert max_step(b"".join(out[started:])) <= reference * 1.1 + 2 * 9000 / N
    # And the delay came back down after the change, under the two frames
    # over the target where shortening starts (it counts the part of a frame
    # a time-stretch left to play).
    assert buffer.delay < buffer.target_delay + 0.04


def test_a_higher_target_inside_speech_is_reached_by_time_stretching():
    # Each packet comes just before its tick (delay 0.5 ms, target 0); a lost
    # one raises the target by a frame (for the redundancy or FEC that may
    # follow) while the tone plays: the tone is lengthened by whole periods,
    # not by an inserted frame, and without a step.
    frames = 150
    arrivals = [(0.02 + k * 0.02, k) for k in range(frames) if k != 100]
    buffer = PlayoutBuffer(ToneDecoder(), initial_delay=0.0)
    out, _ = play(buffer, arrivals, ticks_for(frames, phase=0.0205), plain_packets(frames))
    stats = buffer.stats
    assert stats.concealed == 1 and stats.expanded == 0 and stats.accelerated == 0 and stats.shortened == 0
    assert buffer.target_delay == pytest.approx(0.02)
    assert 0.01 <= stats.lengthened <= 0.03
    assert buffer.delay == pytest.approx(0.0005 + stats.lengthened, abs=1e-9)
    reference = max_step(np.round(voice(0, frames * N)).astype("<i2").tobytes())
    assert max_step(b"".join(out[90:140])) <= reference


def test_crossfade_starts_on_the_leaving_frame_and_ends_on_the_arriving_one():
    leaving, arriving = voice(0, N).astype("<i2").tobytes(), voice(5 * N, N).astype("<i2").tobytes()
    out = np.frombuffer(crossfade(leaving, arriving), dtype="<i2")
    assert len(out) == N
    assert out[0] == np.frombuffer(leaving, dtype="<i2")[0]
    last_a, last_b = int(np.frombuffer(leaving, dtype="<i2")[-1]), int(np.frombuffer(arriving, dtype="<i2")[-1])
    assert abs(int(out[-1]) - last_b) <= abs(last_b - last_a) // N + 1
    with pytest.raises(ValueError):
        crossfade(leaving, arriving[:-2])


def test_talk_spurt_starts_at_the_target_delay():
    # Frames 0-99, a pause of 2 s (not sent), frames 200-299 with the marker
    # on 200 and 300 ms more network delay: the spurt plays at the new target.
    sender_frames = list(range(100)) + list(range(200, 300))
    packets = {k: (k * TICKS, frame_payload(k), 111, k in (0, 200)) for k in sender_frames}
    arrivals = [(0.02 + k * 0.02 + (0.3 if k >= 200 else 0.0), k) for k in sender_frames]
    buffer = PlayoutBuffer(ToneDecoder(), min_delay=0.04, max_delay=0.04)
    out, played = play(buffer, arrivals, ticks_for(340), packets)
    indexes = [ts // TICKS for ts in played if ts is not None]
    assert indexes == sender_frames
    assert buffer.stats.concealed == 0 and buffer.stats.late == 0 and buffer.stats.accelerated == 0
    assert buffer.stats.silent > 0


@pytest.mark.parametrize("extra, counter", [
    ((20 * TICKS, frame_payload(20), 111, False), "duplicates"),
    ((20 * TICKS, b"\x80\x00", 63, False), "malformed"),  # RED cut short
    ((20 * TICKS, b"comfort noise", 13, False), None),  # another payload type: not this stream's
])
def test_odd_packets_are_counted_and_leave_the_playout_alone(extra, counter):
    packets = plain_packets(60) + [extra]
    arrivals = [(0.01 + k * 0.02, k) for k in range(60)] + [(0.01 + 21 * 0.02, 60)]
    buffer = PlayoutBuffer(ToneDecoder(), red_payload_type=63, min_delay=0.04, max_delay=0.04)
    _, played = play(buffer, arrivals, ticks_for(80), packets)
    assert [ts // TICKS for ts in played if ts is not None] == list(range(60))
    stats = buffer.stats
    assert (stats.duplicates, stats.malformed) == ((counter == "duplicates") * 1, (counter == "malformed") * 1)
    assert stats.received == 60 + (counter is not None)
    assert stats.concealed == stats.late == 0


def test_a_timestamp_jump_of_minutes_starts_a_new_stream():
    jump = 123_456_789
    packets = plain_packets(50) + [((jump + k * TICKS) & 0xFFFFFFFF, frame_payload(k), 111, False)
                                   for k in range(50, 100)]
    arrivals = [(0.01 + k * 0.02, k) for k in range(100)]
    buffer = PlayoutBuffer(ToneDecoder(), min_delay=0.04, max_delay=0.04)
    _, played = play(buffer, arrivals, ticks_for(120), packets)
    timeline = [ts for ts in played if ts is not None]
    assert timeline[:45] == [k * TICKS for k in range(45)]
    assert timeline[-45:] == [(jump + k * TICKS) & 0xFFFFFFFF for k in range(55, 100)]
    assert buffer.stats.late == 0


class BytesDecoder:
    """Any payload decodes to 20 ms of a level taken from its bytes; an empty
    or 0xFF-led one does not decode."""

    sample_rate = RATE

    def decode(self, packet: bytes) -> bytes:
        if not packet or packet[0] == 0xFF:
            raise ValueError("not Opus")
        return struct.pack("<h", 40 * packet[0]) * N

    def decode_fec(self, packet: bytes) -> bytes:
        return self.decode(packet)

    def conceal(self) -> bytes:
        return bytes(2 * N)


@settings(max_examples=150, deadline=None)
@given(st.lists(st.one_of(
    st.tuples(st.just("push"), st.floats(0.0, 0.03), st.integers(-40, 60), st.sampled_from([111, 63, 13]),
              st.booleans(), st.binary(max_size=12)),
    st.tuples(st.just("pull"), st.floats(0.0, 0.06)),
), max_size=120))
def test_any_packets_and_ticks_give_whole_frames_in_timestamp_order(operations):
    # Packets of any timing, order, type and content on a clock that goes forward.
    buffer = PlayoutBuffer(BytesDecoder(), red_payload_type=63)
    now = 0.0
    played = []
    for operation in operations:
        now += operation[1]
        if operation[0] == "push":
            _, _, frame, payload_type, marker, payload = operation
            buffer.push(now, (frame * TICKS + 7) & 0xFFFFFFFF, payload, payload_type=payload_type, marker=marker)
        else:
            assert len(buffer.pull(now)) == 2 * N
            if buffer.last_timestamp is not None:
                played.append(buffer.last_timestamp)
    extended = [(ts - 7) // TICKS if ts < 2**31 else (ts - 7 - 2**32) // TICKS for ts in played]
    assert extended == sorted(set(extended))
    counts = vars(buffer.stats)
    assert min(value for value in counts.values() if isinstance(value, int)) >= 0
    assert buffer.stats.mean_delay >= -1e-9


# --- The sender -----------------------------------------------------------------


def test_sender_numbers_wrap_marks_talk_spurts_and_carries_previous_frames():
    from aiortc.rtp import RtpPacket

    sender = AudioSender(Sealer(), 0xDEADBEEF, red_payload_type=63, redundancy=2, sequence=65534,
                         timestamp=2**32 - TICKS)
    frames = [bytes([k]) * (10 + k) for k in range(5)]
    sent = [sender.packet(frames[0]), sender.packet(frames[1]), sender.packet(frames[2])]
    sender.skip(3)
    sent += [sender.packet(frames[3]), sender.packet(frames[4])]
    parsed = [RtpPacket.parse(packet) for packet in sent]  # a real RTP parser
    assert [p.sequence_number for p in parsed] == [65534, 65535, 0, 1, 2]
    assert [p.timestamp for p in parsed] == [2**32 - TICKS, 0, TICKS, 5 * TICKS, 6 * TICKS]
    assert [p.marker for p in parsed] == [1, 0, 0, 1, 0]
    assert {p.payload_type for p in parsed} == {63} and {p.ssrc for p in parsed} == {0xDEADBEEF}
    payloads = [red.parse(p.payload) for p in parsed]
    assert [p.primary for p in payloads] == frames
    assert payloads[0].blocks == ()
    assert payloads[2].blocks == (RedundantBlock(111, 2 * TICKS, frames[0]), RedundantBlock(111, TICKS, frames[1]))
    assert payloads[3].blocks == (RedundantBlock(111, 5 * TICKS, frames[1]), RedundantBlock(111, 4 * TICKS, frames[2]))


@pytest.mark.parametrize("loss, level", [(0.0, 0), (0.009, 0), (0.02, 1), (0.05, 2), (0.3, 2)])
def test_redundancy_follows_loss(loss, level):
    sender = AudioSender(Sealer(), 1, red_payload_type=63)
    assert sender.update_loss(loss) == level
    header, payload = sender.build(b"opus")
    if level:
        assert header[1] & 0x7F == 63
    else:
        assert header[1] & 0x7F == 111 and payload == b"opus"
    assert AudioSender(Sealer(), 1).update_loss(loss) == 0  # no RED negotiated


def test_sealed_packets_open_with_the_transport_crypto():
    crypto = TransportCrypto("aead_xchacha20_poly1305_rtpsize", bytes(range(32)))
    sender = AudioSender(crypto, 99, red_payload_type=63, redundancy=1, sequence=10, timestamp=1000)
    dropped, opened = crypto.decrypt_rtp_packets([sender.packet(b"one"), sender.packet(b"two")])
    assert dropped == 0
    assert [(p[1], p[2], p[4], p[5], p[6]) for p in opened] == [(63, True, 10, 1000, 99), (63, False, 11, 1960, 99)]
    assert red.parse(opened[1][10]) == red.RedPayload((RedundantBlock(111, TICKS, b"one"),), 111, b"two")


# --- End to end -----------------------------------------------------------------

NEEDED = {"espeak-ng": shutil.which("espeak-ng"), "sox": shutil.which("sox"),
          "opuslib": importlib.util.find_spec("opuslib"), "pesq": importlib.util.find_spec("pesq")}


def opus_available() -> bool:
    try:
        from quillon.audio import OpuslibDecoder

        OpuslibDecoder(RATE)
    except ImportError:
        return False
    return True


@pytest.mark.skipif(not opus_available(), reason="needs opuslib and libopus")
def test_opuslib_adapter_decodes_recovers_and_conceals_whole_frames():
    import opuslib
    import opuslib.api.ctl
    import opuslib.api.encoder

    from quillon.audio import OpusDecoder, OpuslibDecoder

    encoder = opuslib.Encoder(RATE, 1, opuslib.APPLICATION_VOIP)
    opuslib.api.encoder.encoder_ctl(encoder.encoder_state, opuslib.api.ctl.set_inband_fec, 1)
    encoder.packet_loss_perc = 20
    tone = np.round(voice(0, 30 * N)).astype("<i2")
    packets = [encoder.encode(tone[k * N : (k + 1) * N].tobytes(), N) for k in range(30)]
    decoder, plain, clean = OpuslibDecoder(RATE), OpuslibDecoder(RATE), OpuslibDecoder(RATE)
    assert isinstance(decoder, OpusDecoder) and decoder.sample_rate == RATE
    for packet in packets[:20]:
        assert len(decoder.decode(packet)) == len(plain.decode(packet)) == 2 * N
    wanted = [clean.decode(packet) for packet in packets[:22]][21]
    # Frames 20 and 21 lost: both conceal 20; 21 comes from packet 22's FEC or is concealed too.
    assert len(decoder.conceal()) == len(plain.conceal()) == 2 * N
    recovered, concealed = decoder.decode_fec(packets[22]), plain.conceal()
    assert len(recovered) == len(concealed) == 2 * N

    def error(pcm: bytes) -> float:
        difference = np.frombuffer(pcm, dtype="<i2").astype(np.int32) - np.frombuffer(wanted, dtype="<i2")
        return float(np.abs(difference).mean())

    assert error(recovered) < error(concealed) / 2, (error(recovered), error(concealed))
    with pytest.raises(ValueError):
        decoder.decode(b"\xff\xff\xff")  # code 3 claiming 63 frames: over 120 ms


@pytest.mark.one_interpreter
@pytest.mark.skipif(not all(NEEDED.values()), reason=f"needs {', '.join(k for k, v in NEEDED.items() if not v)}")
def test_speech_through_the_server_with_loss_scores_above_the_floor():
    if not opus_available():
        pytest.skip("opuslib cannot load libopus")
    import opuslib
    import opuslib.api.ctl
    import opuslib.api.encoder
    from pesq import pesq

    from quillon.audio import OpuslibDecoder
    from quillon.server import Impairment, MediaServer

    with tempfile.TemporaryDirectory() as folder:
        raw, out = Path(folder, "raw.wav"), Path(folder, "out.wav")
        subprocess.run(["espeak-ng", "-w", str(raw), "Please call Stella and ask her to bring these things "
                        "with her from the store."], check=True)
        subprocess.run(["sox", "-R", str(raw), "-r", str(RATE), "-c", "1", "-b", "16", str(out), "gain", "-n", "-3"],
                       check=True)
        with wave.open(str(out)) as w:
            reference = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    reference = reference[: len(reference) // N * N]
    encoder = opuslib.Encoder(RATE, 1, opuslib.APPLICATION_VOIP)
    encoder.bitrate = 24000
    opuslib.api.encoder.encoder_ctl(encoder.encoder_state, opuslib.api.ctl.set_inband_fec, 1)
    encoder.packet_loss_perc = 10
    frames = [encoder.encode(reference[i : i + N].tobytes(), N) for i in range(0, len(reference), N)]

    crypto = TransportCrypto("aead_aes256_gcm_rtpsize", bytes(range(32)))
    sender = AudioSender(crypto, 0x5151, red_payload_type=63)
    sender.update_loss(0.05)  # as the peer's receiver reports would say
    first = sender.sequence
    arrived: list[tuple[float, bytes]] = []
    lock = threading.Lock()

    def got(batch):
        now = time.monotonic()
        with lock:
            arrived.extend((now, datagram) for datagram in batch)

    a, b = NativeUDPTransport(None, None), NativeUDPTransport(None, None)
    with MediaServer(impairment=Impairment(loss=0.05, jitter_ms=30), seed=11) as server:
        try:
            server.connect(a)
            server.connect(b)
            b.add_batch_listener(got, True, False)
            start = time.monotonic()
            for k, frame in enumerate(frames):
                time.sleep(max(0.0, start + k * 0.02 - time.monotonic()))
                a.send_packet(sender.packet(frame))
            wait_until(lambda: server.counters[0, 1].forwarded + server.counters[0, 1].lost >= len(frames))
            time.sleep(0.1)
        finally:
            a.close()
            b.close()
        lost = server.counters[0, 1].lost
    assert lost > 0

    # Played out on a tick clock after the fact, with the real arrival times.
    buffer = PlayoutBuffer(OpuslibDecoder(RATE), red_payload_type=63)
    out, i = [], 0
    for n in range(len(frames) + 50):
        tick = start + 0.007 + n * 0.02
        while i < len(arrived) and arrived[i][0] <= tick:
            _, packets = crypto.decrypt_rtp_packets([arrived[i][1]])
            for packet in packets:
                buffer.push_rtp(packet, arrived[i][0])
            i += 1
        out.append(buffer.pull(tick))
    stats = buffer.stats
    assert stats.recovered_red + stats.recovered_fec > 0

    # The same arrivals with concealment only: primaries in order, the decoder conceals each one missing.
    primaries: dict[int, bytes] = {}
    for _, datagram in arrived:
        for packet in crypto.decrypt_rtp_packets([datagram])[1]:
            primaries[packet[4]] = red.parse(packet[10]).primary
    decoder = OpuslibDecoder(RATE)
    concealed = [decoder.decode(primaries[(first + k) & 0xFFFF]) if (first + k) & 0xFFFF in primaries
                 else decoder.conceal() for k in range(len(frames))]

    def score(pcm: bytes) -> float:
        degraded = np.frombuffer(pcm, dtype="<i2").astype(np.float32)
        return float(pesq(RATE, reference.astype(np.float32), degraded, "wb"))

    ours, baseline = score(b"".join(out)), score(b"".join(concealed))
    # Measured here: 2.93 in repeated runs; concealment alone on the same arrivals 1.99.
    assert ours > 2.6, (ours, baseline, stats)
    assert ours > baseline + 0.5, (ours, baseline, stats)
