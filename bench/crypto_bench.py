"""Transport encryption per packet: TransportCrypto against the raw cipher
calls from C++ (the floor) and against the Python libraries a user would
call instead (`cryptography`, PyNaCl), for 1200- and 160-byte payloads.

Run from the repository root after building (the floor program is built
beside the module, as build/crypto_floor):

    PYTHONPATH=build .venv/bin/python bench/crypto_bench.py [--quick]

Not a test: it prints figures and ratios measured in one run, and always
exits 0 once the measurements complete.
"""

from __future__ import annotations

import argparse
import gc
import os
import pathlib
import platform
import struct
import subprocess
import sys
import time

from machine import cpu_model

SIZES = (1200, 160)
BATCH = 128
AES = "aead_aes256_gcm_rtpsize"
XCHACHA = "aead_xchacha20_poly1305_rtpsize"
FLOOR_NAME = {AES: "aes256gcm", XCHACHA: "xchacha20poly1305"}
DECRYPT_GOAL = 1.3  # batch decrypt per packet, at most this times the floor
ENCRYPT_GOAL = 2.0  # encrypt_rtp at least this times faster than the faster peer
# AES-256-GCM: OpenSSL's own per-call bookkeeping dominates the cipher's time,
# so the goal is the module's overhead above the raw calls, in ns per packet.
OVERHEAD_GOAL_NS = 100


def best_ns_per_packet(run, packets_per_run: int, repeat: int) -> float:
    """Best of `repeat` timed runs, in ns per packet, with the collector off."""
    run()  # warm-up
    best = float("inf")
    gc.disable()
    try:
        for _ in range(repeat):
            start = time.perf_counter_ns()
            run()
            best = min(best, (time.perf_counter_ns() - start) / packets_per_run)
    finally:
        gc.enable()
    return best


def rtp_header(sequence: int) -> bytes:
    return struct.pack("!BBHII", 0x80, 96, sequence & 0xFFFF, 90000, 0x1234ABCD)


def suffix_nonce(mode: str, counter: int) -> bytes:
    return struct.pack("<I", counter) + bytes(8 if mode == AES else 20)


class Peers:
    """Per-packet encrypt/decrypt callables of the peer libraries, by mode."""

    def __init__(self, key: bytes):
        from cryptography.hazmat.primitives.ciphers.aead import AESGCM
        import nacl.bindings as sodium

        self.sodium = sodium
        aesgcm = AESGCM(key)
        self.encrypt = {
            AES: {"cryptography AESGCM": aesgcm.encrypt},
            XCHACHA: {"PyNaCl xchacha20poly1305": lambda n, m, a: sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(
                m, a, n, key)},
        }
        self.decrypt = {
            AES: {"cryptography AESGCM": aesgcm.decrypt},
            XCHACHA: {"PyNaCl xchacha20poly1305": lambda n, c, a: sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(
                c, a, n, key)},
        }
        # libsodium's AES-256-GCM exists only on processors with AES-NI;
        # PyNaCl's order is message, aad, nonce, key.
        enc, dec = sodium.crypto_aead_aes256gcm_encrypt, sodium.crypto_aead_aes256gcm_decrypt
        try:
            enc(b"", b"", bytes(12), key)
        except Exception:  # noqa: BLE001 - unavailable here, whatever PyNaCl raises
            pass
        else:
            self.encrypt[AES]["PyNaCl aes256gcm"] = lambda n, m, a: enc(m, a, n, key)
            self.decrypt[AES]["PyNaCl aes256gcm"] = lambda n, c, a: dec(c, a, n, key)


def run_floor(path: pathlib.Path, quick: bool) -> dict[tuple[str, str, int], float]:
    """The floor program's figures, by (cipher, seal or open, payload size)."""
    output = subprocess.run([str(path)] + (["--quick"] if quick else []), check=True, capture_output=True,
                            text=True).stdout
    figures = {}
    for line in output.splitlines():
        cipher, op, size, ns = line.split()
        figures[(cipher, op, int(size))] = float(ns)
    return figures


