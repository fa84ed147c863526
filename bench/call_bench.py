#!/usr/bin/env python3
"""Processor time per second of call, for the media path alone.

One call: a 720p30 H.264 video stream of about 2.5 Mbit/s with
retransmission, and 50 audio packets a second, sent by one participant and
received by the other, both in one process, through a relay in another
process (`python -m quillon.server`) that loses 2 % of the packets each way
(seeded, so both runs lose the same share). The frames are encoded before
the call (x264 through PyAV), so no encoding or decoding is measured; audio
payloads are Opus-sized bytes.

- _quillon + quillon: `VideoSendPipeline.send_video_frame` (packetizing,
  header extension, RTX history, AES-256-GCM sealing, sending), audio sealed
  with `encrypt_rtp` and sent with `send_packet`; on the receiving side a
  `NativeUDPTransport` batch listener, `decrypt_rtp_packets`,
  `quillon.rtp.ReorderBuffer` (RTX unwrapped with `unwrap_rtx`),
  `H264Depacketizer`, NACKs built with `quillon.rtp.nack` and sealed with
  `seal_rtcp`, answered by `send_video_rtx_for_nack`.
- aiortc: the same job with aiortc's RTP pieces: `H264Encoder._packetize`,
  `RtpPacket`, `wrap_rtx`/`unwrap_rtx`, `h264_depayload`, `NackGenerator`,
  `JitterBuffer` (video and audio), `RtcpRtpfbPacket` NACKs, `pylibsrtp`
  protection with AES-256-GCM, and asyncio datagram endpoints. Its packets
  carry no header extensions (ours carry the 44-byte block), which favours it.

Neither side paces its packets. Each run is a child process that measures
its own processor time (all threads, user and system) over the call after a
warm-up second, and divides it by the call's length. Printed: processor
milliseconds per second of call, frames delivered, packets lost and
retransmitted, for the module its processor time per kind of thread, the
ratio (goal: at least 5x less processor time than aiortc, MET or NOT MET)
and how many such calls one core could carry. Exits 0 either way.

A third run measures the floor: the same datagrams (as `send_video_frame`
seals them) sent through the same relay with one segmented send per run of
equal sizes and received on one Python thread that sleeps in `select` till
the next send or datagram, with nothing done to them; plus what sealing and
opening the video costs with the module. A fourth reads only when it sends,
which saves the wake-ups of the arrivals at the price of up to 20 ms of
latency. Whatever the implementation, the job costs at least about that
much here.

    PYTHONPATH=build:python .venv/bin/python bench/call_bench.py            # 8 s calls, 2 rounds
    PYTHONPATH=build:python .venv/bin/python bench/call_bench.py --quick    # 3 s calls, 1 round
"""

from __future__ import annotations

import argparse
import asyncio
import functools
import json
import os
import pathlib
import resource
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from typing import Any, Callable

FPS = 30
AUDIO_RATE = 50
AUDIO_PAYLOAD = 80  # bytes: Opus at about 32 kbit/s in 20 ms frames
WIDTH, HEIGHT = 1280, 720
VIDEO_SSRC = 0x5EED0001
RTX_SSRC = 0x5EED0002
AUDIO_SSRC = 0x5EED0003
RECEIVER_SSRC = 0x0BEE0001
VIDEO_PT, RTX_PT, AUDIO_PT = 96, 97, 111
WARMUP = 1.0
GOAL = 5.0
LOSS = 0.02


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def idle_cost(sleep: Any) -> float:
    """Processor seconds per second with everything set up and no traffic."""
    start = cpu_seconds()
    sleep(1.0)
    return cpu_seconds() - start


