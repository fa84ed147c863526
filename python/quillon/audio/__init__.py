"""Audio for a calling client: an adaptive playout buffer with concealment
(`PlayoutBuffer`), RFC 2198 redundancy (`red`), an RTP sender for Opus frames
(`AudioSender`), and the decoder protocol with an `opuslib` adapter
(`OpusDecoder`, `OpuslibDecoder`, which imports opuslib only when made).

Only the standard library and `_quillon` are needed at run time.
"""

from . import red
from .codec import OpusDecoder, OpuslibDecoder
from .playout import PlayoutBuffer, PlayoutStats, crossfade
from .sender import AudioSender

__all__ = ["AudioSender", "OpusDecoder", "OpuslibDecoder", "PlayoutBuffer", "PlayoutStats", "crossfade", "red"]
