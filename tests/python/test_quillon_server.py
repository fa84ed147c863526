"""quillon.server: control answers, forwarding between participants, and
impairments that a seed makes reproducible."""

from __future__ import annotations

import socket
import struct
import subprocess
import sys
import threading
import time
import tracemalloc
from collections import Counter

import pytest

from _quillon import NativeUDPTransport
from datagrams import wait_until
from quillon.server import Impairer, Impairment, MediaServer


def numbered(n: int) -> bytes:
    return bytes([0x80, 0x60]) + struct.pack("!HII", n & 0xFFFF, n, 1) + bytes(20)


# --- Decisions ------------------------------------------------------------------


def decisions(impairment, seed, count=20000):
    impairer = Impairer(impairment, seed)
    out = []
    for _ in range(count):
        delays = impairer.decide()
        out.append((tuple(delays), impairer.ordered))
    return out


def runs_of_loss(decided):
    runs, current = [], 0
    for delays, _ in decided:
        if not delays:
            current += 1
        elif current:
            runs.append(current)
            current = 0
    return runs


@pytest.mark.parametrize("loss, burst", [(0.05, 1.0), (0.03, 3.0), (0.2, 5.0)])
def test_loss_fraction_and_burst_length_follow_the_settings(loss, burst):
    decided = decisions(Impairment(loss=loss, burst=burst), seed=1, count=60000)
    lost = sum(1 for delays, _ in decided if not delays) / len(decided)
    assert lost == pytest.approx(loss, rel=0.2)
    runs = runs_of_loss(decided)
    assert sum(runs) / len(runs) == pytest.approx(burst / (1 - loss) if burst == 1.0 else burst, rel=0.2)


def test_duplication_reordering_jitter_and_delay_follow_the_settings():
    impairment = Impairment(duplicate=0.1, reorder=0.05, reorder_ms=15, jitter_ms=20, delay_ms=30)
    decided = decisions(impairment, seed=2)
    assert sum(1 for d, _ in decided if len(d) == 2) / len(decided) == pytest.approx(0.1, rel=0.15)
    assert sum(1 for _, ordered in decided if not ordered) / len(decided) == pytest.approx(0.05, rel=0.2)
    for delays, ordered in decided:
        low, high = (0.030, 0.050) if ordered else (0.045, 0.065)
        assert low <= delays[0] <= high
        assert all(later >= delays[0] for later in delays[1:])


def test_the_same_seed_makes_the_same_decisions_and_settings_do_not_disturb_each_other():
    impairment = Impairment(loss=0.05, burst=2, duplicate=0.02, reorder=0.02, jitter_ms=10)
    assert decisions(impairment, seed=5) == decisions(impairment, seed=5)
    assert decisions(impairment, seed=5) != decisions(impairment, seed=6)
    lossy = decisions(Impairment(loss=0.05, burst=2), seed=5)
    assert [not d for d, _ in lossy] == [not d for d, _ in decisions(impairment, seed=5)]


def test_settings_out_of_range_are_refused():
    for bad in [dict(loss=1.5), dict(duplicate=-0.1), dict(burst=0.5), dict(jitter_ms=-1), dict(loss=1.0, burst=2)]:
        with pytest.raises(ValueError):
            Impairment(**bad)


# --- The server on a socket ---------------------------------------------------------


class Call:
    """Two transports joined through one server; each collects what it gets."""

    def __init__(self, server):
        self.server = server
        self.transports = [NativeUDPTransport(None, None) for _ in range(2)]
        self.got = [[], []]
        for i, transport in enumerate(self.transports):
            server.connect(transport)
            transport.add_batch_listener(self.got[i].extend, True, True)

    def send(self, sender, count, spacing=0.0005):
        transport = self.transports[sender]
        for n in range(count):
            transport.send_packet(numbered(n))
            if spacing:
                time.sleep(spacing)

    def numbers(self, receiver):
        return [struct.unpack_from("!I", p, 4)[0] for p in self.got[receiver]]

    def settle(self, receiver, expected):
        wait_until(lambda: len(self.got[receiver]) >= expected, timeout=5)
        time.sleep(0.2)  # the delayed ones, and nothing more

    def close(self):
        for transport in self.transports:
            transport.close()


def impaired_run(seed, impairment, count=400):
    with MediaServer(impairment=impairment, seed=seed) as server:
        call = Call(server)
        try:
            call.send(0, count)
            # What the server forwards, not what was sent: lost ones never come.
            wait_until(lambda: server.counters[0, 1].received == count, timeout=5)
            call.settle(1, server.counters[0, 1].forwarded)
            counters = server.counters[0, 1]
            return call.numbers(1), counters
        finally:
            call.close()


def test_impairments_are_reproducible_under_a_seed():
    impairment = Impairment(loss=0.05, burst=2, duplicate=0.03, reorder=0.03, jitter_ms=4)
    first, counters = impaired_run(11, impairment)
    second, again = impaired_run(11, impairment)
    other, _ = impaired_run(12, impairment)
    assert Counter(first) == Counter(second) != Counter(other)
    assert counters == again
    assert counters.received == 400
    assert len(first) == counters.forwarded == 400 - counters.lost + counters.duplicated
    assert counters.lost and counters.duplicated and counters.reordered
    assert first != sorted(first)  # reordered


