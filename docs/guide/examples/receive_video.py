"""Receiving VP8: decrypted payloads into a depacketizer, what happens when
packets come out of order or twice, and the smallest fix for it."""

from __future__ import annotations

import random
import socket
from typing import TYPE_CHECKING

from _quillon import NativeUDPTransport, TransportCrypto, VP8Depacketizer, VideoSendPipeline

if TYPE_CHECKING:  # result shapes named by the stubs, for type checkers only
    from _quillon import DecryptedRtpPacket

SSRC = 0xF00D
crypto = TransportCrypto("aead_aes256_gcm_rtpsize", bytes(range(32)))

# A sender on this machine makes real VP8 packets of three frames.
receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
receiver.bind(("127.0.0.1", 0))
receiver.settimeout(2.0)
sender = NativeUDPTransport(None, None)
sender.connect("127.0.0.1", receiver.getsockname()[1])
pipeline = VideoSendPipeline()
pipeline.configure_stream("VP8", SSRC, 100, None, 0, "")  # no RTX
frames = [bytes([0x10 + n]) * (2500 + n) for n in range(3)]
datagrams = []
for frame in frames:
    count = pipeline.send_video_frame(crypto, sender.fileno(), SSRC, frame, None, 1000 / 30, "video", 0, 0.0)[0]
    datagrams += [receiver.recv(2048) for _ in range(count)]
sender.close()

# Each opened packet: (index, pt, marker, padding, seq, ts, ssrc, x, ext body, elements, payload).
dropped, opened = crypto.decrypt_rtp_packets(datagrams)
packets = list(opened)


def play(order: list[DecryptedRtpPacket], label: str) -> None:
    depacketizer = VP8Depacketizer()  # one per stream
    out: list[bytes] = []
    for p in order:
        frame = depacketizer.push_packet(p[10], p[2], p[4], p[5])  # payload, marker, sequence, timestamp
        if frame is not None:
            out.append(frame)
    intact = sum(1 for f in out if f in frames)
    print(f"{label}: {len(out)} frames returned for {len(frames)} sent, {intact} of them intact")


play(packets, "in order")
swapped = list(packets)
swapped[0], swapped[1] = swapped[1], swapped[0]
play(swapped, "first two packets swapped")
play(packets[:2] + packets[1:], "one packet twice")
play(packets + packets[-3:], "last frame replayed")

# The smallest fix: hold the packets of a moment, drop repeats, sort by
# sequence number (across the 16-bit wrap) before the depacketizer.
# quillon.rtp.ReorderBuffer does this properly, with NACKs and give-up times.
shuffled = packets + packets[2:4]
random.Random(7).shuffle(shuffled)
first = packets[0][4]
unique = {p[4]: p for p in shuffled}
play(sorted(unique.values(), key=lambda p: (p[4] - first) & 0xFFFF), "shuffled with repeats, then sorted")
