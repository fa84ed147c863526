"""Listeners, the reader and dispatcher threads, and the transport counters,
against quillon's media server."""

import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from _quillon import NativeUDPTransport
from datagrams import discovery_packet, rtcp, rtp, wait_until
from quillon.server import MediaServer

PATHS = [str(pathlib.Path(__file__).parent), str(pathlib.Path(__file__).parents[2] / "python")]


@pytest.fixture
def server():
    with MediaServer() as s:
        yield s


@pytest.fixture
def transport(server):
    t = NativeUDPTransport(None, None)
    server.connect(t)
    yield t
    t.close()


def native_thread_names():
    """The names of this process's threads, as the system knows them."""
    names = []
    for task in pathlib.Path("/proc/self/task").iterdir():
        try:
            names.append((task / "comm").read_text().strip())
        except OSError:
            pass  # the thread ended meanwhile
    return names


def settled(transport, datagrams):
    """Waits until the reader has counted `datagrams` and every RTP and RTCP
    datagram it sorted has been delivered."""

    def done():
        s = transport.stats()
        sorted_media = s["rtp_packets_received"] + s["rtcp_packets_received"]
        return (
            s["packets_received"] >= datagrams
            and s["dispatch_packets_dispatched"] == sorted_media
            and s["dispatch_packets_queued"] == sorted_media
        )

    assert wait_until(done), transport.stats()
    return transport.stats()


def test_datagrams_reach_listeners_by_kind(transport, server):
    rtp_got, rtcp_got, both_got = [], [], []
    transport.add_listener(rtp_got.append, True, False)
    transport.add_listener(rtcp_got.append, False, True)
    transport.add_listener(both_got.append, True, True)
    packets = [rtp(), rtcp(0xC8), rtp(0xC0), rtp(0xC1), rtcp(0xDF), bytes(7), bytes([0]) + bytes(20)]
    for p in packets:
        server.send(p)
    stats = settled(transport, len(packets))
    assert rtp_got == [packets[0], packets[2], packets[3]]
    assert rtcp_got == [packets[1], packets[4]]
    assert sorted(both_got) == sorted(packets[:5])
    assert all(type(p) is bytes for p in rtp_got + rtcp_got)
    assert (stats["rtp_packets_received"], stats["rtcp_packets_received"], stats["invalid_packets_received"]) == (3, 2, 2)


def test_control_packets_reach_no_listener(transport, server):
    got = []
    transport.add_listener(got.append, True, True)
    server.send(discovery_packet(2, 7, b"1.2.3.4", 1), discovery_packet(1, 7), b"\x37\x13\x0d\xf0\x05\x00\x00\x00")
    stats = settled(transport, 3)
    assert stats["control_packets_received"] == 3
    assert got == []


def test_batch_listener_gets_rtp_tuple_before_rtcp_tuple_of_one_turn(server):
    transport = NativeUDPTransport(None, None)
    server.connect(transport)
    burst = [rtcp(0xC9), rtp(fill=1), rtp(fill=2), rtcp(0xCA), rtp(fill=3)]
    server.send(*burst)
    time.sleep(0.05)  # the burst waits in the socket, so the first turn takes it whole
    calls = []
    transport.add_batch_listener(calls.append, True, True)
    settled(transport, 5)
    transport.close()
    assert calls == [(burst[1], burst[2], burst[4]), (burst[0], burst[3])]


def test_counters_of_a_burst_with_both_listener_kinds(server):
    transport = NativeUDPTransport(None, None)
    server.connect(transport)
    server.send(*[rtp(fill=i) for i in range(4)])
    time.sleep(0.05)
    before = transport.stats()
    transport.add_listener(lambda p: None, True, False)
    transport.add_batch_listener(lambda t: None, True, False)
    after = settled(transport, 4)
    transport.close()
    grown = {k: after[k] - before[k] for k in after}
    assert grown["callbacks_called"] == 5
    assert grown["dispatch_batches_queued"] == grown["dispatch_batches_dispatched"] == 1
    assert grown["dispatch_packets_queued"] == grown["dispatch_packets_dispatched"] == 4


