"""Video frames as the payloads of the packets a sender puts them in, per
codec and kind: the traces the video receive tests build streams from."""

# Frames as their packets' payloads, per codec and kind. H.264: K SPS PPS IDR, P two slices, S parameter
# sets alone, I an IDR alone. H.265: K with IDR, C with CRA, P two TRAIL_R,
# R a RASL_R. VP8: 1-byte descriptor, S on the first of two packets. VP9:
# 1-byte descriptor, B on the first and E on the last of two packets. AV1:
# K a sequence header and a KEY_FRAME frame OBU in one packet (N set), P an
# inter frame OBU in two fragments.
PACKETS = {
    "H264": {
        "K": [b"\x67\x42\xc0\x0d\xda", b"\x68\xce\x3c\x80", b"\x65\x88\x84\x00"],
        "P": [b"\x41\x9a\x20\x00", b"\x41\x1a\x40\x00"],
        "S": [b"\x67\x42\xc0\x0d\xda", b"\x68\xce\x3c\x80"],
        "I": [b"\x65\x88\x84\x00"],
    },
    "H265": {
        "K": [b"\x40\x01\x0c\x01", b"\x42\x01\x01\x01", b"\x44\x01\xc1\x72", b"\x26\x01\xaf\x00"],
        "C": [b"\x40\x01\x0c\x01", b"\x42\x01\x01\x01", b"\x44\x01\xc1\x72", b"\x2a\x01\xaf\x00"],
        "P": [b"\x02\x01\xd0\x00", b"\x02\x01\x50\x00"],
        "R": [b"\x12\x01\xd0\x00"],
    },
    "VP8": {
        "K": [b"\x10" + b"\x50\x02\x00\x9d\x01\x2a\xa0\x00", b"\x00" + b"\x55" * 8],
        "P": [b"\x10" + b"\x51\x02\x00\x11\x22\x33", b"\x00" + b"\x66" * 8],
    },
    "VP9": {
        "K": [b"\x08" + b"\x82\x49\x83\x42\x00\x11", b"\x04" + b"\x22" * 8],
        "P": [b"\x48" + b"\x86\x00\x40", b"\x44" + b"\x33" * 8],
    },
    "AV1": {
        "K": [b"\x28\x04" + b"\x08\x00\x00\x0a" + b"\x30\x10\x55\x66"],
        "P": [b"\x50" + b"\x30\x30", b"\x90" + b"\x77"],
    },
}
