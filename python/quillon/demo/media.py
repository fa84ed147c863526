"""Real encoders and decoders through PyAV for the demo call, a moving test
picture and a voice-like signal, and the form in which each codec's frames
come out of the module's depacketizers."""

from __future__ import annotations

import fractions
import os
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

import av
import numpy as np
import numpy.typing as npt

import _quillon

SAMPLE_RATE = 48000
AUDIO_FRAME_SAMPLES = 960  # 20 ms
AUDIO_PAYLOAD_TYPE = 111
RED_PAYLOAD_TYPE = 63  # RFC 2198 redundancy around Opus


@dataclass(frozen=True)
class Codec:
    """One video codec of the call: how it is named on the module's side
    and which PyAV encoder and decoder serve it."""

    name: str  # as `configure_stream` takes it
    label: str
    encoder: str
    decoder: str
    payload_type: int
    options: dict[str, str]
    depacketizer: Callable[[], Any]
    normalise: Callable[[bytes], bytes]


def annexb_units(frame: bytes) -> list[bytes]:
    """NAL units of an Annex B frame, split where 00 00 00 01 or 00 00 01
    starts one (the four-byte code first); bytes before the first code and
    empty units are dropped, a frame without a code is one unit."""
    starts: list[tuple[int, int]] = []
    at = frame.find(b"\x00\x00\x01")
    while at >= 0:
        if at > 0 and frame[at - 1] == 0 and (not starts or at - 1 >= starts[-1][1]):
            starts.append((at - 1, at + 3))
        else:
            starts.append((at, at + 3))
        at = frame.find(b"\x00\x00\x01", at + 3)
    if not starts:
        return [frame] if frame else []
    units = []
    for i, (_, body) in enumerate(starts):
        end = starts[i + 1][0] if i + 1 < len(starts) else len(frame)
        if end > body:
            units.append(frame[body:end])
    return units


def annexb_as_received(frame: bytes) -> bytes:
    """An H.264 or H.265 frame as the depacketizer gives it back: every NAL
    unit behind a four-byte start code."""
    return b"".join(b"\x00\x00\x00\x01" + unit for unit in annexb_units(frame))


def _leb128(value: int) -> bytes:
    out = bytearray()
    while True:
        out.append((value & 0x7F) | (0x80 if value > 0x7F else 0))
        value >>= 7
        if not value:
            return bytes(out)


def av1_as_received(unit: bytes) -> bytes:
    """An AV1 temporal unit as the depacketizer gives it back: no temporal
    delimiter, tile list or padding OBU, and obu_size on every OBU but the
    last."""
    obus: list[tuple[int, bytes, bytes]] = []
    at = 0
    while at < len(unit):
        header = unit[at]
        extension = unit[at + 1 : at + 2] if header & 0x04 else b""
        at += 1 + len(extension)
        size = len(unit) - at
        if header & 0x02:
            size = shift = 0
            while True:
                byte = unit[at]
                at += 1
                size |= (byte & 0x7F) << shift
                shift += 7
                if not byte & 0x80:
                    break
        if (header >> 3) & 0x0F not in (2, 8, 15):
            obus.append((header, extension, unit[at : at + size]))
        at += size
    out = bytearray()
    for i, (header, extension, payload) in enumerate(obus):
        if i + 1 < len(obus):
            out += bytes([header | 0x02]) + extension + _leb128(len(payload)) + payload
        else:
            out += bytes([header & ~0x02]) + extension + payload
    return bytes(out)


def _unchanged(frame: bytes) -> bytes:
    return frame


# Low-delay settings: one packet out per picture in, no key frames but the
# first and those asked for (a PLI), headers repeated on every key frame.
CODECS: dict[str, Codec] = {
    codec.name.lower(): codec
    for codec in (
        Codec("H264", "H.264 (x264)", "libx264", "h264", 102,
              {"preset": "ultrafast", "tune": "zerolatency", "x264-params": "keyint=infinite:scenecut=0"},
              _quillon.H264Depacketizer, annexb_as_received),
        Codec("H265", "H.265 (x265)", "libx265", "hevc", 103,
              {"preset": "ultrafast", "tune": "zerolatency", "forced-idr": "1",
               "x265-params": "keyint=-1:scenecut=0:repeat-headers=1:log-level=error"},
              _quillon.H265Depacketizer, annexb_as_received),
        Codec("VP8", "VP8 (libvpx)", "libvpx", "vp8", 96,
              {"deadline": "realtime", "cpu-used": "8", "lag-in-frames": "0", "auto-alt-ref": "0", "g": "100000"},
              _quillon.VP8Depacketizer, _unchanged),
        Codec("VP9", "VP9 (libvpx)", "libvpx-vp9", "vp9", 98,
              {"deadline": "realtime", "cpu-used": "8", "lag-in-frames": "0", "auto-alt-ref": "0", "g": "100000"},
              _quillon.VP9Depacketizer, _unchanged),
        Codec("AV1", "AV1 (SVT-AV1)", "libsvtav1", "libdav1d", 45,
              {"preset": "12", "svtav1-params": "pred-struct=1:rc=2:keyint=-1:rtc=1"},
              _quillon.AV1Depacketizer, av1_as_received),
    )
}
SCREEN_CODEC = Codec("H264", "H.264 screen (x264)", "libx264", "h264", 104,
                     {"preset": "ultrafast", "tune": "zerolatency", "x264-params": "keyint=infinite:scenecut=0"},
                     _quillon.H264Depacketizer, annexb_as_received)