def test_listener_errors_are_counted_printed_and_delivery_goes_on(transport, server, capfd):
    def failing(packet):
        raise RuntimeError("listener failed on purpose")

    got = []
    transport.add_listener(failing, True, False)
    transport.add_listener(got.append, True, False)
    transport.add_batch_listener(42, True, False)  # not callable: fails at delivery
    server.send(rtp(fill=1), rtp(fill=2))
    stats = settled(transport, 2)
    assert wait_until(lambda: len(got) == 2)
    stats = transport.stats()
    batches = stats["dispatch_batches_dispatched"]
    assert stats["callback_errors"] == 2 + batches
    assert stats["callbacks_called"] == 2
    err = capfd.readouterr().err
    assert "listener failed on purpose" in err and "Traceback" in err
    assert "'int' object is not callable" in err


def test_listener_arguments_and_removal(transport, server):
    with pytest.raises(TypeError) as error:
        transport.add_listener(print, 1, True)
    assert getattr(error.value, "__notes__", ["while processing 'rtp'"]) == ["while processing 'rtp'"]
    assert transport.remove_listener(12345) is None
    never = []
    first = transport.add_listener(never.append, False, False)
    got = []
    second = transport.add_listener(callback=got.append, rtp=True, rtcp=False)
    assert (first, second) == (1, 2)
    server.send(rtp(fill=1))
    assert wait_until(lambda: got == [rtp(fill=1)])
    transport.remove_listener(id=second)
    server.send(rtp(fill=2))
    settled(transport, 2)
    assert got == [rtp(fill=1)] and never == []


def test_queue_grows_while_python_is_busy_and_keeps_its_maximum(transport, server):
    release = threading.Event()
    transport.add_listener(lambda p: release.wait(5), True, False)
    for i in range(6):
        server.send(rtp(fill=i))
        # one datagram per turn: the next goes out once the reader took this one
        assert wait_until(lambda: transport.stats()["packets_received"] == i + 1)
    assert wait_until(lambda: transport.stats()["dispatch_queue_pending"] >= 3)
    release.set()
    stats = settled(transport, 6)
    assert stats["dispatch_queue_pending"] == 0
    assert stats["dispatch_queue_max_pending"] >= 3


def test_close_from_inside_a_listener_returns(transport, server):
    returned = threading.Event()

    def closing(packet):
        transport.close()
        returned.set()

    transport.add_listener(closing, True, False)
    server.send(rtp())
    assert returned.wait(5)
    with pytest.raises(OSError, match="UDP transport is closed"):
        transport.send_packet(b"x")


def test_no_listener_call_after_close_from_another_thread_returns(transport, server):
    calls = []
    transport.add_listener(lambda p: calls.append(p), True, False)
    transport.add_batch_listener(lambda t: calls.append(t), True, False)
    stop = threading.Event()

    def flood():
        while not stop.is_set():
            server.send(*[rtp(size=200)] * 32)

    flooder = threading.Thread(target=flood)
    flooder.start()
    assert wait_until(lambda: len(calls) > 100)
    transport.close()
    seen = len(calls)
    time.sleep(0.1)
    stop.set()
    flooder.join()
    assert len(calls) == seen


def test_close_while_another_thread_adds_listeners_returns(server):
    for _ in range(20):
        transport = NativeUDPTransport(None, None)
        server.connect(transport)
        stop = threading.Event()

        def add_listeners():
            while not stop.is_set():
                transport.add_listener(lambda p: None, True, False)

        adder = threading.Thread(target=add_listeners)
        adder.start()
        closer = threading.Thread(target=transport.close)
        closer.start()
        closer.join(timeout=10)
        stop.set()
        adder.join(timeout=10)
        assert not closer.is_alive(), "close() hung while listeners were being added"
        transport.close()


def test_callbacks_of_a_record_freed_on_a_native_thread_are_released_soon(server):
    import weakref

    class Callback:
        def __init__(self, holder):
            self.holder = holder

        def __call__(self, packet):
            self.holder["transport"].close()
            self.holder["closed"].set()
            time.sleep(0.3)  # keeps the dispatcher, and so the record, busy

    holder = {"transport": NativeUDPTransport(None, None), "closed": threading.Event()}
    server.connect(holder["transport"])
    callback = Callback(holder)
    alive = weakref.ref(callback)
    holder["transport"].add_listener(callback, True, False)
    del callback
    server.send(rtp())
    assert holder["closed"].wait(5)
    holder.clear()  # the dispatcher now holds the last reference to the record
    # Released on the main thread once the dispatcher let go, without any
    # call into the module.
    assert wait_until(lambda: "quillon-udp-dis" not in native_thread_names() and alive() is None)


