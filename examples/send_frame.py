"""Send one video frame and take it apart again.

A `VideoSendPipeline` cuts an H.264 frame into RTP packets (FU-A fragments
of at most 1200 bytes), adds the header extension, seals each packet with a
`TransportCrypto` and sends it on a transport's socket. Here the packets go
to a plain UDP socket on this machine, where they are opened with the same
key and put back together with an `H264Depacketizer`.
"""

import os
import socket
import sys

from _quillon import H264Depacketizer, NativeUDPTransport, TransportCrypto, VideoSendPipeline

MODE = "aead_aes256_gcm_rtpsize"
SSRC = 0x1234
# An Annex B frame: a parameter set and a large slice (a real one comes from an encoder).
FRAME = b"\x00\x00\x00\x01\x67" + bytes(range(1, 13)) + b"\x00\x00\x00\x01\x65" + bytes(i % 255 + 1 for i in range(5000))


def main() -> int:
    key = os.urandom(32)
    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    peer.bind(("127.0.0.1", 0))
    peer.settimeout(2.0)
    transport = NativeUDPTransport(None, None)
    transport.connect("127.0.0.1", peer.getsockname()[1])

    pipeline = VideoSendPipeline()
    pipeline.configure_stream("H264", SSRC, 102, 103, SSRC + 1, "camera")
    packets, size, _, timestamp, last = pipeline.send_video_frame(
        TransportCrypto(MODE, key), transport.fileno(), SSRC, FRAME, None, 33.3, "video", 4, 0.002)
    print(f"sent a {len(FRAME)}-byte frame as {packets} packets ({size} bytes sealed), timestamp {timestamp}")

    datagrams = [peer.recv(2048) for _ in range(packets)]
    dropped, opened = TransportCrypto(MODE, key).decrypt_rtp_packets(datagrams)
    depacketizer = H264Depacketizer()
    frame = None
    for packet in opened:
        frame = depacketizer.push_packet(packet[10], packet[2], packet[4], packet[5]) or frame
    transport.close()
    peer.close()
    if dropped or frame != FRAME:
        print(f"the frame did not come back whole ({dropped} packets did not open)", file=sys.stderr)
        return 1
    print(f"opened {len(opened)} packets and got the frame back, ending at sequence {last}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
