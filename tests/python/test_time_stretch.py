"""pcm16_time_stretch as a caller meets it: signature, argument errors, and
agreement to the bit with the same WSOLA search and splice done in NumPy."""

import inspect
import math

import numpy as np
import pytest

import _quillon
from _quillon import pcm16_time_stretch


def reference(data: bytes, rate: int, change: int) -> tuple[bytes, float]:
    """The search and splice in NumPy: whole sums per lag, the same double
    expression, the cross-fade rounded half away from zero."""
    x = np.frombuffer(data, "<i2").astype(np.int64)
    lo, hi, w = -(-rate // 400), min(abs(change), rate // 50), rate // 100
    e0 = int(np.dot(x[:w], x[:w]))
    best, lag = -2.0, 0
    for candidate in range(lo, hi + 1):
        segment = x[candidate : candidate + w]
        e1 = int(np.dot(segment, segment))
        c = int(np.dot(x[:w], segment))
        if e0 == 0 or e1 == 0:
            score = 1.0 if e0 == e1 else 0.0
        else:
            score = float(np.float64(c) / np.sqrt(np.float64(e0) * np.float64(e1)))
        if score >= best:
            best, lag = score, candidate
    i = np.arange(w, dtype=np.int64)

    def fade(a: int, b: int) -> np.ndarray:
        num = x[a : a + w] * (w - i) + x[b : b + w] * (i + 1)
        return np.sign(num) * ((np.abs(num) + (w + 1) // 2) // (w + 1))

    if change < 0:
        out = np.concatenate([fade(0, lag), x[lag + w :]])
    else:
        out = np.concatenate([x[:lag], fade(lag, 0), x[w:]])
    return out.astype("<i2").tobytes(), min(1.0, max(-1.0, best))


def speech_like(rate: int, seconds: float, seed: int) -> bytes:
    rng = np.random.default_rng(seed)
    t = np.arange(int(rate * seconds)) / rate
    pitch = 120 + 80 * t / seconds
    voiced = sum(6000 / k * np.sin(2 * np.pi * k * np.cumsum(pitch) / rate) for k in range(1, 6))
    x = np.clip(np.round(voiced + rng.normal(0, 800, t.size)), -32768, 32767).astype("<i2")
    x[::53] = 32767  # the extremes take part in the sums
    x[::71] = -32768
    return x.tobytes()


def test_signature_is_the_whole_docstring():
    signature = inspect.signature(pcm16_time_stretch)
    assert list(signature.parameters) == ["data", "sample_rate", "change"]
    assert pcm16_time_stretch.__doc__ in ("", None)
    assert pcm16_time_stretch.__self__ is _quillon


@pytest.mark.parametrize("rate", [8000, 16000, 44100, 48000])
@pytest.mark.parametrize("change_ms", [-100, -5, -2.5, 3, 20, 1000])
def test_matches_the_numpy_reference_to_the_bit(rate, change_ms):
    change = math.copysign(max(-(-rate // 400), round(abs(change_ms) * rate / 1000)), change_ms)
    data = speech_like(rate, 0.06, seed=rate + round(change_ms))
    got, similarity = pcm16_time_stretch(data, rate, int(change))
    want, want_similarity = reference(data, rate, int(change))
    assert similarity == want_similarity
    assert got == want
    lag = abs(len(got) - len(data)) // 2
    assert -(-rate // 400) <= lag <= min(abs(change), rate // 50)
    assert (len(got) < len(data)) == (change < 0)


def test_a_sine_keeps_its_pitch_and_silence_stays_silent():
    rate = 16000
    t = np.arange(960)
    sine = np.round(10000 * np.sin(2 * np.pi * 200 * t / rate)).astype("<i2").tobytes()  # period 80 samples
    for change in (-320, 320):
        out, similarity = pcm16_time_stretch(sine, rate, change)
        assert (abs(len(out) - len(sine)) // 2) % 80 == 0
        assert similarity > 0.999
        samples = np.frombuffer(out, "<i2").astype(int)
        assert np.abs(np.diff(samples)).max() <= np.abs(np.diff(np.frombuffer(sine, "<i2").astype(int))).max() + 1
    assert pcm16_time_stretch(bytes(960), rate, -200) == (bytes(560), 1.0)
    assert pcm16_time_stretch(bytes(960), rate, 200) == (bytes(1360), 1.0)


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((b"\x00" * 961, 16000, -100), ValueError, "Not a whole number of 16-bit PCM frames"),
        ((bytes(960), 7999, -100), ValueError, "sample_rate must be in range 8000..=192000"),
        ((bytes(960), 192001, -100), ValueError, "sample_rate must be in range 8000..=192000"),
        ((bytes(960), 16000, 0), ValueError, "change must be at least 2.5 ms of samples either way (40 at 16000 Hz)"),
        ((bytes(960), 16000, -39), ValueError, "change must be at least 2.5 ms"),
        ((bytes(958), 16000, -320), ValueError,
         "PCM fragment too short to time-stretch: 480 samples needed, 479 given"),
        ((bytes(960), -1, -100), OverflowError, None),
        ((bytes(960), 16000, 2**31), OverflowError, None),
        ((bytearray(960), 16000, -100), TypeError, None),
        ((bytes(960), 16000.0, -100), TypeError, None),
    ],
)
def test_refused_arguments(args, error, message):
    with pytest.raises(error) as raised:
        pcm16_time_stretch(*args)
    if message is not None:
        assert str(raised.value).startswith(message)


def test_arguments_by_keyword_and_index():
    class Index:
        def __index__(self):
            return -40

    assert pcm16_time_stretch(change=Index(), sample_rate=16000, data=bytes(400)) == (bytes(320), 1.0)