def test_jitter_alone_keeps_the_order_and_delay_is_kept():
    with MediaServer(impairment=Impairment(jitter_ms=8, delay_ms=20), seed=3) as server:
        call = Call(server)
        try:
            started = time.monotonic()
            call.transports[0].send_packet(numbered(0))
            assert wait_until(lambda: call.got[1])
            assert time.monotonic() - started >= 0.019
            call.send(0, 200)
            call.settle(1, 201)
            assert call.numbers(1) == [0] + list(range(200))
        finally:
            call.close()


def test_each_direction_has_its_own_impairment_and_media_goes_both_ways():
    with MediaServer(seed=4) as server:
        call = Call(server)
        try:
            server.impair(Impairment(loss=1.0), source=0, destination=1)
            call.send(0, 50, spacing=0)
            call.send(1, 50, spacing=0)
            call.settle(0, 50)
            assert call.numbers(0) == list(range(50)) and call.got[1] == []
            assert (server.counters[0, 1].lost, server.counters[1, 0].lost) == (50, 0)
        finally:
            call.close()


def test_discovery_is_answered_with_the_address_seen_and_pings_with_a_media_round_trip():
    with MediaServer(impairment=Impairment(delay_ms=25, jitter_ms=4), seed=5) as server:
        transport = NativeUDPTransport(None, None)
        try:
            own = server.connect(transport)
            assert transport.discover_ip(9, 2.0) == own
            peer = NativeUDPTransport(None, None)
            server.connect(peer)
            transport.start_ping(0, 0.25, 1.0)  # a reply must come before the next ping
            assert wait_until(lambda: transport.ping_rtt_ms is not None)
            # There and back through the server: twice the one-way delay.
            assert 50 <= transport.ping_rtt_ms < 50 + 8 + 100
            peer.close()
        finally:
            transport.close()
    assert server.pings[:1] == [1] and len(server.requests) == 1


def test_non_media_is_not_forwarded_and_a_gone_participant_does_not_stop_the_others():
    with MediaServer() as server:
        call = Call(server)
        third = NativeUDPTransport(None, None)
        server.connect(third)
        third.close()
        del third  # its socket closes: sends to it now fail on loopback
        try:
            call.transports[0].send_packet(b"\x00" * 20)  # not version 2
            call.transports[0].send_packet(numbered(1))
            call.transports[0].send_packet(numbered(2))
            assert wait_until(lambda: len(call.got[1]) == 2)
            assert call.numbers(1) == [1, 2]
        finally:
            call.close()


def test_run_alone_from_the_command_line():
    done = subprocess.run(
        [sys.executable, "-m", "quillon.server", "--loss", "2"], capture_output=True, text=True, timeout=30, env=_child_env()
    )
    assert done.returncode == 2 and "loss must be in range" in done.stderr
    process = subprocess.Popen(
        [sys.executable, "-m", "quillon.server", "--loss", "0.1", "--seed", "3"],
        stdout=subprocess.PIPE,
        text=True,
        env=_child_env(),
    )
    try:
        line = process.stdout.readline()
        assert line.startswith("serving on 127.0.0.1:")
        port = int(line.rsplit(":", 1)[1])
        transport = NativeUDPTransport(None, None)
        transport.connect("127.0.0.1", port)
        address = transport.discover_ip(1, 2.0)
        assert address[0] == "127.0.0.1"
        transport.close()
    finally:
        process.terminate()
        process.wait(10)


def _child_env():
    import os
    import pathlib

    env = dict(os.environ)
    package = str(pathlib.Path(__file__).parents[2] / "python")
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [package, env.get("PYTHONPATH")]))
    return env


def test_close_is_prompt_with_packets_still_delayed():
    server = MediaServer(impairment=Impairment(delay_ms=2000))
    call = Call(server)
    call.send(0, 10, spacing=0)
    time.sleep(0.05)
    started = time.monotonic()
    server.close()
    server.close()
    assert time.monotonic() - started < 2
    call.close()
    assert not any(t.name == "quillon-media-server" for t in threading.enumerate())


# --- Hostile settings and hostile traffic ---------------------------------------------


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")], ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize("name", ["loss", "burst", "reorder", "reorder_ms", "duplicate", "jitter_ms", "delay_ms"])
def test_settings_that_are_not_finite_are_refused_naming_the_field(name, value):
    with pytest.raises(ValueError, match=name):
        Impairment(**{name: value})


@pytest.mark.parametrize(
    "loss, burst, possible",
    [
        (0.5, 2.0, True),
        (0.75, 3.0, True),  # the limit: every run between bursts one packet long
        (0.9, 1.0, True),  # independent losses: any fraction
        (0.7, 2.0, False),
        (0.9, 3.0, False),
        (0.65, 1.5, False),
    ],
)
def test_loss_is_what_was_asked_or_the_setting_is_refused(loss, burst, possible):
    # Bursts of mean length b with at least one packet between them lose at
    # most b / (b + 1): more cannot be delivered, so it must not be accepted.
    if not possible:
        with pytest.raises(ValueError, match="loss.*burst|burst.*loss"):
            Impairment(loss=loss, burst=burst)
        return
    decided = decisions(Impairment(loss=loss, burst=burst), seed=3, count=60000)
    lost = sum(1 for delays, _ in decided if not delays) / len(decided)
    assert lost == pytest.approx(loss, rel=0.05)
    if burst > 1.0:
        runs = runs_of_loss(decided)
        assert sum(runs) / len(runs) == pytest.approx(burst, rel=0.1)


