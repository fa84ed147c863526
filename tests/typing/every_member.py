"""Uses every class, member and function of _quillon as a user would, with
type annotations that `mypy --strict` checks against the stub package
(scripts/check-types.sh), and runs as a program: a short call over
127.0.0.1 between two transports, with a stand-in media server for IP
discovery. Prints one line per area and exits 0 when everything held."""

from __future__ import annotations

import os
import socket
import struct
import sys
import threading
import time
from typing import TYPE_CHECKING

import _quillon
from _quillon import (
    AV1Depacketizer,
    DesktopFrameSource,
    H264Depacketizer,
    H265Depacketizer,
    NativeUDPTransport,
    TransportCrypto,
    VideoReceivePipeline,
    VideoSendPipeline,
    VP8Depacketizer,
    VP9Depacketizer,
    pcm16_add,
    pcm16_mix,
    pcm16_mul,
    pcm16_time_stretch,
    strip_h264_filler_nalus,
)

if TYPE_CHECKING:  # these names exist for type checkers only
    from _quillon import (
        CaptureStats,
        DecryptedRtpBatch,
        DecryptedRtpPacket,
        DiscoveredAddress,
        FrameSendResult,
        NackResult,
        PipeStats,
        ReceiveStreamStats,
        RtcpSubpacket,
        RtxPacketResult,
        SealedReceiveResult,
        SendPacketsResult,
        SentPacketRecord,
        TransportStats,
    )

KEY = bytes(range(32))
MEDIA_SSRC, RTX_SSRC = 0x1111, 0x2222


def check(condition: bool, what: str) -> None:
    if not condition:
        raise SystemExit(f"every_member: {what}")


def discovery_server(sock: socket.socket) -> None:
    """Answers one IP discovery request with 203.0.113.7:50000."""
    request, peer = sock.recvfrom(2048)
    ssrc = request[4:8]
    sock.sendto(b"\x00\x02\x00\x46" + ssrc + b"203.0.113.7".ljust(64, b"\0") + struct.pack("!H", 50000), peer)


def transport_and_crypto() -> None:
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 0))
    a = NativeUDPTransport(None, None)
    b = NativeUDPTransport(1 << 20, 0)
    a.connect("127.0.0.1", server.getsockname()[1])
    answering = threading.Thread(target=discovery_server, args=(server,))
    answering.start()
    found: DiscoveredAddress = a.discover_ip(7, 2.0)
    answering.join()
    check(found == ("203.0.113.7", 50000), f"discovery gave {found}")

    a_port = socket.socket(fileno=os.dup(a.fileno())).getsockname()[1]
    b_port = socket.socket(fileno=os.dup(b.fileno())).getsockname()[1]
    a.connect("127.0.0.1", b_port)
    b.connect("127.0.0.1", a_port)

    crypto = TransportCrypto("aead_xchacha20_poly1305_rtpsize", KEY)
    received: list[bytes] = []
    batches: list[tuple[bytes, ...]] = []
    arrived = threading.Event()

    def on_datagram(datagram: bytes) -> None:
        received.append(datagram)

    def on_batch(batch: tuple[bytes, ...]) -> None:
        batches.append(batch)
        if sum(len(x) for x in batches) >= 3:
            arrived.set()

    timed: list[tuple[int, int]] = []  # (datagrams, arrival)

    def on_timed_batch(batch: tuple[bytes, ...], arrivals: tuple[int, ...]) -> None:
        timed.extend((len(batch), arrival) for arrival in arrivals)

    before_us = int(time.monotonic() * 1e6)
    # Ahead of on_batch, which ends the wait: each delivery calls them in this order.
    b.add_batch_listener(on_timed_batch, True, False, arrival_times=True)
    single = b.add_listener(on_datagram, True, True)
    b.add_batch_listener(on_batch, True, True)
    header = struct.pack("!BBHII", 0x80, 111, 1, 960, 0xAAAA)
    a.send_packet(crypto.encrypt_rtp(header, b"opus"))
    rtcp = crypto.encrypt_rtcp(struct.pack("!BBHI", 0x81, 201, 2, 0xAAAA), struct.pack("!I", 0xBBBB))
    sent: SendPacketsResult = a.send_packets([crypto.encrypt_rtp(header, b"more"), rtcp])
    check(sent[0] == 2, f"send_packets gave {sent}")
    check(arrived.wait(5.0), "datagrams did not arrive")
    b.remove_listener(single)
    after_us = int(time.monotonic() * 1e6)
    check(len(timed) == 2 and all(before_us <= t <= after_us for _, t in timed), f"arrival times {timed}")

    rtp = [x for batch in batches for x in batch if x[1] < 192 or x[1] > 223]
    opened: DecryptedRtpBatch = crypto.decrypt_rtp_packets(rtp)
    dropped, packets = opened
    first: DecryptedRtpPacket = packets[0]
    payload: bytes = first[10]
    check(dropped == 0 and payload == b"opus", f"decrypt_rtp_packets gave {opened}")
    subpackets: tuple[RtcpSubpacket, ...] = crypto.decrypt_rtcp_packets(rtcp, 8)
    packet_type, count, sender, body = subpackets[0]
    check((packet_type, count, sender) == (201, 1, 0xAAAA), f"decrypt_rtcp_packets gave {subpackets}")

    a.start_ping(0.0, 0.05, 0.5)
    time.sleep(0.2)
    rtt: float | None = a.ping_rtt_ms  # nobody answers pings here
    timeouts: int = a.ping_timeouts
    errors: int = a.ping_send_errors
    a.stop_ping()
    stats: TransportStats = b.stats()
    check(stats["rtp_packets_received"] >= 2, f"stats gave {stats}")
    a.close()
    b.close()
    server.close()
    print(f"transport: {found[0]}:{found[1]}, {len(received)} datagrams, rtt {rtt}, "
          f"{timeouts} timeouts, {errors} send errors, {len(body)}-byte RTCP body")


