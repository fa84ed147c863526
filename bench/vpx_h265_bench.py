"""The H.265, VP8 and VP9 payload formats from Python: push_packet of each
depacketizer against the empty four-argument call and, for VP8, against
aiortc's pure-Python depayloader; and VP8 sending through send_video_frame
against aiortc's payloader with `cryptography` sealing and a `socket.send`
per packet.

Run from the repository root after building:

    PYTHONPATH=build .venv/bin/python bench/vpx_h265_bench.py [--quick]

Not a test: it prints rates and ratios against peers measured in the same
run, and always exits 0 once the measurements complete.

Depacketizing (measured as bench/depacketize_bench.py measures H.264, with
its helpers): one frame of 100 payloads of 1200 bytes as our packetizers cut
them, pushed in order with the marker on the last, the whole frame returned
on it, the same 100 packets again for every frame:

- H.265: one IDR unit (header 26 01) of 118 802 bytes as 100 fragmentation
  units (62 01, FU header, 1197 bytes);
- VP8: a 119 600-byte frame behind 4-byte descriptors (1196 bytes each);
- VP9: a 119 900-byte inter frame behind 1-byte descriptors (1199 bytes each);
- empty call: `four_args` of the test-only probe module, the same four
  arguments through the same binder, returning None;
- aiortc (VP8 only): `vp8_depayload(payload)` per packet, the pieces joined
  on the marker, as aiortc's jitter buffer does;
- copies: `bytes(memoryview)` of the frame twice per frame, the two copies
  each frame byte takes, printed with the floor it makes with the empty call.

Goals: each push_packet at most 2x the empty call's time; VP8 at least 5x
aiortc's packet rate.

Sending (VP8 frames of 25 packets and of 3, no pacing, to a loopback socket
that nobody reads, AES-256-GCM in both):

- _quillon: `VideoSendPipeline.send_video_frame` of the frame: packetizing,
  the 44-byte header extension, sealing and one send per packet, all native;
- aiortc + cryptography: aiortc's `Vp8Encoder._packetize` (its payload limit
  set to 1200 so both make the same packets), then per payload a 16-byte
  RTP header with the same extension block (struct), sealing with
  `cryptography`'s AESGCM (header as associated data, 4-byte nonce suffix)
  and `socket.send`.

- socket.send only: the frame's finished packets (same sizes) sent from a
  Python loop, no packetizing or sealing: the floor of any sender that
  makes one system call per packet, as send_video_frame does.

Goal: _quillon at least 10x the frame rate of the Python sender; the floor
shows how far one send per packet allows.
"""

from __future__ import annotations

import argparse
import gc
import os
import platform
import socket
import struct
import sys
import time

from depacketize_bench import PACKETS, best_rates, load_probe, run_aiortc, run_copies, run_empty, run_quillon
from machine import cpu_model, import_quillon, loopback_socket

EMPTY_CALL_GOAL = 2.0
AIORTC_DEPAYLOAD_GOAL = 5.0
SEND_GOAL = 10.0
KEY = bytes(range(32))
SSRC = 0x5EED
PAYLOAD_TYPE = 96


# --- Depacketizing ---------------------------------------------------------------


def h265_packets():
    chunk = 1197
    body = bytes((i * 7 + 3) & 0xFF or 1 for i in range(chunk * PACKETS))
    payloads = []
    for index in range(PACKETS):
        fu_header = 19 | (0x80 if index == 0 else 0) | (0x40 if index == PACKETS - 1 else 0)
        payloads.append(bytes([0x62, 0x01, fu_header]) + body[index * chunk:(index + 1) * chunk])
    return payloads, b"\0\0\0\1\x26\x01" + body


def vp8_packets():
    chunk = 1196
    frame = bytes((i * 5 + 1) & 0xFF for i in range(chunk * PACKETS))
    payloads = [bytes([0x90 if index == 0 else 0x80, 0x80, 0x80, 0x07]) + frame[index * chunk:(index + 1) * chunk]
                for index in range(PACKETS)]
    return payloads, frame


def vp9_packets():
    chunk = 1199
    frame = bytes((i * 3 + 2) & 0xFF for i in range(chunk * PACKETS))
    payloads = [bytes([0x40 | (0x08 if index == 0 else 0) | (0x04 if index == PACKETS - 1 else 0)])
                + frame[index * chunk:(index + 1) * chunk] for index in range(PACKETS)]
    return payloads, frame