def missing_codecs(names: list[str]) -> list[str]:
    """The encoders or decoders of `names` that this PyAV lacks."""
    have = av.codecs_available
    lacking = []
    for name in names:
        codec = CODECS[name]
        lacking += [f"{name}: {part}" for part in (codec.encoder, codec.decoder) if part not in have]
    return lacking


class _Scheduling:
    """SVT-AV1 makes the thread that opens it real-time (SCHED_FIFO) when it
    may, and so its worker threads, started from that thread, are real-time
    too: busy real-time threads would starve the rest of the call and of the
    machine. After the calls that may have done this (the first ones, and
    any after which the calling thread's policy changed), every real-time
    thread of the process is put back to the policy there was."""

    CHECKED_CALLS = 3

    def __init__(self) -> None:
        self.policy: tuple[int, Any] | None = None
        self._calls = 0
        if hasattr(os, "sched_getscheduler"):
            self.policy = (os.sched_getscheduler(0), os.sched_getparam(0))

    def restore(self) -> None:
        if self.policy is None:
            return
        self._calls += 1
        changed = os.sched_getscheduler(0) != self.policy[0]
        if not changed and self._calls > self.CHECKED_CALLS:
            return
        threads = [0]
        if os.path.isdir("/proc/self/task"):
            threads += [int(name) for name in os.listdir("/proc/self/task")]
        for thread in threads:
            try:
                if os.sched_getscheduler(thread) in (os.SCHED_FIFO, os.SCHED_RR):
                    os.sched_setscheduler(thread, self.policy[0], self.policy[1])
            except OSError:
                pass  # a thread that ended meanwhile


@dataclass
class EncodedFrame:
    data: bytes
    key: bool


class VideoEncoder:
    """One PyAV video encoder at a fixed size and rate."""

    def __init__(self, codec: Codec, width: int, height: int, fps: int, bitrate: int,
                 pixel_format: str = "yuv420p") -> None:
        self.codec = codec
        self._scheduling = _Scheduling()
        context: Any = av.CodecContext.create(codec.encoder, "w")
        context.width, context.height, context.pix_fmt = width, height, pixel_format
        context.time_base = fractions.Fraction(1, fps)
        context.framerate = fractions.Fraction(fps, 1)
        context.bit_rate = bitrate
        context.thread_count = 1
        context.options = dict(codec.options)
        self._context = context
        self._pixel_format = pixel_format
        self._pts = 0

    def encode(self, picture: npt.NDArray[np.uint8], key: bool) -> list[EncodedFrame]:
        frame = av.VideoFrame.from_ndarray(picture, format=self._pixel_format)
        frame.pts = self._pts
        self._pts += 1
        if key:
            frame.pict_type = av.video.frame.PictureType.I
        try:
            packets = self._context.encode(frame)
        finally:
            self._scheduling.restore()
        return [EncodedFrame(bytes(packet), bool(packet.is_keyframe)) for packet in packets]

    def close(self) -> None:
        try:
            self._context.encode(None)
        except av.FFmpegError:
            pass
        finally:
            self._scheduling.restore()


class VideoDecoder:
    """One PyAV video decoder, fed whole frames; counts the pictures it gives."""

    def __init__(self, codec: Codec) -> None:
        context: Any = av.CodecContext.create(codec.decoder, "r")
        context.thread_count = 1
        self._context = context
        self.decoded = 0
        self.errors = 0

    def decode(self, frame: bytes) -> None:
        try:
            self.decoded += len(self._context.decode(av.Packet(frame)))
        except av.FFmpegError:
            self.errors += 1

    def flush(self) -> None:
        try:
            self.decoded += len(self._context.decode(None))
        except av.FFmpegError:
            self.errors += 1