def measure_module(crypto, mode: str, size: int, rounds: int, repeat: int) -> dict[str, float]:
    payload = os.urandom(size)
    headers = [rtp_header(i) for i in range(BATCH)]
    encrypt = crypto.encrypt_rtp

    def seal_all():
        for _ in range(rounds):
            for header in headers:
                encrypt(header, payload)

    batch = [crypto.encrypt_rtp(header, payload) for header in headers]
    decrypt = crypto.decrypt_rtp_packets
    dropped, opened = decrypt(batch)
    assert dropped == 0 and len(opened) == BATCH and opened[0][10] == payload

    def open_batches():
        for _ in range(rounds):
            decrypt(batch)

    return {
        "encrypt_rtp": best_ns_per_packet(seal_all, rounds * BATCH, repeat),
        f"decrypt_rtp_packets x{BATCH}": best_ns_per_packet(open_batches, rounds * BATCH, repeat),
    }


def measure_peers(peers: Peers, mode: str, size: int, rounds: int, repeat: int):
    payload = os.urandom(size)
    headers = [rtp_header(i) for i in range(BATCH)]
    nonces = [suffix_nonce(mode, i) for i in range(BATCH)]
    results = {}
    for name, encrypt in peers.encrypt[mode].items():
        def seal_all(encrypt=encrypt):
            for _ in range(rounds):
                for nonce, header in zip(nonces, headers):
                    encrypt(nonce, payload, header)

        # What replacing encrypt_rtp takes: the call plus the packet around it.
        def seal_packets(encrypt=encrypt):
            counter = 0
            for _ in range(rounds):
                for header in headers:
                    suffix = struct.pack("<I", counter)
                    counter += 1
                    header + encrypt(suffix + bytes(len(nonces[0]) - 4), payload, header) + suffix

        results[(name, "encrypt")] = best_ns_per_packet(seal_all, rounds * BATCH, repeat)
        results[(name, "encrypt+packet")] = best_ns_per_packet(seal_packets, rounds * BATCH, repeat)
        sealed = [encrypt(n, payload, h) for n, h in zip(nonces, headers)]
        decrypt = peers.decrypt[mode][name]

        def open_all(decrypt=decrypt, sealed=sealed):
            for _ in range(rounds):
                for nonce, ciphertext, header in zip(nonces, sealed, headers):
                    decrypt(nonce, ciphertext, header)

        results[(name, "decrypt")] = best_ns_per_packet(open_all, rounds * BATCH, repeat)
    return results