def measure_depacketizing(_quillon, probe, vp8_depayload, target, repeat):
    workloads = {"H265": (h265_packets, _quillon.H265Depacketizer), "VP8": (vp8_packets, _quillon.VP8Depacketizer),
                 "VP9": (vp9_packets, _quillon.VP9Depacketizer)}
    runs, frame_size = {}, 0
    for codec, (make, cls) in workloads.items():
        payloads, expected = make()
        packets = [(payload, index == PACKETS - 1, index) for index, payload in enumerate(payloads)]
        depacketizer = cls()
        frames = [depacketizer.push_packet(p, m, s, 90000) for p, m, s in packets]
        assert frames[-1] == expected and frames[:-1] == [None] * (PACKETS - 1), f"{codec} did not rebuild its frame"
        runs[codec] = (lambda push, packets: lambda n: run_quillon(push, packets, n))(depacketizer.push_packet,
                                                                                      packets)
        frame_size = max(frame_size, len(expected))
        if codec == "VP8":
            vp8 = packets
            if vp8_depayload is not None:
                assert b"".join(vp8_depayload(p) for p in payloads) == expected, "aiortc rebuilt another frame"
                runs["aiortc VP8"] = lambda n: run_aiortc(vp8_depayload, vp8, n)
    if probe is not None:
        runs["empty call"] = lambda n: run_empty(probe.four_args, vp8, n)
    view = memoryview(bytearray(frame_size))
    runs["copies"] = lambda n: run_copies(view, n)
    gc.disable()
    try:
        return best_rates(runs, target, repeat)
    finally:
        gc.enable()


# --- Sending ---------------------------------------------------------------------


def extension_block(transport_sequence):
    """The 44-byte header extension block the pipeline writes, for the Python sender."""
    elements = [
        (2, bytes(3)), (3, bytes(3)), (4, bytes(1)), (5, struct.pack(">H", transport_sequence)), (6, bytes(3)),
        (7, b"\0"), (8, bytes(13)), (10, b"video"), (11, b"100"),
    ]
    block = b"".join(bytes([element_id << 4 | len(data) - 1]) + data for element_id, data in elements)
    return block + bytes(-len(block) % 4)


