"""Receive video frames through a lossy network, with the reorder buffer.

Alice sends 60 H.264 frames through `quillon.server`, which loses 3 % of
the packets (in short bursts), reorders some and delays all by 20 ms. Bob's batch listener opens the
packets, puts them back in order with a `quillon.rtp.ReorderBuffer`, and
asks for what is missing with NACKs; alice answers them from her
retransmission history through a `quillon.retransmit.NackResponder` (each
packet at most once per round trip, within half the media rate, paced), and
bob unwraps the retransmissions (`unwrap_rtx`) into the same buffer. The
responder's round trip comes from RTCP reports (`quillon.rtt`): alice's
sender reports, answered by bob's receiver reports. A gap that is still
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
from quillon.retransmit import NackResponder
from quillon.rtt import RttEstimator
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

    # Alice: the sender, answering NACKs from her history, paced and within
    # a budget, once per round trip of her reports.
    pipeline = VideoSendPipeline()
    pipeline.configure_stream("H264", VIDEO, 102, 103, RTX, "camera")
    alice_seal, alice_open = TransportCrypto(MODE, to_bob), TransportCrypto(MODE, to_alice)
    alice_rtt = RttEstimator()
    responder = NackResponder(pipeline, alice_seal, alice.fileno(), rtt_ms=alice_rtt.rtt_ms)

    def on_rtcp(batch: tuple[bytes, ...]) -> None:
        for datagram in batch:
            items = rtp.open_rtcp(alice_open, datagram)
            alice_rtt.on_rtcp(items)  # receiver reports about her stream
            for item in items:
                if isinstance(item, rtp.Nack):
                    responder.answer(item)

    alice.add_batch_listener(on_rtcp, False, True)

    # Bob: the receiver. He sends no media, so no sender reports to time:
    # his buffer waits by the ping's round trip.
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

    # Bob answers each of alice's sender reports with a receiver report
    # whose block echoes it (LSR) and says how long he held it (DLSR).
    bob_rtt = RttEstimator()

    def on_bob_rtcp(batch: tuple[bytes, ...]) -> None:
        for datagram in batch:
            items = rtp.open_rtcp(bob_open, datagram)
            bob_rtt.on_rtcp(items)
            if any(isinstance(item, rtp.SenderReport) for item in items):
                with lock:
                    block = bob_rtt.report_block(buffer.stats, VIDEO)
                bob.send_packet(rtp.seal_rtcp(bob_seal, rtp.receiver_report(BOB, [block])))

    bob.add_batch_listener(on_bob_rtcp, False, True)

    sent: dict[int, bytes] = {}
    octets = packets = 0
    for index in range(FRAMES):
        if index % 10 == 0:
            report = rtp.sender_report(VIDEO, alice_rtt.ntp_timestamp(VIDEO), pipeline.current_timestamp(VIDEO),
                                       packets, octets)
            alice.send_packet(rtp.seal_rtcp(alice_seal, report))
        result = pipeline.send_video_frame(alice_seal, alice.fileno(), VIDEO, frame(index), None, 33.3, "video", 4, 0.002)
        responder.media_sent(VIDEO, result)  # the media rate the retransmission budget is a share of
        packets, octets = packets + result[0], octets + result[1]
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
    answered, rtt = responder.totals, alice_rtt.rtt_ms()
    print(f"alice: resent {answered.resent} packets, {answered.repeated} asked for again within a round trip, "
          f"{answered.over_budget} over budget; round trip from reports: "
          + ("none yet" if rtt is None else f"{rtt:.0f} ms"))
    # Every frame that came out is whole, and each one missing lost a packet
    # whose gap was given up, and so reported.
    return 0 if damaged == 0 and FRAMES - intact <= buffer.packets_given_up else 1


if __name__ == "__main__":
    sys.exit(main())
