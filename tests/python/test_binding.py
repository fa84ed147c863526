"""The binding layer's conventions, through the test-only probe module:
argument binding messages, every conversion kind, error notes, internal
faults and deferred reference releases."""

import collections.abc
import sys

import pytest

HAS_NOTES = sys.version_info >= (3, 11)


def notes_of(error):
    return getattr(error.value, "__notes__", [])


def expect_note(error, name):
    assert notes_of(error) == ([f"while processing '{name}'"] if HAS_NOTES else [])


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((1,), {}, "three() missing 2 required positional arguments: 'b' and 'c'"),
        ((), {}, "three() missing 3 required positional arguments: 'a', 'b', and 'c'"),
        ((1, 2), {}, "three() missing 1 required positional argument: 'c'"),
        ((1, 2, 3, 4), {}, "three() takes 3 positional arguments but 4 were given"),
        ((1, 2), {"d": 3}, "three() got an unexpected keyword argument 'd'"),
        ((1, 2), {"a": 3}, "three() got multiple values for argument 'a'"),
    ],
)
def test_binding_refuses_calls_that_do_not_fit(probe, args, kwargs, message):
    with pytest.raises(TypeError) as error:
        probe.three(*args, **kwargs)
    assert str(error.value) == message


def test_binding_takes_any_mix_of_positions_and_names(probe):
    assert probe.three(1, 2, 3) == (1, 2, 3)
    assert probe.three(1, c=3, b=2) == (1, 2, 3)
    assert probe.three(c=3, a=1, b=2) == (1, 2, 3)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class RegisteredSequence:
    """Neither a list nor a tuple: a Sequence by registration only."""

    def __len__(self):
        return 2

    def __getitem__(self, index):
        return index


collections.abc.Sequence.register(RegisteredSequence)


class Bytes(bytes):
    pass


@pytest.mark.parametrize(
    "function, value, expected",
    [
        ("bytes_arg", b"\x00\xff", b"\x00\xff"),
        ("bytes_arg", Bytes(b"sub"), b"sub"),
        ("str_arg", "h\u00e9llo", "h\u00e9llo"),
        ("bool_arg", True, True),
        ("bool_arg", False, False),
        ("float_arg", 1.5, 1.5),
        ("float_arg", 3, 3.0),
        ("float_arg", Index(4), 4.0),
        ("u64_arg", 0, 0),
        ("u64_arg", 2**64 - 1, 2**64 - 1),
        ("u64_arg", Index(7), 7),
        ("u32_arg", 2**32 - 1, 2**32 - 1),
        ("u16_arg", 65535, 65535),
        ("i32_arg", -(2**31), -(2**31)),
        ("i32_arg", 2**31 - 1, 2**31 - 1),
        ("optional_u32_arg", None, None),
        ("optional_u32_arg", 5, 5),
        ("iterable_arg", (x for x in "ab"), ["a", "b"]),
        ("list_arg", [1, 2, 3], 3),
        ("sequence_arg", (1, 2), 2),
        ("sequence_arg", RegisteredSequence(), 2),
    ],
)
def test_conversions_accept(probe, function, value, expected):
    assert getattr(probe, function)(value) == expected


def test_object_conversion_keeps_the_object(probe):
    marker = object()
    assert probe.object_arg(marker) is marker


@pytest.mark.parametrize(
    "function, value, error, message",
    [
        ("bytes_arg", bytearray(b"x"), TypeError, "'bytearray' object is not an instance of 'bytes'"),
        ("bytes_arg", memoryview(b"x"), TypeError, "'memoryview' object is not an instance of 'bytes'"),
        ("str_arg", b"x", TypeError, "'bytes' object is not an instance of 'str'"),
        ("str_arg", "\ud800", UnicodeEncodeError, None),
        ("bool_arg", 1, TypeError, "'int' object is not an instance of 'bool'"),
        ("bool_arg", None, TypeError, "'NoneType' object is not an instance of 'bool'"),
        ("float_arg", "1.0", TypeError, None),
        ("u64_arg", -1, OverflowError, None),
        ("u64_arg", 2**64, OverflowError, None),
        ("u64_arg", 1.0, TypeError, None),
        ("u32_arg", 2**32, OverflowError, "out of range integral type conversion attempted"),
        ("u16_arg", 65536, OverflowError, "out of range integral type conversion attempted"),
        ("u16_arg", -1, OverflowError, "out of range integral type conversion attempted"),
        ("u16_arg", 2**31, OverflowError, "Python int too large to convert to C long"),
        ("i32_arg", 2**31, OverflowError, "Python int too large to convert to C long"),
        ("i32_arg", -(2**31) - 1, OverflowError, "Python int too large to convert to C long"),
        ("i32_arg", "1", TypeError, None),
        ("optional_u32_arg", -1, OverflowError, None),
        ("iterable_arg", 5, TypeError, "'int' object is not iterable"),
        ("list_arg", (1,), TypeError, "'tuple' object is not an instance of 'list'"),
        ("sequence_arg", "abc", TypeError, "'str' object is not an instance of 'Sequence'"),
        ("sequence_arg", {1: 2}, TypeError, "'dict' object is not an instance of 'Sequence'"),
    ],
)
def test_conversions_refuse_with_the_error_and_a_note(probe, function, value, error, message):
    with pytest.raises(error) as raised:
        getattr(probe, function)(value)
    assert type(raised.value) is error
    if message is not None:
        assert str(raised.value) == message
    expect_note(raised, "value")


def test_numpy_bool_scalars_convert_through_their_truth(probe):
    numpy = pytest.importorskip("numpy")
    assert probe.bool_arg(numpy.bool_(True)) is True
    assert probe.bool_arg(numpy.bool_(False)) is False
    with pytest.raises(TypeError):
        probe.bool_arg(numpy.int64(1))


def test_note_is_added_to_an_exception_that_already_has_notes(probe):
    class Failing:
        def __index__(self):
            error = ValueError("from __index__")
            if HAS_NOTES:
                error.add_note("first")
            raise error

    with pytest.raises(ValueError) as raised:
        probe.u32_arg(Failing())
    if HAS_NOTES:
        assert notes_of(raised) == ["first", "while processing 'value'"]


def test_native_fault_escapes_handlers_for_exception(probe):
    for trigger, message in [(probe.throw_inside, "probe failure"), (probe.fault_value, "probe fault")]:
        with pytest.raises(BaseException) as raised:
            try:
                trigger()
            except Exception:  # must not catch it
                pytest.fail("NativeFault was caught as an Exception")
        fault = type(raised.value)
        assert fault.__name__ == "NativeFault"
        assert fault.__bases__ == (BaseException,)
        assert "BaseException" in fault.__doc__
        assert raised.value.args == (message,)


def test_native_fault_class_is_created_once(probe):
    classes = set()
    for trigger in (probe.throw_inside, probe.fault_value, probe.throw_inside):
        try:
            trigger()
        except BaseException as error:  # noqa: B036 - the point of the test
            classes.add(type(error))
    assert len(classes) == 1


def test_reference_dropped_by_a_native_thread_is_released_soon_on_the_main_thread(probe):
    import threading
    import time

    released_on = []

    class Payload:
        def __del__(self):
            released_on.append(threading.get_ident())

    payload = Payload()
    probe.release_on_native_thread(payload)
    del payload
    # No call into the module: the interpreter runs the queued release itself.
    deadline = time.monotonic() + 5
    while not released_on and time.monotonic() < deadline:
        time.sleep(0.001)
    assert released_on == [threading.main_thread().ident], "released without the lock, or never"
