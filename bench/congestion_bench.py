"""Congestion control on a shaped link: ours against pion's GCC, same testbed, same run.

Scenarios after RFC 8867 (phases shortened with --phase):

- A: variable capacity 1 -> 2.5 -> 0.6 -> 1 Mbit/s, 50 ms one way, a phase each;
- B: random loss of 3 % and of 10 % on a 2 Mbit/s link, 50 ms one way;
- C: two calls sharing 3.5 Mbit/s, the second joining a phase in;
- D: against one long TCP flow (iperf3, cubic) on 2 Mbit/s with a 300 ms queue;
- E: start from 300 kbit/s on a 2.5 Mbit/s link.

Every call starts at 300 kbit/s (min 100 kbit/s, max 5 Mbit/s) and sends
synthetic media, 30 frames a second of target / 30 bytes in packets of at
most 1200 bytes, over plain UDP (no encryption) through bench/shaped_link.py.

- pion: bench/pion_gcc (pion/interceptor 0.1.12's gcc.SendSideBWE and its
  leaky-bucket pacer; the receiver's feedback from pkg/twcc's Recorder every
  100 ms). Built here with Debian's Go, offline, when Go is installed.
- ours: `run_ours`, the adapter: a small Python sender driving
  `quillon.congestion.CongestionController` and a Python receiver. Where
  `quillon.twcc` is installed, the receiver sends transport-wide feedback
  (`FeedbackRecorder`) and the sender reads it (`SendHistory`); elsewhere
  the feedback is a STAND-IN: each received packet's transport sequence
  number and arrival time sent back every 100 ms in a bench-local format
  (not RTCP) over the same path. The native send log is not used yet.

Both receivers take arrival times from the kernel (SO_TIMESTAMPNS), so a
busy machine's scheduling does not count as queuing delay for either.

Printed per scenario: a table for ours and pion against the goals (mean
utilisation from 5 s into each phase, p95 one-way queuing delay, loss,
time to 90 % of capacity for E, the two calls' rate ratio for C), and a PNG
of rates and queuing delay. Needs root (network namespaces, tc with tbf);
D needs iperf3.

    sudo PYTHONPATH=build:python .venv/bin/python bench/congestion_bench.py --phase 10
"""

from __future__ import annotations

import argparse
import functools
import hashlib
import json
import math
import os
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
from collections import deque
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

sys.path.insert(0, str(Path(__file__).resolve().parent))
from shaped_link import BIN_S, Call, EndpointFactory, ShapedLink, unavailable  # noqa: E402

HERE = Path(__file__).resolve().parent
MIN_BPS, START_BPS, MAX_BPS = 100_000, 300_000, 5_000_000
FEEDBACK_MS = 100

# --- Ours: synthetic media through quillon.congestion, with a stand-in feedback ----------------

# RTP header (V=2, PT, sequence, timestamp, SSRC), then the payload starts with the
# send time (wall clock, ns: the receiver's one-way delay) and the transport-wide sequence.
_RTP = struct.Struct(">BBHII")
_STAMP = struct.Struct(">QI")
_HEADER_BYTES = _RTP.size + _STAMP.size
MAX_PACKET = 1200
FPS = 30
MEDIA_SSRC, PROBE_SSRC = 0x51A11E00, 0x51A11E01
# STAND-IN feedback, bench-local (replaced by quillon.twcc's transport-wide feedback):
# first byte as RTCP's so the relay forwards it; base sequence, sequences covered, entries
# of (offset from base, arrival in microseconds on the receiver's clock).
_FB_MAGIC = b"\x80\xcfQB"
_FB_HEAD = struct.Struct(">4sIHH")
_FB_ENTRY = struct.Struct(">Hq")
_FB_MAX_ENTRIES = 100
RECEIVER_SSRC = 0x51A11EFB
FEEDBACKS = ("standin", "twcc")
# Linux's value where the socket module does not name it (x86, ARM).
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def _address(text: str) -> tuple[str, int]:
    host, _, port = text.rpartition(":")
    return host, int(port)


