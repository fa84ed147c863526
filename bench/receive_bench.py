"""Loopback receive throughput: NativeUDPTransport batch listener against Python receivers.

Run from the repository root after building:

    PYTHONPATH=build .venv/bin/python bench/receive_bench.py [--quick]

Not a test: it prints figures and ratios against peers measured in the same
run, and always exits 0 once the measurements complete.

A separate sender process, on a CPU of its own where there are two or more,
floods 1200-byte RTP datagrams to 127.0.0.1: the same count (rate x
duration), paced to at most the same rate, for every receiver. Each receiver
counts what reaches Python code:

(a) a NativeUDPTransport batch listener (len(tuple) per call);
(b) a blocking socket.recv loop on a connected socket, idle timeout set with
    SO_RCVTIMEO (settimeout would add a poll per call);
(c) a uvloop DatagramProtocol;
(d) a stock asyncio DatagramProtocol.

Delivered/s is the count delivered over the time from the sender's first
datagram to the receiver's last delivery, so a receiver slower than the
offered load is measured at its own pace, backlog drained included. Loss is
datagrams sent minus datagrams delivered. CPU us/dgram is the receiving
process's CPU time per delivered datagram, all its threads included.
"""

from __future__ import annotations

import argparse
import asyncio
import os
import resource
import socket
import statistics
import struct
import subprocess
import sys
import time

from machine import import_quillon, loopback_socket, print_machine, set_buffers, system_busy

DATAGRAM_SIZE = 1200
SEND_BATCH = 64
BUFFER_SIZE = 4 * 1024 * 1024  # the transport's own default
CHUNK = 128  # receivers stamp their last-delivery time once per this many
IDLE = 0.25  # seconds without a delivery, after the sender ended, that end a run
DRAIN_LIMIT = 60.0  # seconds a receiver may take to drain its backlog
GOALS = {"python recv loop": 2.0, "uvloop": 3.0}  # batch listener at least this many times

monotonic = time.monotonic  # CLOCK_MONOTONIC on Linux: comparable across processes


def granted_rcvbuf(fd: int) -> int:
    # fromfd duplicates the descriptor, so closing it leaves the original alone.
    dup = socket.fromfd(fd, socket.AF_INET, socket.SOCK_DGRAM)
    try:
        return dup.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
    finally:
        dup.close()


def local_port(fd: int) -> int:
    dup = socket.fromfd(fd, socket.AF_INET, socket.SOCK_DGRAM)
    try:
        return dup.getsockname()[1]
    finally:
        dup.close()


def kernel_drops(port: int) -> int | None:
    # Datagrams the kernel dropped at this socket (receive queue full): the
    # last column of its /proc/net/udp line.
    try:
        with open("/proc/net/udp", encoding="ascii") as table:
            next(table)
            for line in table:
                fields = line.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == port:
                    return int(fields[-1])
    except (OSError, ValueError, IndexError, StopIteration):
        pass
    return None


def process_cpu() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def thread_cpu() -> dict[str, float]:
    """CPU seconds of this process's threads, summed by thread name."""
    tick = os.sysconf("SC_CLK_TCK")
    totals: dict[str, float] = {}
    try:
        for tid in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{tid}/stat", encoding="ascii", errors="replace") as stat:
                text = stat.read()
            name = text[text.index("(") + 1:text.rindex(")")]
            fields = text[text.rindex(")") + 2:].split()
            totals[name] = totals.get(name, 0.0) + (int(fields[11]) + int(fields[12])) / tick
    except (OSError, ValueError, IndexError):
        pass
    return totals


def rtp_datagrams(count: int) -> list[bytes]:
    # Version 2, payload type 96: RTP to the transport's classifier.
    header = struct.Struct("!BBHII")
    body = os.urandom(DATAGRAM_SIZE - header.size)
    return [header.pack(0x80, 96, seq, seq * 960, 0x1234ABCD) + body for seq in range(count)]


# --- sender process ---------------------------------------------------------

