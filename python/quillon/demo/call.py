"""Two participants in a call through `quillon.server`: each owns a
transport, a sealing and an opening `TransportCrypto` (one key per direction,
so no two senders ever share a nonce), a `VideoSendPipeline`, an
`AudioSender`, its outgoing streams and its incoming ones, and an audio clock
that plays the incoming audio out."""

from __future__ import annotations

import collections
import queue
import threading
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

from _quillon import NativeUDPTransport, TransportCrypto, VideoSendPipeline

from .. import rtp
from ..audio import AudioSender, OpuslibDecoder
from ..retransmit import NackResponder
from ..rtt import RttEstimator
from .media import (
    AUDIO_FRAME_SAMPLES,
    AUDIO_PAYLOAD_TYPE,
    RED_PAYLOAD_TYPE,
    SAMPLE_RATE,
    AudioEncoder,
    Codec,
    EncodedFrame,
    VideoEncoder,
    Voice,
)
from .streams import (
    AudioReceiveStream,
    ReceiveStream,
    SendStream,
    SentFrame,
    VideoReceiveStream,
)

MODE = "aead_aes256_gcm_rtpsize"
RTX_PAYLOAD_TYPE = 97
REPORT_INTERVAL = 0.25  # seconds between sender reports of a stream
SERVICE_INTERVAL = 0.005  # how often held gaps are looked at
# The keepalive ping's timeout is no longer than its interval: an unanswered
# ping is then counted at the next one, never silently replaced. It keeps the
# server's binding; the round trip in use comes from RTCP reports.
PING_INTERVAL = 0.25
BURST_SIZE = 4
BURST_INTERVAL = 0.002
AUDIO_TICK = AUDIO_FRAME_SAMPLES / SAMPLE_RATE  # 20 ms
# The redundancy follows the worst loss reported over this many seconds: a
# report covers a quarter of a second, and losses come in clusters.
LOSS_MEMORY = 5.0


@dataclass(frozen=True)
class VideoPlan:
    """One outgoing video stream: what feeds it and when it runs."""

    codec: Codec
    ssrc: int
    kind: str  # "video" or "screen"
    start: float  # seconds into the call
    stop: float


