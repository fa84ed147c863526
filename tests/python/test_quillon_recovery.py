"""The receive side of a video call put together: frames sent by the module's
pipeline through quillon's server with loss, bursts, reordering and jitter,
received in asyncio, put in order by the reorder buffer, gaps NACKed over
sealed RTCP and answered with retransmissions, and every frame depacketized
byte for byte."""

from __future__ import annotations

import asyncio
import random
import threading
import time

import _quillon
from quillon import aio, rtp
from quillon.server import Impairment, MediaServer

KEY = bytes(range(32))
MODE = "aead_xchacha20_poly1305_rtpsize"
MEDIA_SSRC, RTX_SSRC, RECEIVER_SSRC = 0x1111, 0x2222, 0x3333


def frames(count: int) -> list[bytes]:
    rng = random.Random(4)
    # VP8 frames: a key frame then inter frames (first byte's low bit), of
    # 1 to 6 packets.
    return [bytes([0x10 if i == 0 else 0x11]) + rng.randbytes(rng.randrange(200, 7000)) for i in range(count)]


class Sender:
    """The pipeline on its own transport, answering NACKs from its RTCP
    listener (the dispatcher thread) and counting PLIs."""

    def __init__(self, server: MediaServer) -> None:
        self.crypto = _quillon.TransportCrypto(MODE, KEY)
        self.pipeline = _quillon.VideoSendPipeline()
        self.pipeline.configure_stream("VP8", MEDIA_SSRC, 96, 97, RTX_SSRC, "")
        self.transport = _quillon.NativeUDPTransport(None, None)
        server.connect(self.transport)
        self.transport.add_batch_listener(self.on_rtcp, False, True)
        self.retransmitted = 0
        self.plis = 0
        self.lock = threading.Lock()

    def on_rtcp(self, batch: tuple[bytes, ...]) -> None:
        for packet in batch:
            for feedback in rtp.open_rtcp(self.crypto, packet):
                if isinstance(feedback, rtp.Nack):
                    with self.lock:
                        sent = self.pipeline.send_video_rtx_for_nack(
                            self.crypto, self.transport.fileno(), feedback.body, "video", 0, 0.0
                        )
                    self.retransmitted += sent[0]
                elif isinstance(feedback, rtp.Pli):
                    self.plis += 1

    def send(self, all_frames: list[bytes]) -> list[int]:
        sequences = []
        for frame in all_frames:
            with self.lock:
                count, _, _, _, last = self.pipeline.send_video_frame(
                    self.crypto, self.transport.fileno(), MEDIA_SSRC, frame, None, 33.3, "video", 0, 0.0
                )
            sequences += [(last - count + 1 + i) & 0xFFFF for i in range(count)]
            time.sleep(0.004)
        return sequences


async def receive(transport, crypto, finished, rtt_ms: float):
    """Receives until `finished(packets delivered or given up)` says all
    are accounted for (or 20 s passed)."""
    buffer = rtp.ReorderBuffer(rtt_ms=rtt_ms)
    depacketizer = _quillon.VP8Depacketizer()
    delivered, got_frames = [], []
    deadline = time.monotonic() + 20
    async with aio.packets(transport, rtcp=False) as batches:
        while not finished(len(delivered) + buffer.packets_given_up) and time.monotonic() < deadline:
            wake = buffer.next_deadline()
            timeout = 0.05 if wake is None else min(0.05, max(0.0, wake - time.monotonic()))
            try:
                batch = await asyncio.wait_for(batches.__anext__(), timeout)
            except asyncio.TimeoutError:
                batch = ()
            _, packets = crypto.decrypt_rtp_packets(batch)
            for p in packets:
                payload, sequence, retransmitted = p[10], p[4], p[6] == RTX_SSRC
                if retransmitted:
                    sequence, payload = rtp.unwrap_rtx(payload)
                buffer.push(sequence, p[5], p[2], payload, retransmitted=retransmitted)
            for packet in buffer.release():
                delivered.append(packet.sequence)
                frame = depacketizer.push_packet(packet.payload, packet.marker, packet.sequence, packet.timestamp)
                if frame is not None:
                    got_frames.append(frame)
            missing = buffer.nacks()
            if missing:
                transport.send_packet(rtp.seal_rtcp(crypto, rtp.nack(RECEIVER_SSRC, MEDIA_SSRC, missing)))
    return buffer, delivered, got_frames


def test_every_frame_arrives_byte_exact_through_loss_reordering_and_jitter():
    impairment = Impairment(loss=0.05, burst=2, reorder=0.03, reorder_ms=8, duplicate=0.01, jitter_ms=5)
    sent_frames = frames(60)
    sent = {}
    with MediaServer(seed=21) as server:
        sender = Sender(server)
        receiver = _quillon.NativeUDPTransport(None, None)
        server.connect(receiver)
        crypto = _quillon.TransportCrypto(MODE, KEY)

        def finished(accounted):
            return "sequences" in sent and accounted >= len(sent["sequences"])

        def send():
            # The stream's first packet fixes the receiver's start: it goes
            # through clean (a lost start is a key frame request's job). Then
            # media is impaired on its way; feedback goes back clean.
            first = sender.send(sent_frames[:1])
            server.impair(impairment, source=0, destination=1)
            return first + sender.send(sent_frames[1:])

        async def call():
            receiving = asyncio.create_task(receive(receiver, crypto, finished, rtt_ms=60))
            sent["sequences"] = await asyncio.to_thread(send)
            return await receiving

        try:
            buffer, delivered, got_frames = asyncio.run(call())
        finally:
            sender.transport.close()
            receiver.close()
        counters = server.counters[0, 1]
    assert delivered == sent["sequences"]
    assert got_frames == sent_frames
    assert buffer.gaps_given_up == 0 and buffer.stats.lost == 0
    assert counters.lost > 0 and counters.reordered > 0
    assert buffer.stats.recovered > 0 and sender.retransmitted >= buffer.stats.recovered
    assert sender.plis == 0