def test_unusual_datagrams_never_stop_the_reader(transport, server):
    got = []
    transport.add_listener(got.append, True, True)
    junk = [bytes(range(n)) for n in range(0, 80)]
    server.send(*junk)
    server.send(bytes([0x80, 0x60]) + bytes(2998))  # larger than the receive buffer
    server.send(rtp(fill=9))
    assert wait_until(lambda: rtp(fill=9) in got)
    stats = transport.stats()
    # The oversized datagram is a receive error: counted invalid, not received.
    assert stats["packets_received"] + 1 == stats["rtp_packets_received"] + stats["rtcp_packets_received"] + stats[
        "control_packets_received"
    ] + stats["invalid_packets_received"]
    assert stats["packets_received"] == len(junk) + 1


def test_port_unreachable_reset_is_counted_and_reading_goes_on(server):
    transport = NativeUDPTransport(None, None)
    got = []
    transport.add_listener(got.append, True, False)
    silent = MediaServer()
    port = silent.port
    silent.close()  # nobody listens there any more
    transport.connect("127.0.0.1", port)
    transport.send_packet(rtp())
    assert wait_until(lambda: transport.stats()["invalid_packets_received"] == 1)
    server.connect(transport)
    server.send(rtp(fill=4))
    assert wait_until(lambda: got == [rtp(fill=4)])
    transport.close()


def test_python_threads_and_callbacks_do_not_deadlock(transport, server):
    transport.add_batch_listener(lambda t: transport.stats(), True, True)
    stop = threading.Event()
    errors = []

    def churn(work):
        try:
            while not stop.is_set():
                work()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def listeners():
        ident = transport.add_listener(lambda p: None, True, False)
        transport.remove_listener(ident)

    workers = [
        threading.Thread(target=churn, args=(lambda: transport.send_packet(b"\x00" * 8),)),
        threading.Thread(target=churn, args=(transport.stats,)),
        threading.Thread(target=churn, args=(listeners,)),
        threading.Thread(target=churn, args=(lambda: server.send(*[rtp()] * 16),)),
    ]
    for w in workers:
        w.start()
    time.sleep(1.0)
    stop.set()
    for w in workers:
        w.join(timeout=10)
    assert not any(w.is_alive() for w in workers), "deadlock: a worker did not finish"
    assert errors == []
    assert transport.stats()["callbacks_called"] > 0


EXIT_SCRIPT = textwrap.dedent(
    """
    import sys, time
    sys.path[:0] = {paths!r}
    from _quillon import NativeUDPTransport
    from datagrams import rtp
    from quillon.server import MediaServer
    server = MediaServer()
    transports = []
    for _ in range(2):
        t = NativeUDPTransport(None, None)
        server.connect(t)
        t.add_listener(lambda p: None, True, True)
        t.add_batch_listener(lambda b: sum(map(len, b)), True, True)
        t.start_ping(0, 0.01, 0.5)
        transports.append(t)
    for _ in range(50):
        server.send(*[rtp(size=300)] * 64)
    time.sleep(0.02)
    # exits with the flood still being delivered and nothing closed
    """
)


def test_exit_without_close_is_clean_every_time(tmp_path):
    script = tmp_path / "exit_without_close.py"
    script.write_text(EXIT_SCRIPT.format(paths=PATHS))
    for _ in range(8):
        done = subprocess.run([sys.executable, str(script)], capture_output=True, timeout=30)
        assert done.returncode == 0, done.stderr.decode()
        assert b"Fatal" not in done.stderr


THREAD_STATE_SCRIPT = textwrap.dedent(
    """
    import gc, sys, time, tracemalloc
    sys.path[:0] = {paths!r}
    from _quillon import NativeUDPTransport
    from datagrams import rtp, wait_until
    from quillon.server import MediaServer
    server = MediaServer()

    def lifetime():
        t = NativeUDPTransport(None, None)
        server.connect(t)
        got = []
        t.add_batch_listener(got.append, True, False)
        server.send(rtp())
        assert wait_until(lambda: got)
        t.close()

    for _ in range(5):
        lifetime()
    def native():
        # What native threads allocated: no Python frame was running.
        only = [tracemalloc.Filter(True, "<unknown>")]
        return sum(s.size for s in tracemalloc.take_snapshot().filter_traces(only).statistics("filename"))

    gc.collect()
    tracemalloc.start()
    before = native()
    for _ in range(40):
        lifetime()
    gc.collect()
    print((native() - before) / 40)
    """
)


