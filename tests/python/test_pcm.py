"""pcm16_add, pcm16_mul and pcm16_mix as a caller meets them: signatures,
argument conversions and their errors, the sample rules at their edges, and
agreement with the same arithmetic done in NumPy."""

import inspect
import math
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _quillon
from _quillon import pcm16_add, pcm16_mix, pcm16_mul

HAS_NOTES = sys.version_info >= (3, 11)


def pcm(*samples):
    return struct.pack(f"<{len(samples)}h", *samples)


def samples_of(data):
    return np.frombuffer(data, "<i2").tolist()


@pytest.mark.parametrize(
    "function, parameters",
    [(pcm16_add, ["left", "right"]), (pcm16_mul, ["data", "factor"]), (pcm16_mix, ["chunks"])],
)
def test_signature_is_the_whole_docstring(function, parameters):
    signature = inspect.signature(function)
    assert list(signature.parameters) == parameters
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in signature.parameters.values())
    assert function.__doc__ in ("", None)
    assert function.__self__ is _quillon


def test_arguments_by_keyword():
    one, two = pcm(1), pcm(2)
    assert pcm16_add(right=two, left=one) == pcm(3)
    assert pcm16_mul(factor=2, data=one) == pcm(2)
    assert pcm16_mix(chunks=[one, two]) == pcm(3)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: pcm16_add(b""), "pcm16_add() missing 1 required positional argument: 'right'"),
        (lambda: pcm16_mul(b"", 1.0, 2), "pcm16_mul() takes 2 positional arguments but 3 were given"),
        (lambda: pcm16_mix([], chunks=[]), "pcm16_mix() got multiple values for argument 'chunks'"),
        (lambda: pcm16_mix(chunk=[]), "pcm16_mix() got an unexpected keyword argument 'chunk'"),
    ],
)
def test_calls_that_do_not_fit_the_signature(call, message):
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Float:
    def __float__(self):
        return 0.5


# Arguments refused by their conversion: the error carries a note naming
# the argument.
@pytest.mark.parametrize(
    "call, error, message, argument",
    [
        (lambda: pcm16_add(bytearray(2), b"\0\0"), TypeError, "'bytearray' object is not an instance of 'bytes'", "left"),
        (lambda: pcm16_add(b"\0\0", memoryview(b"\0\0")), TypeError, "'memoryview' object is not an instance of 'bytes'", "right"),
        (lambda: pcm16_mul([0, 0], 1.0), TypeError, "'list' object is not an instance of 'bytes'", "data"),
        (lambda: pcm16_mul(b"\0\0", "2"), TypeError, "must be real number, not str", "factor"),
        (lambda: pcm16_mul(b"\0\0", None), TypeError, "must be real number, not NoneType", "factor"),
        (lambda: pcm16_mix((b"\0\0",)), TypeError, "'tuple' object is not an instance of 'list'", "chunks"),
        (lambda: pcm16_mix(b"\0\0"), TypeError, "'bytes' object is not an instance of 'list'", "chunks"),
    ],
)
def test_argument_conversion_errors_name_the_argument(call, error, message, argument):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message
    assert getattr(raised.value, "__notes__", []) == ([f"while processing '{argument}'"] if HAS_NOTES else [])


# Chunks are converted by the function itself: their errors come without a note.
@pytest.mark.parametrize(
    "chunk, error, message",
    [
        ("ab", TypeError, "'str' object is not an instance of 'Sequence'"),
        (5, TypeError, "'int' object is not an instance of 'Sequence'"),
        ({0: 1}, TypeError, "'dict' object is not an instance of 'Sequence'"),
        ([0, 256], OverflowError, "out of range integral type conversion attempted"),
        ([-1, 0], OverflowError, "out of range integral type conversion attempted"),
        ([2**70, 0], OverflowError, "out of range integral type conversion attempted"),
        ([1.0, 0], TypeError, "'float' object cannot be interpreted as an integer"),
        (["a", 0], TypeError, "'str' object cannot be interpreted as an integer"),
    ],
)
def test_chunk_conversion_errors_pass_through_without_a_note(chunk, error, message):
    with pytest.raises(error) as raised:
        pcm16_mix([pcm(1), chunk])
    assert str(raised.value) == message
    assert getattr(raised.value, "__notes__", []) == []


def test_factor_converts_like_a_float():
    data = pcm(3, -3, 1000)
    assert pcm16_mul(data, 1) == data
    assert pcm16_mul(data, True) == data
    assert pcm16_mul(data, Index(2)) == pcm(6, -6, 2000)
    assert pcm16_mul(data, Float()) == pcm(2, -2, 500)
    assert pcm16_mul(data, np.float32(0.5)) == pcm(2, -2, 500)
    with pytest.raises(OverflowError):
        pcm16_mul(data, 10**400)


class Bytes(bytes):
    pass