def _log(entry: dict[str, Any]) -> None:
    sys.stdout.write(json.dumps(entry, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def ours_send(argv: Sequence[str]) -> int:
    """The sender: frames at the target, a pacer at the pacing rate, probes as asked."""
    from quillon.congestion import CongestionController, PacketResult

    parser = argparse.ArgumentParser(prog="congestion_bench.py ours-send")
    parser.add_argument("--local", type=_address, required=True)
    parser.add_argument("--remote", type=_address, required=True)
    parser.add_argument("--min", type=int, default=MIN_BPS)
    parser.add_argument("--start", type=int, default=START_BPS)
    parser.add_argument("--max", type=int, default=MAX_BPS)
    parser.add_argument("--duration", type=float, default=10.0)
    parser.add_argument("--no-periodic-probing", action="store_true")
    parser.add_argument("--feedback", choices=FEEDBACKS, default="standin")
    args = parser.parse_args(argv)

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    sock.bind(args.local)
    sock.connect(args.remote)
    sock.setblocking(False)
    cc = CongestionController(args.min, args.start, args.max, periodic_probing=not args.no_periodic_probing)
    history: dict[int, tuple[int, int]] = {}  # stand-in: transport sequence -> (send_us, size)
    if args.feedback == "twcc":
        from quillon.twcc import SendHistory, parse_feedback_packet

        send_history = SendHistory()
    counters = {"transport": 0, "media": 0, "probe": 0, "sent": 0, "probes": 0}
    buffer = bytearray(MAX_PACKET)

    def put(pt: int, ssrc: int, sequence: int, timestamp: int, size: int) -> tuple[int, int, int]:
        transport = counters["transport"]
        counters["transport"] += 1
        _RTP.pack_into(buffer, 0, 0x80, pt, sequence & 0xFFFF, timestamp & 0xFFFFFFFF, ssrc)
        _STAMP.pack_into(buffer, _RTP.size, time.time_ns(), transport)
        try:
            sock.send(memoryview(buffer)[:size])
        except (BlockingIOError, ConnectionRefusedError):
            pass  # the path lost it: feedback will say so
        send_us = time.monotonic_ns() // 1000
        counters["sent"] += size
        if args.feedback == "twcc":
            record = (transport & 0xFFFF, send_us, size)  # as take_send_log() gives them
            send_history.sent((record,))
            return record
        history[transport] = (send_us, size)
        return transport, send_us, size

    def probe(cluster: Any) -> None:
        counters["probes"] += 1
        size = min(MAX_PACKET, max(_HEADER_BYTES + 40, math.ceil(cluster.min_bytes / cluster.min_packets)))
        count = max(cluster.min_packets, math.ceil(cluster.min_bytes / size))
        interval = size * 8 / cluster.bitrate_bps
        start = time.monotonic()
        for i in range(count):
            wait = start + i * interval - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            record = put(127, PROBE_SSRC, counters["probe"], 0, size)
            counters["probe"] += 1
            cc.on_sent([record], probe_cluster_id=cluster.id)

    def feedback(data: bytes, now_us: int) -> None:
        if args.feedback == "twcc":
            try:
                report = parse_feedback_packet(data)
            except ValueError:
                return
            twcc_results = send_history.on_feedback(report)
            if twcc_results:
                cc.on_feedback(twcc_results, now_us)
            return
        if len(data) < _FB_HEAD.size or data[:4] != _FB_MAGIC:
            return
        _, base, covered, entries = _FB_HEAD.unpack_from(data)
        arrivals = dict(_FB_ENTRY.unpack_from(data, _FB_HEAD.size + i * _FB_ENTRY.size)
                        for i in range(min(entries, (len(data) - _FB_HEAD.size) // _FB_ENTRY.size)))
        results = []
        for offset in range(covered):
            sent = history.pop(base + offset, None)
            if sent is not None:
                results.append(PacketResult(base + offset, sent[0], arrivals.get(offset), sent[1]))
        while history and next(iter(history)) < base:  # passed over: never reported
            del history[next(iter(history))]
        if results:
            cc.on_feedback(results, now_us)

    queue: deque[tuple[int, int, int, bool]] = deque()  # (rtp sequence, timestamp, size, marker)
    begin = time.monotonic()
    end = begin + args.duration
    next_frame = begin
    next_log = begin + BIN_S
    budget = 0.0
    paced_at = begin
    timestamp = 0
    while True:
        now = time.monotonic()
        if now >= end:
            break
        now_us = int(now * 1e6)
        while True:
            try:
                data = sock.recv(2048)
            except (BlockingIOError, ConnectionRefusedError):
                break
            feedback(data, now_us)
        for cluster in cc.take_probes(now_us):
            probe(cluster)
        if now >= next_frame:
            frame = max(1, cc.target_bps // 8 // FPS)
            packets = max(1, math.ceil(frame / (MAX_PACKET - _HEADER_BYTES)))
            for i in range(packets):
                size = max(_HEADER_BYTES + 4, frame // packets + _HEADER_BYTES)
                queue.append((counters["media"], timestamp, size, i == packets - 1))
                counters["media"] += 1
            timestamp += 90000 // FPS
            next_frame += 1 / FPS
        rate = cc.pacing_bps / 8
        budget += rate * (now - paced_at)
        paced_at = now
        if not queue:
            budget = min(budget, rate * 0.005)  # no saving up while idle beyond a 5 ms burst
        records = []
        while queue and budget > 0:
            sequence, stamp, size, marker = queue.popleft()
            records.append(put(96 | (0x80 if marker else 0), MEDIA_SSRC, sequence, stamp, size))
            budget -= size
        if records:
            cc.on_sent(records)
        if now >= next_log:
            e = cc.estimator
            _log({"t": time.time(), "role": "send", "sent": counters["sent"], "target": cc.target_bps,
                  "pacing": cc.pacing_bps, "queued": len(queue), "probes": counters["probes"],
                  "probe_bps": e.last_probe_bps, "delay_bps": e.delay_based_bps, "loss_bps": e.loss_based_bps,
                  "acked_bps": e.acknowledged_bps, "usage": e.usage.value, "state": e.rate_state.value})
            counters["sent"] = counters["probes"] = 0
            next_log += BIN_S
        wake = min(next_frame, next_log, now + 0.002 if queue else end)
        select.select([sock], [], [], max(0.0, wake - time.monotonic()))
    return 0


def ours_recv(argv: Sequence[str]) -> int:
    """The receiver: kernel arrival times, the stand-in feedback every interval, a log line every 200 ms."""
    parser = argparse.ArgumentParser(prog="congestion_bench.py ours-recv")
    parser.add_argument("--local", type=_address, required=True)
    parser.add_argument("--interval", type=int, default=FEEDBACK_MS, help="feedback interval, ms")
    parser.add_argument("--duration", type=float, default=10.0)
    parser.add_argument("--feedback", choices=FEEDBACKS, default="standin")
    args = parser.parse_args(argv)
    if args.feedback == "twcc":
        from quillon.twcc import FeedbackRecorder

        recorder = FeedbackRecorder(RECEIVER_SSRC, MEDIA_SSRC, interval_us=args.interval * 1000)

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    sock.bind(args.local)
    sock.setblocking(False)
    ancillary = socket.CMSG_SPACE(16)
    peer: tuple[str, int] | None = None
    first = -1
    highest = -1
    next_report = -1
    pending: dict[int, int] = {}  # transport sequence -> arrival_us, not yet reported
    received = lost_before = 0
    window = {"recv": 0, "packets": 0}
    owd: list[float] = []
    begin = time.monotonic()
    end = begin + args.duration
    next_feedback = begin + args.interval / 1000
    next_log = begin + BIN_S

    def send_feedback() -> None:
        nonlocal next_report
        if peer is None or highest < next_report:
            return
        base, entries = next_report, []
        for sequence in range(next_report, highest + 1):
            arrival = pending.pop(sequence, None)
            if arrival is not None:
                entries.append(_FB_ENTRY.pack(sequence - base, arrival))
            if len(entries) == _FB_MAX_ENTRIES or sequence - base == 0xFFFE or sequence == highest:
                head = _FB_HEAD.pack(_FB_MAGIC, base, sequence - base + 1, len(entries))
                sock.sendto(head + b"".join(entries), peer)
                base, entries = sequence + 1, []
        next_report = highest + 1

    while True:
        now = time.monotonic()
        if now >= end:
            break
        while True:
            try:
                data, cmsgs, _, source = sock.recvmsg(2048, ancillary)
            except BlockingIOError:
                break
            arrival_ns = None
            for level, kind, value in cmsgs:
                if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= 16:
                    seconds, nanoseconds = struct.unpack_from("qq", value)
                    arrival_ns = seconds * 1_000_000_000 + nanoseconds
            if arrival_ns is None:
                arrival_ns = time.time_ns()
            if len(data) < _HEADER_BYTES:
                continue
            sent_ns, sequence = _STAMP.unpack_from(data, _RTP.size)
            peer = source
            if first < 0:
                first = next_report = sequence
            highest = max(highest, sequence)
            if args.feedback == "twcc":
                recorder.record(sequence & 0xFFFF, arrival_ns // 1000)
            elif sequence >= next_report:
                pending[sequence] = arrival_ns // 1000
            received += 1
            window["recv"] += len(data)
            window["packets"] += 1
            owd.append(round((arrival_ns - sent_ns) / 1e6, 3))
        now = time.monotonic()
        if args.feedback == "twcc":
            # The recorder's schedule is on the arrival times' clock (the kernel's wall clock here).
            wall_us = time.time_ns() // 1000
            if peer is not None:
                for packet in recorder.feedback(wall_us):
                    sock.sendto(packet, peer)
            due = recorder.next_due_us()
            next_feedback = now + (args.interval / 1000 if due is None else max(0, due - wall_us) / 1e6)
        elif now >= next_feedback:
            send_feedback()
            next_feedback += args.interval / 1000
        if now >= next_log:
            lost = (highest - first + 1) - received if first >= 0 else 0
            _log({"t": time.time(), "role": "recv", **window, "lost": lost - lost_before, "owd": owd})
            lost_before = lost
            window = {"recv": 0, "packets": 0}
            owd = []
            next_log += BIN_S
        select.select([sock], [], [], max(0.0, min(next_feedback, next_log) - time.monotonic()))
    return 0


def feedback_mode() -> str:
    """"twcc" where `quillon.twcc` is there (transport-wide feedback built by
    `FeedbackRecorder`, read by `SendHistory`), else "standin"."""
    try:
        import quillon.twcc  # noqa: F401
    except ImportError:
        return "standin"
    return "twcc"


def run_ours(sender: tuple[str, int], receiver: tuple[str, int], relay: tuple[str, int], seconds: float, *,
             min_bps: int = MIN_BPS, start_bps: int = START_BPS, max_bps: int = MAX_BPS,
             feedback_ms: int = FEEDBACK_MS, periodic_probing: bool = True,
             feedback: str = "auto") -> tuple[list[str], list[str]]:
    """The adapter for our side of a call: the sender's and receiver's
    programs (argv), Python processes driving `CongestionController`.

    `feedback`: "twcc" sends real transport-wide feedback (`quillon.twcc`'s
    `FeedbackRecorder` at the receiver, `SendHistory` at the sender), and
    "standin" the bench-local stand-in; "auto" takes "twcc" where
    `quillon.twcc` is installed. Once the native send log is in main, the
    sender becomes `NativeUDPTransport` with `take_send_log()` here, printing
    the same log lines."""
    me = [sys.executable, str(Path(__file__).resolve())]
    mode = feedback_mode() if feedback == "auto" else feedback
    return (
        [*me, "ours-send", "--feedback", mode, "--local", f"{sender[0]}:{sender[1]}",
         "--remote", f"{relay[0]}:{relay[1]}",
         "--min", str(min_bps), "--start", str(start_bps), "--max", str(max_bps), "--duration", str(seconds),
         *([] if periodic_probing else ["--no-periodic-probing"])],
        [*me, "ours-recv", "--feedback", mode, "--local", f"{receiver[0]}:{receiver[1]}", "--interval", str(feedback_ms),
         "--duration", str(seconds + 1)],
    )


def run_pion(binary: str, sender: tuple[str, int], receiver: tuple[str, int], relay: tuple[str, int],
             seconds: float, *, min_bps: int = MIN_BPS, start_bps: int = START_BPS, max_bps: int = MAX_BPS,
             feedback_ms: int = FEEDBACK_MS) -> tuple[list[str], list[str]]:
    """pion's side of a call: bench/pion_gcc's sender and receiver."""
    return (
        [binary, "send", "-local", f"{sender[0]}:{sender[1]}", "-remote", f"{relay[0]}:{relay[1]}",
         "-min", str(min_bps), "-start", str(start_bps), "-max", str(max_bps), "-duration", str(seconds)],
        [binary, "recv", "-local", f"{receiver[0]}:{receiver[1]}", "-interval", str(feedback_ms),
         "-duration", str(seconds + 1)],
    )


def build_pion() -> str | None:
    """Builds bench/pion_gcc with Debian's Go and packaged pion sources
    (offline); the binary's path, or None where Go or pion is missing."""
    gopath = "/usr/share/gocode"
    if shutil.which("go") is None or not Path(gopath, "src/github.com/pion/interceptor/pkg/gcc").is_dir():
        return None
    source = HERE / "pion_gcc"
    digest = hashlib.sha256(b"".join(p.read_bytes() for p in sorted(source.glob("*.go")))).hexdigest()[:16]
    binary = Path(tempfile.gettempdir()) / f"pion_gcc-{digest}"
    if not binary.exists():
        env = dict(os.environ, GOPATH=gopath, GO111MODULE="off", GOFLAGS="", GOPROXY="off")
        built = subprocess.run(["go", "build", "-o", str(binary), "."], cwd=source, env=env, capture_output=True,
                               text=True)
        if built.returncode != 0:
            raise RuntimeError(f"building bench/pion_gcc failed: {built.stderr.strip()}")
    return str(binary)


# --- Scenarios -----------------------------------------------------------------------------------


@dataclass
class Scenario:
    name: str
    title: str
    seconds: float
    capacity: list[tuple[float, float]]  # (seconds, kbit/s); the first at 0
    delay_ms: float = 50.0
    loss: float = 0.0
    call_starts: list[float] = field(default_factory=lambda: [0.0])
    tcp: tuple[float, float] | None = None  # (start, seconds)


def scenarios(phase: float) -> list[Scenario]:
    p = phase
    return [
        Scenario("A", "variable capacity 1 -> 2.5 -> 0.6 -> 1 Mbit/s, 50 ms one way", 4 * p,
                 [(0, 1000), (p, 2500), (2 * p, 600), (3 * p, 1000)]),
        Scenario("B3", "3 % random loss on 2 Mbit/s", 2 * p, [(0, 2000)], loss=0.03),
        Scenario("B10", "10 % random loss on 2 Mbit/s", 2 * p, [(0, 2000)], loss=0.10),
        Scenario("C", "two calls on 3.5 Mbit/s, the second joining a phase in", 3 * p, [(0, 3500)],
                 call_starts=[0.0, p]),
        # TCP cannot go through the relay, so no added delay here: call and TCP see the same path.
        Scenario("D", "against one long TCP flow on 2 Mbit/s (300 ms queue), from 5 s", 5 + 2 * p, [(0, 2000)],
                 delay_ms=0.0, tcp=(5.0, 2 * p)),
        Scenario("E", "start from 300 kbit/s on 2.5 Mbit/s", max(10.0, p), [(0, 2500)]),
    ]


@dataclass
class Result:
    scenario: Scenario
    impl: str
    calls: list[Call]
    metrics: dict[str, float]
    error: str | None = None


def run_scenario(scenario: Scenario, impl: str, factory: Callable[..., tuple[list[str], list[str]]],
                 echo: Callable[[str], None] | None = None) -> Result:
    with ShapedLink(scenario.capacity[0][1]) as link:
        for i, start in enumerate(scenario.call_starts):
            endpoints: EndpointFactory = functools.partial(_endpoints, factory)
            link.add_call(f"{impl}{i + 1}" if len(scenario.call_starts) > 1 else impl, endpoints, start_s=start,
                          delay_ms=scenario.delay_ms, loss=scenario.loss, seed=11 + i)
        link.run(scenario.seconds, schedule=scenario.capacity[1:], tcp=scenario.tcp, echo=echo)
        metrics = measure(scenario, link.calls)
        # The tbf's own backlog, sampled every 200 ms: where the queuing delay measured above should be.
        backlog_ms = [backlog * 8 / link.capacity_at(t) * 1000 for t, backlog, _ in link.queue_log]
        metrics["p95_tbf_ms"] = _percentile(backlog_ms, 0.95)
        return Result(scenario, impl, list(link.calls), metrics)


def _endpoints(factory: Callable[..., tuple[list[str], list[str]]], sender: tuple[str, int],
               receiver: tuple[str, int], relay: tuple[str, int], seconds: float) -> tuple[list[str], list[str]]:
    return factory(sender, receiver, relay, seconds)


# --- Measures ------------------------------------------------------------------------------------


def _mean(values: Sequence[float]) -> float:
    values = [v for v in values if not math.isnan(v)]
    return sum(values) / len(values) if values else math.nan


def _percentile(values: Sequence[float], q: float) -> float:
    ordered = sorted(values)
    if not ordered:
        return math.nan
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


def _recv(call: Call, start: float, end: float) -> float:
    """Mean receive rate over [start, end), bit/s (a missing bin counts as nothing received)."""
    bins = [s for s in call.samples if start <= s.t < end - 1e-9]
    return sum(0.0 if math.isnan(s.recv_bps) else s.recv_bps for s in bins) / len(bins) if bins else math.nan


def measure(scenario: Scenario, calls: list[Call]) -> dict[str, float]:
    m: dict[str, float] = {}
    end = scenario.seconds
    changes = [t for t, _ in scenario.capacity] + [end]
    # Utilisation from 5 s into each phase (all calls together).
    for i, (start, kbps) in enumerate(scenario.capacity):
        # Counted once every call and the TCP flow are in.
        phase_start = max(start, scenario.tcp[0] if scenario.tcp else 0.0, max(scenario.call_starts))
        rate = sum(_recv(c, phase_start + 5, changes[i + 1]) for c in calls)
        m[f"util_{i}"] = rate / (kbps * 1000)
    # Queuing delay per packet, leaving out the 2 s after each step down.
    downs = [t for (t, k), (_, before) in zip(scenario.capacity[1:], scenario.capacity) if k < before]
    delays = [d for c in calls for s in c.samples if not any(t <= s.t < t + 2 for t in downs) for d in s.owd_ms]
    m["p95_queue_ms"] = _percentile(delays, 0.95)
    lost = sum(max(0, line.get("lost", 0)) for c in calls for line in c.receiver_lines)
    received = sum(line.get("packets", 0) for c in calls for line in c.receiver_lines)
    m["loss"] = lost / (lost + received) if lost + received else math.nan
    m["recv_kbps"] = sum(_recv(c, 5.0, end) for c in calls) / 1e3
    if scenario.name == "C" and len(calls) == 2:
        join = scenario.call_starts[1]
        window = (join + min(20.0, join), end)  # from a phase after the second call joined
        rates = [_recv(c, *window) for c in calls]
        m["ratio"] = max(rates) / min(rates) if min(rates) > 0 else math.inf
    if scenario.tcp is not None:
        start = scenario.tcp[0] + 5
        seconds = [_recv(calls[0], t, t + 1) for t in range(int(start), int(end))]
        m["min_1s_kbps"] = min(seconds) / 1e3 if seconds else math.nan
        m["mean_kbps"] = _recv(calls[0], start, end) / 1e3
    if scenario.name == "E":
        capacity = scenario.capacity[0][1] * 1000
        samples = calls[0].samples
        m["t90_s"] = math.inf
        for i in range(len(samples) - 4):
            window_rate = _mean([samples[j].recv_bps for j in range(i, i + 5)])
            if window_rate >= 0.9 * capacity:
                m["t90_s"] = samples[i + 4].t + BIN_S  # the end of the first 1 s at 90 %
                break
    return m


# --- Goals and tables ----------------------------------------------------------------------------


def _rows(scenario: Scenario) -> list[tuple[str, str, str, Callable[[float], bool] | None, str]]:
    """(metric key, label, format, absolute goal, comparison against pion: 'util' / 'delay' / 'start' / '')."""
    rows: list[tuple[str, str, str, Callable[[float], bool] | None, str]] = []
    if scenario.name == "A":
        for i, (_, kbps) in enumerate(scenario.capacity):
            rows.append((f"util_{i}", f"utilisation at {kbps / 1000:g} Mbit/s (>= 85 %)", "pct",
                         lambda v: v >= 0.85, "util"))
        rows.append(("p95_queue_ms", "p95 queuing delay, ms (<= 100, 2 s after a step down left out)", "ms",
                     lambda v: v <= 100, "delay"))
        rows.append(("loss", "loss (<= 2 %)", "pct", lambda v: v <= 0.02, ""))
    elif scenario.name == "B3":
        rows.append(("util_0", "utilisation (>= 80 %)", "pct", lambda v: v >= 0.80, "util"))
    elif scenario.name == "B10":
        rows.append(("recv_kbps", "receive rate, kbit/s (> 300)", "kbps", lambda v: v > 300, "util"))
    elif scenario.name == "C":
        rows.append(("ratio", "rate ratio of the two calls (<= 2)", "x", lambda v: v <= 2, ""))
        rows.append(("util_0", "utilisation, both calls, from 5 s after the join", "pct", None, "util"))
    elif scenario.name == "D":
        rows.append(("min_1s_kbps", "lowest 1 s receive rate, kbit/s (>= 300)", "kbps", lambda v: v >= 300, ""))
        rows.append(("mean_kbps", "mean receive rate with TCP, kbit/s", "kbps", None, "util"))
    elif scenario.name == "E":
        rows.append(("t90_s", "time to 90 % of capacity, s (<= 5)", "s", lambda v: v <= 5, "start"))
        rows.append(("util_0", "utilisation from 5 s", "pct", None, "util"))
    if scenario.name != "A":
        rows.append(("p95_queue_ms", "p95 queuing delay, ms", "ms", None, "delay"))
        rows.append(("loss", "loss", "pct", None, ""))
    rows.append(("p95_tbf_ms", "p95 of the tbf's backlog, ms (sampled; where the queue is)", "ms", None, ""))
    return rows


def _fmt(value: float | None, kind: str) -> str:
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "-"
    if math.isinf(value):
        return "never"
    return {"pct": f"{100 * value:.1f} %", "ms": f"{value:.0f}", "kbps": f"{value:.0f}", "x": f"{value:.2f}",
            "s": f"{value:.1f}"}[kind]


def table(scenario: Scenario, ours: Result | None, pion: Result | None) -> str:
    lines = [f"{scenario.name}: {scenario.title} ({scenario.seconds:g} s)"]
    lines.append(f"  {'':62} {'ours':>9} {'pion':>9}  goal   vs pion")
    for key, label, kind, goal, versus in _rows(scenario):
        o = ours.metrics.get(key) if ours and not ours.error else None
        p = pion.metrics.get(key) if pion and not pion.error else None
        verdict = "-" if goal is None or o is None or math.isnan(o) else ("met" if goal(o) else "MISSED")
        against = "-"
        if o is not None and p is not None and not math.isnan(o) and not math.isnan(p):
            if versus == "util":
                against = "met" if (o >= p - (0.05 if kind == "pct" else 0.05 * p)) else "MISSED"
            elif versus == "delay":
                against = "met" if o <= p + 10 else "MISSED"
            elif versus == "start":
                against = "met" if o * 2 <= p else "MISSED"
        lines.append(f"  {label:62} {_fmt(o, kind):>9} {_fmt(p, kind):>9}  {verdict:6} {against}")
    for result in (ours, pion):
        if result is not None and result.error:
            lines.append(f"  {result.impl} failed: {result.error}")
    return "\n".join(lines)


def plot(results: dict[str, dict[str, Result]], path: str) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = list(results)
    fig, axes = plt.subplots(len(names), 2, figsize=(15, 3.2 * len(names)), squeeze=False)
    colours = {"ours": ("tab:blue", "tab:cyan"), "pion": ("tab:orange", "tab:red")}
    for row, name in enumerate(names):
        rate_ax, delay_ax = axes[row]
        drawn_capacity = False
        for impl, result in results[name].items():
            if result.error:
                continue
            for k, call in enumerate(result.calls):
                colour = colours.get(impl, ("k", "k"))[k % 2]
                t = [s.t for s in call.samples]
                if not drawn_capacity:
                    rate_ax.step(t, [s.capacity_bps / 1e6 for s in call.samples], where="post", color="k",
                                 label="capacity")
                    drawn_capacity = True
                rate_ax.plot(t, [s.recv_bps / 1e6 for s in call.samples], color=colour, lw=1,
                             label=f"{call.name} received")
                rate_ax.plot(t, [s.target_bps / 1e6 for s in call.samples], color=colour, lw=1, ls="--",
                             label=f"{call.name} target")
                delay_ax.plot(t, [s.queue_ms for s in call.samples], color=colour, lw=1, label=call.name)
        scenario = next(iter(results[name].values())).scenario
        rate_ax.set_title(f"{name}: {scenario.title}", fontsize=9)
        rate_ax.set_ylabel("Mbit/s")
        delay_ax.set_ylabel("queuing delay, ms")
        delay_ax.set_title(f"{name}: one-way queuing delay (mean per 200 ms)", fontsize=9)
        rate_ax.legend(fontsize=7, loc="upper right")
        delay_ax.legend(fontsize=7, loc="upper right")
    for ax in axes[-1]:
        ax.set_xlabel("s")
    fig.tight_layout()
    fig.savefig(path, dpi=90)


def machine_load() -> str:
    try:
        load = os.getloadavg()
        return f"load average {load[0]:.1f} {load[1]:.1f} {load[2]:.1f} on {os.cpu_count()} CPUs"
    except OSError:
        return "load unknown"


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--phase", type=float, default=20.0, help="seconds per phase (RFC 8867 uses longer)")
    parser.add_argument("--only", default="A,B3,B10,C,D,E", help="scenarios to run, comma-separated")
    parser.add_argument("--impl", default="ours,pion", help="ours, pion or both")
    parser.add_argument("--png", default="congestion_bench.png")
    parser.add_argument("--json", default=None, help="also write every 200 ms sample here")
    parser.add_argument("--echo", action="store_true", help="print the 200 ms log while running")
    parser.add_argument("--feedback", choices=("auto", *FEEDBACKS), default="auto",
                        help="ours: quillon.twcc's transport-wide feedback, or the stand-in (auto: twcc if installed)")
    parser.add_argument("--no-periodic-probing", action="store_true",
                        help="ours without the probes after 3 s of calm (CongestionController(periodic_probing=False))")
    args = parser.parse_args(argv)

    reason = unavailable()
    if reason is not None:
        print(f"congestion_bench: no shaped link here ({reason})")
        return 0
    # Killed, still tear the namespaces and processes down (the links' `with` blocks).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    impls: dict[str, Callable[..., tuple[list[str], list[str]]]] = {}
    wanted = args.impl.split(",")
    if "ours" in wanted:
        feedback = feedback_mode() if args.feedback == "auto" else args.feedback
        impls["ours"] = functools.partial(run_ours, periodic_probing=not args.no_periodic_probing, feedback=feedback)
    if "pion" in wanted:
        binary = build_pion()
        if binary is None:
            print("pion: not run (needs golang-go and golang-github-pion-interceptor-dev)")
        else:
            impls["pion"] = functools.partial(run_pion, binary)
    print(f"congestion_bench: phase {args.phase:g} s; {machine_load()}")
    if "ours" in impls:
        print("ours: quillon.congestion, fed " + ("quillon.twcc's transport-wide feedback" if feedback == "twcc" else
              "a STAND-IN feedback (bench-local, until quillon.twcc is in)") +
              ("" if not args.no_periodic_probing else ", without periodic probing"))
    print("pion: interceptor 0.1.12 gcc + twcc.Recorder; both plain UDP, a Python sender for ours, Go for pion\n")
    only = set(args.only.split(","))
    results: dict[str, dict[str, Result]] = {}
    for scenario in scenarios(args.phase):
        if scenario.name not in only:
            continue
        if scenario.tcp is not None and shutil.which("iperf3") is None:
            print(f"{scenario.name}: not run (needs iperf3)\n")
            continue
        results[scenario.name] = {}
        for impl, factory in impls.items():
            echo = (lambda line, i=impl: print(f"  [{i}] {line}", flush=True)) if args.echo else None
            try:
                results[scenario.name][impl] = run_scenario(scenario, impl, factory, echo)
            except RuntimeError as error:
                results[scenario.name][impl] = Result(scenario, impl, [], {}, str(error))
        print(table(scenario, results[scenario.name].get("ours"), results[scenario.name].get("pion")))
        print(f"  ({machine_load()})\n", flush=True)
    if results:
        plot(results, args.png)
        print(f"wrote {args.png}")
    if args.json:
        dump = {name: {impl: {"metrics": r.metrics, "calls": {c.name: [s.__dict__ for s in c.samples]
                                                                for c in r.calls}}
                       for impl, r in per.items()} for name, per in results.items()}
        Path(args.json).write_text(json.dumps(dump, default=str))
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "ours-send":
        sys.exit(ours_send(sys.argv[2:]))
    if len(sys.argv) > 1 and sys.argv[1] == "ours-recv":
        sys.exit(ours_recv(sys.argv[2:]))
    sys.exit(main())
