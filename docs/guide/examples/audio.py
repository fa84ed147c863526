"""Mixing two voices and scaling the result with the PCM functions, checked
against the same arithmetic written in plain Python."""

import math
import struct

from _quillon import pcm16_add, pcm16_mix, pcm16_mul

RATE = 48000
SAMPLES = RATE // 50  # one 20 ms frame, mono


def tone(hz: float, amplitude: int) -> bytes:
    return struct.pack(f"<{SAMPLES}h", *(int(amplitude * math.sin(2 * math.pi * hz * n / RATE))
                                          for n in range(SAMPLES)))


def clamp(value: float) -> int:
    return int(max(-32768, min(32767, value)))


alice, bob, carol = tone(440, 20000), tone(660, 20000), tone(880, 5000)

# pcm16_add: two fragments of equal length, saturating per sample.
both = pcm16_add(alice, bob)
a, b = struct.unpack(f"<{SAMPLES}h", alice), struct.unpack(f"<{SAMPLES}h", bob)
assert both == struct.pack(f"<{SAMPLES}h", *(clamp(x + y) for x, y in zip(a, b)))
clipped = sum(1 for x, y in zip(a, b) if abs(x + y) > 32767)
print(f"add: {len(both)} bytes, {clipped} of {SAMPLES} samples saturated")

# pcm16_mix: any number of fragments, of any lengths, clipped once at the end.
# Here carol has spoken only 10 ms: her fragment is shorter.
mixed = pcm16_mix([alice, bob, carol[: len(carol) // 2]])
print(f"mix: {len(mixed)} bytes (the longest fragment)")

# pcm16_mul: a gain, rounding half away from zero.
quieter = pcm16_mul(mixed, 0.5)
m = struct.unpack(f"<{SAMPLES}h", mixed)
expected = [clamp(int(x * 0.5 + math.copysign(0.5, x * 0.5))) for x in m]
assert list(struct.unpack(f"<{SAMPLES}h", quieter)) == expected
print(f"mul: peak {max(map(abs, m))} -> {max(map(abs, expected))}")

try:
    pcm16_add(alice, bob[:-2])
except ValueError as error:
    print(f"lengths must match: ValueError {error}")