def test_each_dispatcher_frees_its_interpreter_thread_state(tmp_path):
    # The dispatcher keeps one thread state across deliveries; every closed
    # transport must give it back. In a fresh process, so that nothing else
    # allocates meanwhile.
    script = tmp_path / "thread_state.py"
    script.write_text(THREAD_STATE_SCRIPT.format(paths=PATHS))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    assert float(done.stdout) < 64, f"{float(done.stdout)} bytes kept per closed transport"


SYSTEM_EXIT_SCRIPT = textwrap.dedent(
    """
    import sys, threading
    sys.path[:0] = {paths!r}
    from _quillon import NativeUDPTransport
    from datagrams import rtp, wait_until
    from quillon.server import MediaServer
    server = MediaServer()
    t = NativeUDPTransport(None, None)
    server.connect(t)
    got = []
    def leaving(packet):
        raise SystemExit(3)
    t.add_listener(leaving, True, False)
    t.add_listener(got.append, True, False)
    server.send(rtp(fill=1), rtp(fill=2))
    assert wait_until(lambda: len(got) == 2), got
    # A listener leaving while the main thread is inside close().
    inside = threading.Event()
    def leaving_slowly(packet):
        inside.set()
        raise SystemExit(4)
    t.add_listener(leaving_slowly, True, False)
    server.send(rtp(fill=3))
    inside.wait(5)
    t.close()
    print(t.stats()["callback_errors"], len(got))
    """
)


def test_system_exit_in_a_listener_is_a_failing_listener(tmp_path):
    script = tmp_path / "system_exit.py"
    script.write_text(SYSTEM_EXIT_SCRIPT.format(paths=PATHS))
    done = subprocess.run([sys.executable, str(script)], capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr.decode()
    errors, got = map(int, done.stdout.split())
    assert got >= 2 and errors >= 3
    assert done.stderr.decode().count("SystemExit") >= 3


def test_listeners_closing_each_others_transport_at_once_return(server):
    # Each listener closes the other transport while the other's listener
    # does the same: neither dispatcher may wait for the other.
    first, second = NativeUDPTransport(None, None), NativeUDPTransport(None, None)
    other = MediaServer()
    try:
        server.connect(first)
        other.connect(second)
        both_inside = threading.Barrier(2, timeout=5)
        returned = []

        def closer(mine, theirs):
            def listener(packet):
                both_inside.wait()
                theirs.close()
                returned.append(mine)

            return listener

        first.add_listener(closer(first, second), True, False)
        second.add_listener(closer(second, first), True, False)
        server.send(rtp())
        other.send(rtp())
        assert wait_until(lambda: len(returned) == 2), "the two closes deadlocked"
    finally:
        first.close()
        second.close()
        other.close()


def test_listeners_go_with_their_transport_at_once():
    import weakref

    class Listener:
        def __call__(self, packet):
            pass

    listener = Listener()
    alive = weakref.ref(listener)
    transport = NativeUDPTransport(None, None)
    transport.add_listener(listener, True, False)
    del listener
    transport.close()
    del transport
    assert alive() is None


def test_an_object_listening_with_its_own_method_is_collected_after_close(server):
    import gc
    import weakref

    class Call:
        def __init__(self):
            self.transport = NativeUDPTransport(None, None)
            self.got = []
            self.transport.add_listener(self.on_packet, True, False)
            self.transport.add_batch_listener(self.on_batch, True, False)

        def on_packet(self, packet):
            self.got.append(packet)

        def on_batch(self, packets):
            pass

    call = Call()
    server.connect(call.transport)
    alive = weakref.ref(call)
    transport = call.transport
    del call
    # Open, the threads share the callbacks: the cycle stays and keeps listening.
    gc.collect()
    assert alive() is not None
    server.send(rtp())
    assert wait_until(lambda: alive().got)
    transport.close()
    del transport
    gc.collect()
    assert alive() is None
