"""A shaped link on the real kernel, for congestion-control benchmarks and tests.

Three network namespaces joined by two veth pairs:

    snd (10.10.1.1) ── mid (10.10.1.2 | 10.10.2.1) ══ tbf ══ rcv (10.10.2.2)

The bottleneck is a `tbf` (rate R, burst about 10 kB, latency 300 ms: a
drop-tail queue) on mid's veth towards rcv, its rate changed with `tc qdisc
change` (`set_rate`, or a schedule given to `run`). mid forwards IP, so a TCP
flow from snd to rcv (`start_tcp`, iperf3) meets the same queue: a queue in
a namespace the sender's stack does not own, since a host's own qdisc would
hold back a local TCP sender (TCP small queues) instead of filling.

Media goes through a relay in mid (`add_call`): `quillon.server.MediaServer`
with its seeded impairments, base delay both ways and random loss on the
media direction, in front of the tbf. The relay forwards as soon as a
packet's delay is over, so the queue builds at the tbf, not in the relay.

Each call is a sender in snd and a receiver in rcv, any programs that print
a JSON line every 200 ms (see bench/pion_gcc/main.go for the two shapes);
`run` gathers them into `Sample`s per call and 200 ms bin: send rate,
target, receive rate, one-way queuing delay and loss, beside the capacity.
Sender and receiver share the host's clock, so one-way delay is exact;
queuing delay is the one-way delay above the smallest any call saw.

Everything is torn down on `close` (or leaving the `with`), on failure too;
namespaces left by a killed run are removed by the next one. Needs root,
`ip` and `tc` with `tbf`: `unavailable()` says what is missing.

Run alone, `python bench/shaped_link.py relay ...` is the relay process.
"""

from __future__ import annotations

import argparse
import json
import math
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any

SENDER_IP = "10.10.1.1"
MID_SENDER_SIDE_IP = "10.10.1.2"
MID_RECEIVER_SIDE_IP = "10.10.2.1"
RECEIVER_IP = "10.10.2.2"
BIN_S = 0.2
_PREFIX = "qlink"
ROOT = Path(__file__).resolve().parent.parent


def _run(*argv: str, check: bool = True) -> subprocess.CompletedProcess[str]:
    result = subprocess.run(argv, capture_output=True, text=True)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: {result.stderr.strip() or result.returncode}")
    return result


def unavailable() -> str | None:
    """Why a shaped link cannot be made here, or None when it can."""
    if os.geteuid() != 0:
        return "needs root for network namespaces and tc"
    for tool in ("ip", "tc"):
        if shutil.which(tool) is None:
            return f"needs {tool} (iproute2)"
    name = f"{_PREFIX}-probe-{os.getpid()}"
    try:
        made = _run("ip", "netns", "add", name, check=False)
        if made.returncode != 0:
            return f"cannot make a network namespace: {made.stderr.strip()}"
        veth = _run("ip", "-n", name, "link", "add", "qa0", "type", "veth", "peer", "name", "qb0", check=False)
        if veth.returncode != 0:
            return f"no veth pairs: {veth.stderr.strip()}"
        tbf = _run("tc", "-n", name, "qdisc", "add", "dev", "qa0", "root", "tbf", "rate", "1mbit", "burst", "10kb",
                   "latency", "300ms", check=False)
        if tbf.returncode != 0:
            return f"no tbf qdisc in this kernel: {tbf.stderr.strip()}"
    finally:
        _run("ip", "netns", "del", name, check=False)
    return None


def _remove_stale() -> None:
    """Namespaces of runs whose process is gone (killed before tearing down)."""
    listing = _run("ip", "netns", "list", check=False).stdout
    for line in listing.splitlines():
        name = line.split()[0] if line.split() else ""
        parts = name.split("-")
        if len(parts) == 4 and parts[0] == _PREFIX and parts[1].isdigit():
            try:
                os.kill(int(parts[1]), 0)
            except ProcessLookupError:
                _run("ip", "netns", "del", name, check=False)
            except PermissionError:
                pass


@dataclass
class Sample:
    """One call over one 200 ms bin; rates in bit/s, delays in ms, NaN where unknown."""

    t: float  # bin start, seconds from the run's start
    capacity_bps: float
    send_bps: float = math.nan
    target_bps: float = math.nan
    recv_bps: float = math.nan
    queue_ms: float = math.nan  # mean one-way queuing delay of the packets received in the bin
    loss: float = math.nan  # lost / (received + lost) in the bin
    packets: int = 0
    owd_ms: list[float] = field(default_factory=list)


