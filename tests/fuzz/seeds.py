"""Writes the seed inputs of crypto_fuzz into a folder: real RTP and RTCP
packets in the fuzz target's input form (flags byte, split byte, bytes).

    python tests/fuzz/seeds.py OUT_DIR

Flags bit 0 picks XChaCha20-Poly1305, bit 1 asks the target to seal the
bytes itself, so most seeds are plaintext packets split where a sender
splits them. The rest are packets sealed by `cryptography` and PyNaCl
under the target's key (0, 1, ..., 31), so the unsealed path starts from
authentic packets too.
"""

import pathlib
import struct
import sys

import nacl.bindings
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

KEY = bytes(range(32))
SEAL_HERE = 2


def rtp(first=0x80, pt=96, csrcs=0, ext=None, body=b"", media=b"", padding=0):
    first |= csrcs | (0x10 if ext is not None else 0) | (0x20 if padding else 0)
    header = struct.pack("!BBHII", first, pt, 0x1234, 90000, 0xFEEDF00D) + bytes(4 * csrcs)
    if ext is not None:
        header += struct.pack("!HH", ext, len(body) // 4)
    rest = body + media + (bytes(padding - 1) + bytes([padding]) if padding else b"")
    return header, rest


RTCP_RR = bytes.fromhex("81c90007" "11223344" "aabbccdd") + bytes(20)
RTCP_NACK = bytes.fromhex("81cd0003" "11223344" "aabbccdd" "01020005")

PLAIN = {
    "rtp": rtp(media=b"opus" * 10),
    "rtp-csrcs-marker": rtp(pt=0xE0, csrcs=2, media=b"m" * 30),
    "rtp-one-byte-ext": rtp(ext=0xBEDE, body=bytes.fromhex("10AA002201020300"), media=b"v" * 60),
    "rtp-two-byte-ext": rtp(ext=0x1000, body=bytes.fromhex("0702ABCD00090000"), media=b"v" * 20),
    "rtp-padding": rtp(ext=0xBEDE, body=bytes.fromhex("22010203"), media=b"p" * 9, padding=3),
    "rtcp-rr-nack": (RTCP_RR[:8], RTCP_RR[8:] + RTCP_NACK),
}


def peer_sealed(xchacha, header, rest, suffix=b"\x07\x00\x00\x00"):
    if xchacha:
        sealed = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(rest, header, suffix + bytes(20), KEY)
    else:
        sealed = AESGCM(KEY).encrypt(suffix + bytes(8), rest, header)
    return header + sealed + suffix


def main(folder):
    out = pathlib.Path(folder)
    out.mkdir(parents=True, exist_ok=True)
    for name, (header, rest) in PLAIN.items():
        for xchacha in (0, 1):
            (out / f"{name}-{xchacha}-plain").write_bytes(bytes([SEAL_HERE | xchacha, len(header)]) + header + rest)
            (out / f"{name}-{xchacha}-sealed").write_bytes(
                bytes([xchacha, len(header)]) + peer_sealed(xchacha, header, rest))


if __name__ == "__main__":
    main(sys.argv[1])