class Chunks(list):
    pass


def test_chunks_of_every_accepted_kind():
    expected = pcm(1 + 2 + 3 + 4 + 5 + 6 + 7, 256)
    chunks = Chunks(
        [
            pcm(1),
            Bytes(pcm(2)),
            bytearray(pcm(3)),
            [4, 0],
            (5, 0),
            memoryview(pcm(6, 256)),
            np.array([7, 0], dtype=np.uint8),
        ]
    )
    assert pcm16_mix(chunks) == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: pcm16_add(b"\0\0\0", b"\0\0"), "Not a whole number of 16-bit PCM frames"),
        (lambda: pcm16_add(b"\0\0", b"\0\0\0"), "Not a whole number of 16-bit PCM frames"),
        (lambda: pcm16_add(b"\0\0\0", b"\0\0\0\0"), "Not a whole number of 16-bit PCM frames"),
        (lambda: pcm16_add(b"\0\0\0\0", b"\0\0"), "PCM fragments must have the same length"),
        (lambda: pcm16_mul(b"\0", 1.0), "Not a whole number of 16-bit PCM frames"),
        (lambda: pcm16_mix([b"\0\0", b"\0\0\0\0", b"\0"]), "Not a whole number of 16-bit PCM frames"),
        (lambda: pcm16_mix([bytearray(3)]), "Not a whole number of 16-bit PCM frames"),
        (lambda: pcm16_mix([[0, 0, 0]]), "Not a whole number of 16-bit PCM frames"),
    ],
)
def test_bad_lengths(call, message):
    with pytest.raises(ValueError) as raised:
        call()
    assert str(raised.value) == message
    assert getattr(raised.value, "__notes__", []) == []


def test_conversion_errors_come_before_length_errors():
    with pytest.raises(TypeError):
        pcm16_mul(b"\0", "x")
    with pytest.raises(TypeError):
        pcm16_mix([b"\0", "ab"])


@pytest.mark.parametrize(
    "left, right, expected",
    [
        ((32767,), (1,), (32767,)),
        ((-32768,), (-1,), (-32768,)),
        ((20000,), (-30000,), (-10000,)),
        ((32767, -32768, 5), (32767, -32768, -5), (32767, -32768, 0)),
    ],
)
def test_add_saturates(left, right, expected):
    assert pcm16_add(pcm(*left), pcm(*right)) == pcm(*expected)


@pytest.mark.parametrize(
    "samples, factor, expected",
    [
        ((1, -1, 3), 0.5, (1, -1, 2)),
        ((5, -5), 0.5, (3, -3)),
        ((1, -1), 1.5, (2, -2)),
        ((20000, -20000), 2.0, (32767, -32768)),
        ((-32768,), -1.0, (32767,)),
        ((7, -7, 0), math.nan, (0, 0, 0)),
        ((7, -7, 0), math.inf, (32767, -32768, 0)),
        ((7, -7, 0), -math.inf, (-32768, 32767, 0)),
        ((7, -7), -0.0, (0, 0)),
        # Just below a half: adding 0.5 in double precision already gives 1.
        ((1, -1), 0.49999999999999994, (1, -1)),
        ((32767, -32768, 12345), 1, (32767, -32768, 12345)),
    ],
)
def test_mul_rounds_half_away_from_zero_and_clamps(samples, factor, expected):
    assert pcm16_mul(pcm(*samples), factor) == pcm(*expected)


@pytest.mark.parametrize(
    "chunks, expected",
    [
        ([], b""),
        ([b"\x01\x00", b""], b"\x01\x00"),
        ([pcm(30000), pcm(30000), pcm(-30000)], pcm(30000)),
        ([pcm(1, 2), pcm(10)], pcm(11, 2)),
        ([pcm(10), pcm(1, 2)], pcm(11, 2)),
        ([pcm(32767, -32768, 3)], pcm(32767, -32768, 3)),
    ],
)
def test_mix_clamps_once_after_summing(chunks, expected):
    assert pcm16_mix(chunks) == expected


def test_mix_accumulators_saturate_instead_of_wrapping():
    # 65540 chunks of 32767 pass INT32_MAX: a wrapped sum would be negative.
    assert pcm16_mix([pcm(32767, -32768, 1)] * 65540) == pcm(32767, -32768, 32767)
    # Held at the ceiling, 65536 chunks of -32768 bring it down to exactly -1.
    assert pcm16_mix([pcm(32767)] * 65539 + [pcm(-32768)] * 65536) == pcm(-1)


def test_results_are_new_bytes_and_inputs_stay_as_they_were():
    left, right = bytearray(pcm(1, 2)), pcm(3, 4)
    for result in (pcm16_add(right, right), pcm16_mul(right, 1.0), pcm16_mix([right]), pcm16_mix([left])):
        assert type(result) is bytes
    assert pcm16_mix([right]) is not right
    pcm16_mix([left, right])
    assert left == bytearray(pcm(1, 2))
    assert pcm16_add(b"", b"") == b"" and pcm16_mul(b"", 2.0) == b""


