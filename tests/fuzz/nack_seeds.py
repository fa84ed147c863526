"""Seeds for nack_fuzz: NACK bodies as decrypt_rtcp_packets hands them over
(one, several, wrapping and trailing-byte entries) and header extension
blocks as the send pipeline writes them."""

import pathlib
import struct
import sys


def nack(ssrc, entries, tail=b""):
    return b"\x00" + struct.pack(">I", ssrc) + b"".join(struct.pack(">HH", p, b) for p, b in entries) + tail


def block(transport_sequence, screen, stream_type, stream_id, rtx):
    elements = [(2, b"\0" * 3), (3, b"\x12\x34\x56"), (4, b"\0"), (5, struct.pack(">H", transport_sequence)),
                (6, b"\0" * 3), (7, bytes([screen])), (8, b"\0" * 13), (10, stream_type),
                (12 if rtx else 11, stream_id)]
    data = b"".join(bytes([element_id << 4 | (len(value) - 1)]) + value for element_id, value in elements)
    return b"\x01" + data + b"\0" * (-len(data) % 4)


def main(folder):
    out = pathlib.Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    seeds = [
        nack(0x11223344, [(100, 0x0005)]),
        nack(1, [(65535, 0x0001), (7, 0xFFFF)]),
        nack(2, [(1, 0)], b"\xAA\xBB"),
        b"\x00" + b"\x00" * 7,
        block(1, 0, b"video", b"100", False),
        block(65535, 1, b"screen", b"q" * 16, True),
    ]
    for i, seed in enumerate(seeds):
        (out / f"seed{i:02d}").write_bytes(seed)


if __name__ == "__main__":
    main(sys.argv[1])
