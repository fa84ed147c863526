"""Audio under jitter and loss: quillon.audio's playout buffer against a fixed
200 ms buffer, aiortc's audio jitter buffer and the no-loss ceiling, scored
with PESQ wide-band (ITU-T P.862.2).

Run from the repository root after building:

    PYTHONPATH=build:python .venv/bin/python bench/audio_bench.py [--quick] [--seeds N]

Needs espeak-ng and sox (Debian), libopus0 with opuslib, and pesq (PyPI).

Speech is made with espeak-ng, resampled to 16 kHz with sox, encoded with
Opus (opuslib: 20 ms frames, VoIP, in-band FEC on) and packetised by
`AudioSender` with RED at the level `update_loss` picks for the condition's
loss rate (as the peer's receiver reports would tell it: none without loss,
two frames at 5 % and 10 %), sealed with `TransportCrypto` and opened again.
The network is simulated, not sent through sockets: each packet's fate comes from `quillon.server.Impairer` (the
server's own seeded decisions, with its rule that jitter does not reorder),
on a 20 ms send clock; the delay spike adds 300 ms to every packet sent in a
2 s window, and packets sent after it queue behind the last delayed one. The
same arrivals, in the same run, go to four receivers, each ticking out one
20 ms frame per playout tick into its own decoder (libopus at 16 kHz):

- ours: `PlayoutBuffer` (RED, in-band FEC, concealment, adaptive delay);
- fixed: frame n plays 200 ms after the first packet's arrival plus n * 20 ms
  (GStreamer's default latency); a frame not there by then is concealed by
  the decoder, a packet after its time is dropped; primary encodings only;
- aiortc: `aiortc.jitterbuffer.JitterBuffer(capacity=16, prefetch=4)`, its
  released frames queued for the tick clock; a timestamp gap between
  released frames and an empty queue are concealed by the decoder; primary
  encodings only;
- ceiling: every packet decoded in order, no loss and no jitter.

It prints PESQ WB (mean over the seeds), the mean playout delay (tick time
minus send time, frames played from their own packet), late-dropped,
concealed, recovered, inserted and removed frames, a pure-Python WSOLA
step's time, and for the spike how long after it our delay
is back within 50 ms of the delay before it. It exits 0 once the
measurements complete.
"""

from __future__ import annotations

import argparse
import math
import operator
import os
import shutil
import subprocess
import sys
import tempfile
import time
import wave
from collections import deque
from dataclasses import dataclass, field

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))

from machine import cpu_model, import_quillon  # noqa: E402

RATE = 16000
FRAME = RATE // 50  # samples per 20 ms
TICKS = 960  # RTP clock ticks per frame (Opus: 48 kHz)
OPUS_PT, RED_PT = 111, 63
TEXT = (
    "The quick brown fox jumps over the lazy dog. "
    "Please call Stella and ask her to bring these things with her from the store. "
    "Six spoons of fresh snow peas, five thick slabs of blue cheese, and maybe a snack for her brother Bob. "
    "We also need a small plastic snake and a big toy frog for the kids."
)


def speech(text: str = TEXT, seconds: float | None = None) -> np.ndarray:
    """Mono 16 kHz int16 speech from espeak-ng, resampled with sox."""
    with tempfile.TemporaryDirectory() as folder:
        raw, out = os.path.join(folder, "raw.wav"), os.path.join(folder, "out.wav")
        subprocess.run(["espeak-ng", "-w", raw, text], check=True)
        subprocess.run(["sox", "-R", raw, "-r", str(RATE), "-c", "1", "-b", "16", out, "gain", "-n", "-3"], check=True)
        with wave.open(out) as w:
            samples = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    if seconds is not None:
        samples = samples[: int(seconds * RATE)]
    usable = len(samples) // FRAME * FRAME
    return samples[:usable].copy()