def find_floor(explicit: str | None, module_file: str) -> pathlib.Path | None:
    candidates = [pathlib.Path(explicit)] if explicit else [
        pathlib.Path(module_file).parent / "crypto_floor", pathlib.Path("build") / "crypto_floor"]
    return next((c for c in candidates if c.is_file()), None)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="short run: fewer, smaller repetitions")
    parser.add_argument("--floor", help="path of the crypto_floor program (default: beside the module)")
    args = parser.parse_args()
    rounds, repeat, passes = (8, 3, 2) if args.quick else (20, 5, 6)

    try:
        import _quillon
        import cryptography
        import nacl
    except ImportError as error:
        print(f"cannot import {error.name} ({error}); build the module and run with PYTHONPATH=build "
              "in the project's .venv", file=sys.stderr)
        return 2
    floor_path = find_floor(args.floor, _quillon.__file__)
    if floor_path is None:
        print("crypto_floor not found: build the project (cmake --build build) or pass --floor", file=sys.stderr)
        return 2

    from cryptography.hazmat.backends.openssl import backend

    print("crypto_bench: transport encryption per packet (ns, best of repeated runs)")
    print(f"python   : {platform.python_implementation()} {platform.python_version()} ({sys.executable})")
    print(f"cpu      : {cpu_model()} x {os.cpu_count()}")
    print(f"module   : {_quillon.__file__}")
    print(f"peers    : cryptography {cryptography.__version__} ({backend.openssl_version_text()}), "
          f"PyNaCl {nacl.__version__}")
    print(f"workload : RTP header 12 bytes, payloads {SIZES}, {rounds} x {BATCH} packets per run, "
          f"best of {repeat} runs in each of {passes} interleaved passes")
    print()

    key = os.urandom(32)
    peers = Peers(key)
    cryptos = {mode: _quillon.TransportCrypto(mode, key) for mode in (AES, XCHACHA)}
    # Passes interleave the floor, the module and the peers, and each figure
    # keeps its best: a noisy neighbour on the machine then hits all alike.
    floor: dict[tuple[str, str, int], float] = {}
    table: dict[str, dict[str, dict[int, float]]] = {mode: {} for mode in cryptos}

    def keep_best(rows, name, size, ns):
        by_size = rows.setdefault(name, {})
        by_size[size] = min(ns, by_size.get(size, float("inf")))

    for _ in range(passes):
        for figure, ns in run_floor(floor_path, quick=True).items():
            floor[figure] = min(ns, floor.get(figure, float("inf")))
        for mode, crypto in cryptos.items():
            rows = table[mode]
            for size in SIZES:
                cipher = FLOOR_NAME[mode]
                keep_best(rows, "floor: raw seal (C++)", size, floor[(cipher, "seal", size)])
                keep_best(rows, "floor: raw open (C++)", size, floor[(cipher, "open", size)])
                for name, ns in measure_module(crypto, mode, size, rounds, repeat).items():
                    keep_best(rows, name, size, ns)
                for (name, op), ns in measure_peers(peers, mode, size, rounds, repeat).items():
                    keep_best(rows, f"peer: {name} {op}", size, ns)

    goals = []
    for mode, rows in table.items():
        print(mode)
        print(f"  {'measurement':<44}" + "".join(f"{size:>10} B" for size in SIZES))
        for name, by_size in rows.items():
            print(f"  {name:<44}" + "".join(f"{by_size[size]:>12.0f}" for size in SIZES))

        print("  ratios:")
        for size in SIZES:
            batch = rows[f"decrypt_rtp_packets x{BATCH}"][size]
            open_floor = rows["floor: raw open (C++)"][size]
            encrypt = rows["encrypt_rtp"][size]
            seal_floor = rows["floor: raw seal (C++)"][size]
            peer_name, peer_ns = min(((name, rows[f"peer: {name} encrypt"][size]) for name in peers.encrypt[mode]),
                                     key=lambda item: item[1])
            decrypt_ratio = batch / open_floor
            encrypt_ratio = peer_ns / encrypt
            sender_name, sender_ns = min(
                ((name, rows[f"peer: {name} encrypt+packet"][size]) for name in peers.encrypt[mode]),
                key=lambda item: item[1])
            encrypt_overhead = encrypt - seal_floor
            decrypt_overhead = batch - open_floor
            print(f"    {size:>4} B: batch decrypt / raw open {decrypt_ratio:.2f}x; "
                  f"encrypt_rtp / raw seal {encrypt / seal_floor:.2f}x; "
                  f"{peer_name} encrypt / encrypt_rtp {encrypt_ratio:.2f}x")
            print(f"            overhead above the raw calls: encrypt_rtp {encrypt_overhead:.0f} ns, "
                  f"decrypt_rtp_packets {decrypt_overhead:.0f} ns per packet; "
                  f"Python sender ({sender_name} + nonce + packet) / encrypt_rtp {sender_ns / encrypt:.2f}x")
            if mode == AES:
                goals.append((f"{mode} {size} B encrypt_rtp overhead <= {OVERHEAD_GOAL_NS} ns above raw seal",
                              encrypt_overhead, encrypt_overhead <= OVERHEAD_GOAL_NS, "ns"))
                goals.append((f"{mode} {size} B decrypt_rtp_packets overhead <= {OVERHEAD_GOAL_NS} ns per packet "
                              "above raw open", decrypt_overhead, decrypt_overhead <= OVERHEAD_GOAL_NS, "ns"))
            goals.append((f"{mode} {size} B batch decrypt <= {DECRYPT_GOAL}x raw open", decrypt_ratio,
                          decrypt_ratio <= DECRYPT_GOAL, "x"))
            goals.append((f"{mode} {size} B encrypt_rtp >= {ENCRYPT_GOAL}x faster than {peer_name}", encrypt_ratio,
                          encrypt_ratio >= ENCRYPT_GOAL, "x"))
        print()

    print("XChaCha20-Poly1305 construction (raw, C++): libsodium's one call against HChaCha20 + OpenSSL")
    for size in SIZES:
        for op in ("seal", "open"):
            sodium = floor[("xchacha20poly1305", op, size)]
            split = floor[("xchacha20poly1305-hchacha-openssl", op, size)]
            print(f"  {size:>4} B {op}: libsodium {sodium:.0f} ns, HChaCha20 + OpenSSL {split:.0f} ns "
                  f"(libsodium {split / sodium:.2f}x as fast)")
    print()
    print("goals:")
    for text, value, met, unit in goals:
        shown = f"{value:.2f}x" if unit == "x" else f"{value:.0f} ns"
        print(f"  {text}: measured {shown} -> {'MET' if met else 'NOT MET'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
