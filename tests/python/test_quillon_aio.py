"""quillon.aio: a transport's batches in asyncio, under load, with a stalled
consumer, and at the ends (stream closed, transport closed, loop gone)."""

from __future__ import annotations

import asyncio
import struct
import threading
import time

import pytest

from _quillon import NativeUDPTransport
from datagrams import wait_until
from quillon import aio
from quillon.server import MediaServer


def rtp(n: int, size: int = 40) -> bytes:
    return bytes([0x80, 0x60]) + struct.pack("!H", n & 0xFFFF) + struct.pack("!I", n) + bytes(size - 8)



@pytest.fixture
def link():
    with MediaServer(forward=False) as server:
        transport = NativeUDPTransport(None, None)
        server.connect(transport)
        yield server, transport
        transport.close()


def flood(server, count, burst=64, pause=0.0):
    for start in range(0, count, burst):
        server.send(*[rtp(n) for n in range(start, min(count, start + burst))])
        if pause:
            time.sleep(pause)


def test_every_datagram_of_a_flood_arrives_in_order(link):
    server, transport = link
    count = 20000

    def idle():
        s = transport.stats()
        return s["dispatch_packets_dispatched"] == s["rtp_packets_received"]

    async def main():
        got = []
        async with aio.packets(transport, rtcp=False, maxsize=100000) as batches:
            sender = threading.Thread(target=flood, args=(server, count, 64, 0.0005))
            sender.start()

            async def close_when_done():
                await asyncio.to_thread(sender.join)
                await asyncio.to_thread(wait_until, lambda: time.sleep(0.05) or idle())
                batches.close()  # what was queued is still taken

            closer = asyncio.create_task(close_when_done())
            async for batch in batches:
                got.extend(struct.unpack_from("!I", p, 4)[0] for p in batch)
                await asyncio.sleep(0)  # other tasks run between batches
            await closer
            return got, batches.dropped_batches

    got, dropped = asyncio.run(main())
    # Loopback UDP may lose datagrams under load; whatever the socket took
    # reaches the loop, in order, and the adapter dropped nothing.
    received = transport.stats()["rtp_packets_received"]
    assert dropped == 0
    assert len(got) == received and received > count * 0.9
    assert got == sorted(got)


def test_a_stalled_consumer_keeps_the_newest_batches_and_counts_the_rest(link):
    server, transport = link

    async def main():
        async with aio.packets(transport, maxsize=4) as batches:
            for n in range(40):
                server.send(rtp(n))
                # One datagram per batch: wait until the listener has had it.
                assert await asyncio.to_thread(wait_until, lambda: transport.stats()["callbacks_called"] == n + 1)
            taken = [batches.__anext__() for _ in range(batches.pending)]
            return [b for b in await asyncio.gather(*taken)], batches

    batches, stream = asyncio.run(main())
    assert [struct.unpack_from("!I", b[0], 4)[0] for b in batches] == [36, 37, 38, 39]
    assert (stream.dropped_batches, stream.dropped_packets) == (36, 36)


@pytest.mark.parametrize("how", ["close", "close_transport", "close from another thread", "transport closed directly"])
def test_iteration_ends_cleanly_when_closed(link, how):
    server, transport = link

    async def main():
        stream = aio.packets(transport)
        got = []

        async def consume():
            async for batch in stream:
                got.append(batch)

        task = asyncio.create_task(consume())
        server.send(rtp(1))
        while not got:
            await asyncio.sleep(0.005)
        if how == "close":
            stream.close()
        elif how == "close_transport":
            stream.close_transport()
        elif how == "transport closed directly":
            transport.close()  # nothing tells the stream: it must notice
        else:
            await asyncio.to_thread(stream.close)
        await asyncio.wait_for(task, 5)
        return stream, got

    stream, got = asyncio.run(main())
    assert stream.closed and got == [(rtp(1),)]
    if how in ("close_transport", "transport closed directly"):
        with pytest.raises(OSError, match="UDP transport is closed"):
            transport.send_packet(b"x")
    # No longer listening: datagrams go nowhere.
    before = transport.stats()["callbacks_called"]
    server.send(rtp(2))
    time.sleep(0.05)
    assert transport.stats()["callbacks_called"] == before


def test_batches_queued_before_close_are_still_taken(link):
    server, transport = link

    async def main():
        stream = aio.packets(transport)
        server.send(rtp(1))
        await asyncio.to_thread(wait_until, lambda: stream.pending == 1)
        stream.close()
        return [batch async for batch in stream]

    assert asyncio.run(main()) == [(rtp(1),)]


def test_a_cancelled_consumer_leaves_listening_at_loop_end(link):
    server, transport = link
    streams = []

    async def consume():
        async with aio.packets(transport) as batches:
            streams.append(batches)
            async for _ in batches:
                pass

    async def main():
        task = asyncio.create_task(consume())
        await asyncio.sleep(0.05)
        server.send(rtp(1))
        await asyncio.sleep(0.05)
        # asyncio.run cancels the task on the way out

    asyncio.run(main())
    assert streams[0].closed


@pytest.mark.parametrize("waiting", [True, False], ids=["consumer waiting", "no consumer"])
def test_a_datagram_after_the_loop_closed_is_no_error(link, capfd, waiting):
    server, transport = link
    loop = asyncio.new_event_loop()

    async def open_stream():
        return aio.packets(transport)

    stream = loop.run_until_complete(open_stream())

    async def consume():
        async for _ in stream:
            pass

    if waiting:
        loop.create_task(consume())
    # The loop stops with the consumer still inside the iteration, and closes.
    loop.call_later(0.05, loop.stop)
    loop.run_forever()
    loop.close()
    for n in range(4):
        server.send(rtp(n))
    assert wait_until(lambda: stream.closed)
    assert wait_until(lambda: transport.stats()["dispatch_packets_dispatched"] == 4)
    assert transport.stats()["callback_errors"] == 0
    err = capfd.readouterr().err
    assert "Event loop is closed" not in err and "Traceback" not in err