class TestPicture:
    """A moving test picture in planar YUV 4:2:0: sliding bars, a square
    that bounces and slowly turning colours."""

    def __init__(self, width: int, height: int, seed: int) -> None:
        self.width, self.height = width, height
        ramp = (np.arange(width, dtype=np.uint16) * 255 // max(1, width - 1)).astype(np.uint8)
        self._ramp = np.tile(ramp, (height, 1))
        self._phase = seed % 97

    def frame(self, index: int) -> npt.NDArray[np.uint8]:
        w, h = self.width, self.height
        t = index + self._phase
        picture = np.empty((h * 3 // 2, w), dtype=np.uint8)
        picture[:h] = np.roll(self._ramp, 3 * t, axis=1)
        side = max(8, h // 5)
        x = abs((7 * t) % (2 * (w - side)) - (w - side))
        y = abs((5 * t) % (2 * (h - side)) - (h - side))
        picture[y : y + side, x : x + side] = 235
        picture[h : h + h // 4] = 128 + int(60 * np.sin(t / 20))
        picture[h + h // 4 :] = 128 + int(60 * np.cos(t / 25))
        return picture


# Formants (Hz) of five vowels, a low voice's: a, e, i, o, u.
_VOWELS = np.array([(730, 1090, 2440), (530, 1840, 2480), (270, 2290, 3010), (570, 840, 2410), (300, 870, 2240)],
                   dtype=np.float64)
_BANDWIDTHS = np.array([90.0, 110.0, 170.0])
_FORMANT_GAINS = np.array([1.0, 0.6, 0.3])


class Voice:
    """A voice-like test signal, 16-bit mono at 48 kHz: syllables of voiced
    sound (the harmonics of a gliding pitch, shaped by a vowel's formants),
    some opened by a burst of noise, in phrases with pauses between them, as
    speech has. Made once from `seed` (`seconds` long) and looped; no speech
    synthesiser needed."""

    def __init__(self, pitch_hz: float, seed: int, seconds: float = 8.0, amplitude: float = 9000.0) -> None:
        rng = np.random.default_rng(seed)
        rate = SAMPLE_RATE
        n = int(seconds * rate) // AUDIO_FRAME_SAMPLES * AUDIO_FRAME_SAMPLES
        step = 48  # amplitudes and pitch move per millisecond
        blocks = n // step
        formants = np.tile(_VOWELS[0] * (1.0 + pitch_hz / 1000.0), (blocks, 1))
        voiced = np.zeros(blocks)
        noisy = np.zeros(blocks)
        glide = np.ones(blocks)
        at = int(0.15 * 1000)
        end = blocks - 300
        while at < end:
            phrase = at
            for _ in range(int(rng.integers(3, 8))):
                length = int(rng.uniform(140, 280))
                if at + length > end:
                    break
                formants[at : at + length] = _VOWELS[rng.integers(len(_VOWELS))] * (1.0 + pitch_hz / 1000.0)
                voiced[at : at + length] = np.sin(np.linspace(0.0, np.pi, length)) ** 0.6 * rng.uniform(0.6, 1.0)
                if rng.random() < 0.5 and at >= 40:
                    noisy[at - 40 : at] = np.hanning(40) * 0.35
                at += length + int(rng.uniform(0, 40))
            glide[phrase:at] = np.linspace(1.12, 0.88, at - phrase)  # the pitch falls over a phrase
            at += int(rng.uniform(300, 700))  # a pause
        pitch = pitch_hz * glide * (1.0 + 0.04 * np.sin(2 * np.pi * 3.0 * np.arange(blocks) / 1000.0))
        phase = 2 * np.pi * np.cumsum(np.repeat(pitch, step)) / rate
        turn = np.exp(1j * phase).astype(np.complex64)
        partial = np.ones(n, dtype=np.complex64)
        gains = []
        for harmonic in range(1, int(5000 / pitch.min()) + 1):
            frequency = harmonic * pitch[:, None]
            gain = (_FORMANT_GAINS / (1.0 + ((frequency - formants) / _BANDWIDTHS) ** 2)).sum(axis=1) / harmonic
            gain[harmonic * pitch > 5000] = 0.0
            gains.append(gain * voiced)
        # The harmonics' amplitudes per millisecond, their phases by repeated
        # multiplication (much cheaper than a sine each).
        signal = np.zeros(n, dtype=np.float32)
        for gain in gains:
            partial *= turn
            signal += np.repeat(gain.astype(np.float32), step) * partial.imag
        hiss = np.diff(rng.standard_normal(n + 1))  # white noise tilted up: a fricative
        signal += np.repeat(noisy, step) * hiss * np.abs(signal).max() / 2
        samples = amplitude * signal / np.abs(signal).max()
        self._pcm: bytes = np.round(samples).astype("<i2").tobytes()
        self._frames = n // AUDIO_FRAME_SAMPLES

    def frame(self, index: int) -> bytes:
        """The 20 ms frame `index` (looped), 16-bit PCM."""
        at = (index % self._frames) * 2 * AUDIO_FRAME_SAMPLES
        return self._pcm[at : at + 2 * AUDIO_FRAME_SAMPLES]


class AudioEncoder:
    """Opus (libopus), mono, 48 kHz, 20 ms frames, tuned for speech with
    in-band FEC (the frame before, at a lower rate, in every packet)."""

    def __init__(self, bitrate: int = 32000) -> None:
        context: Any = av.CodecContext.create("libopus", "w")
        context.sample_rate = SAMPLE_RATE
        context.layout = "mono"
        context.format = "s16"
        context.bit_rate = bitrate
        context.options = {"application": "voip", "fec": "1", "packet_loss": "5"}
        self._context = context
        self._pts = 0

    def encode(self, pcm: bytes) -> list[bytes]:
        samples = np.frombuffer(pcm, dtype="<i2").reshape(1, -1)
        frame = av.AudioFrame.from_ndarray(samples, format="s16", layout="mono")
        frame.sample_rate = SAMPLE_RATE
        frame.pts = self._pts
        self._pts += samples.shape[1]
        return [bytes(packet) for packet in self._context.encode(frame)]