# Builds a call's programs: (sender address, receiver address, relay address as the sender sees it,
# seconds to run) -> (sender argv, receiver argv).
EndpointFactory = Callable[[tuple[str, int], tuple[str, int], tuple[str, int], float], tuple[list[str], list[str]]]


@dataclass
class Call:
    """A sender and receiver pair through its own relay."""

    name: str
    index: int
    sender_port: int
    receiver_port: int
    relay_port: int
    start_s: float
    endpoints: EndpointFactory
    relay_delay_ms: float = 0.0
    relay_loss: float = 0.0
    relay_seed: int = 1
    sender_argv: list[str] = field(default_factory=list)
    receiver_argv: list[str] = field(default_factory=list)
    sender_lines: list[dict[str, Any]] = field(default_factory=list)
    receiver_lines: list[dict[str, Any]] = field(default_factory=list)
    samples: list[Sample] = field(default_factory=list)
    base_owd_ms: float = math.nan


class ShapedLink:
    """The testbed (see the module text). `rate_kbps` is the tbf's starting
    rate; `burst_bytes` and `queue_ms` its burst and latency (queue limit)."""

    def __init__(self, rate_kbps: float, *, burst_bytes: int = 10_000, queue_ms: float = 300.0) -> None:
        reason = unavailable()
        if reason is not None:
            raise RuntimeError(f"no shaped link here: {reason}")
        _remove_stale()
        self.burst_bytes = burst_bytes
        self.queue_ms = queue_ms
        self.rate_kbps = rate_kbps
        tag = f"{_PREFIX}-{os.getpid()}-{id(self) % 100000}"
        self.snd, self.mid, self.rcv = f"{tag}-snd", f"{tag}-mid", f"{tag}-rcv"
        self._processes: list[subprocess.Popen[str]] = []
        self._threads: list[threading.Thread] = []
        self._errors: dict[int, IO[str]] = {}
        self.calls: list[Call] = []
        self.rate_log: list[tuple[float, float]] = []  # (seconds from start, kbit/s)
        self.queue_log: list[tuple[float, int, int]] = []  # (seconds, tbf backlog bytes, tbf drops)
        self._closed = False
        try:
            self._build()
        except BaseException:
            self.close()
            raise

    # -- Building and tearing down -------------------------------------------

    def _build(self) -> None:
        for ns in (self.snd, self.mid, self.rcv):
            _run("ip", "netns", "add", ns)
            _run("ip", "-n", ns, "link", "set", "lo", "up")
        _run("ip", "-n", self.snd, "link", "add", "v0", "type", "veth", "peer", "name", "s0", "netns", self.mid)
        _run("ip", "-n", self.mid, "link", "add", "r0", "type", "veth", "peer", "name", "v0", "netns", self.rcv)
        for ns, dev, address in ((self.snd, "v0", SENDER_IP), (self.mid, "s0", MID_SENDER_SIDE_IP),
                                 (self.mid, "r0", MID_RECEIVER_SIDE_IP), (self.rcv, "v0", RECEIVER_IP)):
            _run("ip", "-n", ns, "addr", "add", f"{address}/24", "dev", dev)
            _run("ip", "-n", ns, "link", "set", dev, "up")
        _run("ip", "-n", self.snd, "route", "add", "default", "via", MID_SENDER_SIDE_IP)
        _run("ip", "-n", self.rcv, "route", "add", "default", "via", MID_RECEIVER_SIDE_IP)
        _run("ip", "netns", "exec", self.mid, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        _run("tc", "-n", self.mid, "qdisc", "add", "dev", "r0", "root", *self._tbf(self.rate_kbps))

    def _tbf(self, kbps: float) -> list[str]:
        return ["tbf", "rate", f"{int(kbps)}kbit", "burst", str(self.burst_bytes), "latency", f"{int(self.queue_ms)}ms"]

    def close(self) -> None:
        """Stops every process and removes the namespaces (and with them the veths and the tbf)."""
        if self._closed:
            return
        self._closed = True
        for process in self._processes:
            if process.poll() is None:
                process.terminate()
        deadline = time.monotonic() + 3
        for process in self._processes:
            try:
                process.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        for thread in self._threads:
            thread.join(timeout=2)
        for errors in self._errors.values():
            errors.close()
        for ns in (self.snd, self.mid, self.rcv):
            _run("ip", "netns", "del", ns, check=False)

    def __enter__(self) -> ShapedLink:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # -- The bottleneck -------------------------------------------------------

    def set_rate(self, kbps: float) -> None:
        """Changes the bottleneck's rate now (`tc qdisc change`)."""
        _run("tc", "-n", self.mid, "qdisc", "change", "dev", "r0", "root", *self._tbf(kbps))
        self.rate_kbps = kbps

    def tbf_stats(self) -> tuple[int, int]:
        """(backlog bytes, packets dropped so far) of the tbf."""
        out = _run("tc", "-n", self.mid, "-s", "-j", "qdisc", "show", "dev", "r0", check=False).stdout
        try:
            stats = json.loads(out)[0]
            return int(stats.get("backlog", 0)), int(stats.get("drops", 0))
        except (ValueError, IndexError, KeyError):
            return 0, 0

    # -- Processes ------------------------------------------------------------

    def spawn(self, ns: str, argv: Sequence[str], *, stdout: int | None = subprocess.PIPE,
              env: dict[str, str] | None = None) -> subprocess.Popen[str]:
        """Starts `argv` in namespace `ns`; it is stopped on `close`."""
        # Errors to a file, not a pipe: nobody reads a pipe while it runs, and a full one would stall it.
        errors = tempfile.TemporaryFile("w+")
        process = subprocess.Popen(["ip", "netns", "exec", ns, *argv], stdout=stdout, stderr=errors,
                                   text=True, env=env if env is not None else _python_env())
        self._processes.append(process)
        self._errors[process.pid] = errors
        return process

    def errors_of(self, process: subprocess.Popen[str]) -> str:
        """What `process` wrote to its standard error so far (the last 2000 characters)."""
        errors = self._errors.get(process.pid)
        if errors is None:
            return ""
        errors.seek(0)
        return errors.read().strip()[-2000:]

    def add_call(self, name: str, endpoints: EndpointFactory, *, start_s: float = 0.0, delay_ms: float = 0.0,
                 loss: float = 0.0, seed: int = 1) -> Call:
        """A call whose sender (in snd) reaches its receiver (in rcv) through
        its own relay in mid, adding `delay_ms` each way and losing `loss`
        of the media direction at random; started `start_s` into `run`."""
        index = len(self.calls)
        call = Call(name, index, 40000 + 10 * index, 40001 + 10 * index, 41000 + index, start_s, endpoints,
                    delay_ms, loss, seed)
        self.calls.append(call)
        return call

    def _start_relay(self, call: Call) -> subprocess.Popen[str]:
        argv = [sys.executable, str(Path(__file__).resolve()), "relay", "--port", str(call.relay_port),
                "--sender", f"{SENDER_IP}:{call.sender_port}", "--receiver", f"{RECEIVER_IP}:{call.receiver_port}",
                "--delay", str(call.relay_delay_ms), "--loss", str(call.relay_loss), "--seed", str(call.relay_seed)]
        process = self.spawn(self.mid, argv)
        assert process.stdout is not None
        line = process.stdout.readline()
        if not line.startswith("relaying"):
            process.wait(timeout=5)
            raise RuntimeError(f"relay did not start: {line!r} {self.errors_of(process)}")
        return process

    def start_tcp(self, seconds: float, *, port: int = 5201) -> None:
        """One long iperf3 TCP flow from snd to rcv for `seconds` (cubic), sharing the tbf."""
        if shutil.which("iperf3") is None:
            raise RuntimeError("iperf3 is not installed (apt-get install --no-install-recommends iperf3)")
        server = self.spawn(self.rcv, ["iperf3", "-s", "-1", "-B", RECEIVER_IP, "-p", str(port)],
                            stdout=subprocess.DEVNULL)
        self._wait_listening(self.rcv, "t", port, server)
        self.spawn(self.snd, ["iperf3", "-c", RECEIVER_IP, "-p", str(port), "-t", str(max(1, round(seconds))),
                              "-C", "cubic"], stdout=subprocess.DEVNULL)

    def _wait_listening(self, ns: str, protocol: str, port: int, process: subprocess.Popen[str]) -> None:
        """Until `process` has a socket bound to `port` ("u" UDP, "t" TCP) in `ns`."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if _run("ip", "netns", "exec", ns, "ss", f"-Hl{protocol}n", f"sport = :{port}", check=False).stdout.strip():
                return
            if process.poll() is not None:
                raise RuntimeError(f"{process.args!r} exited: {self.errors_of(process)}")
            time.sleep(0.02)
        raise RuntimeError(f"nothing listens on port {port} in {ns} after 10 s")

    def _reader(self, stream: IO[str], into: list[dict[str, Any]]) -> None:
        for line in stream:
            try:
                into.append(json.loads(line))
            except ValueError:
                pass

    # -- Running --------------------------------------------------------------

    def run(self, seconds: float, schedule: Sequence[tuple[float, float]] = (),
            tcp: tuple[float, float] | None = None, echo: Callable[[str], None] | None = None) -> None:
        """Runs every call for `seconds`, changing the rate at the times of
        `schedule` ((seconds, kbit/s) pairs) and starting a TCP flow at
        `tcp` = (start seconds, length seconds); then fills each call's
        `samples`. `echo`, if given, receives a log line every 200 ms."""
        for call in self.calls:
            self._start_relay(call)
        pending = sorted(self.calls, key=lambda c: c.start_s)
        changes = sorted(schedule)
        t0 = time.time()
        self.t0 = t0
        self.rate_log = [(0.0, self.rate_kbps)]
        started: list[tuple[Call, subprocess.Popen[str], subprocess.Popen[str]]] = []
        next_bin = 0.0
        tcp_started = tcp is None
        while True:
            now = time.time() - t0
            if now >= seconds:
                break
            while changes and changes[0][0] <= now:
                _, kbps = changes.pop(0)
                self.set_rate(kbps)
                self.rate_log.append((now, kbps))
            if not tcp_started and tcp is not None and now >= tcp[0]:
                self.start_tcp(tcp[1])
                tcp_started = True
            while pending and pending[0].start_s <= now:
                call = pending.pop(0)
                started.append((call, *self._start_call(call, seconds - now)))
            if now >= next_bin:
                backlog, drops = self.tbf_stats()
                self.queue_log.append((now, backlog, drops))
                if echo is not None:
                    echo(self._status(now, backlog))
                next_bin += BIN_S
            for call, sender, receiver in started:
                for role, process in (("sender", sender), ("receiver", receiver)):
                    code = process.poll()
                    if code not in (None, 0):
                        raise RuntimeError(f"{call.name} {role} exited with {code}: {self.errors_of(process)}")
            time.sleep(min(0.05, max(0.0, next_bin - (time.time() - t0))))
        for call, sender, receiver in started:
            for process in (sender, receiver):
                try:
                    process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    process.terminate()
        for thread in self._threads:
            thread.join(timeout=5)
        # The calls share one path: the smallest one-way delay any saw is the path without a queue.
        owds = [v for call in self.calls for line in call.receiver_lines for v in line.get("owd") or []]
        base = min(owds) if owds else math.nan
        for call in self.calls:
            self._bin(call, seconds, base)

    def _start_call(self, call: Call, seconds: float) -> tuple[subprocess.Popen[str], subprocess.Popen[str]]:
        sender_argv, receiver_argv = call.endpoints(
            (SENDER_IP, call.sender_port), (RECEIVER_IP, call.receiver_port),
            (MID_SENDER_SIDE_IP, call.relay_port), seconds)
        call.sender_argv, call.receiver_argv = sender_argv, receiver_argv
        receiver = self.spawn(self.rcv, receiver_argv)
        self._wait_listening(self.rcv, "u", call.receiver_port, receiver)  # the first packets are the probes
        sender = self.spawn(self.snd, sender_argv)
        for stream, into in ((sender.stdout, call.sender_lines), (receiver.stdout, call.receiver_lines)):
            assert stream is not None
            thread = threading.Thread(target=self._reader, args=(stream, into), daemon=True)
            thread.start()
            self._threads.append(thread)
        return sender, receiver

    def _status(self, now: float, backlog: int) -> str:
        parts = [f"{now:6.1f}s cap {self.rate_kbps:5.0f}k q {backlog * 8 / max(1.0, self.rate_kbps):4.0f}ms"]
        for call in self.calls:
            s = call.sender_lines[-1] if call.sender_lines else {}
            r = call.receiver_lines[-1] if call.receiver_lines else {}
            owd = r.get("owd") or [math.nan]
            parts.append(f"{call.name}: tgt {s.get('target', 0) / 1e3:5.0f}k snd {s.get('sent', 0) * 8 / BIN_S / 1e3:5.0f}k"
                         f" rcv {r.get('recv', 0) * 8 / BIN_S / 1e3:5.0f}k owd {max(owd):4.0f}ms")
        return " | ".join(parts)

    def capacity_at(self, t: float) -> float:
        """The bottleneck's rate at `t` seconds into the run, in bit/s."""
        kbps = self.rate_log[0][1]
        for at, rate in self.rate_log:
            if at <= t:
                kbps = rate
        return kbps * 1000.0

    def _bin(self, call: Call, seconds: float, base_owd_ms: float) -> None:
        bins = [Sample(i * BIN_S, self.capacity_at(i * BIN_S + BIN_S / 2)) for i in range(int(seconds / BIN_S) + 1)]

        def slot(t: float) -> Sample | None:
            i = int((t - self.t0 - BIN_S / 2) / BIN_S)  # a line covers the 200 ms before its time
            return bins[i] if 0 <= i < len(bins) else None

        for line in call.sender_lines:
            b = slot(line["t"])
            if b is not None:
                b.send_bps = line["sent"] * 8 / BIN_S
                b.target_bps = float(line["target"])
        call.base_owd_ms = base_owd_ms
        for line in call.receiver_lines:
            b = slot(line["t"])
            if b is None:
                continue
            b.recv_bps = line["recv"] * 8 / BIN_S
            b.packets = line["packets"]
            b.owd_ms = [v - call.base_owd_ms for v in line.get("owd") or []]
            b.queue_ms = sum(b.owd_ms) / len(b.owd_ms) if b.owd_ms else math.nan
            lost = max(0, line.get("lost", 0))
            b.loss = lost / (lost + b.packets) if lost + b.packets else math.nan
        call.samples = bins


def _python_env() -> dict[str, str]:
    env = dict(os.environ)
    # This interpreter's path first (an installed quillon wins), the source tree after it.
    paths = [*[p for p in sys.path if p], str(ROOT / "python")]
    env["PYTHONPATH"] = os.pathsep.join(dict.fromkeys(paths))
    env["PYTHONUNBUFFERED"] = "1"
    return env


# --- The relay process ----------------------------------------------------------


def _address(text: str) -> tuple[str, int]:
    host, _, port = text.rpartition(":")
    return host, int(port)


def relay_main(argv: Sequence[str]) -> int:
    """Forwards between one sender and one receiver through
    `quillon.server.MediaServer`: base delay both ways, loss on the media
    direction."""
    from quillon.server import Impairment, MediaServer

    parser = argparse.ArgumentParser(prog="shaped_link.py relay")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--sender", type=_address, required=True)
    parser.add_argument("--receiver", type=_address, required=True)
    parser.add_argument("--delay", type=float, default=0.0, help="one-way delay each way, ms")
    parser.add_argument("--loss", type=float, default=0.0, help="fraction of media lost")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args(argv)
    server = MediaServer("0.0.0.0", args.port, seed=args.seed, answer_pings=False, answer_discovery=False,
                         idle_timeout=3600.0)
    # Room for the tbf's whole queue: the relay must never be held back by its own send buffer.
    for option in (getattr(socket, "SO_SNDBUFFORCE", 32), getattr(socket, "SO_RCVBUFFORCE", 33)):
        try:
            server.sock.setsockopt(socket.SOL_SOCKET, option, 8 << 20)
        except OSError:
            pass
    sender = server.join(args.sender)
    receiver = server.join(args.receiver)
    server.impair(Impairment(delay_ms=args.delay, loss=args.loss), sender, receiver)
    server.impair(Impairment(delay_ms=args.delay), receiver, sender)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    parent = os.getppid()
    print(f"relaying on {args.port}", flush=True)
    try:
        while not stop.wait(0.5):
            if os.getppid() != parent:
                break  # the testbed was killed before it could stop us
    except KeyboardInterrupt:
        pass
    server.close()
    for (source, destination), counters in sorted(server.counters.items()):
        print(f"{source} -> {destination}: {counters}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "relay":
        sys.exit(relay_main(sys.argv[2:]))
    print(__doc__)
    print("unavailable:", unavailable())