class PythonSender:
    """aiortc's VP8 payloader, then header, sealing and send per packet in Python."""

    def __init__(self, aesgcm, vpx, sock):
        self.seal = aesgcm.encrypt
        self.packetize = vpx.Vp8Encoder._packetize
        self.send = sock.send
        self.sequence = self.transport_sequence = self.nonce = self.picture_id = 0
        self.timestamp = 0

    def send_frame(self, frame):
        payloads = self.packetize(frame, self.picture_id)
        self.picture_id = (self.picture_id + 1) & 0x7FFF
        last = len(payloads) - 1
        for index, payload in enumerate(payloads):
            self.sequence = (self.sequence + 1) & 0xFFFF
            self.transport_sequence = (self.transport_sequence + 1) & 0xFFFF
            block = extension_block(self.transport_sequence)
            header = struct.pack(">BBHIIHH", 0x90, PAYLOAD_TYPE | (0x80 if index == last else 0), self.sequence,
                                 self.timestamp, SSRC, 0xBEDE, len(block) // 4)
            self.nonce = (self.nonce + 1) & 0xFFFFFFFF
            suffix = struct.pack(">I", self.nonce)
            self.send(header + self.seal(suffix + bytes(8), block + payload, header) + suffix)
        self.timestamp = (self.timestamp + 3000) & 0xFFFFFFFF


def measure_sending(_quillon, aesgcm_class, vpx, frame_packets, target, repeat):
    """Frames per second of each sender for VP8 frames of `frame_packets` packets."""
    frame = bytes((i * 11 + 5) & 0xFF for i in range(1196 * frame_packets))
    sink = loopback_socket(4 * 1024 * 1024)  # nobody reads it; the kernel drops what overflows
    transport = _quillon.NativeUDPTransport(None, None)
    transport.connect("127.0.0.1", sink.getsockname()[1])
    crypto = _quillon.TransportCrypto("aead_aes256_gcm_rtpsize", KEY)
    pipeline = _quillon.VideoSendPipeline()
    pipeline.configure_stream("VP8", SSRC, PAYLOAD_TYPE, None, 0, "")
    fd = transport.fileno()
    count = pipeline.send_video_frame(crypto, fd, SSRC, frame, None, 33.3, "video", 0, 0.0)[0]
    assert count == frame_packets

    def ours(n):
        send = pipeline.send_video_frame
        for _ in range(n):
            send(crypto, fd, SSRC, frame, None, 33.3, "video", 0, 0.0)

    runs = {"_quillon": ours}
    python_socket = None
    if aesgcm_class is not None:
        vpx.PACKET_MAX = 1200
        assert len(vpx.Vp8Encoder._packetize(frame, 0)) == frame_packets
        python_socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        python_socket.connect(sink.getsockname())
        python = PythonSender(aesgcm_class(KEY), vpx, python_socket)

        def theirs(n):
            send_frame = python.send_frame
            for _ in range(n):
                send_frame(frame)

        runs["aiortc + cryptography"] = theirs
        # The floor of any sender that makes one system call per packet:
        # the finished packets of a frame, sent from a Python loop.
        finished = [bytes(16 + 44 + len(payload) + 16 + 4) for payload in vpx.Vp8Encoder._packetize(frame, 0)]

        def sends_only(n):
            send = python_socket.send
            for _ in range(n):
                for packet in finished:
                    send(packet)

        runs["socket.send only"] = sends_only
    try:
        gc.disable()
        rates = best_rates(runs, target, repeat)
    finally:
        gc.enable()
        transport.close()
        sink.close()
        if python_socket is not None:
            python_socket.close()
    # best_rates counts PACKETS per run unit; turn that back into frames.
    return {name: rate / PACKETS for name, rate in rates.items()}


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="short runs (a few seconds in all)")
    options = parser.parse_args()
    target, repeat = (0.05, 3) if options.quick else (0.3, 7)

    _quillon = import_quillon()
    if _quillon is None:
        return 0
    try:
        import aiortc
        from aiortc.codecs import vpx

        aiortc_version = aiortc.__version__
    except ImportError as error:
        vpx, aiortc_version = None, f"missing ({error}); pip install -r bench/requirements.txt"
    try:
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    except ImportError:
        AESGCM = None
    probe = load_probe()

    print("vpx_h265_bench: H.265, VP8 and VP9 payload formats from Python")
    print(f"python   : {platform.python_implementation()} {platform.python_version()} ({sys.executable})")
    print(f"cpu      : {cpu_model()} x {os.cpu_count()}")
    print(f"module   : {getattr(_quillon, '__file__', '?')}")
    print(f"aiortc   : {aiortc_version}")
    print(f"probe    : {getattr(probe, '__file__', 'missing: build with QUILLON_BUILD_TESTS=ON')}")
    print(f"timing   : best of {repeat} runs of ~{target * 1e3:.0f} ms each, gc off")
    print()

    verdicts = []
    rates = measure_depacketizing(_quillon, probe, vpx.vp8_depayload if vpx else None, target, repeat)
    copies = rates.pop("copies")
    print(f"push_packet, frames of {PACKETS} packets of 1200 bytes")
    for name, rate in rates.items():
        print(f"  {name:<12}{rate / 1e6:8.3f} M packets/s {1e9 / rate:9.1f} ns/packet")
    print(f"  {'copies':<12}{'':>20}{1e9 / copies:9.1f} ns/packet: the frame copied twice, per packet")
    for codec in ("H265", "VP8", "VP9"):
        if "empty call" in rates:
            cost = rates["empty call"] / rates[codec]
            floor = (1e9 / rates["empty call"] + 1e9 / copies) / (1e9 / rates["empty call"])
            verdicts.append((f"{codec} push_packet {cost:.2f}x the empty call's time (goal <= "
                             f"{EMPTY_CALL_GOAL:.0f}x; empty call + copies is {floor:.2f}x)", cost <= EMPTY_CALL_GOAL))
    if "aiortc VP8" in rates:
        speedup = rates["VP8"] / rates["aiortc VP8"]
        verdicts.append((f"VP8 push_packet {speedup:.1f}x aiortc's packet rate (goal >= {AIORTC_DEPAYLOAD_GOAL:.0f}x)",
                         speedup >= AIORTC_DEPAYLOAD_GOAL))
    print()

    for frame_packets in (25, 3):
        sending = measure_sending(_quillon, AESGCM if vpx else None, vpx, frame_packets, target, repeat)
        print(f"send_video_frame, VP8 frames of {frame_packets} packets, no pacing, AES-256-GCM")
        for name, rate in sending.items():
            print(f"  {name:<22}{rate:10.0f} frames/s {1e6 / rate / frame_packets:8.2f} us/packet")
        if "aiortc + cryptography" in sending:
            speedup = sending["_quillon"] / sending["aiortc + cryptography"]
            ceiling = sending["socket.send only"] / sending["aiortc + cryptography"]
            print(f"  floor: one send system call per packet ({1e6 / sending['socket.send only'] / frame_packets:.2f}"
                  f" us) leaves any such sender at most {ceiling:.1f}x the Python sender")
            verdicts.append((f"VP8 sending, {frame_packets}-packet frames: {speedup:.1f}x the Python sender "
                             f"(goal >= {SEND_GOAL:.0f}x; sends alone reach {ceiling:.1f}x)", speedup >= SEND_GOAL))
        print()

    for text, met in verdicts:
        print(f"{'MET    ' if met else 'NOT MET'}: {text}")
    if probe is None or vpx is None or AESGCM is None:
        print("NOT MET: a peer is missing, see above")
    return 0


if __name__ == "__main__":
    sys.exit(main())
