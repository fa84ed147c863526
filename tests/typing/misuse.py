"""Mistakes the stubs must catch: each line below is wrong at run time too
(TypeError, AttributeError or a wrong result), and carries the error code
mypy has to report for it. Under --strict an ignore that no longer matches
an error is itself an error, so a stub that becomes too loose fails the
check. Type-checked only, never run."""

from __future__ import annotations

import _quillon


def mistakes(t: _quillon.NativeUDPTransport, c: _quillon.TransportCrypto, p: _quillon.VideoSendPipeline) -> None:
    t.send_packet(bytearray(b"x"))  # type: ignore[arg-type]
    t.add_listener(print, 1, 0)  # type: ignore[arg-type]
    t.add_batch_listener(lambda packets: None, True, True, arrival_times=True)  # type: ignore[call-overload]
    t.add_batch_listener(print, True, True, True)  # type: ignore[call-overload]
    t.discover_ip(1, "2")  # type: ignore[arg-type]
    _quillon.pcm16_mix((b"\x00\x00",))  # type: ignore[arg-type]
    _quillon.pcm16_mix(["ab"])  # type: ignore[type-var]
    p.retain_streams("123")  # type: ignore[arg-type]
    p.configure_stream("VP8", 1, 96, "97", 2, "")  # type: ignore[arg-type]
    opened = c.decrypt_rtp_packets([b""])[1][0]
    opened.payload  # type: ignore[attr-defined]
    last: int = p.send_video_frame(c, t.fileno(), 1, b"", None, 33.3, "video", 0, 0.0)[4]  # type: ignore[assignment]
    _quillon.H264Depacketizer().push_packet(b"", 1, 0, 0)  # type: ignore[arg-type]
    _quillon.DesktopFrameSource(0, 30).width = 5  # type: ignore[misc]
    t.stats()["packets_lost"]  # type: ignore[typeddict-item]