def sender_main(args: argparse.Namespace) -> int:
    """Child: sends rate x duration datagrams to 127.0.0.1:port on "go"."""
    batch = rtp_datagrams(SEND_BATCH)
    if args.sender == "native":
        import _quillon
        transport = _quillon.NativeUDPTransport(args.buffer_size, None)
        transport.connect("127.0.0.1", args.port)
        port = local_port(transport.fileno())

        def send() -> None:
            transport.send_packets(batch)
    elif args.sender == "plain":
        # One send per datagram, no segmentation: nothing for receive offload
        # to merge, as from senders that do not segment.
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        set_buffers(sock, args.buffer_size)
        sock.connect(("127.0.0.1", args.port))
        port = sock.getsockname()[1]
        send_one = sock.send

        def send() -> None:
            for datagram in batch:
                send_one(datagram)
    else:
        # Python sendmsg with UDP_SEGMENT: one call, 32 datagrams split late.
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        set_buffers(sock, args.buffer_size)
        sock.connect(("127.0.0.1", args.port))
        port = sock.getsockname()[1]
        ancillary = [(getattr(socket, "SOL_UDP", 17), getattr(socket, "UDP_SEGMENT", 103),
                      struct.pack("=H", DATAGRAM_SIZE))]
        halves = [[b"".join(batch[:32])], [b"".join(batch[32:])]]
        sendmsg = sock.sendmsg

        def send() -> None:
            sendmsg(halves[0], ancillary)
            sendmsg(halves[1], ancillary)

    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})
    print(port, flush=True)
    total = max(1, round(args.rate * args.duration / SEND_BATCH))
    interval = SEND_BATCH / args.rate
    sys.stdin.readline()  # "go"

    sent = 0
    start = monotonic()
    # Paced to the offered rate: a batch whenever one is due, a short sleep
    # otherwise, so bursts stay far below what the receive buffer holds.
    while sent < total:
        ahead = start + (sent + 1) * interval - monotonic()
        if ahead > 0:
            time.sleep(ahead)
            continue
        send()
        sent += 1
    end = monotonic()
    print(sent * SEND_BATCH, repr(start), repr(end), flush=True)
    return 0


class Sender:
    """A paced sender process aimed at one receiver port."""

    def __init__(self, args: argparse.Namespace, target_port: int, duration: float):
        command = [sys.executable, os.path.abspath(__file__), "--sender-child",
                   "--port", str(target_port), "--rate", str(args.rate), "--duration", str(duration),
                   "--sender", args.sender, "--buffer-size", str(args.buffer_size)]
        if args.sender_cpu is not None:
            command += ["--cpu", str(args.sender_cpu)]
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        line = self.process.stdout.readline()
        if not line:
            self.process.wait()
            raise RuntimeError("sender process failed to start")
        self.port = int(line)
        self.sent = 0
        self.start = self.end = 0.0

    def go(self) -> None:
        self.process.stdin.write("go\n")
        self.process.stdin.flush()

    def done(self) -> bool:
        return self.process.poll() is not None

    def finish(self) -> None:
        line = self.process.stdout.readline()
        self.process.wait()
        if not line:
            raise RuntimeError("sender process failed")
        sent, start, end = line.split()
        self.sent, self.start, self.end = int(sent), float(start), float(end)

    def kill(self) -> None:
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def wait_quiet(sender: Sender, count) -> None:
    """Sleeps (lock released) until the sender ended and count() stays put for IDLE."""
    while not sender.done():
        time.sleep(0.05)
    deadline = monotonic() + DRAIN_LIMIT
    seen, since = count(), monotonic()
    while monotonic() < deadline:
        time.sleep(0.05)
        now_count, now = count(), monotonic()
        if now_count != seen:
            seen, since = now_count, now
        elif now - since >= IDLE:
            return


# --- receivers ----------------------------------------------------------------

class Run:
    """One receiver's figures for one run."""

    def __init__(self, sender: Sender, delivered: int, last: float, drops, cpu: float, note: str = ""):
        self.sent = sender.sent
        self.offered = sender.sent / (sender.end - sender.start)
        self.delivered = delivered
        self.loss = sender.sent - delivered
        # A receiver that kept pace ends with the sender; a slower one later.
        self.rate = delivered / (max(last, sender.end) - sender.start) if delivered else 0.0
        self.drops = drops
        # Receiver process CPU, idle tail included, per delivered datagram.
        self.cpu_per = cpu / delivered if delivered else 0.0
        self.note = note


def run_batch_listener(args: argparse.Namespace, duration: float):
    import _quillon
    transport = _quillon.NativeUDPTransport(args.buffer_size, None)
    delivered = 0
    last = 0.0

    def on_batch(batch) -> None:
        nonlocal delivered, last
        delivered += len(batch)
        last = monotonic()

    try:
        port = local_port(transport.fileno())
        sender = Sender(args, port, duration)
        try:
            transport.connect("127.0.0.1", sender.port)
            transport.add_batch_listener(on_batch, True, False)
            cpu = process_cpu()
            sender.go()
            wait_quiet(sender, lambda: delivered)
            cpu = process_cpu() - cpu
            threads = thread_cpu()  # the transport's threads are new with it
            sender.finish()
        finally:
            sender.kill()
        drops = kernel_drops(port)
        stats = transport.stats()
    finally:
        transport.close()
    # Thread names as the kernel keeps them: the first 15 characters.
    reader, dispatcher = (threads.get(name, 0.0) / max(delivered, 1) * 1e6
                          for name in ("quillon-udp-tra", "quillon-udp-dis"))
    note = (f"reader took {stats['packets_received']}, queue max "
            f"{stats['dispatch_queue_max_pending']} batches; CPU us/dgram: reader "
            f"{reader:.2f}, dispatcher {dispatcher:.2f}")
    return Run(sender, delivered, last, drops, cpu, note)


