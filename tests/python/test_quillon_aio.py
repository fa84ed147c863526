"""quillon.aio: a transport's batches in asyncio, under load, with a stalled
consumer, and at the ends (stream closed, transport closed, loop gone)."""

from __future__ import annotations

import asyncio
import socket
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


# --- One consumer at a time -------------------------------------------------------


async def anext_(stream):
    return await stream.__anext__()


async def next_with_timeout(stream):
    return await stream.next(timeout=30)


@pytest.mark.parametrize("second", [anext_, next_with_timeout], ids=["async for", "next(timeout)"])
@pytest.mark.parametrize("how", ["close", "close_transport"])
def test_a_second_waiting_consumer_is_refused_and_the_first_still_ends(link, second, how):
    server, transport = link

    async def main():
        stream = aio.packets(transport)
        got = []

        async def first():
            async for batch in stream:
                got.append(batch)

        task = asyncio.create_task(first())
        await asyncio.sleep(0.02)  # the first waits
        with pytest.raises(RuntimeError, match="another task"):
            await asyncio.wait_for(second(stream), 5)
        server.send(rtp(1))
        await asyncio.wait_for(_until(lambda: got), 5)
        getattr(stream, how)()
        await asyncio.wait_for(task, 5)
        return got

    assert asyncio.run(main()) == [(rtp(1),)]


async def _until(condition):
    while not condition():
        await asyncio.sleep(0.005)


# --- Waking at a deadline ---------------------------------------------------------


@pytest.mark.parametrize(
    "send_after, wait, queued, expect",
    [
        (None, 0.05, False, ()),  # nothing comes: back empty, at the deadline
        (0.02, 2.0, False, "batch"),  # a datagram comes first: back with it
        (None, -1.0, True, "batch"),  # deadline passed, a batch waiting: the batch
        (None, -1.0, False, ()),  # deadline passed, nothing waiting: at once, empty
    ],
)
@pytest.mark.parametrize("form", ["deadline", "timeout"])
def test_next_returns_with_datagrams_or_at_the_deadline(link, send_after, wait, queued, expect, form):
    server, transport = link

    async def main():
        async with aio.packets(transport) as stream:
            if queued:
                server.send(rtp(1))
                await asyncio.to_thread(wait_until, lambda: stream.pending == 1)
            if send_after is not None:
                asyncio.get_running_loop().call_later(send_after, server.send, rtp(1))
            started = time.monotonic()
            if form == "deadline":
                batch = await stream.next(deadline=started + wait)
            else:
                batch = await stream.next(timeout=wait)
            return batch, time.monotonic() - started

    batch, took = asyncio.run(main())
    assert batch == ((rtp(1),) if expect == "batch" else ())
    if expect == () and wait > 0:
        assert took >= wait * 0.95
    assert took < 1.5


def test_next_is_none_once_closed(link):
    _, transport = link

    async def main():
        stream = aio.packets(transport)
        asyncio.get_running_loop().call_later(0.02, stream.close)
        first = await asyncio.wait_for(stream.next(timeout=30), 5)
        return first, await stream.next(timeout=0)

    assert asyncio.run(main()) == (None, None)


def test_one_task_gives_a_gap_up_on_time_with_no_datagram_coming():
    # A receiver in one task: the stream wakes it at the buffer's deadline,
    # so the gap before 3 is given up although nothing else arrives.
    from quillon.rtp import ReorderBuffer

    with MediaServer(forward=False) as server:
        transport = NativeUDPTransport(None, None)
        server.connect(transport)

        async def main():
            buffer = ReorderBuffer(rtt_ms=20.0)
            out = []
            async with aio.packets(transport, rtcp=False) as stream:
                server.send(rtp(0), rtp(1), rtp(3))
                while len(out) < 3:
                    batch = await stream.next(deadline=buffer.next_deadline())
                    assert batch is not None
                    for p in batch:
                        buffer.push(struct.unpack_from("!H", p, 2)[0], 0, False, p[12:])
                    out.extend((p.sequence, p.lost_before) for p in buffer.release())
                    buffer.nacks()
            return out

        try:
            assert asyncio.run(asyncio.wait_for(main(), 5)) == [(0, 0), (1, 0), (3, 1)]
        finally:
            transport.close()


# --- Sending video from asyncio -----------------------------------------------------


MODE = "aead_aes256_gcm_rtpsize"
VIDEO, RTX = 0x5EED, 0x5EEE


@pytest.fixture
def video_link():
    from _quillon import TransportCrypto, VideoSendPipeline

    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    peer.setblocking(False)
    transport = NativeUDPTransport(None, None)
    transport.connect("127.0.0.1", peer.getsockname()[1])
    pipeline = VideoSendPipeline()
    pipeline.configure_stream("H264", VIDEO, 102, 103, RTX, "camera")
    key = bytes(range(32))
    yield pipeline, TransportCrypto(MODE, key), TransportCrypto(MODE, key), transport, peer
    transport.close()
    peer.close()


def small_frame(index):
    # One single-NAL-unit packet per frame, telling which frame it is.
    return b"\x00\x00\x00\x01\x41" + bytes([index]) * 40


def test_sends_go_in_the_order_asked_from_any_task_and_the_loop_runs_meanwhile(video_link):
    pipeline, seal, opener, transport, peer = video_link

    async def main():
        loop = asyncio.get_running_loop()
        async with aio.VideoSender(pipeline) as sender:
            # A paced frame of many packets first, so the others queue behind it.
            big = b"\x00\x00\x00\x01\x65" + bytes(i % 251 + 1 for i in range(24000))
            first = sender.send_video_frame(seal, transport.fileno(), VIDEO, big, None, 33.3, "video", 1, 0.01)
            # While it is paced, the loop takes its first packet.
            datagram = await asyncio.wait_for(loop.sock_recv(peer, 2048), 5)
            assert not first.done()
            bad = sender.send_video_frame(seal, transport.fileno(), 0xBAD, small_frame(0), None, 33.3, "video", 0, 0.0)

            async def one(index):
                return await sender.send_video_frame(seal, transport.fileno(), VIDEO, small_frame(index), None,
                                                     33.3, "video", 0, 0.0)

            tasks = [asyncio.create_task(one(index)) for index in range(1, 30)]
            await asyncio.sleep(0)  # every task has asked
            results = await asyncio.gather(first, *tasks)
            with pytest.raises(ValueError, match="Unknown video stream SSRC"):
                await bad
            datagrams = [datagram]
            while len(datagrams) < sum(r[0] for r in results):
                datagrams.append(await asyncio.wait_for(loop.sock_recv(peer, 2048), 5))
        with pytest.raises(RuntimeError, match="closed"):
            sender.send_video_frame(seal, transport.fileno(), VIDEO, small_frame(1), None, 33.3, "video", 0, 0.0)
        return results, datagrams

    results, datagrams = asyncio.run(main())
    opened = opener.decrypt_rtp_packets(datagrams)[1]
    sequences = [p[4] for p in opened]
    assert sequences == [(sequences[0] + n) & 0xFFFF for n in range(len(opened))]
    packets_of_first = results[0][0]
    assert [p[10][1] for p in opened[packets_of_first:]] == list(range(1, 30))
