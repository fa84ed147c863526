"""Loopback send throughput: a Python socket loop against NativeUDPTransport.

Run from the repository root after building:

    PYTHONPATH=build .venv/bin/python bench/send_bench.py [--quick]

Not a test: it prints figures and ratios against a baseline measured in the
same run, and always exits 0 once the measurements complete.
"""

from __future__ import annotations

import argparse
import gc
import os
import platform
import socket
import statistics
import struct
import sys
import time

from machine import cpu_model, import_quillon, loopback_socket, set_buffers

DATAGRAM_SIZE = 1200
BATCH = 64
GOAL = 3.0  # send_packets against the Python send loop
BUFFER_SIZE = 4 * 1024 * 1024  # the transport's own default


def buffer_sizes(sock: socket.socket) -> tuple[int, int]:
    return (
        sock.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF),
        sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF),
    )


def fd_buffer_sizes(fd: int) -> tuple[int, int]:
    # fromfd duplicates the descriptor, so closing it leaves the transport's alone.
    dup = socket.fromfd(fd, socket.AF_INET, socket.SOCK_DGRAM)
    try:
        return buffer_sizes(dup)
    finally:
        dup.close()


def make_python_sender(buffer_size: int, port: int) -> socket.socket:
    # Set up like the transport's socket: same buffers, bound to any address.
    # Left blocking with no timeout, which makes send() a bare system call
    # (a timeout would add a poll); loopback UDP does not block here anyway.
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    set_buffers(sender, buffer_size)
    sender.bind(("0.0.0.0", 0))
    sender.connect(("127.0.0.1", port))
    return sender


def run_python_loop(send, batch, batches: int) -> None:
    for _ in range(batches):
        for packet in batch:
            send(packet)


def run_send_packets(send_packets, batch, batches: int) -> None:
    for _ in range(batches):
        send_packets(batch)


# Linux UDP generic segmentation offload: one send carries many equal-size
# datagrams that the stack splits late. Reference only, opt-in.
UDP_SEGMENT = getattr(socket, "UDP_SEGMENT", 103)
GSO_SEGMENTS = 32  # 64 x 1200 bytes exceeds the 65507-byte UDP payload limit


def gso_reference(sock: socket.socket, batch):
    ancillary = [(getattr(socket, "SOL_UDP", 17), UDP_SEGMENT, struct.pack("=H", DATAGRAM_SIZE))]
    chunks = [[b"".join(batch[i:i + GSO_SEGMENTS])] for i in range(0, len(batch), GSO_SEGMENTS)]
    try:
        if sock.sendmsg(chunks[0], ancillary) != GSO_SEGMENTS * DATAGRAM_SIZE:
            return None
    except OSError:
        return None

    def run(sendmsg, _batch, batches: int) -> None:
        for _ in range(batches):
            for chunk in chunks:
                sendmsg(chunk, ancillary)

    return run


