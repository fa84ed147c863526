"""Latency, idle cost and close time of NativeUDPTransport's reader, against
Python threads blocking in socket.recv measured in the same run.

Run from the repository root after building:

    PYTHONPATH=build .venv/bin/python bench/receive_latency.py [--quick]

Not a test: it prints figures, ratios and MET / NOT MET against the goals,
and always exits 0 once the measurements complete.

1. Latency: one RTP datagram every --interval over loopback, alternately to
   a transport with a batch listener and to a Python thread blocking in
   socket.recv, half an interval apart. Latency is the time from just before
   the sending thread's send to the listener's call (or recv's return), on
   the same monotonic clock. The transport's listener also asks for arrival
   times (arrival_times=True, where the module has it): the recorded arrival
   minus the send time is the "arrival stamp" row. Goal: its p99 under
   100 us, against the listener call's own. Goal: p50 and p99 each at most 1.5 times the
   Python thread's plus 50 us. In the same interleaving, the floor
   (build/handoff_floor, no Python): a native thread receiving alone, and a
   native reader handing each datagram to a second thread, as the
   transport's reader hands batches to its dispatcher. A transport's floor is
   that hand-over plus what Python adds to a receiving thread (the Python
   thread minus the native one, when positive).
2. Idle: --transports transports with a batch listener each and no traffic,
   then as many Python threads blocking in recv: the process's CPU time over
   --idle seconds as a share of one CPU, and how often the threads were
   switched out (each wake-up counts). Goal: the transports under 1% of one
   CPU together, their readers not woken at all.
3. Close: close() of each idle transport of part 2, beside waking each
   Python thread with a datagram and joining it. Goal: the slowest close
   within 5 ms.
"""

from __future__ import annotations

import argparse
import os
import resource
import socket
import struct
import subprocess
import sys
import threading
import time

from machine import import_quillon, print_machine, system_busy

RTP = struct.Struct("!BBHII")  # version 2, payload type 96; the sequence number identifies a datagram
ARRIVAL_GOAL_US = 100.0  # recorded arrival minus send time, p99
CLOSE_GOAL = 5e-3
IDLE_GOAL = 0.01  # of one CPU
STOP = RTP.pack(0x80, 96, 0xFFFF, 0, 0)

now = time.perf_counter_ns  # CLOCK_MONOTONIC


def connected_pair(receiver_port: int) -> socket.socket:
    """A sender socket on 127.0.0.1 connected to `receiver_port`."""
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sender.bind(("127.0.0.1", 0))
    sender.connect(("127.0.0.1", receiver_port))
    return sender


def transport_port(transport) -> int:
    dup = socket.socket(fileno=os.dup(transport.fileno()))
    try:
        return dup.getsockname()[1]
    finally:
        dup.close()


class NativeReceiver:
    """A transport with a batch listener, stamping each datagram on arrival."""

    def __init__(self, _quillon):
        self.transport = _quillon.NativeUDPTransport(None, None)
        self.sender = connected_pair(transport_port(self.transport))
        self.transport.connect("127.0.0.1", self.sender.getsockname()[1])
        self.arrivals: dict[int, int] = {}
        self.stamps: dict[int, int] = {}  # the transport's recorded arrival, ns
        try:
            self.transport.add_batch_listener(self.on_timed_batch, True, False, arrival_times=True)
        except TypeError:  # a module without arrival times
            self.transport.add_batch_listener(self.on_batch, True, False)

    def on_batch(self, packets):
        t = now()
        for packet in packets:
            self.arrivals[RTP.unpack_from(packet)[2]] = t

    def on_timed_batch(self, packets, arrivals_us):
        t = now()
        for packet, arrival in zip(packets, arrivals_us):
            seq = RTP.unpack_from(packet)[2]
            self.arrivals[seq] = t
            self.stamps[seq] = arrival * 1000

    def close(self):
        self.transport.close()
        self.sender.close()


class PythonReceiver:
    """A Python thread blocking in recv on a connected socket."""

    def __init__(self):
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.socket.bind(("127.0.0.1", 0))
        self.sender = connected_pair(self.socket.getsockname()[1])
        self.socket.connect(self.sender.getsockname())
        self.arrivals: dict[int, int] = {}
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while True:
            packet = self.socket.recv(2048)
            t = now()
            if packet == STOP:
                return
            self.arrivals[RTP.unpack_from(packet)[2]] = t

    def close(self):
        self.sender.send(STOP)
        self.thread.join()
        self.socket.close()
        self.sender.close()