def encode(samples: np.ndarray, bitrate: int = 24000, loss_percent: int = 10) -> list[bytes]:
    import opuslib
    import opuslib.api.ctl
    import opuslib.api.encoder

    encoder = opuslib.Encoder(RATE, 1, opuslib.APPLICATION_VOIP)
    encoder.bitrate = bitrate
    # opuslib's inband_fec setter drops its value: call the ctl directly.
    opuslib.api.encoder.encoder_ctl(encoder.encoder_state, opuslib.api.ctl.set_inband_fec, 1)
    encoder.packet_loss_perc = loss_percent
    return [encoder.encode(samples[i : i + FRAME].tobytes(), FRAME) for i in range(0, len(samples), FRAME)]


@dataclass(frozen=True)
class Condition:
    name: str
    jitter_ms: float = 0.0
    loss: float = 0.0
    burst: float = 1.0
    spike: bool = False


CONDITIONS = [
    Condition("clean"),
    Condition("jitter 40 ms", jitter_ms=40),
    Condition("loss 5 %", loss=0.05),
    Condition("loss 10 %, bursts of 3", loss=0.10, burst=3.0),
    Condition("spike 300 ms x 2 s", spike=True),
    Condition("combined", jitter_ms=40, loss=0.05, burst=2.0, spike=True),
]
SPIKE_START, SPIKE_LENGTH, SPIKE_DELAY = 4.0, 2.0, 0.3
BASE_DELAY = 0.02


def arrivals(condition: Condition, count: int, seed: int) -> list[tuple[float, int]]:
    """(arrival time, packet index) in arrival order, from the server's
    seeded decisions."""
    from quillon.server import Impairer, Impairment

    impairer = Impairer(Impairment(loss=condition.loss, burst=condition.burst, jitter_ms=condition.jitter_ms,
                                   delay_ms=BASE_DELAY * 1000), f"{seed}:{condition.name}")
    out = []
    last = 0.0
    for index in range(count):
        sent = index * 0.02
        for delay in impairer.decide():
            if condition.spike and SPIKE_START <= sent < SPIKE_START + SPIKE_LENGTH:
                delay += SPIKE_DELAY
            at = max(sent + delay, last)  # no reordering: a queue
            last = at
            out.append((at, index))
    out.sort()
    return out


def rtp_view(header: bytes) -> tuple[int, bool, int, int]:
    sequence, timestamp = int.from_bytes(header[2:4], "big"), int.from_bytes(header[4:8], "big")
    return header[1] & 0x7F, bool(header[1] & 0x80), sequence, timestamp


@dataclass
class Result:
    pcm: bytes = b""
    delays: list[tuple[float, float]] = field(default_factory=list)  # (tick, playout delay)
    late: int = 0
    concealed: int = 0
    recovered: int = 0
    inserted: int = 0  # frames of concealment played to wait or to add delay
    removed: int = 0  # frames taken out to shorten the delay
    pesq: float = 0.0
    seconds: float = 0.0

    @property
    def mean_delay(self) -> float:
        return sum(d for _, d in self.delays) / len(self.delays) if self.delays else 0.0


def tick_times(count: int, tail: float = 2.0, phase: float = 0.007) -> list[float]:
    return [phase + n * 0.02 for n in range(count + int(tail / 0.02))]


def run_ours(packets, trace, decoder) -> Result:
    from quillon.audio import PlayoutBuffer

    buffer = PlayoutBuffer(decoder, payload_type=OPUS_PT, red_payload_type=RED_PT)
    result = Result()
    out = []
    i = 0
    started = time.perf_counter()
    first_ts = rtp_view(packets[0][0])[3]
    inserted = 0
    for tick in tick_times(len(packets)):
        while i < len(trace) and trace[i][0] <= tick:
            at, index = trace[i]
            header, payload = packets[index]
            pt, marker, _, ts = rtp_view(header)
            buffer.push(at, ts, payload, payload_type=pt, marker=marker)
            i += 1
        out.append(buffer.pull(tick))
        if buffer.last_timestamp is not None:
            frame = ((buffer.last_timestamp - first_ts) & 0xFFFFFFFF) // TICKS
            result.delays.append((tick, tick - frame * 0.02))
            inserted = buffer.stats.expanded  # not the wait after the stream's end
    result.seconds = time.perf_counter() - started
    stats = buffer.stats
    result.pcm = b"".join(out)
    result.late = stats.late
    result.concealed = stats.concealed
    result.recovered = stats.recovered_red + stats.recovered_fec
    result.inserted = inserted
    result.removed = stats.accelerated
    return result