def run_recv_loop(args: argparse.Namespace, duration: float):
    sock = loopback_socket(args.buffer_size)
    port = sock.getsockname()[1]
    timeval = struct.Struct("@ll")
    delivered = 0
    last = 0.0
    try:
        sender = Sender(args, port, duration)
        try:
            sock.connect(("127.0.0.1", sender.port))
            # No settimeout: the socket stays blocking, so recv is one system
            # call; the kernel's own timeout ends the loop once the flood stops.
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, timeval.pack(5, 0))
            cpu = process_cpu()
            sender.go()
            recv = sock.recv
            recv(2048)
            delivered = 1
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO,
                            timeval.pack(0, int(IDLE * 1e6)))
            chunk = range(CHUNK)
            while True:
                taken = 0
                try:
                    for taken in chunk:
                        recv(2048)
                except BlockingIOError:
                    delivered += taken
                    if sender.done():
                        break
                    continue
                delivered += CHUNK
                last = monotonic()
            cpu = process_cpu() - cpu
            sender.finish()
        finally:
            sender.kill()
        drops = kernel_drops(port)
    finally:
        sock.close()
    return Run(sender, delivered, last, drops, cpu)


class CountingProtocol(asyncio.DatagramProtocol):
    def __init__(self) -> None:
        self.delivered = 0
        self.last = 0.0

    def datagram_received(self, data, addr) -> None:
        delivered = self.delivered + 1
        self.delivered = delivered
        if not delivered % CHUNK:
            self.last = monotonic()


def run_event_loop(args: argparse.Namespace, duration: float, new_loop):
    sock = loopback_socket(args.buffer_size)
    port = sock.getsockname()[1]
    protocol = CountingProtocol()
    drops = None
    cpu = 0.0

    async def flood(sender: Sender) -> None:
        nonlocal drops, cpu
        loop = asyncio.get_running_loop()
        transport, _ = await loop.create_datagram_endpoint(lambda: protocol, sock=sock)
        try:
            cpu = process_cpu()
            sender.go()
            while not sender.done():
                await asyncio.sleep(0.05)
            deadline = monotonic() + DRAIN_LIMIT
            seen, since = protocol.delivered, monotonic()
            while monotonic() < deadline:
                await asyncio.sleep(0.05)
                if protocol.delivered != seen:
                    seen, since = protocol.delivered, monotonic()
                elif monotonic() - since >= IDLE:
                    break
            cpu = process_cpu() - cpu
            drops = kernel_drops(port)  # before close() takes the socket away
        finally:
            transport.close()

    loop = new_loop()
    try:
        sender = Sender(args, port, duration)
        try:
            sock.connect(("127.0.0.1", sender.port))
            loop.run_until_complete(flood(sender))
            sender.finish()
        finally:
            sender.kill()
    finally:
        loop.close()
        sock.close()
    return Run(sender, protocol.delivered, protocol.last, drops, cpu)


def uvloop_factory():
    try:
        import uvloop
    except ImportError:
        return None
    return uvloop.new_event_loop