class Mutating:
    """A chunk whose conversion empties the list and grows a bytearray in it."""

    def __init__(self, chunks, grown):
        self.chunks, self.grown = chunks, grown

    def __len__(self):
        return 2

    def __getitem__(self, index):
        if index >= 2:
            raise IndexError(index)
        if index == 0:
            self.chunks.clear()
            self.grown.extend(pcm(100) * 1000)
        return (5, 0)[index]


def test_chunk_conversion_that_changes_the_list_mixes_the_items_given():
    grown = bytearray(pcm(1))
    chunks = [pcm(10, 20), grown]
    chunks.append(Mutating(chunks, grown))
    result = pcm16_mix(chunks)
    assert chunks == []
    # The bytearray is read after every conversion, as it is then.
    assert samples_of(result) == [10 + 1 + 5, 20 + 100] + [100] * 999


# The first chunk that needs the Sequence ABC imports collections.abc; this
# import is slowed down so that a second thread arrives while it runs (and
# the interpreter lock is free). Run in a fresh interpreter, where no lookup
# has happened yet.
FIRST_LOOKUP_SCRIPT = textwrap.dedent(
    """
    import sys, threading, time
    import _quillon

    sys.modules.pop("collections.abc", None)
    importing = threading.Event()

    class SlowFinder:
        def find_spec(self, name, path=None, target=None):
            if name == "collections.abc":
                importing.set()
                time.sleep(0.3)
            return None

    sys.meta_path.insert(0, SlowFinder())
    errors = []

    def mix():
        try:
            _quillon.pcm16_mix([b"ab", 5])
        except TypeError as error:
            errors.append(str(error))

    first = threading.Thread(target=mix)
    first.start()
    importing.wait()
    mix()
    first.join()
    print(errors)
    """
)


def test_first_sequence_lookup_on_two_threads_at_once(tmp_path):
    script = tmp_path / "first_lookup.py"
    script.write_text(FIRST_LOOKUP_SCRIPT)
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=15)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == str(["'int' object is not an instance of 'Sequence'"] * 2)


# Against NumPy: the same rules, written with whole arrays.

def numpy_add(left, right):
    total = np.frombuffer(left, "<i2").astype(np.int64) + np.frombuffer(right, "<i2")
    return np.clip(total, -32768, 32767).astype("<i2").tobytes()


def numpy_mul(data, factor):
    with np.errstate(invalid="ignore"):
        product = np.frombuffer(data, "<i2").astype(np.float64) * factor
    product[np.isnan(product)] = 0.0
    clamped = np.clip(product, -32768.0, 32767.0)
    return np.trunc(clamped + np.copysign(0.5, clamped)).astype("<i2").tobytes()


def numpy_mix(chunks):
    longest = max((len(c) for c in chunks), default=0) // 2
    acc = np.zeros(longest, np.int64)
    for chunk in chunks:
        samples = np.frombuffer(chunk, "<i2")
        acc[: len(samples)] += samples
    return np.clip(acc, -32768, 32767).astype("<i2").tobytes()


LENGTHS = [0, 1, 7, 8, 15, 16, 17, 31, 33, 1000]


def random_pcm(rng, count):
    extremes = np.array([-32768, -1, 0, 1, 32767], np.int16)
    samples = rng.integers(-32768, 32768, count).astype(np.int16)
    pick = rng.random(count) < 0.3
    samples[pick] = rng.choice(extremes, int(pick.sum()))
    return samples.astype("<i2").tobytes()


@pytest.mark.parametrize("count", LENGTHS)
def test_add_and_mix_agree_with_numpy(count):
    rng = np.random.default_rng(count)
    for _ in range(10):
        left, right = random_pcm(rng, count), random_pcm(rng, count)
        assert pcm16_add(left, right) == numpy_add(left, right)
        chunks = [random_pcm(rng, int(n)) for n in rng.integers(0, count + 1, rng.integers(1, 6))]
        chunks.append(random_pcm(rng, count))
        assert pcm16_mix(chunks) == numpy_mix(chunks)


@pytest.mark.parametrize("count", LENGTHS)
def test_mul_agrees_with_numpy(count):
    rng = np.random.default_rng(100 + count)
    data = random_pcm(rng, count)
    factors = [math.nan, math.inf, -math.inf, 0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 1.0, -1.0, 0.49999999999999994, 1e300]
    factors += list(rng.uniform(-3.0, 3.0, 20)) + [k + 0.5 for k in rng.integers(-5, 5, 5)]
    for factor in factors:
        assert pcm16_mul(data, factor) == numpy_mul(data, factor), factor
