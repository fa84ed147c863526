"""Sealing and opening RTP and RTCP with one TransportCrypto per key, with
the header/payload split the receiver expects."""

import struct

from _quillon import TransportCrypto

KEY = bytes(range(32))  # the 32-byte media key from signalling
crypto = TransportCrypto("aead_aes256_gcm_rtpsize", KEY)  # one object per key, shared by all senders

# An RTP packet with a one-byte-form header extension holding one element
# (id 1, 2 bytes of data), padded to a whole 32-bit word.
fixed = struct.pack("!BBHII", 0x90, 111, 7, 48000, 0xCAFE)  # V=2, X=1, PT 111
extension_body = bytes([0x11, 0xAB, 0xCD, 0x00])
extension_header = struct.pack("!HH", 0xBEDE, len(extension_body) // 4)
media = b"an opus frame"

# The clear part ends with the 4-byte extension header; the body is sealed
# with the media, in front of it.
sealed = crypto.encrypt_rtp(fixed + extension_header, extension_body + media)
print(f"sealed {len(sealed)} bytes: 16 header + {len(extension_body + media)} sealed + 16 tag + 4 nonce")

# The wrong split (extension body in the clear) gives a packet that never opens.
wrong = crypto.encrypt_rtp(fixed + extension_header + extension_body, media)

dropped, packets = crypto.decrypt_rtp_packets([sealed, wrong, b"too short"])
(index, payload_type, marker, padding, sequence, timestamp, ssrc,
 extension, body, elements, payload) = packets[0]
print(f"opened index {index}: pt {payload_type} seq {sequence} ts {timestamp} "
      f"elements {elements} payload {payload!r}; dropped {dropped}")

# RTCP: the first 8 bytes (header and sender SSRC) stay clear, and the
# receiver opens with the same header length.
report = struct.pack("!BBHI", 0x81, 201, 7, 0xCAFE) + bytes(24)  # RR with one block
sealed_rtcp = crypto.encrypt_rtcp(report[:8], report[8:])
for packet_type, count, sender, rtcp_body in crypto.decrypt_rtcp_packets(sealed_rtcp, 8):
    print(f"rtcp type {packet_type} count {count} ssrc {sender:#x} body {len(rtcp_body)} bytes")

# A second object with the same key starts its nonce counter where the first
# did: its first packet reuses the first object's nonce. Don't do that.
again = TransportCrypto("aead_aes256_gcm_rtpsize", KEY).encrypt_rtp(fixed + extension_header, b"x")
first = TransportCrypto("aead_aes256_gcm_rtpsize", KEY).encrypt_rtp(fixed + extension_header, b"y")
print(f"two objects, same key: nonce {again[-4:].hex()} and {first[-4:].hex()}")

try:
    crypto.decrypt_rtcp_packets(sealed_rtcp, 12)  # not the sender's split
except RuntimeError as error:
    print(f"wrong header_len: RuntimeError {error}")
