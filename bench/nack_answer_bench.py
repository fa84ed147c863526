"""Answering a NACK: what `quillon.retransmit.NackResponder` costs per packet
against the pipeline's own members.

Run from the repository root after building:

    PYTHONPATH=build:python .venv/bin/python bench/nack_answer_bench.py [--quick]

Not a test: it prints per-packet times and ratios against the floor
measured in the same run, and always exits 0 once the measurements complete.

One VP8 stream with RTX, 40 frames of 6 packets in its history, sent on a
`NativeUDPTransport` to a local socket drained between repetitions (the
drain is not timed). For NACKs naming 1, 10 and 50 packets, interleaved
repetitions, median microseconds per resent packet of:

- `send_video_rtx_for_nack`: one native call for the whole NACK, pacing
  off (the floor: no per-packet decision is possible there);
- `send_video_rtx_packet` per packet: the native part of the responder;
- `NackResponder.answer`, pacing off, budget and round trip out of the way
  (what the responder adds is its bookkeeping per packet).

Then one NACK naming all 65536 numbers against a default responder (a
history of 60 packets): the time to answer it and what it resent.
"""

from __future__ import annotations

import argparse
import socket
import statistics
import time
from collections.abc import Callable

from machine import cpu_model, import_quillon

MODE = "aead_xchacha20_poly1305_rtpsize"
MEDIA, RTX = 0x1111, 0x2222


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer repetitions (about 1 s)")
    args = parser.parse_args()
    _quillon = import_quillon()
    from quillon import rtcp
    from quillon.retransmit import NackResponder

    repeat = 40 if args.quick else 300
    crypto = _quillon.TransportCrypto(MODE, bytes(32))
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    receiver.bind(("127.0.0.1", 0))
    transport = _quillon.NativeUDPTransport(None, None)
    transport.connect("127.0.0.1", receiver.getsockname()[1])
    fd = transport.fileno()

    def drain() -> None:
        while True:
            try:
                receiver.recv(2048, socket.MSG_DONTWAIT)
            except BlockingIOError:
                return

    def stream(responder: NackResponder, frames: int) -> list[int]:
        pipeline = responder.pipeline
        sequences: list[int] = []
        for _ in range(frames):
            result = pipeline.send_video_frame(crypto, fd, MEDIA, bytes([0x10]) + bytes(6000), None, 33.3, "video", 0, 0.0)
            responder.media_sent(MEDIA, result)
            sequences += [(result[4] - result[0] + 1 + i) & 0xFFFF for i in range(result[0])]
            drain()
        return sequences

    pipeline = _quillon.VideoSendPipeline()
    pipeline.configure_stream("VP8", MEDIA, 96, 97, RTX, "")
    tick = [0.0]
    # A round trip of 0 and a budget far above the media: every answer resends all.
    responder = NackResponder(pipeline, crypto, fd, rtt_ms=0.0, share=1e9, window_s=1e9, burst_size=0,
                              clock=lambda: tick[0])
    sequences = stream(responder, 40)

    print(f"machine: {cpu_model()}")
    print(f"{'packets per NACK':>16}  {'rtx_for_nack':>12}  {'rtx_packet each':>15}  {'responder':>9}  "
          f"{'responder / floor':>17}")
    for count in (1, 10, 50):
        wanted = sequences[-count:]
        nack = rtcp.Nack(0x99, MEDIA, tuple(wanted))
        body = nack.body
        modes: dict[str, Callable[[], object]] = {
            "floor": lambda: pipeline.send_video_rtx_for_nack(crypto, fd, body, "video", 0, 0.0),
            "each": lambda: [pipeline.send_video_rtx_packet(crypto, fd, MEDIA, s, "video") for s in wanted],
            "responder": lambda: responder.answer(nack),
        }
        times: dict[str, list[float]] = {name: [] for name in modes}
        for _ in range(repeat):
            for name, call in modes.items():
                tick[0] += 1.0
                start = time.perf_counter()
                call()
                times[name].append(time.perf_counter() - start)
                drain()
        per = {name: statistics.median(t) / count * 1e6 for name, t in times.items()}
        print(f"{count:>16}  {per['floor']:>10.1f}us  {per['each']:>13.1f}us  {per['responder']:>7.1f}us  "
              f"{per['responder'] / per['floor']:>16.1f}x")

    hostile = _quillon.VideoSendPipeline()
    hostile.configure_stream("VP8", MEDIA, 96, 97, RTX, "")
    guarded = NackResponder(hostile, crypto, fd, burst_size=0)
    stream(guarded, 10)
    start = time.perf_counter()
    answer = guarded.answer(rtcp.Nack(0x99, MEDIA, tuple(range(65536))))
    took = time.perf_counter() - start
    drain()
    print(f"a NACK naming all 65536 numbers, default responder: {took * 1000:.1f} ms, {answer}")
    transport.close()
    receiver.close()
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