class NativeFloor:
    """build/handoff_floor's two receivers, on sockets of this process."""

    NAMES = {"one": "native thread", "two": "native handoff"}

    def __init__(self, executable: str):
        self.sockets, self.senders = {}, {}
        for key in self.NAMES:
            receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            receiver.bind(("127.0.0.1", 0))
            self.sockets[key] = receiver
            self.senders[key] = connected_pair(receiver.getsockname()[1])
        fds = [self.sockets[key].fileno() for key in self.NAMES]
        self.process = subprocess.Popen([executable, *map(str, fds)], pass_fds=fds, stdout=subprocess.PIPE, text=True)
        self.arrivals: dict[str, dict[int, int]] = {name: {} for name in self.NAMES.values()}

    def receivers(self) -> dict[str, "FloorEnd"]:
        return {name: FloorEnd(self.senders[key], self.arrivals[name]) for key, name in self.NAMES.items()}

    def close(self) -> None:
        for sender in self.senders.values():
            sender.send(STOP)
        out, _ = self.process.communicate(timeout=30)
        for line in out.splitlines():
            key, seq, ns = line.split()
            self.arrivals[self.NAMES[key]][int(seq)] = int(ns)
        for sock in (*self.sockets.values(), *self.senders.values()):
            sock.close()


class FloorEnd:
    """One receiver of a NativeFloor, as measure_latency sees it."""

    def __init__(self, sender: socket.socket, arrivals: dict[int, int]):
        self.sender, self.arrivals = sender, arrivals

    def close(self) -> None:
        pass  # NativeFloor.close collects both


def percentile(values: list[float], fraction: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, round(fraction * (len(ordered) - 1)))]


def measure_latency(_quillon, count: int, interval: float, floor: str | None) -> dict[str, list[float]]:
    receivers = {"transport": NativeReceiver(_quillon), "python thread": PythonReceiver()}
    native = NativeFloor(floor) if floor else None
    if native:
        receivers.update(native.receivers())
    sent = {name: {} for name in receivers}
    time.sleep(0.1)  # every thread settled in its wait
    step = interval / len(receivers)
    deadline = time.monotonic()
    for seq in range(count):
        for name, receiver in receivers.items():
            deadline += step
            pause = deadline - time.monotonic()
            if pause > 0:
                time.sleep(pause)
            packet = RTP.pack(0x80, 96, seq, seq * 960, 1)
            sent[name][seq] = now()
            receiver.sender.send(packet)
    time.sleep(0.2)
    if native:
        native.close()
    latencies = {}
    for name, receiver in receivers.items():
        receiver.close()
        latencies[name] = [(receiver.arrivals[seq] - t) / 1e3 for seq, t in sent[name].items()
                           if seq in receiver.arrivals]
    stamps = receivers["transport"].stamps
    if stamps:
        latencies["arrival stamp"] = [(stamps[seq] - t) / 1e3 for seq, t in sent["transport"].items() if seq in stamps]
    return latencies


def threads_named(names: tuple[str, ...]) -> list[int]:
    found = []
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm", encoding="ascii") as comm:
                if comm.read().strip() in names:
                    found.append(int(tid))
        except OSError:
            pass  # the thread ended meanwhile
    return found


def switches(tids: list[int]) -> int:
    """Context switches, voluntary and not, of these threads: each wake-up counts."""
    total = 0
    for tid in tids:
        try:
            with open(f"/proc/self/task/{tid}/status", encoding="ascii") as status:
                for line in status:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def process_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def idle_cost(seconds: float, tids) -> tuple[float, int]:
    """Share of one CPU this process used, and switches of the threads `tids()` names, over `seconds`."""
    time.sleep(0.3)  # past the threads' start
    watched = tids()
    cpu0, switches0, wall0 = process_cpu(), switches(watched), time.monotonic()
    time.sleep(seconds)
    cpu1, switches1, wall1 = process_cpu(), switches(watched), time.monotonic()
    return (cpu1 - cpu0) / (wall1 - wall0), switches1 - switches0


