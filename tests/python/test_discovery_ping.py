"""IP discovery and the keepalive ping, against quillon's media server."""

import struct
import time

import pytest

from _quillon import NativeUDPTransport
from datagrams import discovery_packet, rtp, wait_until
from quillon.server import MediaServer


class DecoyServer(MediaServer):
    """Sends other datagrams just before each discovery response."""

    def __init__(self, decoys, **options):
        self.decoys = list(decoys)
        super().__init__(**options)

    def discovery_reply(self, ssrc, source):
        return self.decoys + super().discovery_reply(ssrc, source)


def connected(server):
    transport = NativeUDPTransport(None, None)
    server.connect(transport)
    return transport


@pytest.mark.parametrize(
    "address, expected",
    [
        (b"203.0.113.7", "203.0.113.7"),
        (b"2001:db8::1", "2001:db8::1"),
        (b"9" * 64, "9" * 64),
        (b"", ""),
    ],
)
def test_discovery_returns_the_address_and_port_the_server_saw(address, expected):
    with MediaServer(discovery_address=(address, 50000)) as server:
        transport = connected(server)
        assert transport.discover_ip(1, 2.0) == (expected, 50000)
        assert server.requests == [b"\x00\x01\x00\x46\x00\x00\x00\x01" + bytes(66)]
        assert transport.stats()["packets_received"] == 0
        transport.close()


def test_discovery_ignores_everything_but_the_matching_response():
    good = discovery_packet(2, 77, b"192.0.2.1", 1234)
    decoys = [
        discovery_packet(2, 78, b"10.0.0.1", 1),  # another SSRC
        good[:73],
        good + b"\x00",
        discovery_packet(1, 77),  # a request, not a response
        rtp(),
    ]
    with DecoyServer(decoys, discovery_address=(b"192.0.2.1", 1234)) as server:
        transport = connected(server)
        assert transport.discover_ip(ssrc=77, timeout=2.0) == ("192.0.2.1", 1234)
        transport.close()


def test_discovery_failures():
    with MediaServer(answer_discovery=False) as server:
        transport = connected(server)
        started = time.monotonic()
        with pytest.raises(OSError, match="^Timed out waiting for UDP IP discovery response$"):
            transport.discover_ip(1, 0)
        assert time.monotonic() - started < 0.5
        with pytest.raises(OverflowError):
            transport.discover_ip(2**32, 1.0)
        with pytest.raises(BaseException) as fault:
            transport.discover_ip(1, float("inf"))
        assert type(fault.value).__name__ == "NativeFault"
        assert str(fault.value) == "cannot convert float seconds to Duration: value is either too big or NaN"
        transport.close()
        with pytest.raises(OSError, match="^UDP transport is closed$"):
            transport.discover_ip(1, 1.0)

    with MediaServer(discovery_address=(b"\xff\xfe", 1)) as server:
        transport = connected(server)
        with pytest.raises(OSError, match="^UDP IP discovery returned non-ASCII IP$"):
            transport.discover_ip(5, 2.0)
        transport.close()

    unconnected = NativeUDPTransport(None, None)
    with pytest.raises(OSError, match=r"\(os error \d+\)$"):
        unconnected.discover_ip(1, 0.1)
    unconnected.close()


def test_ping_sequences_round_trip_and_stop():
    with MediaServer() as server:
        transport = connected(server)
        assert (transport.ping_rtt_ms, transport.ping_timeouts, transport.ping_send_errors) == (None, 0, 0)
        transport.start_ping(0, 0.02, 1.0)
        assert wait_until(lambda: len(server.pings) >= 3)
        assert server.pings[:3] == [1, 2, 3]
        assert wait_until(lambda: transport.ping_rtt_ms is not None)
        assert 0 <= transport.ping_rtt_ms < 1000
        assert transport.ping_timeouts == 0 and transport.ping_send_errors == 0
        stats = transport.stats()
        assert stats["control_packets_received"] >= 1
        assert stats["packets_sent"] == 0
        assert transport.stop_ping() is None
        assert (transport.ping_rtt_ms, transport.ping_timeouts, transport.ping_send_errors) == (None, 0, 0)
        count = len(server.pings)
        time.sleep(0.1)
        assert len(server.pings) == count
        assert transport.stop_ping() is None
        transport.close()


def test_reply_for_another_sequence_is_consumed_without_a_round_trip():
    with MediaServer(answer_pings=False) as server:
        transport = connected(server)
        transport.start_ping(0, 5.0, 5.0)
        assert wait_until(lambda: server.pings == [1])
        server.send(b"\x37\x13\x0d\xf0" + struct.pack("<I", 99))
        assert wait_until(lambda: transport.stats()["control_packets_received"] == 1)
        assert transport.ping_rtt_ms is None
        server.send(b"\x37\x13\x0d\xf0" + struct.pack("<I", 1) + b"extra")
        assert wait_until(lambda: transport.ping_rtt_ms is not None)
        assert transport.stats()["control_packets_received"] == 2
        transport.close()


def test_unanswered_pings_time_out_and_unsendable_ones_are_errors():
    with MediaServer(answer_pings=False) as server:
        transport = connected(server)
        transport.start_ping(0, 0.02, 0.01)
        assert wait_until(lambda: transport.ping_timeouts >= 3)
        assert transport.ping_send_errors == 0
        transport.close()

        patient = connected(server)
        patient.start_ping(0, 0.02, 5.0)
        assert wait_until(lambda: len(server.pings) >= 8)
        assert patient.ping_timeouts == 0
        patient.close()

    unconnected = NativeUDPTransport(None, None)
    unconnected.start_ping(0, 0.02, 0.01)
    assert wait_until(lambda: unconnected.ping_send_errors >= 2)
    assert unconnected.ping_timeouts == 0
    unconnected.close()


def test_second_start_keeps_the_first_timing_and_properties_are_read_only():
    with MediaServer() as server:
        transport = connected(server)
        transport.start_ping(initial_delay=0, interval=0.02, timeout=1)
        transport.start_ping(10, 10, 10)
        assert wait_until(lambda: len(server.pings) >= 3, timeout=2)
        with pytest.raises(AttributeError):
            transport.ping_rtt_ms = 1.0
        with pytest.raises(TypeError):
            transport.start_ping(0, "1", 1)
        transport.close()
