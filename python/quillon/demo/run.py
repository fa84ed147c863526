"""The demo call from start to table: server, participants, streams,
progress, verdict."""

from __future__ import annotations

import argparse
import os
import sys
import time
import wave
from collections.abc import Callable, Sequence
from dataclasses import replace

from .. import server as media_server
from .call import Participant, VideoPlan
from .media import CODECS, SCREEN_CODEC, Codec, TestPicture, VideoEncoder
from .report import RoundTrips, Series, audio_row, percentile, plot, settled, table, video_row
from .screen import Screen, ScreenUnavailable
from .streams import AudioReceiveStream, SendStream, VideoReceiveStream


def run(args: argparse.Namespace) -> int:
    os.environ.setdefault("SVT_LOG", "1")  # SVT-AV1: errors only
    impairment = media_server.Impairment(loss=args.loss, burst=args.burst, reorder=args.reorder,
                                         jitter_ms=args.jitter, delay_ms=args.delay, duplicate=args.duplicate)
    impaired = args.loss > 0 or args.reorder > 0 or args.jitter > 0 or args.duplicate > 0
    print(f"network, each direction: {args.loss:.0%} loss (bursts of {args.burst:g}), {args.reorder:.0%} reordered, "
          f"{args.jitter:g} ms jitter, {args.delay:g} ms delay, {args.duplicate:.0%} duplicated; seed {args.seed}")
    server = media_server.MediaServer(impairment=impairment, seed=args.seed)
    to_bob, to_alice = os.urandom(32), os.urandom(32)
    # Voices of different pitch, so that who is heard can be told apart.
    alice = Participant("alice", server.address, to_bob, to_alice, 0x1A11CE00, 210.0)
    bob = Participant("bob", server.address, to_alice, to_bob, 0x0B0B0000, 115.0)
    for person in (alice, bob):
        print(f"{person.name}: server at {server.address[0]}:{server.port} sees us as "
              f"{person.external[0]}:{person.external[1]}")

    # Alice's camera streams, bob's screen.
    width, height = args.size
    count = len(args.codecs)
    slot = args.duration / count
    pairs: list[tuple[SendStream, VideoReceiveStream, Participant]] = []
    plans: list[tuple[Participant, VideoPlan, SendStream, Callable[[int], object], Callable[[], VideoEncoder]]] = []
    for i, name in enumerate(args.codecs):
        codec = CODECS[name]
        start, stop = (i * slot, (i + 1) * slot) if args.in_turn else (0.0, args.duration)
        plan = VideoPlan(codec, alice.ssrc_base + 0x10 * (i + 1), "video", start, stop)
        sent = alice.add_video(plan, f"alice {name}")
        received = bob.expect_video(f"alice {name}", "video", plan.ssrc, codec)
        pairs.append((sent, received, bob))
        picture = TestPicture(width, height, args.seed + i)
        plans.append((alice, plan, sent, picture.frame, _camera_encoder(codec, width, height, args.fps, args.bitrate)))
    screen: Screen | None = None
    if args.screen == "auto":
        try:
            screen = Screen(args.fps, *args.screen_size)
        except ScreenUnavailable as reason:
            print(f"screen share skipped: {reason}")
    if screen is not None:
        plan = VideoPlan(SCREEN_CODEC, bob.ssrc_base + 0x10, "screen", 0.0, args.duration)
        sent = bob.add_video(plan, "bob screen")
        received = alice.expect_video("bob screen", "screen", plan.ssrc, SCREEN_CODEC)
        pairs.append((sent, received, alice))
        shared = screen
        plans.append((bob, plan, sent, shared.frame,
                      lambda: VideoEncoder(SCREEN_CODEC, shared.width, shared.height, args.fps,
                                           args.bitrate * 2000, "nv12")))
        print(f"screen share: bob's display {screen.where}, {screen.width}x{screen.height} NV12 -> x264")
    bob_hears = bob.expect_audio("alice audio", alice.audio.ssrc)
    alice_hears = alice.expect_audio("bob audio", bob.audio.ssrc)

    # The round trip comes from the reports of the streams once they run;
    # until the first comes back the receivers hold gaps by a default one.
    for person in (alice, bob):
        person.start_listening()
    mode = "in turn" if args.in_turn and count > 1 else "side by side"
    print(f"call: {args.duration:g} s, Opus both ways, video {', '.join(args.codecs)} {mode} at "
          f"{width}x{height} {args.fps} fps, {args.bitrate} kbit/s")

    epoch = time.monotonic() + 0.2
    for person in (alice, bob):
        person.start_playout(epoch)
    threads = [alice.send_audio(epoch, args.duration), bob.send_audio(epoch, args.duration)]
    for sender, plan, stream, source, make in plans:
        receiver = next(r for s, r, _ in pairs if s is stream)
        owner = next(p for s, _, p in pairs if s is stream)

        def check(stream: SendStream = stream, receiver: VideoReceiveStream = receiver,
                  owner: Participant = owner) -> bool:
            with stream.lock:
                frames = list(stream.frames)
            with owner.lock:
                delivered = dict(receiver.delivered)
            return settled(frames, delivered)

        threads.append(sender.send_video(plan, stream, epoch, args.fps, source, make, check, args.tail))

    started = time.monotonic()
    next_line = epoch + 1.0
    try:
        while any(thread.is_alive() for thread in threads):
            time.sleep(min(0.1, max(0.0, next_line - time.monotonic())))
            if time.monotonic() >= next_line:
                print(_progress(next_line - epoch, pairs, alice, bob, bob_hears, alice_hears), flush=True)
                next_line += 1.0
    except KeyboardInterrupt:
        print("interrupted", file=sys.stderr)
        for person in (alice, bob):
            person.stopping.set()
    call_end = time.monotonic() - epoch
    # What is still on its way (at most the longest hold) arrives, then the
    # receivers let go of what they hold.
    time.sleep(0.6)
    for person in (alice, bob):
        person.stop()
    server.close()
    if screen is not None:
        screen.close()
    now = time.monotonic()
    for _, receiver, owner in pairs:
        receiver.finish()
    bob_hears.finish(now)
    alice_hears.finish(now)
    elapsed = time.monotonic() - started

    video_rows = [video_row(sent, received, owner.rtt_used) for sent, received, owner in pairs]
    audio_rows = [audio_row(alice.audio, bob_hears, bob.rtt_used, alice.redundancy_sent),
                  audio_row(bob.audio, alice_hears, alice.rtt_used, bob.redundancy_sent)]
    print()
    print(table(video_rows, audio_rows))
    for person in (alice, bob):
        print(_round_trip_line(person))
    counters = "; ".join(f"{'alice' if s == 0 else 'bob'} -> {'alice' if d == 0 else 'bob'}: "
                         f"{c.received} in, {c.lost} lost, {c.reordered} reordered, {c.duplicated} duplicated"
                         for (s, d), c in sorted(server.counters.items()))
    print(f"server: {counters}")

    if args.plot:
        series = [Series(sent.label, [(t - epoch, n) for t, n in sent.sent_bytes],
                         [(t - epoch, what, n) for t, what, n in received.events])
                  for sent, received in [(s, r) for s, r, _ in pairs] + [(alice.audio, bob_hears),
                                                                          (bob.audio, alice_hears)]]
        try:
            round_trips = {person.name: RoundTrips([(t - epoch, ms) for t, ms in person.rtt_samples],
                                                   [(t - epoch, ms) for t, ms in person.rtt_used])
                           for person in (alice, bob)}
            plot(args.plot, series, round_trips, call_end,
                 f"quillon demo call, seed {args.seed}: {args.loss:.0%} loss, {args.reorder:.0%} reordered, "
                 f"{args.jitter:g} ms jitter")
            print(f"picture: {os.path.abspath(args.plot)}")
        except ImportError as error:
            print(f"picture skipped: matplotlib is not installed ({error})")
        stem = os.path.splitext(args.plot)[0]
        for listener, speaker, heard in ((bob, alice, bob_hears), (alice, bob, alice_hears)):
            path = f"{stem}-{listener.name}-hears-{speaker.name}.wav"
            seconds = write_wav(path, heard.recording(), heard.playout.decoder.sample_rate)
            print(f"sound: what {listener.name} heard of {speaker.name}, {seconds:.2f} s: {os.path.abspath(path)}")

    problems: list[str] = []
    for row in video_rows:
        problems += [f"{row.name}: {text}" for text in row.problems]
        if not impaired and row.exact != row.sent:
            problems.append(f"{row.name}: {row.sent - row.exact} frames did not arrive on an unimpaired network")
        if row.sent == 0:
            problems.append(f"{row.name}: no frame was sent")
    for audio in audio_rows:
        problems += [f"{audio.name}: {text}" for text in audio.problems]
        missing = audio.concealed + audio.recovered_red + audio.recovered_fec + audio.unheard
        if not impaired and missing:
            problems.append(f"{audio.name}: {missing} frames missing at their playout time on an unimpaired network")
    for person in (alice, bob):
        problems += [f"{person.name}: failed: {text}" for text in person.errors[:3]]
        if person.dropped or person.rtcp_errors:
            problems.append(f"{person.name}: {person.dropped} RTP and {person.rtcp_errors} RTCP packets did not open")
    print(f"call took {elapsed:.1f} s")
    if problems:
        for text in problems[:20]:
            print(f"FAILED: {text}", file=sys.stderr)
        if len(problems) > 20:
            print(f"FAILED: ... and {len(problems) - 20} more", file=sys.stderr)
        return 1
    print("OK: every video frame arrived byte-exact or its loss was answered by a key frame that arrived; every audio "
          "frame was played, recovered or concealed, and only those the network lost or delayed were missing")
    return 0


