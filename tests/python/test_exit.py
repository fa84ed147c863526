"""The process ends cleanly at exit while threads are inside the module: Python
threads inside members that let the interpreter lock go, and dispatchers that
a listener let go. Each shape runs in many short subprocesses at once, since a
fault at exit shows only in some runs."""

import concurrent.futures
import os
import pathlib
import signal
import subprocess
import sys

import pytest

import _quillon

RUNS = 30
# Where this run found the module, so the subprocesses use the same one.
MODULE_DIR = pathlib.Path(_quillon.__file__).parent

# Sets up a transport talking to a plain socket on 127.0.0.1 and a crypto
# object, for the shapes below.
PRELUDE = """
import socket, sys, threading, time
from _quillon import NativeUDPTransport, TransportCrypto
sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sink.bind(("127.0.0.1", 0))
port = sink.getsockname()[1]
transport = NativeUDPTransport(None, None)
transport.connect("127.0.0.1", port)
crypto = TransportCrypto("aead_aes256_gcm_rtpsize", bytes(32))
header = bytes([0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1])
sealed = crypto.encrypt_rtp(header, bytes(160))
rtcp_sealed = crypto.encrypt_rtcp(bytes([0x80, 0xC8, 0, 6, 0, 0, 0, 1]), bytes(20))

# Python code that lets the lock go while a member is running: between the
# items it iterates, and when the member drops the last reference to them.
def sleepy_packets():
    while True:
        time.sleep(0.0001)
        yield b"x" * 100

class SleepyFinaliser(bytes):
    def __del__(self):
        time.sleep(0.0001)

    def __call__(self, packet):
        pass

def packets_with_sleepy_finalisers():
    for _ in range(4):
        yield SleepyFinaliser(b"x" * 100)

def transport_with_sleepy_listener():
    t = NativeUDPTransport(None, None)
    t.add_listener(SleepyFinaliser(), True, True)
    t.close()

def spin(member):
    def loop():
        while True:
            try:
                member()
            except OSError:
                pass
    for _ in range(3):
        threading.Thread(target=loop, daemon=True).start()
"""

# Each: the member a Python thread loops on while the main thread ends.
MEMBERS = {
    "send_packet": "lambda: transport.send_packet(b'x' * 200)",
    "send_packets": "lambda: transport.send_packets([b'x' * 200] * 8)",
    "connect": "lambda: transport.connect('127.0.0.1', port)",
    "discover_ip": "lambda: transport.discover_ip(1, 0.001)",
    "encrypt_rtp": "lambda: crypto.encrypt_rtp(header, bytes(160))",
    "encrypt_rtcp": "lambda: crypto.encrypt_rtcp(header[:8], bytes(20))",
    "decrypt_rtp_packets": "lambda: crypto.decrypt_rtp_packets([sealed] * 4)",
    "decrypt_rtcp_packets": "lambda: crypto.decrypt_rtcp_packets(rtcp_sealed, 8)",
    "close": "lambda: NativeUDPTransport(None, None).close()",
    "send_packets_from_sleepy_generator": "lambda: transport.send_packets(sleepy_packets())",
    "send_packets_with_sleepy_finalisers": "lambda: transport.send_packets(packets_with_sleepy_finalisers())",
    "dropping_a_sleepy_listener": "transport_with_sleepy_listener",
}

# A listener closes its own transport (so its dispatcher is let go), then
# sleeps, letting the interpreter lock go inside the dispatcher.
LISTENER_CLOSES_ITS_TRANSPORT = """
closing = threading.Event()
def listener(packet):
    transport.close()
    closing.set()
    for _ in range(20):
        time.sleep(0.001)
transport.add_listener(listener, True, True)
sink.sendto(header, ("127.0.0.1", port_of(transport)))
closing.wait(5)
"""

# Listeners keep opening transports with their own listeners, also while the
# exit hook closes the ones it knows.
LISTENER_OPENS_TRANSPORTS = """
opened = []
def listener(packet):
    t = NativeUDPTransport(None, None)
    t.connect("127.0.0.1", port)
    t.add_listener(listener, True, True)
    opened.append(t)
    sink.sendto(header, ("127.0.0.1", port_of(t)))
    sink.sendto(header, ("127.0.0.1", port_of(transport)))
    time.sleep(0.001)
transport.add_listener(listener, True, True)
sink.sendto(header, ("127.0.0.1", port_of(transport)))
while len(opened) < 2:
    time.sleep(0.001)
"""

# A transport's own port, for the sink to send to.
PORT_OF = """
import os
def port_of(t):
    dup = socket.socket(fileno=os.dup(t.fileno()))
    try:
        return dup.getsockname()[1]
    finally:
        dup.close()
"""


def script_for_member(expression):
    return PRELUDE + f"spin({expression})\ntime.sleep(0.03)\n"


def script_for_listener(body):
    return PRELUDE + PORT_OF + body


SHAPES = {f"member:{name}": script_for_member(expression) for name, expression in MEMBERS.items()}
SHAPES["listener_closes_its_transport"] = script_for_listener(LISTENER_CLOSES_ITS_TRANSPORT)
SHAPES["listener_opens_transports"] = script_for_listener(LISTENER_OPENS_TRANSPORTS)


@pytest.fixture(scope="module")
def outcomes():
    """Runs every shape RUNS times, all in one pool so that the runs of
    different shapes overlap; maps each shape to its failed runs."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(MODULE_DIR), env.get("PYTHONPATH")]))

    def one(shape):
        try:
            done = subprocess.run([sys.executable, "-c", SHAPES[shape]], env=env, capture_output=True, timeout=20)
        except subprocess.TimeoutExpired:
            return shape, "hung", ""
        return shape, done.returncode, done.stderr.decode(errors="replace")[-600:]

    failed = {shape: [] for shape in SHAPES}
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        for shape, code, err in pool.map(one, [shape for shape in SHAPES for _ in range(RUNS)]):
            if code != 0:
                failed[shape].append((code, err))
    return failed


# CPython 3.10 itself can crash at exit when a daemon thread is retaking the
# interpreter lock: a thread in take_gil checks whether the runtime is ending,
# is preempted, and then writes into the freed interpreter. Any extension that
# lets the lock go reaches it under load (hashlib does, with no module of ours
# loaded); 3.11 and later do not. On 3.10 such a SIGSEGV is reported, not failed.
PYTHON_RACES_AT_EXIT = sys.version_info < (3, 11)


@pytest.mark.parametrize("shape", sorted(SHAPES))
def test_exit_is_clean(outcomes, shape):
    failures = outcomes[shape]
    tolerated = [f for f in failures if PYTHON_RACES_AT_EXIT and f[0] == -signal.SIGSEGV]
    others = [f for f in failures if f not in tolerated]
    assert not others, f"{len(others)} of {RUNS} runs failed; first: {others[0]}"
    if tolerated:
        pytest.xfail(f"{len(tolerated)} of {RUNS} runs ended in SIGSEGV inside CPython 3.10's take_gil at exit")
