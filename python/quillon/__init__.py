"""Companion package of the `_quillon` media module: the pieces a calling
client builds around it, one module per concern.

Receiving:
- `quillon.reorder`: one stream put back in order (`ReorderBuffer`: NACK
  timing, a hold that follows the path, loss hand-off, stray packets on
  probation), RTX unwrapping, receive statistics.
- `quillon.video`: a video stream from decrypted RTP to decodable frames
  (`VideoReceiver`), with NACK and PLI as RTCP values.
- `quillon.audio`: RFC 2198 redundancy, an adaptive playout buffer with
  concealment, and an audio sender for Opus frames.

Feedback and the path:
- `quillon.rtcp`: NACK, PLI, sender and receiver reports, built, sealed,
  opened and read.
- `quillon.rtt`: round-trip time from sender and receiver reports.
- `quillon.retransmit`: a NACK responder (once per round trip, within a
  budget, paced).
- `quillon.twcc`: transport-wide congestion control feedback, both ways.
- `quillon.congestion`: a send-side bandwidth estimate (delay, loss,
  probing) giving a target and a pacing rate.

Around them: `quillon.aio` (asyncio streams and paced sends),
`quillon.server` (a loopback media server with seeded impairments, `python
-m quillon.server`), `quillon.demo` (a call, `python -m quillon.demo`).
`quillon.rtp` keeps the first published names of `reorder` and `rtcp`.

Only the standard library and `_quillon` are needed at run time (an Opus
decoder for `quillon.audio` is the caller's to give).
"""

__all__ = ["aio", "audio", "congestion", "reorder", "retransmit", "rtcp", "rtp", "rtt", "server", "twcc", "video"]
__version__ = "0.1.0"
