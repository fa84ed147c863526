"""NativeUDPTransport's socket, connect and send paths against real local
UDP sockets."""

import os
import socket
import threading

import pytest

import _quillon
from netns import run_with_loopback_mtu

NativeUDPTransport = _quillon.NativeUDPTransport


def rmem_max():
    with open("/proc/sys/net/core/rmem_max") as f:
        return int(f.read())


def wmem_max():
    with open("/proc/sys/net/core/wmem_max") as f:
        return int(f.read())


def socket_of(transport):
    """A Python view of the transport's socket, for reading its options."""
    return socket.socket(fileno=transport.fileno())


@pytest.fixture
def transport():
    t = NativeUDPTransport(None, None)
    yield t
    t.close()


@pytest.fixture
def connected(transport, receiver):
    transport.connect("127.0.0.1", receiver.getsockname()[1])
    return transport


def counters(transport, *names):
    stats = transport.stats()
    return tuple(stats[name] for name in names)


@pytest.mark.parametrize(
    "buffer_size, tos, asked, expected_tos",
    [
        (None, None, 4194304, 0),
        (65536, 0xB8, 65536, 0xB8),
        (5000000000, 0, 2147483647, 0),
    ],
)
def test_constructor_sets_buffers_and_type_of_service(buffer_size, tos, asked, expected_tos):
    transport = NativeUDPTransport(buffer_size, tos)
    view = socket_of(transport)
    try:
        assert view.getsockname()[0] == "0.0.0.0" and view.getsockname()[1] != 0
        assert os.get_blocking(transport.fileno()) is False
        assert not view.get_inheritable()
        # Linux caps what it is asked at net.core.[rw]mem_max and doubles it.
        assert view.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF) == 2 * min(asked, rmem_max())
        assert view.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF) == 2 * min(asked, wmem_max())
        assert view.getsockopt(socket.IPPROTO_IP, socket.IP_TOS) == expected_tos
    finally:
        view.detach()
        transport.close()


def test_constructor_keywords_and_argument_errors():
    NativeUDPTransport(buffer_size=None, tos=None).close()
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'tos'"):
        NativeUDPTransport(4096)
    with pytest.raises(OverflowError) as error:
        NativeUDPTransport(-1, None)
    assert getattr(error.value, "__notes__", ["while processing 'buffer_size'"]) == ["while processing 'buffer_size'"]
    with pytest.raises(OverflowError):
        NativeUDPTransport(None, 2**31)
    with pytest.raises(TypeError):
        NativeUDPTransport("4096", None)


def test_new_transport_reports_every_counter_at_zero(transport):
    stats = transport.stats()
    assert list(stats) == [
        "packets_received",
        "rtp_packets_received",
        "rtcp_packets_received",
        "control_packets_received",
        "invalid_packets_received",
        "packets_sent",
        "octets_sent",
        "callbacks_called",
        "callback_errors",
        "dispatch_batches_queued",
        "dispatch_packets_queued",
        "dispatch_batches_dispatched",
        "dispatch_packets_dispatched",
        "dispatch_queue_pending",
        "dispatch_queue_max_pending",
    ]
    assert set(stats.values()) == {0}
    assert transport.stats() is not stats


def test_send_before_connect_raises_the_system_error_and_counts_nothing(transport):
    with pytest.raises(OSError) as error:
        transport.send_packet(b"x")
    assert str(error.value) == "Destination address required (os error 89)"
    assert error.value.errno is None
    assert counters(transport, "packets_sent", "octets_sent") == (0, 0)


def test_send_packet_reaches_the_peer_and_is_counted(connected, receiver):
    connected.send_packet(b"abc")
    assert receiver.recv(2048) == b"abc"
    stats = connected.stats()
    assert (stats["packets_sent"], stats["octets_sent"]) == (1, 3)
    assert sum(stats.values()) == 4


def test_send_packets_sends_in_order_and_returns_totals(connected, receiver):
    assert connected.send_packets([]) == (0, 0)
    assert connected.send_packets([b"a", b"bc"]) == (2, 3)
    assert counters(connected, "packets_sent", "octets_sent") == (2, 3)
    packets = [bytes([i]) * (i + 1) for i in range(200)]  # several system batches
    assert connected.send_packets(iter(packets)) == (200, sum(map(len, packets)))
    received = [receiver.recv(2048) for _ in range(202)]
    assert received == [b"a", b"bc", *packets]


def test_send_packets_refuses_a_wrong_item_before_sending_anything(connected, receiver):
    with pytest.raises(TypeError) as error:
        connected.send_packets([b"a", 5])
    assert str(error.value) == "'int' object is not an instance of 'bytes'"
    assert not getattr(error.value, "__notes__", [])
    with pytest.raises(TypeError) as error:
        connected.send_packets(5)
    assert not getattr(error.value, "__notes__", [])
    assert counters(connected, "packets_sent") == (0,)
    receiver.settimeout(0.05)
    with pytest.raises(socket.timeout):
        receiver.recv(2048)


def test_send_packets_passes_on_the_iterations_own_error(connected):
    def packets():
        yield b"a"
        raise KeyError("from the iterator")

    with pytest.raises(KeyError):
        connected.send_packets(packets())
    assert counters(connected, "packets_sent") == (0,)


def test_send_packets_stops_at_the_first_failure_keeping_earlier_ones(connected, receiver):
    too_long = b"\0" * 70000  # larger than any IPv4 datagram
    with pytest.raises(OSError, match=r"Message too long \(os error 90\)"):
        connected.send_packets([b"one", b"two", too_long, b"never"])
    assert counters(connected, "packets_sent", "octets_sent") == (2, 6)
    connected.send_packet(b"after")
    assert [receiver.recv(2048) for _ in range(3)] == [b"one", b"two", b"after"]