def video() -> None:
    rx = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    rx.bind(("127.0.0.1", 0))
    rx.settimeout(2.0)
    tx = NativeUDPTransport(None, None)
    tx.connect("127.0.0.1", rx.getsockname()[1])
    crypto = TransportCrypto("aead_aes256_gcm_rtpsize", KEY)
    pipeline = VideoSendPipeline()
    pipeline.configure_stream("VP8", MEDIA_SSRC, 96, 97, RTX_SSRC, "q")
    check(pipeline.has_stream(MEDIA_SSRC), "stream missing")
    before: int = pipeline.current_timestamp(MEDIA_SSRC)
    # A VP8 key frame's start: frame tag, start code, 320x240.
    frame = bytes([0x10, 0x02, 0x00, 0x9D, 0x01, 0x2A, 0x40, 0x01, 0xF0, 0x00]) + bytes(2990)
    result: FrameSendResult = pipeline.send_video_frame(
        crypto, tx.fileno(), MEDIA_SSRC, frame, None, 1000 / 30, "video", 2, 0.001)
    packets, octets, transport_sequence, timestamp, last = result
    if last is None or timestamp != before:
        raise SystemExit(f"every_member: send_video_frame gave {result}")
    wire = [rx.recv(2048) for _ in range(packets)]
    dropped, opened = crypto.decrypt_rtp_packets(wire)
    depacketizer = VP8Depacketizer()
    out: bytes | None = None
    for p in opened:
        out = depacketizer.push_packet(p[10], p[2], p[4], p[5])
    check(dropped == 0 and out == frame, "VP8 frame did not come back")
    receiver = VideoReceivePipeline()
    receiver.add_stream(MEDIA_SSRC, "VP8", RTX_SSRC, 97, 0x0BAD, None, 1024)
    sealed: SealedReceiveResult = receiver.push_sealed(crypto, wire, [1_000] * len(wire))
    held = sealed[1]
    deadline = receiver.next_deadline_us()
    while deadline is not None and not held:
        held += receiver.poll(deadline)[0]
        deadline = receiver.next_deadline_us()
    check(sealed[0] == 0 and [f[2] for f in held] == [frame], f"VideoReceivePipeline gave {sealed}")
    counts: ReceiveStreamStats = receiver.stats(MEDIA_SSRC)
    check(counts["frames_handed_out"] == 1, f"stats gave {counts}")

    rtx: RtxPacketResult = pipeline.send_video_rtx_packet(crypto, tx.fileno(), MEDIA_SSRC, last, "video")
    check(rtx[0] and rtx[1] == RTX_SSRC, f"send_video_rtx_packet gave {rtx}")
    resent = crypto.decrypt_rtp_packets([rx.recv(2048)])[1][0][10]
    check(int.from_bytes(resent[:2], "big") == last, "RTX payload does not start with the sequence number")
    nack = struct.pack("!IHH", MEDIA_SSRC, (last - 1) & 0xFFFF, 0b1)
    answered: NackResult = pipeline.send_video_rtx_for_nack(crypto, tx.fileno(), nack, "video", 0, 0.0)
    check(answered[0] == 2, f"send_video_rtx_for_nack gave {answered}")
    log: tuple[SentPacketRecord, ...] = pipeline.take_send_log()
    first_sequence, send_time_us, size = log[0]
    check(len(log) == packets + 3 and size == len(wire[0]), f"take_send_log gave {log}")
    check(pipeline.send_log_dropped() == 0, "send log dropped packets")
    pipeline.retain_streams([MEDIA_SSRC])
    pipeline.clear()
    check(not pipeline.has_stream(MEDIA_SSRC), "clear kept the stream")

    others: list[H264Depacketizer | H265Depacketizer | VP9Depacketizer | AV1Depacketizer] = [
        H264Depacketizer(), H265Depacketizer(), VP9Depacketizer(), AV1Depacketizer()]
    for other in others:
        try:
            other.push_packet(b"", True, 0, 0)
        except ValueError:
            pass
        else:
            raise SystemExit(f"every_member: {type(other).__name__} took an empty payload")
    annexb = b"\x00\x00\x00\x01\x65\x88" + b"\x00\x00\x00\x01\x0c\xff\xff"
    check(strip_h264_filler_nalus(annexb) == annexb[:6], "filler unit was kept")
    tx.close()
    rx.close()
    print(f"video: {packets} packets, {octets} bytes, transport sequence {transport_sequence}, "
          f"rtx {rtx[2]}, nack resent {answered[0]}")


