"""Send and receive video in asyncio, each side in one task.

Alice sends 60 H.264 frames through `quillon.server`, which loses 3 % of
the packets (in short bursts), reorders some and delays all by 20 ms. Her
sends are paced (bursts of 4 packets 2 ms apart) by a `quillon.aio.VideoSender`,
which runs them on a worker thread in the order asked, so her event loop
goes on meanwhile: it answers bob's NACKs through the same sender (paced
too, queued behind the frames) and keeps a clock ticking.

Bob's receiver is one task: it waits with `next(deadline=...)` for the next
batch or the reorder buffer's next deadline, whichever comes first, so gaps
are asked for again and given up on time with no second task or timer
thread. A gap still open when its hold runs out is given up and reported
once: a video receiver then asks for a key frame.
"""

import asyncio
import os
import sys

from _quillon import H264Depacketizer, NativeUDPTransport, TransportCrypto, VideoSendPipeline
from quillon import aio, rtp
from quillon.server import Impairment, MediaServer

MODE = "aead_aes256_gcm_rtpsize"
VIDEO, RTX, BOB = 0xA11CE, 0xA11CF, 0xB0B
FRAMES = 60
KEYS = (os.urandom(32), os.urandom(32))  # alice to bob, bob to alice


def frame(index: int) -> bytes:
    # Stands in for an encoder's output: one slice of several packets.
    return b"\x00\x00\x00\x01\x41" + bytes((index * 7 + i) % 251 + 1 for i in range(6000 + 40 * index))


async def alice_sends(sender: aio.VideoSender, seal: TransportCrypto, fd: int, sent: dict[int, bytes]) -> None:
    results = []
    for index in range(FRAMES):
        # Asked for now, sent in turn on the worker; the loop does not wait for the pacing.
        results.append((sender.send_video_frame(seal, fd, VIDEO, frame(index), None, 33.3, "video", 4, 0.002), index))
        await asyncio.sleep(0.033)
    for result, index in results:
        sent[(await result)[3]] = frame(index)


async def alice_answers(rtcp: aio.PacketStream, sender: aio.VideoSender, opener: TransportCrypto,
                        seal: TransportCrypto, fd: int) -> int:
    answered = 0
    async for batch in rtcp:
        for datagram in batch:
            for item in rtp.open_rtcp(opener, datagram):
                if isinstance(item, rtp.Nack):
                    sender.send_video_rtx_for_nack(seal, fd, item.body, "video", 4, 0.002)
                    answered += 1
    return answered


async def bob_receives(stream: aio.PacketStream, bob: NativeUDPTransport, received: dict[int, bytes],
                       buffer: rtp.ReorderBuffer, done: asyncio.Event) -> None:
    opener, seal = TransportCrypto(MODE, KEYS[0]), TransportCrypto(MODE, KEYS[1])
    depacketizer = H264Depacketizer()
    while not done.is_set() or len(received) < FRAMES:
        batch = await stream.next(timeout=0.5, deadline=buffer.next_deadline())
        if batch is None:
            return
        if not batch and done.is_set() and buffer.next_deadline() is None:
            return  # the sender is done and nothing is waited for any more
        for packet in opener.decrypt_rtp_packets(batch)[1]:
            if packet[6] == VIDEO:
                buffer.push(packet[4], packet[5], packet[2], packet[10])
            elif packet[6] == RTX:
                sequence, payload = rtp.unwrap_rtx(packet[10])
                buffer.push(sequence, packet[5], packet[2], payload, retransmitted=True)
        for packet in buffer.release():
            if packet.lost_before:
                print(f"bob: gave up {packet.lost_before} packets before {packet.sequence}: would ask for a key frame")
            whole = depacketizer.push_packet(packet.payload, packet.marker, packet.sequence, packet.timestamp)
            if whole is not None:
                received[packet.timestamp] = whole
        missing = buffer.nacks()
        if missing:
            bob.send_packet(rtp.seal_rtcp(seal, rtp.nack(BOB, VIDEO, missing)))


async def clock(stop: asyncio.Event) -> int:
    ticks = 0
    while not stop.is_set():
        await asyncio.sleep(0.01)
        ticks += 1
    return ticks


async def main() -> int:
    impairment = Impairment(loss=0.03, burst=2, reorder=0.03, jitter_ms=5, delay_ms=20)
    with MediaServer(impairment=impairment, seed=5) as server:
        alice, bob = NativeUDPTransport(None, None), NativeUDPTransport(None, None)
        for transport in (alice, bob):
            server.connect(transport)
        bob.start_ping(0.0, 0.2, 0.2)  # the round trip sets how long a gap is waited for
        pipeline = VideoSendPipeline()
        pipeline.configure_stream("H264", VIDEO, 102, 103, RTX, "camera")
        seal = TransportCrypto(MODE, KEYS[0])
        buffer = rtp.ReorderBuffer(rtt_ms=lambda: bob.ping_rtt_ms)
        sent: dict[int, bytes] = {}
        received: dict[int, bytes] = {}
        done, stop = asyncio.Event(), asyncio.Event()
        ticking = asyncio.create_task(clock(stop))
        async with aio.VideoSender(pipeline) as sender, aio.packets(alice, rtp=False) as rtcp, \
                aio.packets(bob, rtcp=False) as stream:
            answering = asyncio.create_task(
                alice_answers(rtcp, sender, TransportCrypto(MODE, KEYS[1]), seal, alice.fileno()))
            receiving = asyncio.create_task(bob_receives(stream, bob, received, buffer, done))
            await alice_sends(sender, seal, alice.fileno(), sent)
            done.set()
            try:
                await asyncio.wait_for(receiving, 5.0)
            except asyncio.TimeoutError:
                print("bob: timed out", file=sys.stderr)
            rtcp.close()
            answered = await answering
        stop.set()
        ticks = await ticking
        lost = sum(c.lost for c in server.counters.values())
        alice.close()
        bob.close()

    stats = buffer.stats
    intact = sum(received.get(timestamp) == data for timestamp, data in sent.items())
    damaged = sum(timestamp in sent and sent[timestamp] != data for timestamp, data in received.items())
    print(f"bob: {intact} of {FRAMES} frames intact through asyncio; the network lost {lost} packets, "
          f"{stats.recovered} came back by retransmission, {buffer.packets_given_up} were given up")
    print(f"alice: answered {answered} NACKs; her loop's 10 ms clock ticked {ticks} times while she sent")
    # Every frame that came out is whole, and each one missing lost a packet
    # whose gap was given up, and so reported.
    return 0 if len(sent) == FRAMES and damaged == 0 and FRAMES - intact <= buffer.packets_given_up else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