def test_send_packet_takes_only_bytes(connected):
    with pytest.raises(TypeError) as error:
        connected.send_packet(bytearray(b"x"))
    assert str(error.value) == "'bytearray' object is not an instance of 'bytes'"
    assert getattr(error.value, "__notes__", ["while processing 'packet'"]) == ["while processing 'packet'"]
    with pytest.raises(TypeError, match="got an unexpected keyword argument 'data'"):
        connected.send_packet(data=b"x")
    connected.send_packet(packet=b"x")


def test_connect_errors(transport):
    with pytest.raises(OverflowError) as error:
        transport.connect("127.0.0.1", 70000)
    assert str(error.value) == "out of range integral type conversion attempted"
    assert getattr(error.value, "__notes__", ["while processing 'port'"]) == ["while processing 'port'"]
    with pytest.raises(OSError, match="^getaddrinfo failed: "):
        transport.connect("no-such-host.invalid", 9)
    with pytest.raises(TypeError):
        transport.connect(b"127.0.0.1", 9)


def test_connect_refuses_a_host_name_holding_a_nul_as_socket_does(transport, receiver):
    name = "127.0.0.1\0.example"
    with pytest.raises(TypeError) as ours:
        transport.connect(name, receiver.getsockname()[1])
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as plain, pytest.raises(TypeError) as theirs:
        plain.connect((name, 9))
    assert str(ours.value) == str(theirs.value)
    assert getattr(ours.value, "__notes__", ["while processing 'address'"]) == ["while processing 'address'"]
    with pytest.raises(OSError):
        transport.send_packet(b"x")  # still not connected


def test_connect_accepts_names_and_replaces_the_peer(transport, receiver):
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("127.0.0.1", 0))
    other.settimeout(2.0)
    try:
        transport.connect(address="localhost", port=receiver.getsockname()[1])
        transport.send_packet(b"first")
        transport.connect("127.0.0.1", other.getsockname()[1])
        transport.send_packet(b"second")
        assert receiver.recv(2048) == b"first"
        assert other.recv(2048) == b"second"
    finally:
        other.close()


def test_closed_transport(connected, receiver):
    handle = connected.fileno()
    connected.send_packet(b"x")
    assert connected.close() is None
    assert connected.close() is None
    for call in (
        lambda: connected.send_packet(b"x"),
        lambda: connected.send_packets([b"x"]),
        lambda: connected.connect("127.0.0.1", 9),
    ):
        with pytest.raises(OSError) as error:
            call()
        assert str(error.value) == "UDP transport is closed"
    assert connected.fileno() == handle
    assert counters(connected, "packets_sent", "octets_sent") == (1, 1)


def test_socket_closes_when_the_transport_goes():
    transport = NativeUDPTransport(None, None)
    view = socket_of(transport)
    port = view.getsockname()[1]
    view.detach()
    del transport
    # The port is free again once the record (and its socket) is gone.
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("0.0.0.0", port))
    probe.close()


def test_sends_from_several_threads_all_arrive(connected, receiver):
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)

    def send(tag):
        for i in range(100):
            connected.send_packet(bytes([tag, i]))

    threads = [threading.Thread(target=send, args=(tag,)) for tag in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    got = [receiver.recv(2048) for _ in range(400)]
    for tag in range(4):
        assert [g[1] for g in got if g[0] == tag] == list(range(100))
    assert counters(connected, "packets_sent", "octets_sent") == (400, 800)


def test_runs_of_equal_sized_datagrams_arrive_separately_and_in_order(connected, receiver):
    # Equal sizes with a shorter last one are what the kernel may segment.
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    packets = [i.to_bytes(2, "big") * 600 for i in range(150)] + [b"tail" * 10, b"x" * 1200, b""]
    assert connected.send_packets(packets) == (len(packets), sum(map(len, packets)))
    assert [receiver.recv(2048) for _ in packets] == packets


def test_objects_the_member_drops_last_are_freed_before_it_returns(connected, receiver):
    # Freed on the way out rather than in the middle of the call, but freed.
    freed = []

    class Packet(bytes):
        def __del__(self):
            freed.append(bytes(self))

    class Packets:
        def __iter__(self):
            return PacketIterator()

    class PacketIterator:
        count = 0

        def __next__(self):
            self.count += 1
            if self.count > 4:
                raise StopIteration
            return Packet(b"p%d" % self.count)

        def __del__(self):
            freed.append(b"iterator")

    assert connected.send_packets(Packets()) == (4, 8)
    assert sorted(freed) == [b"iterator", b"p1", b"p2", b"p3", b"p4"]


def test_send_packets_nested_in_its_own_iteration_keeps_both_lists(connected, receiver):
    def packets():
        yield b"outer-1"
        assert connected.send_packets([b"inner-1", b"inner-2"]) == (2, 14)
        yield b"outer-2"

    assert connected.send_packets(packets()) == (2, 14)
    assert [receiver.recv(2048) for _ in range(4)] == [b"inner-1", b"inner-2", b"outer-1", b"outer-2"]


MTU_SCRIPT = """
# Datagrams longer than the link's MTU allows unfragmented, in equal-sized
# runs that the kernel would otherwise take as one segmented send.
packets = [bytes([i]) * 1473 for i in range(8)] + [bytes([9]) * 1600] * 3
print(transport.send_packets(packets))
got = [receiver.recv(4096) for _ in packets]
print(got == packets)
"""


def test_send_packets_sends_what_send_packet_would_below_a_small_mtu(tmp_path):
    # A loopback with the MTU of an Ethernet link.
    done = run_with_loopback_mtu(tmp_path, MTU_SCRIPT, 1500)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().split("\n")[:2] == [f"({8 + 3}, {8 * 1473 + 3 * 1600})", "True"]
