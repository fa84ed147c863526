"""A short audio call on this machine, through a media relay.

Alice and Bob each own a NativeUDPTransport connected to a small relay that
answers IP discovery and keepalive pings and forwards media between them,
as a media server would. Alice sends one second of a tone as encrypted RTP
(10 ms frames of 48 kHz mono PCM); Bob's batch listener decrypts what
arrives, and Bob mixes it with a tone of his own.
"""

import array
import math
import os
import socket
import struct
import sys
import threading
import time

from _quillon import NativeUDPTransport, TransportCrypto, pcm16_mix, pcm16_mul

FRAME_SAMPLES = 480  # 10 ms at 48 kHz
FRAMES = 100
MODE = "aead_xchacha20_poly1305_rtpsize"


class Relay:
    """Answers discovery and pings, forwards everything else to the other client."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.clients = []
        self.forwarded = 0
        self.running = True
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while self.running:
            try:
                data, source = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            if source not in self.clients:
                self.clients.append(source)
            if data[:4] == b"\x37\x13\xfe\xca":  # keepalive ping
                self.sock.sendto(b"\x37\x13\x0d\xf0" + data[4:8], source)
            elif len(data) == 74 and data[:4] == b"\x00\x01\x00\x46":  # IP discovery
                ip, port = source
                self.sock.sendto(struct.pack(">HHI64sH", 2, 70, struct.unpack(">I", data[4:8])[0], ip.encode(), port), source)
            else:
                for client in self.clients:
                    if client != source:
                        self.sock.sendto(data, client)
                        self.forwarded += 1

    def close(self):
        self.running = False
        self.thread.join()
        self.sock.close()


def tone(frequency, frames, amplitude=12000):
    samples = array.array("h")
    for n in range(frames * FRAME_SAMPLES):
        value = int(amplitude * math.sin(2 * math.pi * frequency * n / 48000))
        samples.append(value)
    data = samples.tobytes()
    size = FRAME_SAMPLES * 2
    return [data[i : i + size] for i in range(0, len(data), size)]


def rtp_header(sequence, timestamp, ssrc, payload_type=120):
    return struct.pack(">BBHII", 0x80, payload_type, sequence & 0xFFFF, timestamp & 0xFFFFFFFF, ssrc)


def main():
    key = os.urandom(32)
    relay = Relay()
    alice, bob = NativeUDPTransport(None, None), NativeUDPTransport(None, None)
    for name, transport, ssrc in (("alice", alice, 1111), ("bob", bob, 2222)):
        transport.connect("127.0.0.1", relay.port)
        address, port = transport.discover_ip(ssrc, 1.0)
        print(f"{name}: socket {transport.fileno()}, seen by the relay as {address}:{port}")

    received = []
    bob_crypto = TransportCrypto(MODE, key)
    bob.add_batch_listener(lambda packets: received.extend(bob_crypto.decrypt_rtp_packets(packets)[1]), True, False)
    alice.start_ping(0.0, 0.2, 1.0)

    alice_crypto = TransportCrypto(MODE, key)
    frames = [pcm16_mul(frame, 0.5) for frame in tone(440, FRAMES)]
    packets = [
        alice_crypto.encrypt_rtp(rtp_header(i, i * FRAME_SAMPLES, 1111), frame) for i, frame in enumerate(frames)
    ]
    for start in range(0, len(packets), 10):  # 100 ms of audio per send
        alice.send_packets(packets[start : start + 10])
        time.sleep(0.005)

    deadline = time.monotonic() + 2.0
    while (len(received) < len(frames) or alice.ping_rtt_ms is None) and time.monotonic() < deadline:
        time.sleep(0.01)

    payloads = {packet[4]: packet[10] for packet in received}  # by sequence number
    intact = sum(payloads.get(i) == frame for i, frame in enumerate(frames))
    mixed = [pcm16_mix([payloads.get(i, b""), own]) for i, own in enumerate(tone(660, FRAMES))]
    peak = max(max(abs(s) for s in array.array("h", frame)) for frame in mixed)
    print(f"bob: decrypted {len(received)} of {len(frames)} packets, {intact} intact; mixed peak {peak}")
    rtt = alice.ping_rtt_ms
    print(f"alice: ping round trip {rtt:.3f} ms" if rtt is not None else "alice: no ping reply")
    for name, transport in (("alice", alice), ("bob", bob)):
        stats = {k: v for k, v in transport.stats().items() if v}
        print(f"{name} counters: {stats}")
        transport.close()
    relay.close()
    # The call worked only if every frame arrived intact and the ping was answered.
    if intact != len(frames) or rtt is None:
        print(f"call incomplete: {len(frames) - intact} of {len(frames)} frames lost or damaged, "
              f"ping {'answered' if rtt is not None else 'unanswered'}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