class Participant:
    def __init__(self, name: str, server_address: tuple[str, int], send_key: bytes, receive_key: bytes,
                 ssrc_base: int, pitch_hz: float) -> None:
        self.name = name
        self.transport = NativeUDPTransport(None, None)
        self.transport.connect(*server_address)
        self.ssrc_base = ssrc_base
        self.external = self.transport.discover_ip(ssrc_base, 2.0)
        self.sealer = TransportCrypto(MODE, send_key)
        self.opener = TransportCrypto(MODE, receive_key)
        self.pipeline = VideoSendPipeline()
        self.fd = self.transport.fileno()
        # One round trip for the call, from our sender reports and the other
        # side's report blocks: the hold, the NACK retries and the responder go by it.
        self.rtt = RttEstimator()
        self.rtt_samples: list[tuple[float, float]] = []  # (time, ms) measured from a report block
        self.rtt_used: list[tuple[float, float]] = []  # (time, ms) `rtt.rtt_ms()` after each sample
        self.responder = NackResponder(self.pipeline, self.sealer, self.fd, rtt_ms=self.rtt.rtt_ms,
                                       burst_size=BURST_SIZE, burst_interval=BURST_INTERVAL)
        self._nacks: queue.SimpleQueue[rtp.Nack | None] = queue.SimpleQueue()
        self.voice = Voice(pitch_hz, seed=ssrc_base)
        self.audio = SendStream(f"{name} audio", "audio", ssrc_base + 1)
        # RED from the start; its level then follows the loss the other side reports.
        self.audio_sender = AudioSender(self.sealer, self.audio.ssrc, payload_type=AUDIO_PAYLOAD_TYPE,
                                        red_payload_type=RED_PAYLOAD_TYPE, redundancy=1)
        self.redundancy_sent = [0] * (self.audio_sender.max_redundancy + 1)  # packets per level
        self._audio_loss: collections.deque[tuple[float, float]] = collections.deque()  # (time, fraction reported)
        self.video: dict[int, SendStream] = {}  # media SSRC -> stream
        self.receivers: dict[int, ReceiveStream] = {}  # media SSRC -> stream
        self.rtx_receivers: dict[int, VideoReceiveStream] = {}  # RTX SSRC -> its media stream
        self.lock = threading.Lock()  # receive state
        self.stopping = threading.Event()
        self.dropped = 0  # received packets that did not open
        self.rtcp_errors = 0
        self.errors: list[str] = []
        self.last_ping_ms: float | None = None  # the keepalive's, kept when the transport closes
        self._threads: list[threading.Thread] = []

    # Set-up.

    def rtt_ms(self) -> float | None:
        """The round trip in use (None before the first report came back)."""
        return self.rtt.rtt_ms()

    def add_video(self, plan: VideoPlan, label: str) -> SendStream:
        rtx_ssrc = plan.ssrc + 1
        self.pipeline.configure_stream(plan.codec.name, plan.ssrc, plan.codec.payload_type, RTX_PAYLOAD_TYPE,
                                       rtx_ssrc, f"{self.name[0]}{plan.ssrc & 0xFF}")
        stream = SendStream(label, plan.kind, plan.ssrc, rtx_ssrc, plan.codec)
        self.video[plan.ssrc] = stream
        return stream

    def expect_video(self, label: str, kind: str, ssrc: int, codec: Codec) -> VideoReceiveStream:
        stream = VideoReceiveStream(label, kind, ssrc, ssrc + 1, self.ssrc_base, codec, self.rtt.rtt_ms)
        self.receivers[ssrc] = stream
        self.rtx_receivers[ssrc + 1] = stream
        return stream

    def expect_audio(self, label: str, ssrc: int) -> AudioReceiveStream:
        stream = AudioReceiveStream(label, ssrc, self.rtt.rtt_ms, self.voice.frame, OpuslibDecoder(SAMPLE_RATE),
                                    RED_PAYLOAD_TYPE)
        self.receivers[ssrc] = stream
        return stream

    def start_listening(self) -> None:
        self.transport.add_batch_listener(self._guard(self._on_rtp), True, False)
        self.transport.add_batch_listener(self._guard(self._on_rtcp), False, True)
        self.transport.start_ping(0.0, PING_INTERVAL, PING_INTERVAL)
        self._spawn(self._service_loop, "service")
        self._spawn(self._nack_loop, "nacks")
        self._spawn(self._report_loop, "reports")

    def _guard(self, handler: Callable[[tuple[bytes, ...]], None]) -> Callable[[tuple[bytes, ...]], None]:
        # A failing listener is printed and counted by the transport; keep its
        # text too, so that the verdict can name it.
        def listener(batch: tuple[bytes, ...]) -> None:
            try:
                handler(batch)
            except Exception as error:
                self.errors.append(f"listener: {type(error).__name__}: {error}")
                raise
        return listener

    def _spawn(self, target: Callable[[], None], role: str) -> threading.Thread:
        def run() -> None:
            try:
                target()
            except Exception as error:
                # Printed as any thread's failure would be, and kept for the verdict.
                self.errors.append(f"{role}: {type(error).__name__}: {error}")
                raise

        thread = threading.Thread(target=run, name=f"demo-{self.name}-{role}", daemon=True)
        self._threads.append(thread)
        thread.start()
        return thread

    # Receiving.

    def _on_rtp(self, batch: tuple[bytes, ...]) -> None:
        dropped, packets = self.opener.decrypt_rtp_packets(batch)
        now = time.monotonic()
        with self.lock:
            self.dropped += dropped
            touched: set[ReceiveStream] = set()
            for packet in packets:
                ssrc = packet[6]
                stream = self.receivers.get(ssrc)
                if isinstance(stream, AudioReceiveStream):
                    stream.push_rtp(packet, now)
                    touched.add(stream)
                    continue
                if stream is not None:
                    stream.push(packet[4], packet[5], packet[2], packet[10], now)
                    touched.add(stream)
                    continue
                video = self.rtx_receivers.get(ssrc)
                if video is not None:
                    video.push_rtx(packet[5], packet[2], packet[10], now)
                    touched.add(video)
            self._service(touched, now)

    def _on_rtcp(self, batch: tuple[bytes, ...]) -> None:
        for datagram in batch:
            try:
                items = rtp.open_rtcp(self.opener, datagram)
            except (ValueError, RuntimeError):
                self.rtcp_errors += 1
                continue
            now = time.monotonic()
            # Their sender reports (for our blocks' LSR/DLSR) and their blocks
            # about our streams (a round trip each when they echo our report).
            samples = self.rtt.on_rtcp(items, now)
            if samples:
                used = self.rtt.rtt_ms(now)
                with self.lock:
                    self.rtt_samples += [(now, ms) for ms in samples]
                    if used is not None:
                        self.rtt_used.append((now, used))
            blocks: list[rtp.ReportBlock] = []
            for item in items:
                if isinstance(item, (rtp.SenderReport, rtp.ReceiverReport)):
                    for block in item.blocks:
                        if block.ssrc == self.audio.ssrc:
                            self._note_audio_loss(block.fraction_lost / 256, now)
                if isinstance(item, rtp.Nack):
                    self._answer_nack(item, now)
                elif isinstance(item, rtp.Pli):
                    stream = self.video.get(item.media_ssrc)
                    if stream is not None:
                        with stream.lock:
                            stream.plis_received += 1
                            stream.key_wanted = True
                elif isinstance(item, rtp.SenderReport):
                    with self.lock:
                        receiver = self.receivers.get(item.sender_ssrc)
                        if receiver is not None:
                            blocks.append(self.rtt.report_block(receiver.buffer.stats, item.sender_ssrc, now))
            if blocks:
                # Answered at once, so every sender report gives a round trip.
                self._send_rtcp(rtp.receiver_report(self.ssrc_base, blocks))

    def _note_audio_loss(self, fraction: float, now: float) -> None:
        reports = self._audio_loss
        reports.append((now, fraction))
        while reports[0][0] < now - LOSS_MEMORY:
            reports.popleft()
        self.audio_sender.update_loss(max(lost for _, lost in reports))

    def _answer_nack(self, nack: rtp.Nack, now: float) -> None:
        stream = self.video.get(nack.media_ssrc)
        if stream is None:
            return
        with stream.lock:
            stream.nacks_received += len(nack.sequences)
        # Answered paced on a worker: waiting between bursts here would hold up this transport's RTP delivery.
        self._nacks.put(nack)

    def _nack_loop(self) -> None:
        while (nack := self._nacks.get()) is not None:
            stream = self.video[nack.media_ssrc]
            stream.note_answer(self.responder.answer(nack, stream.kind))

    def _service(self, streams: Sequence[ReceiveStream] | set[ReceiveStream], now: float) -> None:
        feedback: list[bytes] = []
        for stream in streams:
            if isinstance(stream, VideoReceiveStream):
                nacks, pli = stream.service(now)
                if nacks:
                    feedback.append(rtp.nack(self.ssrc_base, stream.ssrc, nacks))
                if pli is not None:
                    feedback.append(pli)
            elif isinstance(stream, AudioReceiveStream):
                stream.service(now)
        if feedback:
            self._send_rtcp(b"".join(feedback))

    def _send_rtcp(self, compound: bytes) -> None:
        self.transport.send_packet(rtp.seal_rtcp(self.sealer, compound))

    def _service_loop(self) -> None:
        while not self.stopping.wait(SERVICE_INTERVAL):
            now = time.monotonic()
            with self.lock:
                self._service(list(self.receivers.values()), now)

    def _report_loop(self) -> None:
        while not self.stopping.wait(REPORT_INTERVAL):
            reports = [stream.sender_report(self.rtt.ntp_timestamp(stream.ssrc))
                       for stream in [self.audio, *self.video.values()]
                       if stream.started is not None and stream.stopped is None]
            if reports:
                self._send_rtcp(b"".join(reports))

    # Sending.

    def send_audio(self, epoch: float, duration: float) -> threading.Thread:
        return self._spawn(lambda: self._audio_loop(epoch, duration), "audio")

    def _audio_loop(self, epoch: float, duration: float) -> None:
        encoder = AudioEncoder()
        stream = self.audio
        sender = self.audio_sender
        stream.started = time.monotonic()
        frames = int(duration / AUDIO_TICK)
        for index in range(frames):
            _sleep_until(epoch + index * AUDIO_TICK)
            if self.stopping.is_set():
                break
            for payload in encoder.encode(self.voice.frame(index)):
                timestamp, level = sender.timestamp, sender.redundancy
                packet = sender.packet(payload)
                self.transport.send_packet(packet)
                self.redundancy_sent[level] += 1
                with stream.lock:
                    stream.last_timestamp = timestamp
                stream.note_sent(time.monotonic(), 1, len(packet))
        stream.stopped = time.monotonic()

    def start_playout(self, epoch: float) -> threading.Thread:
        """The audio clock: from `epoch` on, every 20 ms, each incoming audio
        stream gives its next frame, until the participant stops."""
        return self._spawn(lambda: self._playout_loop(epoch), "playout")

    def _playout_loop(self, epoch: float) -> None:
        audio = [stream for stream in self.receivers.values() if isinstance(stream, AudioReceiveStream)]
        tick = 0
        while not self.stopping.is_set():
            # A tick that comes late (a busy machine) is caught up at once,
            # as a sound card's buffer would be.
            _sleep_until(epoch + tick * AUDIO_TICK)
            with self.lock:
                now = time.monotonic()
                for stream in audio:
                    stream.tick(now)
            tick += 1

    def send_video(self, plan: VideoPlan, stream: SendStream, epoch: float, fps: int,
                   source: Callable[[int], Any], encoder: Callable[[], VideoEncoder],
                   settled: Callable[[], bool], tail: float) -> threading.Thread:
        """Sends one stream from `plan.start` to `plan.stop`; after that it
        goes on, as a live stream would, until `settled()` says every frame
        sent has arrived or was answered by a key frame, for at most `tail`
        seconds."""
        return self._spawn(lambda: self._video_loop(plan, stream, epoch, fps, source, encoder, settled, tail),
                           f"video-{plan.ssrc:x}")

    def _video_loop(self, plan: VideoPlan, stream: SendStream, epoch: float, fps: int,
                    source: Callable[[int], Any], make_encoder: Callable[[], VideoEncoder],
                    settled: Callable[[], bool], tail: float) -> None:
        interval = 1.0 / fps
        frame_ms = 1000.0 / fps
        start = epoch + plan.start
        stop = epoch + plan.stop
        _sleep_until(start)
        encoder = make_encoder()
        stream.started = time.monotonic()
        codec = plan.codec
        index = 0
        try:
            while not self.stopping.is_set():
                due = start + index * interval
                if due >= stop and (_settles(settled, due) or due >= stop + tail):
                    break
                _sleep_until(due)
                requested = stream.take_key_request()
                encoded: list[EncodedFrame] = encoder.encode(source(index), key=requested or index == 0)
                for frame in encoded:
                    result = self.pipeline.send_video_frame(self.sealer, self.fd, plan.ssrc, frame.data, None,
                                                            frame_ms, plan.kind, BURST_SIZE, BURST_INTERVAL)
                    now = time.monotonic()
                    self.responder.media_sent(plan.ssrc, result, now)
                    with stream.lock:
                        stream.frames.append(SentFrame(result[3], codec.normalise(frame.data), frame.key,
                                                       requested and frame.key, now))
                        stream.last_timestamp = result[3]
                        if requested and frame.key:
                            stream.key_frames_requested += 1
                    stream.note_sent(now, result[0], result[1])
                if requested and not any(frame.key for frame in encoded):
                    with stream.lock:
                        stream.key_wanted = True  # the encoder held it back: ask again next frame
                index += 1
        finally:
            encoder.close()
            stream.stopped = time.monotonic()

    # Stopping.

    def stop(self) -> None:
        self.stopping.set()
        self._nacks.put(None)
        for thread in self._threads:
            thread.join(timeout=10.0)
        self.last_ping_ms = self.transport.ping_rtt_ms
        self.transport.close()


def _settles(settled: Callable[[], bool], deadline: float) -> bool:
    """Whether `settled()` comes true by `deadline` (looked at every 10 ms)."""
    while not settled():
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        time.sleep(min(0.01, left))
    return True


def _sleep_until(deadline: float) -> None:
    left = deadline - time.monotonic()
    if left > 0:
        time.sleep(left)
