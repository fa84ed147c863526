"""What the benchmarks share: the built module, the machine they ran on, and
loopback sockets set up the way the transport sets up its own."""

import os
import platform
import socket
import sys
import time


def import_quillon():
    """The built module, or None once the way to build it has been said."""
    try:
        import _quillon
    except ImportError as error:
        print(f"cannot import _quillon ({error}); build it and run with PYTHONPATH=build", file=sys.stderr)
        return None
    return _quillon


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as info:
            for line in info:
                key, _, value = line.partition(":")
                if key.strip() in ("model name", "Hardware", "cpu model", "Processor"):
                    return value.strip()
    except OSError:
        pass
    return platform.processor() or platform.machine() or "unknown"


def set_buffers(sock: socket.socket, size: int) -> None:
    # Best effort, as the transport does: some systems cap or refuse large sizes.
    for option in (socket.SO_SNDBUF, socket.SO_RCVBUF):
        try:
            sock.setsockopt(socket.SOL_SOCKET, option, size)
        except OSError:
            pass


def loopback_socket(buffer_size: int) -> socket.socket:
    """A UDP socket on 127.0.0.1 with both buffers asked for `buffer_size`."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    set_buffers(sock, buffer_size)
    sock.bind(("127.0.0.1", 0))
    return sock


def system_busy(seconds: float = 0.5) -> float | None:
    """Fraction of all CPUs busy over a short idle wait: other work on the machine."""
    def sample():
        with open("/proc/stat", encoding="ascii") as stat:
            fields = [int(v) for v in stat.readline().split()[1:]]
        return sum(fields), fields[3] + fields[4]  # total, idle + iowait
    try:
        total0, idle0 = sample()
        time.sleep(seconds)
        total1, idle1 = sample()
    except (OSError, ValueError, IndexError):
        return None
    return 1.0 - (idle1 - idle0) / max(total1 - total0, 1)


def print_machine(module, cpu_note: str = "") -> None:
    """The header lines that say where a bench ran: interpreter, CPU, system, module."""
    print(f"python   : {platform.python_implementation()} {platform.python_version()} ({sys.executable})")
    print(f"cpu      : {cpu_model()} x {os.cpu_count()}{cpu_note}")
    print(f"system   : {platform.system()} {platform.release()} {platform.machine()}")
    print(f"module   : {getattr(module, '__file__', '?')}")