def primaries(packets) -> list[bytes]:
    from quillon.audio import red

    return [red.parse(payload).primary if rtp_view(header)[0] == RED_PT else payload for header, payload in packets]


def run_fixed(packets, trace, decoder, latency: float = 0.2) -> Result:
    frames = primaries(packets)
    result = Result()
    arrived: dict[int, float] = {}
    for at, index in trace:
        arrived.setdefault(index, at)
    first_at, first = trace[0]
    ticks = tick_times(len(packets))
    start = next(n for n, t in enumerate(ticks) if t >= first_at + latency)
    out = [bytes(2 * FRAME)] * start
    for n, tick in enumerate(ticks[start:]):
        index = first + n
        if index < len(frames) and arrived.get(index, float("inf")) <= tick:
            out.append(decoder.decode(frames[index]))
            result.delays.append((tick, tick - index * 0.02))
        else:
            out.append(decoder.conceal() if index < len(frames) else bytes(2 * FRAME))
            if index < len(frames):
                result.concealed += 1
                if index in arrived:
                    result.late += 1
    result.pcm = b"".join(out)
    return result


def run_aiortc(packets, trace, decoder) -> Result:
    from aiortc.jitterbuffer import JitterBuffer
    from aiortc.rtp import RtpPacket

    frames = primaries(packets)
    buffer = JitterBuffer(capacity=16, prefetch=4)
    queue: deque[tuple[int, bytes]] = deque()
    result = Result()
    out = []
    i = 0
    played: int | None = None
    first_ts = rtp_view(packets[0][0])[3]
    for tick in tick_times(len(packets)):
        while i < len(trace) and trace[i][0] <= tick:
            _, index = trace[i]
            _, marker, sequence, ts = rtp_view(packets[index][0])
            packet = RtpPacket(payload_type=OPUS_PT, marker=marker, sequence_number=sequence, timestamp=ts,
                               payload=frames[index])
            packet._data = frames[index]  # what aiortc's receiver sets: the depayloaded frame
            for frame in buffer.add(packet)[1]:
                queue.append((((frame.timestamp - first_ts) & 0xFFFFFFFF) // TICKS, frame.data))
            i += 1
        if played is None and not queue:
            out.append(bytes(2 * FRAME))
            continue
        if queue and played is not None and queue[0][0] <= played:
            queue.popleft()  # an old frame after a flush
            result.late += 1
        if queue and (played is None or queue[0][0] == played + 1):
            index, data = queue.popleft()
            out.append(decoder.decode(data))
            result.delays.append((tick, tick - index * 0.02))
            played = index
        else:
            # A gap in the released frames: the decoder conceals it. An empty
            # queue: the decoder conceals while waiting (silence once the stream is over).
            if queue:
                assert played is not None
                played += 1
                out.append(decoder.conceal())
                result.concealed += 1
            elif i < len(trace):
                out.append(decoder.conceal())
                result.inserted += 1
            else:
                out.append(bytes(2 * FRAME))
    result.pcm = b"".join(out)
    return result


def run_ceiling(packets, decoder) -> Result:
    frames = primaries(packets)
    return Result(pcm=b"".join(decoder.decode(f) for f in frames))


def score(reference: np.ndarray, pcm: bytes) -> float:
    from pesq import pesq

    degraded = np.frombuffer(pcm, dtype="<i2")
    return float(pesq(RATE, reference.astype(np.float32), degraded.astype(np.float32), "wb"))


def spike_recovery(result: Result) -> float | None:
    """Seconds after the spike until the delay is back within 50 ms of the
    mean delay in the 2 s before it (and stays there for a second)."""
    before = [d for t, d in result.delays if SPIKE_START - 2.0 <= t < SPIKE_START]
    if not before:
        return None
    reference = sum(before) / len(before)
    end = SPIKE_START + SPIKE_LENGTH
    after = [(t, d) for t, d in result.delays if t >= end]
    for n, (t, _) in enumerate(after):
        window = [d for u, d in after[n:] if u < t + 1.0]
        if all(abs(d - reference) <= 0.05 for d in window):
            return t - end
    return None


def wsola_remove(pcm: bytes, rate: int) -> bytes:
    from array import array

    # Remove about one pitch period from a 20 ms frame: find, within 2.5-15 ms
    # of the start, the offset whose 10 ms window matches the start best, then overlap-add.
    x = array("h", pcm)
    L = rate // 100
    lo, hi = rate * 25 // 10000, rate * 15 // 1000
    tmpl = x[:L]
    best, best_lag = -2.0, lo
    e0 = sum(map(operator.mul, tmpl, tmpl)) or 1
    for lag in range(lo, hi):
        seg = x[lag : lag + L]
        c = sum(map(operator.mul, tmpl, seg))
        e = sum(map(operator.mul, seg, seg)) or 1
        score = c / math.sqrt(e0 * e)
        if score > best:
            best, best_lag = score, lag
    out = array("h", x[:0])
    for i in range(L):
        out.append((x[i] * (L - i) + x[best_lag + i] * i) // L)
    out.extend(x[best_lag + L :])
    return out.tobytes()


def pesq_calibration(reference: np.ndarray) -> None:
    """What PESQ charges for a delay change alone: the reference with 300 ms
    of silence inserted at the spike, then with silence taken out again in
    the first long pause after it (frames of digital silence)."""
    frames = reference.reshape(-1, FRAME).astype(np.float64)
    silent = np.sqrt((frames**2).mean(axis=1)) < 30
    start = int((SPIKE_START + SPIKE_LENGTH) / 0.02)
    best, run, begin = (0, 0), 0, 0
    for n in range(start, len(silent)):
        run = run + 1 if silent[n] else 0
        begin = n - run + 1 if silent[n] else begin
        if run > best[1]:
            best = (begin, run)
    inserted = int(SPIKE_START / 0.02) * FRAME
    stretched = np.concatenate([reference[:inserted], np.zeros(15 * FRAME, np.int16), reference[inserted:]])
    cut = min(15, best[1] - 2)
    at = (best[0] + 1 + 15) * FRAME
    restored = np.concatenate([stretched[:at], stretched[at + cut * FRAME :]])
    print(f"PESQ     : of the reference itself {score(reference, reference.tobytes()):.2f}; with 300 ms of silence "
          f"inserted at {SPIKE_START:.0f} s {score(reference, stretched.tobytes()):.2f}; and {cut * 20} ms of "
          f"digital silence then taken out of the pause at {best[0] * 0.02:.1f} s "
          f"{score(reference, restored.tobytes()):.2f}")


def wsola_timing() -> None:
    """Whether time-scale modification fits a tick in pure Python."""
    import random
    from array import array

    for rate in (16000, 48000):
        n = rate // 50
        rnd = random.Random(1)
        frames = [array("h", (int(8000 * math.sin(2 * math.pi * 180 * i / rate) + rnd.randint(-500, 500))
                              for i in range(2 * n))).tobytes() for _ in range(5)]
        started = time.perf_counter()
        for frame in frames * 2:
            wsola_remove(frame, rate)
        per = (time.perf_counter() - started) / 10
        print(f"WSOLA    : {per * 1000:.1f} ms per step at {rate} Hz in pure Python (one pitch period out of 40 ms; "
              f"a tick is 20 ms)")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one seed")
    parser.add_argument("--seeds", type=int, default=3)
    args = parser.parse_args()
    quillon = import_quillon()
    if quillon is None:
        return 0
    missing = [tool for tool in ("espeak-ng", "sox") if shutil.which(tool) is None]
    if missing:
        print(f"needs {' and '.join(missing)} (Debian)", file=sys.stderr)
        return 0
    from quillon.audio import AudioSender, OpuslibDecoder

    reference = speech()
    frames = encode(reference)
    seeds = 1 if args.quick else args.seeds
    print(f"machine  : {cpu_model()}, {os.cpu_count()} CPUs")
    print(f"speech   : {len(reference) / RATE:.1f} s, {len(frames)} Opus frames, "
          f"{8 * sum(map(len, frames)) / (len(frames) * 0.02) / 1000:.1f} kbit/s; seeds {seeds}")
    crypto = quillon.TransportCrypto("aead_aes256_gcm_rtpsize", bytes(range(32)))
    ceiling = run_ceiling([(bytes([0x80, OPUS_PT]) + bytes(10), f) for f in frames], OpuslibDecoder(RATE))
    ceiling.pesq = score(reference, ceiling.pcm)
    rows = []
    pull_time = 0.0
    for condition in CONDITIONS:
        totals: dict[str, list[Result]] = {"ours": [], "fixed 200 ms": [], "aiortc": []}
        for seed in range(seeds):
            sender = AudioSender(crypto, 0x1234, payload_type=OPUS_PT, red_payload_type=RED_PT, redundancy=1,
                                 sequence=65500, timestamp=0xFFFFF000)
            sender.update_loss(condition.loss)
            sealed = [sender.packet(f) for f in frames]
            # What the receiver opens: (header, payload) as decrypt_rtp_packets gives them.
            dropped, opened = crypto.decrypt_rtp_packets(sealed)
            assert not dropped
            packets = [(bytes([0x80 | 0, (0x80 if p[2] else 0) | p[1]]) + p[4].to_bytes(2, "big")
                        + p[5].to_bytes(4, "big") + p[6].to_bytes(4, "big"), p[10]) for p in opened]
            trace = arrivals(condition, len(packets), seed)
            ours = run_ours(packets, trace, OpuslibDecoder(RATE))
            pull_time += ours.seconds
            for name, result in (("ours", ours), ("fixed 200 ms", run_fixed(packets, trace, OpuslibDecoder(RATE))),
                                 ("aiortc", run_aiortc(packets, trace, OpuslibDecoder(RATE)))):
                result.pesq = score(reference, result.pcm)
                totals[name].append(result)
        rows.append((condition, totals))
    print(f"ceiling  : PESQ WB {ceiling.pesq:.2f} (no loss, no jitter)")
    print(f"ours     : {pull_time / (len(CONDITIONS) * seeds):.2f} s of push/pull per {len(reference) / RATE:.0f} s "
          f"stream, all in Python")
    print()
    head = (f"{'condition':<24}{'receiver':<14}{'PESQ':>6}{'delay ms':>10}{'late':>6}{'conc.':>7}{'recov.':>7}"
            f"{'ins.':>6}{'rem.':>6}")
    print(head)
    print("-" * len(head))
    for condition, totals in rows:
        for name, results in totals.items():
            n = len(results)
            print(f"{condition.name:<24}{name:<14}{sum(r.pesq for r in results) / n:>6.2f}"
                  f"{1000 * sum(r.mean_delay for r in results) / n:>10.0f}{sum(r.late for r in results) / n:>6.1f}"
                  f"{sum(r.concealed for r in results) / n:>7.1f}{sum(r.recovered for r in results) / n:>7.1f}"
                  f"{sum(r.inserted for r in results) / n:>6.1f}{sum(r.removed for r in results) / n:>6.1f}")
        if condition.spike:
            back = [spike_recovery(r) for r in totals["ours"]]
            print(f"{'':<24}ours back within 50 ms of the pre-spike delay after: "
                  + ", ".join("never" if b is None else f"{b:.1f} s" for b in back))
    print()
    pesq_calibration(reference)
    wsola_timing()
    print()
    print("goals: PESQ >= fixed everywhere, >= fixed + 0.3 at 5 % loss, >= aiortc everywhere; delay <= half the "
          "fixed buffer's (clean, jitter) with < 1 % late; back within 50 ms of the pre-spike delay within 5 s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
