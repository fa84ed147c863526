"""Sending an H.264 frame with pacing, resending a packet on the RTX stream,
and answering a NACK (directly, then through quillon's responder), read back
on a plain UDP socket."""

import socket
import struct
import time

from _quillon import NativeUDPTransport, TransportCrypto, VideoSendPipeline
from quillon.retransmit import NackResponder
from quillon.rtcp import Nack

MEDIA_SSRC, RTX_SSRC = 0x5EED, 0x5EEE
crypto = TransportCrypto("aead_xchacha20_poly1305_rtpsize", bytes(32))

receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)  # stands in for the media server
receiver.bind(("127.0.0.1", 0))
receiver.settimeout(2.0)
transport = NativeUDPTransport(None, None)
transport.connect("127.0.0.1", receiver.getsockname()[1])

pipeline = VideoSendPipeline()
# H.264 on payload type 96, RTX on payload type 97 and SSRC RTX_SSRC.
# (None, 0) instead of (97, RTX_SSRC) would configure a stream without RTX.
pipeline.configure_stream("H264", MEDIA_SSRC, 96, 97, RTX_SSRC, "f")

# One access unit in Annex B form: SPS, PPS and a 4000-byte IDR slice.
frame = (b"\x00\x00\x00\x01\x67\x42\xc0\x1f" + b"\x00\x00\x00\x01\x68\xce\x3c\x80"
         + b"\x00\x00\x00\x01\x65" + bytes(range(256)) * 15 + bytes(159))
start = time.monotonic()
packets, octets, transport_seq, timestamp, last_seq = pipeline.send_video_frame(
    crypto, transport.fileno(), MEDIA_SSRC, frame, None,
    1000 / 30,   # frame_time_ms: this frame lasts 33.3 ms, so the next one is 3000 ticks later
    "video",     # media_stream_type, copied into the header extension
    2, 0.005)    # burst_size 2 packets, burst_interval 0.005 SECONDS
took = time.monotonic() - start
assert last_seq is not None  # None only for a frame that made no packet
print(f"sent {packets} packets, {octets} bytes in {took * 1000:.0f} ms (3 bursts, 5 ms apart); "
      f"timestamp {timestamp}, last sequence {last_seq}, transport sequence {transport_seq}")
print(f"next frame's timestamp: {pipeline.current_timestamp(MEDIA_SSRC)} (+3000)")

dropped, opened = crypto.decrypt_rtp_packets([receiver.recv(2048) for _ in range(packets)])
for (_, pt, marker, _, seq, ts, ssrc, _, body, elements, payload) in opened:
    element = dict(elements)
    print(f"  pt {pt} seq {seq} marker {marker} transport seq {int.from_bytes(element[5], 'big')} "
          f"type {element[10]!r} rid {element[11]!r} extension {len(body)} B, payload {len(payload)} B")

# Resend the frame's last packet on the RTX stream.
sent, rtx_ssrc, rtx_seq, _ = pipeline.send_video_rtx_packet(
    crypto, transport.fileno(), MEDIA_SSRC, last_seq, "video")
rtx = crypto.decrypt_rtp_packets([receiver.recv(2048)])[1][0]
original_seq = int.from_bytes(rtx[10][:2], "big")  # RTX payload: original sequence number, then payload
print(f"rtx: sent {sent}, ssrc {rtx_ssrc:#x} pt {rtx[1]} seq {rtx_seq} marker {rtx[2]}, "
      f"carries seq {original_seq} with {len(rtx[10]) - 2} payload bytes "
      f"(same as the original: {rtx[10][2:] == opened[-1][10]})")

# A NACK body names the first packet and, in its bit mask, the next one.
first_seq = opened[0][4]
nack = struct.pack("!IHH", MEDIA_SSRC, first_seq, 0b1)
count, media_ssrc, _, last_rtx_seq, _ = pipeline.send_video_rtx_for_nack(
    crypto, transport.fileno(), nack, "video", 0, 0.0)
resent = [int.from_bytes(p[10][:2], "big") for p in
          crypto.decrypt_rtp_packets([receiver.recv(2048) for _ in range(count)])[1]]
print(f"nack for {first_seq} and {(first_seq + 1) & 0xFFFF}: resent {resent}, last rtx seq {last_rtx_seq}")
print(f"a 7-byte NACK sends nothing: {pipeline.send_video_rtx_for_nack(crypto, transport.fileno(), bytes(7), 'video', 0, 0.0)[0]}")

# A peer's NACKs go through a responder: each packet at most once per round
# trip, within a share of the media rate it is told of, paced.
responder = NackResponder(pipeline, crypto, transport.fileno(), rtt_ms=100.0, burst_size=4, burst_interval=0.002)
responder.media_sent(MEDIA_SSRC, (packets, octets, transport_seq, timestamp, last_seq))
asked = Nack(0x0B0B, MEDIA_SSRC, (first_seq, first_seq))  # the same number twice
first_answer, second_answer = responder.answer(asked), responder.answer(asked)
resent = [int.from_bytes(p[10][:2], "big") for p in
          crypto.decrypt_rtp_packets([receiver.recv(2048) for _ in range(first_answer.resent)])[1]]
print(f"responder: resent {resent}, {first_answer.repeated} repeat; asked again at once: "
      f"resent {second_answer.resent}, {second_answer.repeated} within a round trip")
print(f"transport stats do not count pipeline sends: packets_sent={transport.stats()['packets_sent']}")
transport.close()
