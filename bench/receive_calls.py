"""System calls per datagram of the transport's reader under receive_bench's flood.

Run from the repository root after building, as root (or with
perf_event_paranoid low enough to read syscall tracepoints):

    PYTHONPATH=build .venv/bin/python bench/receive_calls.py [--runs N]

Counts rather than time, so it stays meaningful on a loaded machine: perf
counts the recvmmsg calls this process makes while the sender floods a
NativeUDPTransport batch listener (the Python side makes none, so they are
all the reader's), and the transport's own packets_received counts the
datagrams. Prints calls per datagram, datagrams per call, and datagrams/s for
information. Not a test; exits 0 once the measurements complete.
"""

from __future__ import annotations

import argparse
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from receive_bench import BUFFER_SIZE, Sender, local_port, monotonic, wait_quiet  # noqa: E402

EVENT = "syscalls:sys_enter_recvmmsg"


def count_calls(args: argparse.Namespace) -> tuple[int, int, float]:
    """One flood: (recvmmsg calls, datagrams received, datagrams/s)."""
    import _quillon
    transport = _quillon.NativeUDPTransport(args.buffer_size, None)
    delivered = 0
    last = 0.0

    def on_batch(batch) -> None:
        nonlocal delivered, last
        delivered += len(batch)
        last = monotonic()

    try:
        sender = Sender(args, local_port(transport.fileno()), args.duration)
        try:
            transport.connect("127.0.0.1", sender.port)
            transport.add_batch_listener(on_batch, True, False)
            perf = subprocess.Popen(["perf", "stat", "-x,", "-e", EVENT, "-p", str(os.getpid())],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            time.sleep(0.3)  # perf attaches
            sender.go()
            wait_quiet(sender, lambda: delivered)
            perf.send_signal(signal.SIGINT)
            _, report = perf.communicate()
            sender.finish()
        finally:
            sender.kill()
        received = transport.stats()["packets_received"]
    finally:
        transport.close()
    calls = next((int(line.split(",")[0]) for line in report.splitlines() if EVENT in line), None)
    if calls is None:
        raise RuntimeError(f"perf gave no count: {report.strip()}")
    rate = delivered / (max(last, sender.end) - sender.start) if delivered else 0.0
    return calls, received, rate


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rate", type=float, default=4.0e6)
    parser.add_argument("--duration", type=float, default=1.0)
    parser.add_argument("--buffer-size", type=int, default=BUFFER_SIZE)
    parser.add_argument("--sender", choices=("native", "gso", "plain"), default="native",
                        help="as receive_bench.py's --sender")
    args = parser.parse_args()
    args.sender_cpu = None
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) >= 2:
        args.sender_cpu = cpus[-1]
        os.sched_setaffinity(0, set(cpus[:-1]))
    print(f"sender: {args.sender}, {args.rate * args.duration:.0f} datagrams per run")
    print(f"{'run':>4}{'recvmmsg calls':>16}{'datagrams':>11}{'calls/dgram':>13}{'dgrams/call':>13}"
          f"{'M dgram/s':>11}")
    totals = [0, 0]
    for run in range(args.runs):
        calls, received, rate = count_calls(args)
        totals[0] += calls
        totals[1] += received
        print(f"{run:>4}{calls:>16}{received:>11}{calls / max(received, 1):>13.4f}"
              f"{received / max(calls, 1):>13.2f}{rate / 1e6:>11.3f}")
    print(f"{'all':>4}{totals[0]:>16}{totals[1]:>11}{totals[0] / max(totals[1], 1):>13.4f}"
          f"{totals[1] / max(totals[0], 1):>13.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