def thread_seconds() -> dict[str, float]:
    """Processor seconds so far per kind of thread (the module's "readers" and
    "dispatchers", "python" for the others), where Linux tells; empty
    elsewhere."""
    totals: dict[str, float] = {"python": 0.0, "readers": 0.0, "dispatchers": 0.0}
    try:
        tasks = os.listdir("/proc/self/task")
    except OSError:
        return {}
    for task in tasks:
        try:
            with open(f"/proc/self/task/{task}/comm") as comm, open(f"/proc/self/task/{task}/schedstat") as stat:
                name, nanos = comm.read().strip(), int(stat.read().split()[0])
        except (OSError, ValueError, IndexError):
            continue  # a thread that just ended
        kind = {"quillon-udp-tra": "readers", "quillon-udp-dis": "dispatchers"}.get(name[:15], "python")
        totals[kind] += nanos / 1e9
    return totals


async def idle_cost_async() -> float:
    start = cpu_seconds()
    await asyncio.sleep(1.0)
    return cpu_seconds() - start


# --- The frames ------------------------------------------------------------------


def encode_frames(count: int, kbps: int) -> list[bytes]:
    """720p30 H.264 from x264 (PyAV): a moving picture, one key frame."""
    import fractions

    import av
    import numpy as np

    encoder: Any = av.CodecContext.create("libx264", "w")
    encoder.width, encoder.height, encoder.pix_fmt = WIDTH, HEIGHT, "yuv420p"
    encoder.time_base = fractions.Fraction(1, FPS)
    encoder.framerate = FPS
    encoder.bit_rate = kbps * 1000
    encoder.options = {"preset": "ultrafast", "tune": "zerolatency", "x264-params": "keyint=infinite:scenecut=0"}
    # Blocks that slide plus a grain that moves: about 11 kB per frame at
    # this rate, so the stream is about 10 packets a frame.
    rng = np.random.default_rng(7)
    blocks = np.kron(rng.integers(40, 216, (HEIGHT // 16, WIDTH // 16)).astype(np.uint8), np.ones((16, 16), np.uint8))
    grain = rng.integers(0, 24, (HEIGHT, WIDTH)).astype(np.uint8)
    frames = []
    for index in range(count):
        picture = np.full((HEIGHT * 3 // 2, WIDTH), 128, dtype=np.uint8)
        picture[:HEIGHT] = np.roll(blocks, (2 * index, 4 * index), axis=(0, 1)) + np.roll(grain, index, axis=1)
        frame = av.VideoFrame.from_ndarray(picture, format="yuv420p")
        frame.pts = index
        frames += [bytes(packet) for packet in encoder.encode(frame)]
    frames += [bytes(packet) for packet in encoder.encode(None)]
    return frames


def write_frames(path: pathlib.Path, frames: list[bytes]) -> None:
    path.write_bytes(b"".join(struct.pack("<I", len(frame)) + frame for frame in frames))


def read_frames(path: pathlib.Path) -> list[bytes]:
    data, frames, at = path.read_bytes(), [], 0
    while at < len(data):
        (size,) = struct.unpack_from("<I", data, at)
        frames.append(data[at + 4 : at + 4 + size])
        at += 4 + size
    return frames


class Timeline:
    """The call's sends in time order, as (seconds to wait first, "video" or
    "audio", index) on `clock`; the processor time from the end of the
    warm-up to `cpu()` is the measure."""

    def __init__(self, seconds: float, clock: Any) -> None:
        events = [(i / FPS, "video", i) for i in range(int(seconds * FPS))]
        events += [(i / AUDIO_RATE, "audio", i) for i in range(int(seconds * AUDIO_RATE))]
        self.events = sorted(events)
        self.clock = clock
        self.cpu_start: float | None = None
        self.threads_start: dict[str, float] = {}

    def __iter__(self) -> Any:
        start = self.clock() + 0.1
        for at, kind, index in self.events:
            if self.cpu_start is None and at >= WARMUP:
                self.cpu_start = cpu_seconds()
                self.threads_start = thread_seconds()
            yield start + at - self.clock(), kind, index

    def cpu(self) -> float:
        return cpu_seconds() - (self.cpu_start or 0.0)

    def threads(self) -> dict[str, float]:
        """Processor seconds per kind of thread since the warm-up."""
        return {kind: total - self.threads_start.get(kind, 0.0) for kind, total in thread_seconds().items()}


# --- _quillon + quillon -------------------------------------------------------------


def run_quillon(host: str, port: int, frames: list[bytes], seconds: float) -> dict[str, Any]:
    import _quillon
    from quillon import rtp

    mode = "aead_aes256_gcm_rtpsize"
    forward, back = os.urandom(32), os.urandom(32)
    sender = _quillon.NativeUDPTransport(None, None)
    receiver = _quillon.NativeUDPTransport(None, None)
    sender.connect(host, port)
    sender.discover_ip(VIDEO_SSRC, 2.0)  # joins the relay first, as the aiortc run does
    receiver.connect(host, port)
    receiver.discover_ip(RECEIVER_SSRC, 2.0)
    seal, open_back = _quillon.TransportCrypto(mode, forward), _quillon.TransportCrypto(mode, back)
    open_forward, seal_back = _quillon.TransportCrypto(mode, forward), _quillon.TransportCrypto(mode, back)
    pipeline = _quillon.VideoSendPipeline()
    pipeline.configure_stream("H264", VIDEO_SSRC, VIDEO_PT, RTX_PT, RTX_SSRC, "v")
    fd = sender.fileno()
    video = rtp.ReorderBuffer()
    audio = rtp.ReorderBuffer(clock_rate=48000)
    depacketizer = _quillon.H264Depacketizer()
    lock = threading.Lock()
    counts = {"frames": 0, "audio": 0, "nacked": 0, "rtx": 0}
    arrived: set[int] = set()  # first transmissions

    def service(now: float) -> None:
        push = depacketizer.push_packet
        for packet in video.release(now):
            if push(packet.payload, packet.marker, packet.sequence, packet.timestamp) is not None:
                counts["frames"] += 1
        counts["audio"] += len(audio.release(now))
        missing = video.nacks(now)
        if missing:
            counts["nacked"] += len(missing)
            receiver.send_packet(rtp.seal_rtcp(seal_back, rtp.nack(RECEIVER_SSRC, VIDEO_SSRC, missing)))

    def on_rtp(batch: tuple[bytes, ...]) -> None:
        packets = open_forward.decrypt_rtp_packets(batch)[1]
        now = time.monotonic()
        with lock:
            for packet in packets:
                ssrc = packet[6]
                if ssrc == VIDEO_SSRC:
                    arrived.add(packet[4])
                    video.push(packet[4], packet[5], packet[2], packet[10], now)
                elif ssrc == RTX_SSRC:
                    sequence, payload = rtp.unwrap_rtx(packet[10])
                    video.push(sequence, packet[5], packet[2], payload, now, True)
                elif ssrc == AUDIO_SSRC:
                    audio.push(packet[4], packet[5], packet[2], packet[10], now)
            service(now)

    def on_rtcp(batch: tuple[bytes, ...]) -> None:
        for datagram in batch:
            for item in rtp.open_rtcp(open_back, datagram):
                if isinstance(item, rtp.Nack):
                    counts["rtx"] += pipeline.send_video_rtx_for_nack(seal, fd, item.body, "video", 0, 0.0)[0]

    receiver.add_batch_listener(on_rtp, True, False)
    sender.add_batch_listener(on_rtcp, False, True)
    idle = idle_cost(time.sleep)
    audio_payload = os.urandom(AUDIO_PAYLOAD)
    header = struct.Struct("!BBHII")
    sequence = 1000
    sent = 0
    frame_ms = 1000.0 / FPS
    timeline = Timeline(seconds, time.monotonic)
    for wait, kind, index in timeline:
        if wait > 0:
            time.sleep(wait)
        if kind == "video":
            sent += pipeline.send_video_frame(seal, fd, VIDEO_SSRC, frames[index % len(frames)], None, frame_ms,
                                              "video", 0, 0.0)[0]
        else:
            sequence = (sequence + 1) & 0xFFFF
            sender.send_packet(seal.encrypt_rtp(header.pack(0x80, AUDIO_PT, sequence, index * 960, AUDIO_SSRC),
                                                audio_payload))
            with lock:
                service(time.monotonic())  # gaps whose hold ran out
    cpu, threads = timeline.cpu(), timeline.threads()
    time.sleep(0.3)
    delivered = receiver.stats()
    sender.close()
    receiver.close()
    counts["batches"] = delivered["callbacks_called"]
    counts["packets"] = delivered["dispatch_packets_dispatched"]
    return dict(counts, cpu=cpu, call=seconds - WARMUP, idle=idle, lost=max(0, sent - len(arrived)),
                recovered=video.stats.recovered, threads=threads)


# --- aiortc ---------------------------------------------------------------------------


def run_aiortc(host: str, port: int, frames: list[bytes], seconds: float) -> dict[str, Any]:
    return asyncio.run(_aiortc_call(host, port, frames, seconds))


async def _aiortc_call(host: str, port: int, frames: list[bytes], seconds: float) -> dict[str, Any]:
    import pylibsrtp
    from aiortc.codecs.h264 import H264Encoder, h264_depayload
    from aiortc.jitterbuffer import JitterBuffer
    from aiortc.rtcrtpreceiver import NackGenerator
    from aiortc.rtp import RtcpPacket, RtcpRtpfbPacket, RtpPacket, is_rtcp, unwrap_rtx, wrap_rtx

    profile = pylibsrtp.Policy.SRTP_PROFILE_AEAD_AES_256_GCM
    forward, back = os.urandom(44), os.urandom(44)  # AES-256 key and 12-byte salt

    def session(key: bytes, outbound: bool) -> Any:
        kind = pylibsrtp.Policy.SSRC_ANY_OUTBOUND if outbound else pylibsrtp.Policy.SSRC_ANY_INBOUND
        return pylibsrtp.Session(policy=pylibsrtp.Policy(key=key, ssrc_type=kind, srtp_profile=profile))

    protect, unprotect_back = session(forward, True), session(back, False)
    unprotect, protect_back = session(forward, False), session(back, True)
    counts = {"frames": 0, "audio": 0, "nacked": 0, "rtx": 0}
    history: dict[int, Any] = {}
    nack = NackGenerator()
    video_buffer = JitterBuffer(capacity=128, is_video=True)
    audio_buffer = JitterBuffer(capacity=16, prefetch=4)
    received: set[int] = set()
    rtx_sequence = 0
    loop = asyncio.get_running_loop()

    class Sender(asyncio.DatagramProtocol):
        transport: Any

        def connection_made(self, transport: Any) -> None:
            self.transport = transport

        def datagram_received(self, data: bytes, addr: Any) -> None:
            nonlocal rtx_sequence
            if not is_rtcp(data):
                return
            for packet in RtcpPacket.parse(unprotect_back.unprotect_rtcp(data)):
                if isinstance(packet, RtcpRtpfbPacket) and packet.fmt == 1:
                    for lost in packet.lost:
                        original = history.get(lost)
                        if original is not None:
                            rtx_sequence = (rtx_sequence + 1) & 0xFFFF
                            rtx = wrap_rtx(original, RTX_PT, rtx_sequence, RTX_SSRC)
                            self.transport.sendto(protect.protect(rtx.serialize()))
                            counts["rtx"] += 1

    class Receiver(asyncio.DatagramProtocol):
        transport: Any

        def connection_made(self, transport: Any) -> None:
            self.transport = transport

        def datagram_received(self, data: bytes, addr: Any) -> None:
            if is_rtcp(data) or len(data) < 12 or data[0] & 0xC0 != 0x80:
                return
            try:
                packet = RtpPacket.parse(unprotect.unprotect(data))
            except pylibsrtp.Error:
                return
            retransmitted = packet.ssrc == RTX_SSRC
            if retransmitted:
                packet = unwrap_rtx(packet, VIDEO_PT, VIDEO_SSRC)
            if packet.ssrc == VIDEO_SSRC:
                if not retransmitted:
                    received.add(packet.sequence_number)
                packet._data = h264_depayload(packet.payload)
                if nack.add(packet):
                    missing = sorted(nack.missing)
                    counts["nacked"] += len(missing)
                    feedback = RtcpRtpfbPacket(fmt=1, ssrc=RECEIVER_SSRC, media_ssrc=VIDEO_SSRC, lost=missing)
                    self.transport.sendto(protect_back.protect_rtcp(bytes(feedback)))
                counts["frames"] += len(video_buffer.add(packet, retransmitted)[1])
            elif packet.ssrc == AUDIO_SSRC:
                packet._data = packet.payload
                counts["audio"] += len(audio_buffer.add(packet)[1])

    discovery = struct.pack(">HHI64sH", 1, 70, VIDEO_SSRC, b"", 0)
    sender, _ = await loop.create_datagram_endpoint(Sender, remote_addr=(host, port))
    sender.sendto(discovery)  # joins the relay first, as the quillon run does
    await asyncio.sleep(0.2)
    receiver, _ = await loop.create_datagram_endpoint(Receiver, remote_addr=(host, port))
    receiver.sendto(discovery)
    # The buffer sizes the native transport asks for.
    for endpoint in (sender, receiver):
        sock = endpoint.get_extra_info("socket")
        for option in (socket.SO_SNDBUF, socket.SO_RCVBUF):
            sock.setsockopt(socket.SOL_SOCKET, option, 4 << 20)
    await asyncio.sleep(0.2)
    idle = await idle_cost_async()

    packetize = H264Encoder._packetize
    split = H264Encoder._split_bitstream
    audio_payload = os.urandom(AUDIO_PAYLOAD)
    sequence, audio_sequence, timestamp = 1000, 1000, 0
    timeline = Timeline(seconds, loop.time)
    for wait, kind, index in timeline:
        if wait > 0:
            await asyncio.sleep(wait)
        if kind == "video":
            payloads = packetize(split(frames[index % len(frames)]))
            last = len(payloads) - 1
            for i, payload in enumerate(payloads):
                sequence = (sequence + 1) & 0xFFFF
                packet = RtpPacket(payload_type=VIDEO_PT, marker=int(i == last), sequence_number=sequence,
                                   timestamp=timestamp, ssrc=VIDEO_SSRC, payload=payload)
                history[sequence] = packet
                sender.sendto(protect.protect(packet.serialize()))
            if len(history) > 16384:
                for old in list(history)[: len(history) - 16384]:
                    del history[old]
            timestamp = (timestamp + 90000 // FPS) & 0xFFFFFFFF
        else:
            audio_sequence = (audio_sequence + 1) & 0xFFFF
            packet = RtpPacket(payload_type=AUDIO_PT, sequence_number=audio_sequence, timestamp=index * 960,
                               ssrc=AUDIO_SSRC, payload=audio_payload)
            sender.sendto(protect.protect(packet.serialize()))
    cpu = timeline.cpu()
    await asyncio.sleep(0.3)
    sender.close()
    receiver.close()
    lost = max(0, sequence - 1000 - len(received))
    return dict(counts, cpu=cpu, call=seconds - WARMUP, idle=idle, lost=lost, recovered=None)


# --- The floor ----------------------------------------------------------------------


def sealed_frames(frames: list[bytes]) -> list[list[bytes]]:
    """The datagrams `send_video_frame` sends for each frame, caught on a local
    socket: the floor sends the same bytes."""
    import _quillon

    crypto = _quillon.TransportCrypto("aead_aes256_gcm_rtpsize", os.urandom(32))
    pipeline = _quillon.VideoSendPipeline()
    pipeline.configure_stream("H264", VIDEO_SSRC, VIDEO_PT, RTX_PT, RTX_SSRC, "v")
    catch = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    throw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    with catch, throw:
        catch.bind(("127.0.0.1", 0))
        catch.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        catch.settimeout(1.0)
        throw.connect(catch.getsockname())
        sealed = []
        for frame in frames:
            count = pipeline.send_video_frame(crypto, throw.fileno(), VIDEO_SSRC, frame, None, 1000.0 / FPS, "video",
                                              0, 0.0)[0]
            sealed.append([catch.recv(65536) for _ in range(count)])
    return sealed


def aead_cost(sealed: list[list[bytes]], seconds: float) -> float:
    """Processor seconds the module takes to seal and open one second of the
    call's video packets (call overhead included: an upper bound)."""
    import _quillon

    key = os.urandom(32)
    seal = _quillon.TransportCrypto("aead_aes256_gcm_rtpsize", key)
    opener = _quillon.TransportCrypto("aead_aes256_gcm_rtpsize", key)
    header_size = 12 + 4 + 44  # fixed header, extension header and block, as sent
    plain = [(packet[:header_size], packet[header_size:-16]) for frame in sealed for packet in frame]
    packets, start = 0, cpu_seconds()
    while cpu_seconds() - start < seconds:
        batch = tuple(seal.encrypt_rtp(header, payload) for header, payload in plain)
        opener.decrypt_rtp_packets(batch)
        packets += len(batch)
    return (cpu_seconds() - start) / packets * len(plain) / len(sealed) * FPS


def run_floor(host: str, port: int, frames: list[bytes], seconds: float, on_ticks: bool = False) -> dict[str, Any]:
    """What any implementation pays here for this job at the least: the same
    datagrams sent (one segmented send per frame, as the module does) and
    received (every one read) on one thread that sleeps till the next send or
    datagram. No sealing, opening, parsing, reordering or retransmission.
    With `on_ticks`, the thread sleeps till the next send only and reads what
    came meanwhile then: fewer wake-ups, each datagram up to 20 ms later."""
    import selectors

    sealed = sealed_frames(frames)
    # Runs of equal sizes (the last may be shorter): one segmented send
    # each, where the module sends a frame's runs with one `sendmmsg`.
    runs: list[list[list[bytes]]] = []
    for datagrams in sealed:
        runs.append([])
        for datagram in datagrams:
            run = runs[-1][-1] if runs[-1] else None
            if run is not None and len(datagram) <= len(run[0]) and len(run[-1]) == len(run[0]):
                run.append(datagram)
            else:
                runs[-1].append([datagram])
    audio = bytes([0x80, AUDIO_PT]) + os.urandom(10 + AUDIO_PAYLOAD + 16)
    discovery = struct.pack(">HHI64sH", 1, 70, VIDEO_SSRC, b"", 0)
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    selector = selectors.DefaultSelector()
    ancillary_level, segment_option = getattr(socket, "SOL_UDP", 17), getattr(socket, "UDP_SEGMENT", 103)
    received = 0
    with sender, receiver, selector:
        for sock in (sender, receiver):
            sock.connect((host, port))
            sock.setblocking(False)
            for option in (socket.SO_SNDBUF, socket.SO_RCVBUF):
                sock.setsockopt(socket.SOL_SOCKET, option, 4 << 20)
            sock.send(discovery)  # joins the relay, as both other runs do
            time.sleep(0.2)
            selector.register(sock, selectors.EVENT_READ)

        def drain(timeout: float) -> None:
            nonlocal received
            for key, _ in selector.select(timeout):
                sock = key.fileobj
                try:
                    while True:
                        sock.recv(65536)  # type: ignore[union-attr]
                        received += 1
                except BlockingIOError:
                    pass

        drain(0.2)
        idle = idle_cost(drain)
        timeline = Timeline(seconds, time.monotonic)
        for wait, kind, index in timeline:
            until = time.monotonic() + wait
            if on_ticks:
                if wait > 0:
                    time.sleep(wait)
                drain(0)
            while wait > 0 and not on_ticks:
                drain(wait)
                wait = until - time.monotonic()
            if kind == "video":
                for run in runs[index % len(runs)]:
                    if len(run) == 1:
                        sender.send(run[0])
                    else:
                        segment = struct.pack("=H", len(run[0]))
                        sender.sendmsg([b"".join(run)], [(ancillary_level, segment_option, segment)])
            else:
                sender.send(audio)
        cpu = timeline.cpu()
        drain(0.3)
    return dict(frames=0, audio=0, nacked=0, rtx=0, cpu=cpu, call=seconds - WARMUP, idle=idle, lost=0,
                recovered=None, received=received, aead=aead_cost(sealed, 0.3))


# --- Running -------------------------------------------------------------------------


class Relay:
    """`python -m quillon.server` with 2 % loss each way, in its own process."""

    def __init__(self, seed: int) -> None:
        self.process = subprocess.Popen(
            [sys.executable, "-m", "quillon.server", "--loss", str(LOSS), "--seed", str(seed)],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        assert self.process.stdout is not None
        line = self.process.stdout.readline().split()
        if len(line) < 3 or line[0] != "serving":
            self.close()
            raise RuntimeError("the relay did not start")
        host, port = line[2].rsplit(":", 1)
        self.host, self.port = host, int(port)

    def close(self) -> None:
        self.process.terminate()
        self.process.wait(timeout=10)


def child(args: argparse.Namespace) -> int:
    frames = read_frames(pathlib.Path(args.frames))
    runs: dict[str, Callable[[str, int, list[bytes], float], dict[str, Any]]] = {
        "quillon": run_quillon, "aiortc": run_aiortc, "floor": run_floor,
        "ticks": functools.partial(run_floor, on_ticks=True)}
    run = runs[args.child]
    print(json.dumps(run(args.host, args.port, frames, args.seconds)))
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--seconds", type=float, default=8.0, help="length of each call (default 8)")
    parser.add_argument("--rounds", type=int, default=2, help="calls per side, alternating (default 2)")
    parser.add_argument("--kbps", type=int, default=2500, help="video bitrate (default 2500)")
    parser.add_argument("--quick", action="store_true", help="3 s calls, one round")
    parser.add_argument("--seed", type=int, default=3)
    parser.add_argument("--child", choices=("quillon", "aiortc", "floor", "ticks"), help=argparse.SUPPRESS)
    parser.add_argument("--host", help=argparse.SUPPRESS)
    parser.add_argument("--port", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--frames", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args)
    if args.quick:
        args.seconds, args.rounds = 3.0, 1
    sys.path.insert(0, str(pathlib.Path(__file__).parent))
    from machine import cpu_model, import_quillon

    if import_quillon() is None:
        return 0
    try:
        import aiortc
        import pylibsrtp  # noqa: F401
    except ImportError as error:
        print(f"aiortc is missing ({error}); pip install -r bench/requirements.txt", file=sys.stderr)
        return 0
    try:
        frames = encode_frames(2 * FPS, args.kbps)
    except ImportError as error:
        print(f"PyAV is missing ({error}); pip install av", file=sys.stderr)
        return 0
    sizes = [len(frame) for frame in frames]
    print(f"machine  : {cpu_model()}, {os.cpu_count()} CPUs; load {os.getloadavg()[0]:.1f}")
    print(f"aiortc   : {aiortc.__version__}")
    print(f"call     : 720p30 H.264 (x264, {len(frames)} frames looped, {sum(sizes) * 8 * FPS / len(sizes) / 1e6:.2f} "
          f"Mbit/s, key frame {sizes[0]} bytes), RTX, {AUDIO_RATE} audio packets/s; relay loses {LOSS:.0%} each way; "
          f"{args.seconds:g} s calls, processor time measured after the first {WARMUP:g} s")
    results: dict[str, list[dict[str, Any]]] = {"quillon": [], "aiortc": [], "floor": [], "ticks": []}
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "frames.bin"
        write_frames(path, frames)
        for round_index in range(args.rounds):
            order = ("quillon", "aiortc", "floor", "ticks")
            for side in order if round_index % 2 == 0 else order[::-1]:
                relay = Relay(args.seed)
                try:
                    done = subprocess.run(
                        [sys.executable, __file__, "--child", side, "--host", relay.host, "--port", str(relay.port),
                         "--frames", str(path), "--seconds", str(args.seconds)],
                        capture_output=True, text=True, timeout=args.seconds * 10 + 60)
                finally:
                    relay.close()
                if done.returncode != 0:
                    print(f"{side} run failed:\n{done.stderr}", file=sys.stderr)
                    return 0
                result = json.loads(done.stdout.strip().splitlines()[-1])
                results[side].append(result)
                per_second = result["cpu"] / result["call"] * 1000
                recovered = "" if result["recovered"] is None else f", {result['recovered']} recovered"
                if "batches" in result:
                    recovered += (f"; {result['packets'] / max(1, result['batches']):.1f} datagrams per batch "
                                  f"delivered")
                if side in ("floor", "ticks"):
                    print(f"  {side:8s}: {per_second:7.1f} ms of processor per second of call (idle: "
                          f"{result['idle'] * 1000:.1f}); {result['received']} datagrams received; sealing and "
                          f"opening the video: {result['aead'] * 1000:.1f} ms/s more")
                    continue
                print(f"  {side:8s}: {per_second:7.1f} ms of processor per second of call (idle: "
                      f"{result['idle'] * 1000:.1f}); {result['frames']} frames "
                      f"delivered of {int(args.seconds * FPS)}, {result['audio']} audio packets, {result['lost']} "
                      f"video packets lost{recovered}, {result['nacked']} NACKed, {result['rtx']} resent")
                if result.get("threads"):
                    print("            processor per thread (ms/s): " + ", ".join(
                        f"{kind} {total / result['call'] * 1000:.1f}" for kind, total in result["threads"].items()))
    median = {side: statistics.median(r["cpu"] / r["call"] for r in runs) for side, runs in results.items()}
    ratio = median["aiortc"] / median["quillon"]
    print(f"median   : _quillon + quillon {median['quillon'] * 1000:.1f} ms/s ({1 / median['quillon']:.0f} calls "
          f"per core), aiortc {median['aiortc'] * 1000:.1f} ms/s ({1 / median['aiortc']:.0f} calls per core)")
    print(f"goal     : {ratio:.1f}x less processor time than aiortc (goal >= {GOAL:.0f}x): "
          f"{'MET' if ratio >= GOAL else 'NOT MET'}")
    # What no implementation on this machine goes below: the job's sends,
    # receives and wake-ups on one thread, plus the module's sealing and
    # opening of the video. The goal needs aiortc's figure divided by GOAL.
    floor = median["floor"] + statistics.median(r["aead"] for r in results["floor"])
    print(f"floor    : {floor * 1000:.1f} ms/s (sends, receives and wake-ups alone "
          f"{median['floor'] * 1000:.1f}, plus sealing and opening); the goal needs at most "
          f"{median['aiortc'] / GOAL * 1000:.1f} ms/s, {'below' if floor > median['aiortc'] / GOAL else 'above'} the "
          f"floor; _quillon + quillon is {(median['quillon'] - floor) * 1000:.1f} ms/s above it, aiortc "
          f"{(median['aiortc'] - floor) * 1000:.1f} ms/s "
          f"({(median['aiortc'] - floor) / max(1e-6, median['quillon'] - floor):.1f}x)")
    # Most of the floor is wake-ups: one per send and one per arrival. Reading
    # only at the sends takes the latter away, at the price of latency.
    ticks = median["ticks"] + statistics.median(r["aead"] for r in results["ticks"])
    print(f"ticks    : {ticks * 1000:.1f} ms/s with the same floor reading only when it sends (datagrams held up "
          f"to {1000 / AUDIO_RATE:.0f} ms): {'below' if ticks > median['aiortc'] / GOAL else 'above'} the goal's "
          f"{median['aiortc'] / GOAL * 1000:.1f} ms/s")
    # Not the goal, but where the time goes: what each side costs with
    # everything set up and no traffic.
    idle = {side: statistics.median(r["idle"] for r in results[side]) for side in ("quillon", "aiortc")}
    busy = {side: max(1e-6, median[side] - idle[side]) for side in idle}
    print(f"idle     : _quillon + quillon {idle['quillon'] * 1000:.1f} ms/s, aiortc {idle['aiortc'] * 1000:.1f} ms/s; "
          f"beyond idle: {busy['quillon'] * 1000:.1f} against {busy['aiortc'] * 1000:.1f} ms/s "
          f"({busy['aiortc'] / busy['quillon']:.1f}x; for information)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
