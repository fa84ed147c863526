"""Receive in asyncio: `quillon.aio.packets` hands a transport's batches to
the event loop.

Bob sends two seconds of 20 ms audio packets to alice through
`quillon.server`; alice's coroutine reads them with `async for`, opens each
batch with `decrypt_rtp_packets` and stops when the last one has come (or
after a timeout), while another task on the same loop keeps a clock going.
"""

import asyncio
import os
import struct
import sys

from _quillon import NativeUDPTransport, TransportCrypto
from quillon import aio
from quillon.server import MediaServer

MODE = "aead_aes256_gcm_rtpsize"
PACKETS = 100  # 2 s of 20 ms frames
BOB = 0xB0B


async def send(bob: NativeUDPTransport, key: bytes) -> None:
    crypto = TransportCrypto(MODE, key)
    for n in range(PACKETS):
        header = struct.pack("!BBHII", 0x80, 111, n, n * 960, BOB)
        bob.send_packet(crypto.encrypt_rtp(header, bytes([n % 256]) * 80))
        await asyncio.sleep(0.02)


async def receive(batches: aio.PacketStream, crypto: TransportCrypto, received: set[int]) -> None:
    async for batch in batches:
        for packet in crypto.decrypt_rtp_packets(batch)[1]:
            if packet[10] == bytes([packet[4] % 256]) * 80:
                received.add(packet[4])
        if len(received) == PACKETS:
            return


async def ticks(stop: asyncio.Event) -> int:
    count = 0
    while not stop.is_set():
        await asyncio.sleep(0.1)
        count += 1
    return count


async def main() -> int:
    key = os.urandom(32)
    with MediaServer() as server:
        alice, bob = NativeUDPTransport(None, None), NativeUDPTransport(None, None)
        server.connect(alice)
        server.connect(bob)
        crypto = TransportCrypto(MODE, key)
        received: set[int] = set()
        stop = asyncio.Event()
        clock = asyncio.create_task(ticks(stop))
        sender = asyncio.create_task(send(bob, key))
        async with aio.packets(alice, rtcp=False) as batches:
            try:
                await asyncio.wait_for(receive(batches, crypto, received), 10.0)
            except asyncio.TimeoutError:
                print("alice: timed out", file=sys.stderr)
        stop.set()
        await sender
        print(f"alice: {len(received)} of {PACKETS} packets intact through asyncio, "
              f"{batches.dropped_batches} batches dropped; the loop's clock ticked {await clock} times meanwhile")
        alice.close()
        bob.close()
    return 0 if len(received) == PACKETS else 1


if __name__ == "__main__":
    sys.exit(asyncio.run(main()))
