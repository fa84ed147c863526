"""A short audio call on this machine, through a media server.

Alice and Bob each own a NativeUDPTransport connected to `quillon.server`,
which answers IP discovery and keepalive pings and forwards media between
them. Alice sends one second of a tone as encrypted RTP (10 ms frames of
48 kHz mono PCM); Bob's batch listener decrypts what arrives, and Bob mixes
it with a tone of his own. `--loss` makes the server lose that share of the
packets (seeded by `--seed`), and the call then reports what is missing.
"""

import argparse
import array
import math
import os
import struct
import sys
import time

from _quillon import NativeUDPTransport, TransportCrypto, pcm16_mix, pcm16_mul
from quillon.server import Impairment, MediaServer

FRAME_SAMPLES = 480  # 10 ms at 48 kHz
FRAMES = 100
MODE = "aead_xchacha20_poly1305_rtpsize"


def tone(frequency: float, frames: int, amplitude: int = 12000) -> list[bytes]:
    samples = array.array("h", (int(amplitude * math.sin(2 * math.pi * frequency * n / 48000))
                                for n in range(frames * FRAME_SAMPLES)))
    data, size = samples.tobytes(), FRAME_SAMPLES * 2
    return [data[i : i + size] for i in range(0, len(data), size)]


def rtp_header(sequence: int, timestamp: int, ssrc: int, payload_type: int = 120) -> bytes:
    return struct.pack(">BBHII", 0x80, payload_type, sequence & 0xFFFF, timestamp & 0xFFFFFFFF, ssrc)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--loss", type=float, default=0.0, help="share of packets the server loses")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args(argv)
    key = os.urandom(32)
    server = MediaServer(impairment=Impairment(loss=args.loss), seed=args.seed)
    alice, bob = NativeUDPTransport(None, None), NativeUDPTransport(None, None)
    for name, transport, ssrc in (("alice", alice, 1111), ("bob", bob, 2222)):
        transport.connect(*server.address)
        address, port = transport.discover_ip(ssrc, 1.0)
        print(f"{name}: socket {transport.fileno()}, seen by the server as {address}:{port}")

    received = []
    bob_crypto = TransportCrypto(MODE, key)
    bob.add_batch_listener(lambda packets: received.extend(bob_crypto.decrypt_rtp_packets(packets)[1]), True, False)
    alice.start_ping(0.0, 0.2, 1.0)

    alice_crypto = TransportCrypto(MODE, key)
    frames = [pcm16_mul(frame, 0.5) for frame in tone(440, FRAMES)]
    packets = [alice_crypto.encrypt_rtp(rtp_header(i, i * FRAME_SAMPLES, 1111), frame) for i, frame in enumerate(frames)]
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
    server.close()
    # The call worked only if every frame arrived intact and the ping was answered.
    if intact != len(frames) or rtt is None:
        print(f"call incomplete: {len(frames) - intact} of {len(frames)} frames lost or damaged, "
              f"ping {'answered' if rtt is not None else 'unanswered'}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