def report_close(closes: list[float], python_stops: list[float]) -> None:
    def spread(times: list[float]) -> str:
        ordered = sorted(times)
        return f"median {1e3 * ordered[len(ordered) // 2]:.2f} ms, slowest {1e3 * ordered[-1]:.2f} ms"

    print(f"close() of an idle transport: {spread(closes)}")
    print(f"python thread woken by a datagram and joined: {spread(python_stops)}")
    slowest = max(closes)
    print(f"goal: close() of an idle transport within {1e3 * CLOSE_GOAL:g} ms; slowest {1e3 * slowest:.2f} ms -> "
          f"{'MET' if slowest <= CLOSE_GOAL else 'NOT MET'}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--count", type=int, help="datagrams per receiver (default 1000, 300 with --quick)")
    parser.add_argument("--interval", type=float, default=0.01, help="seconds between datagrams to one receiver")
    parser.add_argument("--transports", type=int, default=20)
    parser.add_argument("--idle", type=float, help="seconds of idle measurement (default 5, 2 with --quick)")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--floor", default="build/handoff_floor", help="the handoff_floor executable")
    args = parser.parse_args()
    count = args.count or (300 if args.quick else 1000)
    idle_seconds = args.idle or (2.0 if args.quick else 5.0)

    _quillon = import_quillon()
    if _quillon is None:
        return 2
    print("receive_latency: loopback UDP, 127.0.0.1")
    print_machine(_quillon, f"; load average {os.getloadavg()[0]:.2f}")
    busy = system_busy()
    if busy is not None:
        print(f"load     : {100 * busy:.0f}% of the CPUs busy before the run"
              + ("  (other work is running: expect noisy figures)" if busy > 0.1 else ""))
    print()

    floor = args.floor if os.access(args.floor, os.X_OK) else None
    if floor is None:
        print(f"floor    : {args.floor} not built, measured without it")
    measure_latency(_quillon, 20, args.interval, floor)  # warm-up
    latencies = measure_latency(_quillon, count, args.interval, floor)
    print(f"latency, send -> listener call, {count} datagrams each, one per {args.interval * 1e3:g} ms, interleaved")
    print(f"{'receiver':<16}{'received':>10}{'p50 us':>10}{'p90 us':>10}{'p99 us':>10}{'max us':>10}")
    for name, values in latencies.items():
        print(f"{name:<16}{len(values):>10}{percentile(values, 0.5):>10.0f}{percentile(values, 0.9):>10.0f}"
              f"{percentile(values, 0.99):>10.0f}{max(values):>10.0f}")
    for label, fraction in (("p50", 0.5), ("p99", 0.99)):
        ours = percentile(latencies["transport"], fraction)
        peer = percentile(latencies["python thread"], fraction)
        bound = 1.5 * peer + 50
        verdict = "MET" if ours <= bound else "NOT MET"
        if floor:
            # Python's blocking recv can beat the native wait-then-receive: no less than nothing.
            python_cost = max(0.0, peer - percentile(latencies["native thread"], fraction))
            handoff = percentile(latencies["native handoff"], fraction)
            least = handoff + python_cost
            print(f"floor: native handoff {handoff:.0f} us + Python's own cost {python_cost:.0f} us = {least:.0f} us; "
                  f"transport {abs(ours - least):.0f} us {'above' if ours >= least else 'below'} it")
            if ours > bound and least > bound:
                verdict += ", the goal is below the floor"
        print(f"goal: transport {label} <= 1.5 x python thread + 50 us = {bound:.0f} us; measured {ours:.0f} us "
              f"({ours / peer:.2f}x) -> {verdict}")
    if "arrival stamp" in latencies:
        stamped = percentile(latencies["arrival stamp"], 0.99)
        called = percentile(latencies["transport"], 0.99)
        print(f"goal: recorded arrival - send time p99 < {ARRIVAL_GOAL_US:g} us (the listener call's p99 is "
              f"{called:.0f} us); measured {stamped:.0f} us -> {'MET' if stamped < ARRIVAL_GOAL_US else 'NOT MET'}")
    else:
        print("arrival stamp: this module has no arrival_times option")
    print()

    transports = []
    for _ in range(args.transports):
        t = _quillon.NativeUDPTransport(None, None)
        t.connect("127.0.0.1", 9)  # the discard port: nothing ever comes from it
        t.add_batch_listener(lambda packets: None, True, True)
        transports.append(t)
    native_cpu, native_switches = idle_cost(idle_seconds, lambda: threads_named(("quillon-udp-tra", "quillon-udp-dis")))
    starts = []
    for t in transports:
        start = time.perf_counter()
        t.close()
        starts.append(time.perf_counter() - start)
    peers = [PythonReceiver() for _ in range(args.transports)]
    python_cpu, python_switches = idle_cost(idle_seconds, lambda: [p.thread.native_id for p in peers])
    python_stops = []
    for p in peers:
        start = time.perf_counter()
        p.close()
        python_stops.append(time.perf_counter() - start)

    print(f"idle, {args.transports} receivers without traffic, {idle_seconds:g} s")
    print(f"{'receiver':<34}{'% of one CPU':>14}{'thread switches':>17}")
    print(f"{'transports (readers, dispatchers)':<34}{100 * native_cpu:>14.2f}{native_switches:>17}")
    print(f"{'python threads blocking in recv':<34}{100 * python_cpu:>14.2f}{python_switches:>17}")
    print(f"goal: {args.transports} idle transports < {100 * IDLE_GOAL:g}% of one CPU; measured "
          f"{100 * native_cpu:.2f}% -> {'MET' if native_cpu < IDLE_GOAL else 'NOT MET'}")
    print(f"goal: no reader or dispatcher wake-up without traffic; measured {native_switches} switches in "
          f"{idle_seconds:g} s -> {'MET' if native_switches == 0 else 'NOT MET'}")
    print()

    report_close(starts, python_stops)
    return 0


if __name__ == "__main__":
    sys.exit(main())