# --- main -----------------------------------------------------------------------

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short run: one shorter repetition")
    parser.add_argument("--rate", type=float, default=4.0e6,
                        help="offered datagrams/second (default %(default).0f)")
    parser.add_argument("--duration", type=float, help="seconds of sending per run")
    parser.add_argument("--repeat", type=int, help="runs per receiver, interleaved")
    parser.add_argument("--sender", choices=("native", "gso", "plain"), default="native",
                        help="native: send_packets x64 (sendmmsg + UDP_SEGMENT); "
                             "gso: Python sendmsg with UDP_SEGMENT x32; "
                             "plain: Python send, one datagram per call")
    parser.add_argument("--buffer-size", type=int, default=BUFFER_SIZE,
                        help="SO_RCVBUF/SO_SNDBUF for every socket (default %(default)s)")
    parser.add_argument("--no-pin", action="store_true",
                        help="do not give the sender a CPU of its own")
    parser.add_argument("--sender-child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--cpu", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.sender_child:
        return sender_main(args)

    args.sender_cpu = None
    cpus = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
    if not args.no_pin and len(cpus) >= 2:
        # The sender gets one CPU, every receiver the rest: the same offered
        # load and the same CPU budget whichever receiver runs.
        args.sender_cpu = cpus[-1]
        os.sched_setaffinity(0, set(cpus[:-1]))
    duration = args.duration or (1.0 if args.quick else 2.0)
    repeat = args.repeat or (1 if args.quick else 5)

    _quillon = import_quillon()
    if _quillon is None:
        return 2

    receivers = [("batch listener", run_batch_listener), ("python recv loop", run_recv_loop)]
    new_uvloop = uvloop_factory()
    if new_uvloop is not None:
        receivers.append(("uvloop", lambda a, d: run_event_loop(a, d, new_uvloop)))
    receivers.append(("asyncio", lambda a, d: run_event_loop(a, d, asyncio.new_event_loop)))

    print("receive_bench: loopback UDP, 127.0.0.1")
    print_machine(_quillon)
    if new_uvloop is None:
        print("uvloop   : not installed (pip install -r bench/requirements.txt), skipped")
    probe = loopback_socket(args.buffer_size)
    if args.sender_cpu is None:
        print("cpus     : not pinned; sender and receivers share every CPU")
    else:
        print(f"cpus     : sender on CPU {args.sender_cpu}, receivers on "
              f"{','.join(map(str, sorted(os.sched_getaffinity(0))))}")
    busy = system_busy()
    if busy is not None:
        print(f"load     : {100 * busy:.0f}% of the CPUs busy before the run"
              + ("  (other work is running: expect noisy figures)" if busy > 0.1 else ""))
    print(f"buffers  : SO_RCVBUF requested {args.buffer_size}, granted {granted_rcvbuf(probe.fileno())}")
    probe.close()
    sender_name = {"native": "send_packets x64", "gso": "sendmsg UDP_SEGMENT x32",
                   "plain": "send x1"}[args.sender]
    count = max(1, round(args.rate * duration / SEND_BATCH)) * SEND_BATCH
    print(f"workload : {count} RTP datagrams of {DATAGRAM_SIZE} bytes per run, paced to at most "
          f"{args.rate / 1e6:.2f} M/s ({duration:g} s), sent by another process ({sender_name}); "
          f"{repeat} run(s) per receiver, interleaved, after a warm-up")
    print()

    # Warm-up: imports, first thread starts, CPU clocks.
    for _, run in receivers:
        run(args, min(duration, 0.3))

    runs: dict[str, list[Run]] = {name: [] for name, _ in receivers}
    for _ in range(repeat):
        for name, run in receivers:
            runs[name].append(run(args, duration))

    print(f"{'receiver':<18}{'offered M/s':>12}{'sent':>10}{'delivered':>11}{'loss':>10}"
          f"{'loss %':>8}{'kernel drops':>14}{'M dgram/s':>11}{'CPU us/dgram':>14}")
    for name, _ in receivers:
        for run in runs[name]:
            drops = "?" if run.drops is None else str(run.drops)
            print(f"{name:<18}{run.offered / 1e6:>12.3f}{run.sent:>10}{run.delivered:>11}{run.loss:>10}"
                  f"{100 * run.loss / run.sent:>8.1f}{drops:>14}{run.rate / 1e6:>11.3f}"
                  f"{run.cpu_per * 1e6:>14.2f}"
                  + (f"   ({run.note})" if run.note else ""))
    print()

    best = {name: max(r.rate for r in rs) for name, rs in runs.items()}
    median = {name: statistics.median(r.rate for r in rs) for name, rs in runs.items()}
    cpu = {name: statistics.median(r.cpu_per for r in rs) for name, rs in runs.items()}
    print(f"{'receiver':<18}{'best M dgram/s':>16}{'median M dgram/s':>18}{'median CPU us/dgram':>21}")
    for name, _ in receivers:
        print(f"{name:<18}{best[name] / 1e6:>16.3f}{median[name] / 1e6:>18.3f}{cpu[name] * 1e6:>21.2f}")
    for name, _ in receivers:
        kept_up = [r for r in runs[name] if r.loss <= 0.01 * r.sent]
        if kept_up:
            print(f"note: {name} kept up with the sender in {len(kept_up)} of {len(runs[name])} run(s) "
                  f"(loss <= 1%): that figure is the sender's pace, a floor for the receiver")
    print()

    for peer, goal in GOALS.items():
        if peer not in best:
            print(f"goal: batch listener >= {goal:.1f}x {peer}: not measured")
            continue
        ratio = median["batch listener"] / median[peer] if median[peer] else float("inf")
        ratio_best = best["batch listener"] / best[peer] if best[peer] else float("inf")
        print(f"goal: batch listener >= {goal:.1f}x {peer} (delivered/s); measured {ratio:.2f}x "
              f"(median), {ratio_best:.2f}x (best) -> {'MET' if ratio >= goal else 'NOT MET'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
