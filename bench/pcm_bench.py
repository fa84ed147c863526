"""PCM sample arithmetic: pcm16_add, pcm16_mul and pcm16_mix against NumPy and audioop.

Run from the repository root after building:

    PYTHONPATH=build .venv/bin/python bench/pcm_bench.py [--quick]

Not a test: it prints per-call times and ratios against peers measured in
the same run, and always exits 0 once the measurements complete.

Workloads: 20 ms of 48 kHz stereo (3840 bytes) and one second (192000
bytes) of random samples. Peers, each starting from bytes and ending with a
new bytes object, as a caller would use them:

- NumPy: frombuffer, the same arithmetic in int32 or float64, clip, astype,
  tobytes (the mix skips the 32-bit saturation, which 4 chunks never reach);
- audioop (CPython 3.12 and older): add, mul (which truncates instead of
  rounding), and for the mix three chained adds (which clip at every step).
  Speed peers only: their results differ;
- copy: every input byte copied once into one new bytes object,
  b"".join(memoryview(x) for x in inputs): one allocation and one memcpy
  per input, the floor for any operation that reads its inputs and returns
  a new object.
"""

from __future__ import annotations

import argparse
import gc
import os
import platform
import sys
import time
import warnings

from machine import cpu_model, import_quillon

# Gains of the three kinds the AVX2 loop treats apart: few significant bits
# (exact in single precision), decimal (every tenth product next to a half,
# so double precision decides), and any other.
FACTORS = (0.5, 0.7, 0.6180339887)
MIX_CHUNKS = 4
SHORT = 3840  # 20 ms of 48 kHz stereo
LONG = 192000  # one second
GOALS = {"numpy": 10.0, "audioop": 5.0}  # at least this many times faster, 20 ms
COPY_GOAL = 2.0  # one second: at most this many times the copy


def cpu_flags() -> set[str]:
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as info:
            for line in info:
                key, _, value = line.partition(":")
                if key.strip() == "flags":
                    return set(value.split())
    except OSError:
        pass
    return set()