def udp_peer():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(2.0)
    return sock


@pytest.mark.parametrize("size", [1500, 4097, 9000, 65507])
def test_datagrams_of_any_size_are_forwarded_whole(size):
    with MediaServer() as server:
        a, b = udp_peer(), udp_peer()
        try:
            server.join(a.getsockname())
            server.join(b.getsockname())
            datagram = numbered(size) + bytes(i % 251 for i in range(size - len(numbered(0))))
            a.sendto(datagram, server.address)
            assert b.recv(65536) == datagram
            assert server.counters[0, 1].forwarded == 1
        finally:
            a.close()
            b.close()


def test_many_source_ports_leave_the_server_bounded():
    # A flood from 300 source ports, each sending media, pings and discovery
    # requests: the server keeps at most `max_participants`, refuses (and
    # counts) the rest, and keeps bounded logs.
    tracemalloc.start()
    try:
        with MediaServer(max_participants=8, log_size=64) as server:
            before = tracemalloc.get_traced_memory()[0]
            sockets = [udp_peer() for _ in range(300)]
            try:
                for n, sock in enumerate(sockets):
                    sock.sendto(numbered(n), server.address)
                    sock.sendto(b"\x37\x13\xfe\xca" + struct.pack("<I", n), server.address)
                    sock.sendto(b"\x00\x01\x00\x46" + struct.pack(">I", n) + bytes(66), server.address)
                assert wait_until(lambda: server.refused >= 3 * (300 - 8), timeout=10)
                grown = tracemalloc.get_traced_memory()[0] - before
                assert len(server.participants) == 8
                assert len(server.pings) <= 64 and len(server.requests) <= 64
                assert len(server.counters) <= 8 * 7
                assert grown < 4 << 20
            finally:
                for sock in sockets:
                    sock.close()
    finally:
        tracemalloc.stop()


def test_participants_that_go_quiet_expire_and_make_room():
    with MediaServer(max_participants=2, idle_timeout=0.3) as server:
        a, b, c = udp_peer(), udp_peer(), udp_peer()
        try:
            a.sendto(numbered(1), server.address)
            b.sendto(numbered(2), server.address)
            assert a.recv(2048) == numbered(2)
            c.sendto(numbered(3), server.address)  # the server is full: refused
            assert wait_until(lambda: server.refused == 1)
            for n in range(8):  # b stays, a goes quiet
                time.sleep(0.1)
                b.sendto(numbered(10 + n), server.address)
            assert wait_until(lambda: a.getsockname() not in server.participants.values())
            c.sendto(numbered(4), server.address)
            assert b.recv(2048) == numbered(4)
            indexes = {address: index for index, address in server.participants.items()}
            assert set(indexes) == {b.getsockname(), c.getsockname()}
            # Nothing is kept of the one that left, and the newcomer has a new index.
            assert indexes[c.getsockname()] == 2 and set(server.counters) <= {(1, 2), (2, 1)}
        finally:
            for sock in (a, b, c):
                sock.close()


def test_join_on_a_full_server_makes_room_by_forgetting_the_quietest():
    with MediaServer(max_participants=2) as server:
        first = server.join(("127.0.0.1", 1))
        time.sleep(0.01)
        second = server.join(("127.0.0.1", 2))
        server.join(("127.0.0.1", 1))  # seen again: now the quieter one is the second
        third = server.join(("127.0.0.1", 3))
        assert server.participants == {first: ("127.0.0.1", 1), third: ("127.0.0.1", 3)}
        assert (first, second, third) == (0, 1, 2)


def test_a_full_delay_queue_drops_and_counts_instead_of_growing():
    with MediaServer(impairment=Impairment(delay_ms=1000), max_delayed_bytes=20000) as server:
        a, b = udp_peer(), udp_peer()
        try:
            server.join(a.getsockname())
            server.join(b.getsockname())
            for n in range(100):
                a.sendto(numbered(n) + bytes(1000), server.address)
            assert wait_until(lambda: (0, 1) in server.counters and server.counters[0, 1].received == 100)
            counters = server.counters[0, 1]
            assert 0 < counters.forwarded <= 20 and counters.dropped == 100 - counters.forwarded
        finally:
            a.close()
            b.close()


def test_every_counter_is_explained_in_help():
    import dataclasses
    import pydoc

    from quillon.server import DirectionCounters

    text = pydoc.render_doc(MediaServer, renderer=pydoc.plaintext)
    assert "(source, destination)" in text
    for field in dataclasses.fields(DirectionCounters):
        assert f"`{field.name}`" in DirectionCounters.__doc__, field.name
    assert "`refused`" in text