def write_wav(path: str, pcm: bytes, sample_rate: int) -> float:
    """Writes 16-bit mono PCM as a WAV; returns its length in seconds."""
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(sample_rate)
        out.writeframes(pcm)
    return len(pcm) / 2 / sample_rate


def _round_trip_line(person: Participant) -> str:
    """The participant's round trip and its NACK responder's totals."""
    samples = [ms for _, ms in person.rtt_samples]
    used = [ms for _, ms in person.rtt_used]
    ping = person.last_ping_ms
    totals = person.responder.totals

    def ms(value: float | None) -> str:
        return "-" if value is None else f"{value:.1f}"

    return (f"{person.name}: RTT from {len(samples)} report blocks p50 {ms(percentile(samples, 0.5))} ms, "
            f"in use p50/p95 {ms(percentile(used, 0.5))}/{ms(percentile(used, 0.95))} ms "
            f"(keepalive ping {ms(ping)} ms, not used); NACK responder: {totals.resent} resent, "
            f"{totals.repeated} repeats refused, {totals.over_budget} over budget, {totals.unavailable} unavailable")


def _camera_encoder(codec: Codec, width: int, height: int, fps: int, kbps: int) -> Callable[[], VideoEncoder]:
    return lambda: VideoEncoder(codec, width, height, fps, kbps * 1000)


def _progress(at: float, pairs: Sequence[tuple[SendStream, VideoReceiveStream, Participant]],
              alice: Participant, bob: Participant, bob_hears: AudioReceiveStream,
              alice_hears: AudioReceiveStream) -> str:
    sent = delivered = nacked = recovered = plis = 0
    for sender, receiver, owner in pairs:
        with owner.lock:
            sent += len(sender.frames)
            delivered += len(receiver.delivered)
            nacked += len(receiver.nacked)
            recovered += receiver.buffer.stats.recovered
            plis += receiver.plis
    with bob.lock:
        bob_stats = replace(bob_hears.stats)
    with alice.lock:
        alice_stats = replace(alice_hears.stats)
    rtt = bob.rtt_ms()
    return (f"{at:5.1f} s  video: {sent} frames sent, {delivered} arrived, {nacked} packets NACKed, "
            f"{recovered} recovered, {plis} key frames asked | audio played to bob "
            f"{bob_stats.played}/{alice.audio.packets}, to alice {alice_stats.played}/{bob.audio.packets} | "
            f"bob's RTT {'-' if rtt is None else f'{rtt:.0f}'} ms")