def numpy_peers(np):
    i16 = np.dtype("<i2")

    def add(left, right):
        total = np.frombuffer(left, i16).astype(np.int32) + np.frombuffer(right, i16)
        return np.clip(total, -32768, 32767).astype(i16).tobytes()

    def mul(data, factor):
        product = np.frombuffer(data, i16) * float(factor)
        product[np.isnan(product)] = 0.0
        clamped = np.clip(product, -32768.0, 32767.0)
        return np.trunc(clamped + np.copysign(0.5, clamped)).astype(i16).tobytes()

    def mix(chunks):
        acc = np.zeros(max(len(c) for c in chunks) // 2, np.int32)
        for chunk in chunks:
            samples = np.frombuffer(chunk, i16)
            acc[: len(samples)] += samples
        return np.clip(acc, -32768, 32767).astype(i16).tobytes()

    return add, mul, mix


def audioop_peers(audioop):
    def mix(chunks):
        out = chunks[0]
        for chunk in chunks[1:]:
            out = audioop.add(out, chunk, 2)
        return out

    return (lambda left, right: audioop.add(left, right, 2),
            lambda data, factor: audioop.mul(data, 2, factor),
            mix)


def per_call(call, args, calls: int, repeat: int) -> float:
    """Best time per call in seconds over `repeat` runs of `calls` calls."""
    best = float("inf")
    gc.disable()
    try:
        for _ in range(repeat):
            start = time.perf_counter()
            for _ in range(calls):
                call(*args)
            best = min(best, (time.perf_counter() - start) / calls)
    finally:
        gc.enable()
    return best


def calls_for(call, args, target_seconds: float) -> int:
    start = time.perf_counter()
    call(*args)
    once = max(time.perf_counter() - start, 1e-7)
    return max(10, int(target_seconds / once))


def fmt_us(seconds: float) -> str:
    return f"{seconds * 1e6:10.3f}"


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short run: fewer, shorter repetitions")
    args = parser.parse_args()
    repeat = 3 if args.quick else 9
    target = 0.01 if args.quick else 0.05  # seconds per timed run

    _quillon = import_quillon()
    if _quillon is None:
        return 2
    try:
        import numpy as np
    except ImportError:
        np = None
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        try:
            import audioop
        except ImportError:
            audioop = None

    print("pcm_bench: signed 16-bit little-endian PCM")
    print(f"python   : {platform.python_implementation()} {platform.python_version()} ({sys.executable})")
    flags = cpu_flags()
    wide = "avx2" if "avx2" in flags else ("sse2" if "sse2" in flags else "plain loop")
    print(f"cpu      : {cpu_model()} x {os.cpu_count()}; widest loop here: {wide}")
    print(f"system   : {platform.system()} {platform.release()} {platform.machine()}")
    print(f"module   : {getattr(_quillon, '__file__', '?')}")
    print(f"numpy    : {np.__version__ if np else 'missing, skipped'}; "
          f"audioop: {'present' if audioop else 'missing (CPython 3.13+), skipped'}")
    print(f"timing   : best of {repeat} runs of ~{target * 1e3:.0f} ms each, gc off, per call in µs")
    print()

    ours = (_quillon.pcm16_add, _quillon.pcm16_mul, _quillon.pcm16_mix)
    peers = {}
    if np is not None:
        peers["numpy"] = numpy_peers(np)
    if audioop is not None:
        peers["audioop"] = audioop_peers(audioop)

    def copy(*inputs):
        return b"".join(memoryview(x) for x in inputs)

    failures = []
    for size, label in ((SHORT, "20 ms (3840 bytes)"), (LONG, "1 s (192000 bytes)")):
        inputs = [os.urandom(size) for _ in range(MIX_CHUNKS)]
        operations = [("add", 0, (inputs[0], inputs[1]), inputs[:2])]
        operations += [(f"mul {factor:g}", 1, (inputs[0], factor), inputs[:1]) for factor in FACTORS]
        operations.append((f"mix x{MIX_CHUNKS}", 2, (inputs,), inputs))
        columns = ["_quillon", *peers, "copy"]
        print(f"{label}: per call in µs, and each peer's time over _quillon's")
        print(f"{'operation':<14}" + "".join(f"{name:>12}" for name in columns)
              + "".join(f"{'x ' + name:>12}" for name in peers) + f"{'/ copy':>10}")
        for name, index, call_args, copied in operations:
            mine = ours[index]
            if np is not None:
                expected = peers["numpy"][index](*call_args)
                if mine(*call_args) != expected:
                    print(f"  {name}: _quillon and NumPy results differ", file=sys.stderr)
                    return 2
            modes = [("_quillon", mine, call_args)]
            modes += [(peer, functions[index], call_args) for peer, functions in peers.items()]
            modes.append(("copy", copy, tuple(copied)))
            calls = {mode: calls_for(fn, fn_args, target) for mode, fn, fn_args in modes}
            best = {mode: float("inf") for mode, _, _ in modes}
            # Interleaved, so drift hits every mode alike.
            for _ in range(repeat):
                for mode, fn, fn_args in modes:
                    best[mode] = min(best[mode], per_call(fn, fn_args, calls[mode], 1))
            ratios = {peer: best[peer] / best["_quillon"] for peer in peers}
            over_copy = best["_quillon"] / best["copy"]
            print(f"{name:<14}" + "".join(fmt_us(best[mode]).rjust(12) for mode in columns)
                  + "".join(f"{ratios[peer]:>11.1f}x" for peer in peers) + f"{over_copy:>9.2f}x")
            if size == SHORT:
                failures += [f"{name} 20 ms: {ratios[p]:.1f}x {p} (goal {GOALS[p]:.0f}x)"
                             for p in peers if ratios[p] < GOALS[p]]
            else:
                if over_copy > COPY_GOAL:
                    failures.append(f"{name} 1 s: {over_copy:.2f}x the copy (goal {COPY_GOAL:.0f}x)")
        print()

    print(f"goals: 20 ms at least {GOALS['numpy']:.0f}x NumPy and {GOALS['audioop']:.0f}x audioop; "
          f"1 s within {COPY_GOAL:.0f}x the copy of the input")
    if failures:
        print("NOT MET: " + "; ".join(failures))
    else:
        print("all MET" + ("" if len(peers) == 2 else " (for the peers present)"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