def timed(run, sender, batch, batches: int) -> float:
    gc.disable()
    try:
        start = time.perf_counter()
        run(sender, batch, batches)
        return time.perf_counter() - start
    finally:
        gc.enable()


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short run: fewer, smaller repetitions")
    parser.add_argument("--count", type=int, help="datagrams per timed repetition (rounded to 64)")
    parser.add_argument("--repeat", type=int, help="timed repetitions per mode")
    parser.add_argument("--gso-reference", action="store_true",
                        help="also time Python sendmsg with UDP_SEGMENT (not part of the goal)")
    parser.add_argument("--buffer-size", type=int, default=BUFFER_SIZE,
                        help="SO_SNDBUF/SO_RCVBUF for every socket (default %(default)s)")
    args = parser.parse_args()

    count = args.count or (51_200 if args.quick else 200_000)
    repeat = args.repeat or (3 if args.quick else 7)
    batches = max(1, round(count / BATCH))
    count = batches * BATCH

    _quillon = import_quillon()
    if _quillon is None:
        return 2

    print("send_bench: loopback UDP, 127.0.0.1")
    print(f"python   : {platform.python_implementation()} {platform.python_version()} ({sys.executable})")
    print(f"cpu      : {cpu_model()} x {os.cpu_count()}")
    print(f"system   : {platform.system()} {platform.release()} {platform.machine()}")
    print(f"module   : {getattr(_quillon, '__file__', '?')}")

    # Never read: on Linux a full receive queue drops at the receiver without
    # pushing back on the sender, so no reader thread competes for the CPUs.
    receiver = loopback_socket(args.buffer_size)
    port = receiver.getsockname()[1]
    py_sender = make_python_sender(args.buffer_size, port)
    transport = _quillon.NativeUDPTransport(args.buffer_size, None)
    try:
        transport.connect("127.0.0.1", port)

        print(f"buffers  : requested {args.buffer_size}; (SO_SNDBUF, SO_RCVBUF) as granted: "
              f"python {buffer_sizes(py_sender)}, transport {fd_buffer_sizes(transport.fileno())}, "
              f"receiver {buffer_sizes(receiver)}")
        print(f"workload : {count} datagrams of {DATAGRAM_SIZE} bytes per repetition, "
              f"{repeat} repetitions per mode after a warm-up, modes interleaved")
        print()

        # Distinct payloads, all built before timing; every mode sends these same 64.
        batch = [os.urandom(DATAGRAM_SIZE) for _ in range(BATCH)]
        first = transport.send_packets(batch)
        if first != (BATCH, BATCH * DATAGRAM_SIZE):
            print(f"send_packets returned {first!r}, expected {(BATCH, BATCH * DATAGRAM_SIZE)!r}",
                  file=sys.stderr)
            return 2

        modes = [
            ("python socket.send loop", run_python_loop, py_sender.send),
            ("send_packet loop", run_python_loop, transport.send_packet),
            (f"send_packets x{BATCH}", run_send_packets, transport.send_packets),
        ]
        if args.gso_reference:
            run_gso = gso_reference(py_sender, batch)
            if run_gso is None:
                print("gso reference: UDP_SEGMENT unavailable here, skipped")
            else:
                modes.append((f"ref: sendmsg GSO x{GSO_SEGMENTS}", run_gso, py_sender.sendmsg))
        # Warm-up: caches, branch predictors, CPU clocks, the receiver queue filling.
        warm_batches = max(1, batches // 4)
        for _, run, sender in modes:
            timed(run, sender, batch, warm_batches)

        before = transport.stats()["packets_sent"]
        seconds: dict[str, list[float]] = {name: [] for name, _, _ in modes}
        # Interleaved so drift or a noisy neighbour hits every mode alike.
        for _ in range(repeat):
            for name, run, sender in modes:
                seconds[name].append(timed(run, sender, batch, batches))
        sent_by_transport = transport.stats()["packets_sent"] - before
        expected = 2 * repeat * count
        if sent_by_transport != expected:
            print(f"warning: transport counted {sent_by_transport} datagrams, expected {expected}",
                  file=sys.stderr)
    finally:
        transport.close()
        py_sender.close()
        receiver.close()

    best = {name: count / min(times) for name, times in seconds.items()}
    median = {name: count / statistics.median(times) for name, times in seconds.items()}
    baseline = modes[0][0]
    print(f"{'mode':<26}{'best M dgram/s':>16}{'median M dgram/s':>18}{'x python (best)':>17}"
          f"{'x python (median)':>19}")
    for name, _, _ in modes:
        print(f"{name:<26}{best[name] / 1e6:>16.3f}{median[name] / 1e6:>18.3f}"
              f"{best[name] / best[baseline]:>17.2f}{median[name] / median[baseline]:>19.2f}")

    ratio = best[f"send_packets x{BATCH}"] / best[baseline]
    print()
    print(f"goal: send_packets >= {GOAL:.1f}x the Python send loop; "
          f"measured {ratio:.2f}x -> {'MET' if ratio >= GOAL else 'NOT MET'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
