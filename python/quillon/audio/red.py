"""RTP payload for redundant audio data (RFC 2198).

A RED payload carries earlier encodings of the stream beside the current
one: a 4-byte header per redundant block (F=1, payload type, timestamp
offset, block length), a 1-byte header for the primary (F=0, payload type),
then the blocks' data in header order, the primary last.

    payload = build(111, primary, [RedundantBlock(111, 1920, older), RedundantBlock(111, 960, previous)])
    parsed = parse(payload)            # ValueError when malformed
    parsed.primary, parsed.blocks
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

__all__ = ["MAX_BLOCK_LENGTH", "MAX_TIMESTAMP_OFFSET", "RedPayload", "RedundantBlock", "build", "parse"]

MAX_TIMESTAMP_OFFSET = (1 << 14) - 1
MAX_BLOCK_LENGTH = (1 << 10) - 1


@dataclass(frozen=True)
class RedundantBlock:
    """One earlier encoding: its payload type (0 to 127), how many RTP clock
    ticks it precedes the packet's timestamp by (0 to 16383), and its data
    (at most 1023 bytes)."""

    payload_type: int
    timestamp_offset: int
    data: bytes


@dataclass(frozen=True)
class RedPayload:
    """A parsed RED payload: the redundant blocks in header order (usually
    oldest first) and the primary encoding with its payload type."""

    blocks: tuple[RedundantBlock, ...]
    primary_payload_type: int
    primary: bytes


def build(primary_payload_type: int, primary: bytes, blocks: Sequence[RedundantBlock] = ()) -> bytes:
    """The RED payload with `blocks` (in that order) before `primary`.

    Raises:
        ValueError: a payload type outside 0..127, an offset outside
            0..16383 or a block longer than 1023 bytes.
    """
    if not 0 <= primary_payload_type <= 127:
        raise ValueError("payload type must be in range 0..=127")
    headers = bytearray()
    for block in blocks:
        if not 0 <= block.payload_type <= 127:
            raise ValueError("payload type must be in range 0..=127")
        if not 0 <= block.timestamp_offset <= MAX_TIMESTAMP_OFFSET:
            raise ValueError("timestamp offset must be in range 0..=16383")
        if len(block.data) > MAX_BLOCK_LENGTH:
            raise ValueError("redundant block longer than 1023 bytes")
        word = (1 << 31) | (block.payload_type << 24) | (block.timestamp_offset << 10) | len(block.data)
        headers += word.to_bytes(4, "big")
    headers.append(primary_payload_type)
    return bytes(headers) + b"".join(block.data for block in blocks) + primary


def parse(payload: bytes) -> RedPayload:
    """Splits a RED payload into its blocks and primary.

    Raises:
        ValueError: empty, a header cut short, or block lengths running past
            the end of the payload.
    """
    view = memoryview(payload)
    position = 0
    heads: list[tuple[int, int, int]] = []
    while True:
        if position >= len(view):
            raise ValueError("RED header cut short")
        first = view[position]
        if not first & 0x80:
            primary_type = first & 0x7F
            position += 1
            break
        if position + 4 > len(view):
            raise ValueError("RED header cut short")
        word = int.from_bytes(view[position : position + 4], "big")
        heads.append(((word >> 24) & 0x7F, (word >> 10) & MAX_TIMESTAMP_OFFSET, word & MAX_BLOCK_LENGTH))
        position += 4
    blocks = []
    for payload_type, offset, length in heads:
        if position + length > len(view):
            raise ValueError("RED block runs past the end of the payload")
        blocks.append(RedundantBlock(payload_type, offset, bytes(view[position : position + length])))
        position += length
    return RedPayload(tuple(blocks), primary_type, bytes(view[position:]))
