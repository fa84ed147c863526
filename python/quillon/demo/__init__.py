"""A call on this machine: `python -m quillon.demo`.

Two participants, alice and bob, talk through `quillon.server` with network
impairments on (loss in bursts, reordering, jitter). Both send a voice-like
signal as Opus in 20 ms frames with `quillon.audio`'s sender (RFC 2198
redundancy whose level follows the loss the other side reports, and Opus
in-band FEC), and each plays the other's out on a 20 ms clock through
`quillon.audio`'s playout buffer (an adaptive delay; lost frames recovered
or concealed by libopus); alice sends video from real encoders (H.264, H.265, VP8, VP9,
AV1, side by side or in turn), bob shares his screen where an X server can be
had. Video gaps are NACKed and repaired from the sender's RTX history (each
packet resent at most once per round trip, within a budget, paced); a frame
that cannot be repaired makes the receiver ask for a key frame (PLI). Both
sides wait by the round trip of their RTCP sender and receiver reports.
At the end a table shows per stream what was sent, what arrived byte-exact,
what was decoded, lost, NACKed, resent and recovered, and the round trip in
use, and a PNG shows it over time, with beside it a WAV of what each side
heard (48 kHz 16-bit mono).

The exit status is 0 only when every video frame arrived byte-exact or its
loss was answered by a key frame that then arrived, and every audio frame was
played, recovered or concealed, only those the network lost or delayed
missing; otherwise 1, with the reasons on standard error. It needs the demo
extras: `pip install quillon[demo]` (PyAV, matplotlib, opuslib) and libopus
(Debian's `libopus0`).
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Sequence

__all__ = ["main"]


def _size(text: str) -> tuple[int, int]:
    try:
        width, height = (int(part) for part in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected WIDTHxHEIGHT, got {text!r}") from None
    if width < 64 or height < 64 or width % 2 or height % 2:
        raise argparse.ArgumentTypeError("width and height must be even and at least 64")
    return width, height


def _fraction(text: str) -> float:
    value = float(text)
    if not 0.0 <= value < 1.0:
        raise argparse.ArgumentTypeError("must be at least 0 and below 1")
    return value


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(
        prog="python -m quillon.demo",
        description="A call between two participants on this machine through an impaired media server.")
    parser.add_argument("--duration", type=float, default=20.0, help="seconds of call (default 20)")
    parser.add_argument("--codecs", default="h264,h265,vp8,vp9,av1",
                        help="video codecs alice sends, comma-separated (default all five)")
    parser.add_argument("--in-turn", action="store_true",
                        help="send the codecs one after the other instead of side by side")
    parser.add_argument("--loss", type=_fraction, default=0.03, help="packet loss per direction (default 0.03)")
    parser.add_argument("--burst", type=float, default=3.0, help="mean loss burst length in packets (default 3)")
    parser.add_argument("--reorder", type=_fraction, default=0.02, help="fraction of packets reordered (default 0.02)")
    parser.add_argument("--jitter", type=float, default=20.0, help="jitter in ms (default 20)")
    parser.add_argument("--delay", type=float, default=5.0, help="one-way delay in ms (default 5)")
    parser.add_argument("--duplicate", type=_fraction, default=0.0, help="fraction of packets duplicated")
    parser.add_argument("--seed", type=int, default=1, help="seed of the impairments (default 1)")
    parser.add_argument("--size", type=_size, default=(320, 180), help="camera picture size (default 320x180)")
    parser.add_argument("--fps", type=int, default=15, help="video frames per second (default 15)")
    parser.add_argument("--bitrate", type=int, default=300, help="video kbit/s per stream (default 300)")
    parser.add_argument("--screen", choices=("auto", "off"), default="auto",
                        help="share bob's screen (auto: where an X server can be had)")
    parser.add_argument("--screen-size", type=_size, default=(640, 360),
                        help="size of the Xvfb started when there is no display (default 640x360)")
    parser.add_argument("--plot", default="quillon-call.png", metavar="PATH",
                        help="PNG to write, and beside it WAVs of what each side heard, PATH's name with "
                             "-alice-hears-bob.wav and -bob-hears-alice.wav (default quillon-call.png; '' for none)")
    parser.add_argument("--tail", type=float, default=4.0,
                        help="at most this many seconds past the end for the last losses to be repaired")
    args = parser.parse_args(argv)
    args.codecs = [name.strip().lower() for name in args.codecs.split(",") if name.strip()]
    known = ("h264", "h265", "vp8", "vp9", "av1")
    unknown = [name for name in args.codecs if name not in known]
    if unknown:
        parser.error(f"unknown codec {unknown[0]!r}: choose from {', '.join(known)}")
    if len(set(args.codecs)) != len(args.codecs):
        parser.error("a codec is named twice")
    if args.duration <= 0 or args.fps <= 0 or args.bitrate <= 0 or args.burst < 1 or args.jitter < 0 or args.delay < 0:
        parser.error("duration, fps and bitrate must be positive, burst at least 1, jitter and delay not negative")
    return args


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    try:
        import av  # noqa: F401  (the extras are there)
        import numpy  # noqa: F401
    except ImportError as error:
        print(f"the demo needs its extras (pip install 'quillon[demo]'): {error}", file=sys.stderr)
        return 2
    from ..audio import OpuslibDecoder

    try:
        OpuslibDecoder(48000)  # PyAV's libopus conceals nothing: the playout buffer needs opuslib's
    except ImportError as error:
        print(f"the demo plays its audio out with opuslib on libopus (pip install 'quillon[demo]'; on Debian "
              f"apt install libopus0): {error}", file=sys.stderr)
        return 2
    from .media import missing_codecs
    from .run import run

    lacking = missing_codecs(args.codecs)
    if lacking:
        print(f"this PyAV lacks what the call needs: {', '.join(lacking)}", file=sys.stderr)
        return 2
    return run(args)
