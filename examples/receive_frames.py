"""Receive video frames through a lossy network, with the reorder buffer.

Alice sends 60 H.264 frames through `quillon.server`, which loses 3 % of
the packets (in short bursts), reorders some and delays all by 20 ms. Bob's batch listener opens the
packets, puts them back in order with a `quillon.rtp.ReorderBuffer`, and
asks for what is missing with NACKs; alice answers them from her
retransmission history (`send_video_rtx_for_nack`), and bob unwraps the
retransmissions (`unwrap_rtx`) into the same buffer. A gap that is still
open when its hold (1.5 round trips plus 10 ms) runs out, because a NACK or
its retransmission was lost too, is given up and reported once: a video
receiver then asks for a key frame instead of waiting for good.
"""

import os
import sys
import threading
import time

from _quillon import H264Depacketizer, NativeUDPTransport, TransportCrypto, VideoSendPipeline
from quillon import rtp
from quillon.server import Impairment, MediaServer

MODE = "aead_xchacha20_poly1305_rtpsize"
VIDEO, RTX, BOB = 0xA11CE, 0xA11CF, 0xB0B
FRAMES = 60


def frame(index: int) -> bytes:
    # Stands in for an encoder's output: one slice of a few packets.
    return b"\x00\x00\x00\x01\x41" + bytes((index * 7 + i) % 251 + 1 for i in range(3000 + 40 * index))


def main() -> int:
    to_bob, to_alice = os.urandom(32), os.urandom(32)
    server = MediaServer(impairment=Impairment(loss=0.03, burst=2, reorder=0.03, jitter_ms=5, delay_ms=20), seed=11)
    alice, bob = NativeUDPTransport(None, None), NativeUDPTransport(None, None)
    for transport in (alice, bob):
        server.connect(transport)
        transport.start_ping(0.0, 0.2, 1.0)  # the round trip sets how long a gap is waited for

    # Alice: the sender, answering NACKs from her history.
    pipeline = VideoSendPipeline()
    pipeline.configure_stream("H264", VIDEO, 102, 103, RTX, "camera")
    alice_seal, alice_open = TransportCrypto(MODE, to_bob), TransportCrypto(MODE, to_alice)

    def on_rtcp(batch: tuple[bytes, ...]) -> None:
        for datagram in batch:
            for item in rtp.open_rtcp(alice_open, datagram):
                if isinstance(item, rtp.Nack):
                    pipeline.send_video_rtx_for_nack(alice_seal, alice.fileno(), item.body, "video", 0, 0.0)

    alice.add_batch_listener(on_rtcp, False, True)

    # Bob: the receiver.
    bob_open, bob_seal = TransportCrypto(MODE, to_bob), TransportCrypto(MODE, to_alice)
    buffer = rtp.ReorderBuffer(rtt_ms=lambda: bob.ping_rtt_ms)
    depacketizer = H264Depacketizer()
    received: dict[int, bytes] = {}
    lock = threading.Lock()

    def service() -> None:
        for packet in buffer.release():
            if packet.lost_before:
                print(f"bob: gave up {packet.lost_before} packets before {packet.sequence}: would ask for a key frame")
            whole = depacketizer.push_packet(packet.payload, packet.marker, packet.sequence, packet.timestamp)
            if whole is not None:
                received[packet.timestamp] = whole
        missing = buffer.nacks()
        if missing:
            bob.send_packet(rtp.seal_rtcp(bob_seal, rtp.nack(BOB, VIDEO, missing)))

    def on_rtp(batch: tuple[bytes, ...]) -> None:
        with lock:
            for packet in bob_open.decrypt_rtp_packets(batch)[1]:
                if packet[6] == VIDEO:
                    buffer.push(packet[4], packet[5], packet[2], packet[10])
                elif packet[6] == RTX:
                    sequence, payload = rtp.unwrap_rtx(packet[10])
                    buffer.push(sequence, packet[5], packet[2], payload, retransmitted=True)
            service()

    bob.add_batch_listener(on_rtp, True, False)

    sent: dict[int, bytes] = {}
    for index in range(FRAMES):
        result = pipeline.send_video_frame(alice_seal, alice.fileno(), VIDEO, frame(index), None, 33.3, "video", 4, 0.002)
        sent[result[3]] = frame(index)
        time.sleep(0.033)
        with lock:
            service()  # gaps are also looked at between arrivals
    deadline = time.monotonic() + 2.0
    while len(received) < FRAMES and time.monotonic() < deadline:
        time.sleep(0.01)
        with lock:
            service()
    for transport in (alice, bob):
        transport.close()
    server.close()

    stats = buffer.stats
    intact = sum(received.get(timestamp) == data for timestamp, data in sent.items())
    damaged = sum(timestamp in sent and sent[timestamp] != data for timestamp, data in received.items())
    lost = sum(c.lost for c in server.counters.values())
    print(f"bob: {intact} of {FRAMES} frames intact; the network lost {lost} packets, "
          f"{stats.recovered} came back by retransmission, {buffer.packets_given_up} were given up")
    # Every frame that came out is whole, and each one missing lost a packet
    # whose gap was given up, and so reported.
    return 0 if damaged == 0 and FRAMES - intact <= buffer.packets_given_up else 1


if __name__ == "__main__":
    sys.exit(main())
