"""A fixed count of AES-256-GCM encrypt_rtp or decrypt_rtp_packets calls, for
instruction counting under callgrind or sampling under perf:

    PYTHONPATH=build valgrind --tool=callgrind .venv/bin/python bench/crypto_loop.py enc 1200 100

Arguments: enc or dec, payload size, rounds of 128 packets.
"""

import os
import struct
import sys

import _quillon

what, size, rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
crypto = _quillon.TransportCrypto("aead_aes256_gcm_rtpsize", os.urandom(32))
payload = os.urandom(size)
headers = [struct.pack("!BBHII", 0x80, 96, i, 90000, 0x1234ABCD) for i in range(128)]
if what == "enc":
    encrypt = crypto.encrypt_rtp
    for _ in range(rounds):
        for header in headers:
            encrypt(header, payload)
else:
    batch = [crypto.encrypt_rtp(header, payload) for header in headers]
    decrypt = crypto.decrypt_rtp_packets
    for _ in range(rounds):
        decrypt(batch)