def audio() -> None:
    one = struct.pack("<3h", 1000, -1000, 32000)
    added = pcm16_add(one, one)
    halved = pcm16_mul(added, 0.5)
    mixed = pcm16_mix([one, bytearray(one), [0, 1]])
    check(struct.unpack("<3h", added) == (2000, -2000, 32767), "pcm16_add")
    check(struct.unpack("<3h", halved)[0] == 1000, "pcm16_mul")
    check(struct.unpack("<3h", mixed) == (2256, -2000, 32767), "pcm16_mix")
    silence = bytes(2 * 480)
    shorter, similarity = pcm16_time_stretch(silence, 16000, -320)
    check(shorter == bytes(2 * 160) and similarity == 1.0, "pcm16_time_stretch")
    print("audio: add, mul, mix and time-stretch agree")


def capture() -> None:
    try:
        source = DesktopFrameSource(0, 30)
    except RuntimeError as error:
        print(f"capture: skipped ({error})")
        return
    source.set_pixel_format("nv12" if source.width % 2 == 0 and source.height % 2 == 0 else "bgra")
    frame = source.read(source.preferred_read_size)
    check(len(frame) == source.frame_size, "frame size")
    reader, writer = os.pipe()
    size = source.frame_size  # the attributes wait for a frame being written

    def consume() -> None:
        # One frame, then the reader goes: the next write fails and ends
        # write_to_handle.
        got = 0
        while got < size:
            got += len(os.read(reader, size - got))
        os.close(reader)

    consumer = threading.Thread(target=consume)
    consumer.start()
    streamed: PipeStats = source.write_to_handle(writer)
    consumer.join()
    os.close(writer)
    source.close()
    stats: CaptureStats = source.stats()
    total: PipeStats = source.pipe_stats()
    check(source.read(0) == b"", "read after close")
    print(f"capture: {source.width}x{source.height} {source.pixel_format}, "
          f"{stats['framesReadTotal']} frames read, {streamed['bytesWritten']} of {total['bytesWritten']} bytes streamed")


def native_fault_is_not_an_exception() -> None:
    # NativeFault is created on first use and is not a module attribute.
    check(not hasattr(_quillon, "NativeFault"), "NativeFault became a module attribute")
    try:
        NativeUDPTransport(None, None).start_ping(float("inf"), 1.0, 1.0)
    except Exception:
        raise SystemExit("every_member: a fault was caught as Exception")
    except BaseException as fault:
        check(type(fault).__name__ == "NativeFault", f"unexpected {fault!r}")
        print(f"fault: {type(fault).__name__}: {fault}")


def main() -> int:
    check(len(_quillon.__all__) == 15, "fifteen names")
    transport_and_crypto()
    video()
    audio()
    capture()
    native_fault_is_not_an_exception()
    return 0


if __name__ == "__main__":
    sys.exit(main())
