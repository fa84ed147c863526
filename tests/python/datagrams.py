"""Datagrams the transport tests send, and a wait for a condition."""

import struct
import time


def discovery_packet(kind, ssrc, address=b"", port=0):
    return struct.pack(">HHI64sH", kind, 70, ssrc, address, port)


def rtp(payload_type=0x60, size=12, fill=0):
    return bytes([0x80, payload_type]) + bytes([fill]) * (size - 2)


def rtcp(packet_type=0xC8, size=28):
    return bytes([0x80, packet_type]) + bytes(size - 2)


def wait_until(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.002)
    return condition()
