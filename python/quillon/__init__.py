"""Companion package of the `_quillon` media module: the pieces a calling
client builds around it.

- `quillon.rtp`: receive-side RTP (reorder buffer with loss recovery, RTX
  unwrapping, receive statistics) and RTCP feedback (NACK, PLI, receiver and
  sender reports) sealed and opened with `_quillon.TransportCrypto`.
- `quillon.aio`: batches from a `_quillon.NativeUDPTransport` as an asyncio
  async iterator.
- `quillon.server`: a loopback media server with seeded network impairments,
  for tests and demonstrations (`python -m quillon.server`).

Only the standard library and `_quillon` are needed at run time.
"""

__all__ = ["aio", "rtp", "server"]
__version__ = "0.1.0"
