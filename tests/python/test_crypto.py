"""TransportCrypto against independent implementations of the two AEADs:
`cryptography`'s AESGCM and libsodium's XChaCha20-Poly1305 through PyNaCl.
Packets sealed here are opened there and the reverse."""

import os
import struct
import sys
import threading

import nacl.bindings
import nacl.exceptions
import pytest
from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import _quillon

TransportCrypto = _quillon.TransportCrypto

AES = "aead_aes256_gcm_rtpsize"
XCHACHA = "aead_xchacha20_poly1305_rtpsize"
MODES = [AES, XCHACHA]
KEY = bytes(range(100, 132))
HAS_NOTES = sys.version_info >= (3, 11)


class PeerRefused(Exception):
    pass


def peer_nonce(mode, suffix):
    return suffix + bytes(8 if mode == AES else 20)


def peer_seal(mode, aad, plaintext, suffix, key=KEY):
    """aad | ciphertext | tag | suffix, sealed by the peer library."""
    nonce = peer_nonce(mode, suffix)
    if mode == AES:
        sealed = AESGCM(key).encrypt(nonce, plaintext, aad)
    else:
        sealed = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(plaintext, aad, nonce, key)
    return aad + sealed + suffix


def peer_open(mode, packet, aad_size, key=KEY):
    aad, sealed, suffix = packet[:aad_size], packet[aad_size:-4], packet[-4:]
    nonce = peer_nonce(mode, suffix)
    try:
        if mode == AES:
            return AESGCM(key).decrypt(nonce, sealed, aad)
        return nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(sealed, aad, nonce, key)
    except (InvalidTag, nacl.exceptions.CryptoError) as error:
        raise PeerRefused from error


def flip(packet, at):
    changed = bytearray(packet)
    changed[at] ^= 0x01
    return bytes(changed)


def suffix_of(packet):
    return struct.unpack("<I", packet[-4:])[0]


def rtp(pt=96, marker=False, seq=0x1234, ts=0x89ABCDEF, ssrc=0xFEEDF00D, csrcs=(), profile=None,
        ext_body=b"", media=b"", padding=0):
    """(clear header, rest): the split a sender passes to encrypt_rtp."""
    first = 0x80 | (0x20 if padding else 0) | (0x10 if profile is not None else 0) | len(csrcs)
    header = struct.pack("!BBHII", first, (0x80 if marker else 0) | pt, seq, ts, ssrc)
    header += b"".join(struct.pack("!I", c) for c in csrcs)
    if profile is not None:
        assert len(ext_body) % 4 == 0
        header += struct.pack("!HH", profile, len(ext_body) // 4)
    rest = ext_body + media
    if padding:
        rest += bytes(padding - 1) + bytes([padding])
    return header, rest


# (name, rtp() arguments, expected extension elements)
RTP_CASES = [
    ("plain", dict(media=b"opus frame"), ()),
    ("marker, CSRCs", dict(pt=111, marker=True, csrcs=(1, 2, 0xFFFFFFFF), media=b"\x00" * 160), ()),
    ("one-byte extension", dict(profile=0xBEDE, ext_body=bytes.fromhex("10AA002201020300"), media=b"video"),
     ((1, b"\xaa"), (2, b"\x01\x02\x03"))),
    ("one-byte, F0 ends the walk", dict(profile=0xBEDE, ext_body=bytes.fromhex("10AAF0113344"
                                                                                  "0000"), media=b"m"),
     ((1, b"\xaa"),)),
    ("one-byte, element past the body", dict(profile=0xBEDE, ext_body=bytes.fromhex("10AA3301"), media=b"m"),
     ((1, b"\xaa"),)),
    ("two-byte extension, CSRCs", dict(csrcs=(7,), profile=0x1000, ext_body=bytes.fromhex("0702ABCD00090000"),
                                       media=b"m"),
     ((7, b"\xab\xcd"), (9, b""))),
    ("two-byte, profile 0x100F", dict(profile=0x100F, ext_body=bytes.fromhex("FF03010203000000"), media=b""),
     ((255, b"\x01\x02\x03"),)),
    ("other profile", dict(profile=0x1234, ext_body=bytes.fromhex("10AA0000"), media=b"m"), ()),
    ("padding", dict(media=b"padded", padding=6), ()),
    ("extension and padding", dict(profile=0xBEDE, ext_body=bytes.fromhex("22010203"), media=b"x" * 1200,
                                   padding=4),
     ((2, b"\x01\x02\x03"),)),
    ("only padding", dict(padding=1), ()),
    ("fifteen CSRCs", dict(csrcs=tuple(range(15)), media=b"m" * 3), ()),
]
RTP_IDS = [case[0] for case in RTP_CASES]


def expected_tuple(index, kwargs, elements):
    return (
        index,
        kwargs.get("pt", 96),
        kwargs.get("marker", False),
        bool(kwargs.get("padding", 0)),
        kwargs.get("seq", 0x1234),
        kwargs.get("ts", 0x89ABCDEF),
        kwargs.get("ssrc", 0xFEEDF00D),
        "profile" in kwargs,
        kwargs.get("ext_body", b""),
        elements,
        kwargs.get("media", b""),
    )


@pytest.fixture(params=MODES)
def mode(request):
    return request.param


@pytest.fixture
def crypto(mode):
    return TransportCrypto(mode, KEY)


@pytest.mark.parametrize("name, kwargs, elements", RTP_CASES, ids=RTP_IDS)
def test_sealed_here_opens_at_the_peer(mode, crypto, name, kwargs, elements):
    header, rest = rtp(**kwargs)
    for seal in (crypto.encrypt_rtp, crypto.encrypt_rtcp):
        packet = seal(header, rest)
        assert packet[:len(header)] == header
        assert len(packet) == len(header) + len(rest) + 20
        assert peer_open(mode, packet, len(header)) == rest


@pytest.mark.parametrize("name, kwargs, elements", RTP_CASES, ids=RTP_IDS)
def test_sealed_by_the_peer_opens_here(mode, crypto, name, kwargs, elements):
    header, rest = rtp(**kwargs)
    packet = peer_seal(mode, header, rest, os.urandom(4))
    assert crypto.decrypt_rtp_packets([packet]) == (0, (expected_tuple(0, kwargs, elements),))


def test_round_trip_through_both_directions_keeps_every_byte(mode, crypto):
    header, rest = rtp(csrcs=(5,), profile=0xBEDE, ext_body=bytes.fromhex("10AA0000"), media=os.urandom(1200))
    packet = crypto.encrypt_rtp(header, rest)
    reopened = peer_seal(mode, header, peer_open(mode, packet, len(header)), packet[-4:])
    assert reopened == packet
    count, (opened,) = crypto.decrypt_rtp_packets([reopened])
    assert count == 0 and opened[8] + opened[10] == rest


def test_peers_refuse_tampered_packets_and_so_do_we(mode, crypto):
    header, rest = rtp(profile=0xBEDE, ext_body=bytes.fromhex("10AA0000"), media=b"payload bytes")
    packet = crypto.encrypt_rtp(header, rest)
    positions = {"header": 1, "extension header": 13, "ciphertext": len(header) + 2,
                 "tag": len(packet) - 5, "suffix": len(packet) - 1}
    tampered = [flip(packet, at) for at in positions.values()]
    for changed in tampered:
        with pytest.raises(PeerRefused):
            peer_open(mode, changed, len(header))
    assert crypto.decrypt_rtp_packets(tampered) == (len(positions), ())
    other_key = TransportCrypto(mode, bytes(32))
    assert other_key.decrypt_rtp_packets([packet]) == (1, ())


def test_extension_header_sealed_with_the_payload_is_dropped(mode, crypto):
    header, rest = rtp(profile=0xBEDE, ext_body=bytes.fromhex("10AA0000"), media=b"m")
    good = crypto.encrypt_rtp(header, rest)
    misplaced = crypto.encrypt_rtp(header[:-4], header[-4:] + rest)
    count, packets = crypto.decrypt_rtp_packets([misplaced, good])
    assert count == 1
    assert [(p[0], p[8], p[9], p[10]) for p in packets] == [(1, bytes.fromhex("10AA0000"), ((1, b"\xaa"),), b"m")]


@pytest.mark.parametrize(
    "plaintext",
    [b"media\x00", b"media\x07", b"\x00", b""],
    ids=["padding length 0", "padding longer than plaintext", "only a zero byte", "empty plaintext"],
)
def test_padding_that_does_not_fit_drops_the_packet(mode, crypto, plaintext):
    header, _ = rtp(padding=1)
    packet = peer_seal(mode, header, plaintext, b"\x01\x00\x00\x00")
    assert crypto.decrypt_rtp_packets([packet]) == (1, ())


def test_extension_body_eaten_by_padding_drops_the_packet(mode, crypto):
    header, _ = rtp(profile=0xBEDE, ext_body=bytes(8))
    header = bytes([header[0] | 0x20]) + header[1:]
    packet = peer_seal(mode, header, bytes(8) + b"\x02", b"\x02\x00\x00\x00")
    assert crypto.decrypt_rtp_packets([packet]) == (1, ())


def test_batch_counts_drops_and_keeps_input_positions(mode, crypto):
    header, rest = rtp(media=b"good")
    good = peer_seal(mode, header, rest, b"\x09\x00\x00\x00")
    tampered = good[:-6] + bytes([good[-6] ^ 0x10]) + good[-5:]
    assert crypto.decrypt_rtp_packets([]) == (0, ())
    count, packets = crypto.decrypt_rtp_packets([good, b"0123456789", tampered])
    assert (count, [p[0] for p in packets]) == (2, [0])
    count, packets = crypto.decrypt_rtp_packets(iter([b"", b"\x40" + good[1:], good, good]))
    assert (count, [p[0] for p in packets]) == (2, [2, 3])


@pytest.mark.parametrize(
    "packet",
    [b"\x80" * 15, b"\x80" + bytes(14) + b"\x01", b"\x82" + bytes(22),
     b"\x90" + bytes(11) + b"\xbe\xde\x00\x02" + bytes(11)],
    ids=["15 bytes", "16 bytes, no room for a tag", "two CSRCs, 23 bytes", "extension body past the end"],
)
def test_short_and_inconsistent_packets_are_only_dropped(crypto, packet):
    assert crypto.decrypt_rtp_packets([packet]) == (1, ())


def test_decrypt_accepts_any_iterable_of_bytes_only(crypto):
    header, rest = rtp(media=b"m")
    packet = crypto.encrypt_rtp(header, rest)
    assert crypto.decrypt_rtp_packets((p for p in [packet]))[0] == 0
    assert crypto.decrypt_rtp_packets({packet: 1})[0] == 0
    with pytest.raises(TypeError) as error:
        crypto.decrypt_rtp_packets([packet, bytearray(packet)])
    assert str(error.value) == "'bytearray' object is not an instance of 'bytes'"
    assert getattr(error.value, "__notes__", []) == []
    with pytest.raises(TypeError):
        crypto.decrypt_rtp_packets(5)
    with pytest.raises(ZeroDivisionError):
        crypto.decrypt_rtp_packets(packet if i else 1 // i for i in range(2))


def test_nested_decrypt_inside_the_iteration(crypto):
    """An iterable that decrypts on the same thread while it is walked."""
    header, rest = rtp(media=b"outer")
    outer = crypto.encrypt_rtp(header, rest)
    inner = crypto.encrypt_rtp(*rtp(media=b"inner"))
    seen = []

    def packets():
        yield outer
        seen.append(crypto.decrypt_rtp_packets([inner, b"junk"]))
        yield outer

    count, opened = crypto.decrypt_rtp_packets(packets())
    assert seen[0][0] == 1 and seen[0][1][0][10] == b"inner"
    assert count == 0 and [p[10] for p in opened] == [b"outer", b"outer"]


def test_counter_starts_at_one_value_and_is_shared_by_both_seal_methods(mode):
    first = TransportCrypto(mode, KEY)
    second = TransportCrypto(mode, os.urandom(32))
    a = first.encrypt_rtp(b"h", b"p")
    b = first.encrypt_rtcp(b"h", b"p")
    c = first.encrypt_rtp(b"h", b"p")
    assert suffix_of(second.encrypt_rtp(b"", b"")) == suffix_of(a)
    assert [suffix_of(b), suffix_of(c)] == [(suffix_of(a) + 1) % 2**32, (suffix_of(a) + 2) % 2**32]
    assert peer_open(mode, b, 1) == b"p"


def test_empty_payload_seals_to_header_tag_and_suffix(mode, crypto):
    header = rtp()[0]
    packet = crypto.encrypt_rtp(header, b"")
    assert len(packet) == len(header) + 20
    assert peer_open(mode, packet, len(header)) == b""
    assert crypto.decrypt_rtp_packets([packet])[1][0][10] == b""


def test_threads_sealing_on_one_object_never_share_a_suffix(crypto):
    threads, per_thread = 8, 400
    suffixes = [[] for _ in range(threads)]
    start = threading.Barrier(threads)

    def seal(out):
        start.wait()
        for _ in range(per_thread):
            out.append(suffix_of(crypto.encrypt_rtp(b"\x80" * 12, b"x" * 200)))

    workers = [threading.Thread(target=seal, args=(out,)) for out in suffixes]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    every = sorted(s for out in suffixes for s in out)
    assert len(set(every)) == threads * per_thread
    assert every == list(range(every[0], every[0] + threads * per_thread))


@pytest.mark.parametrize(
    "args, error, message, note",
    [
        ((AES, bytes(16)), RuntimeError, "invalid key length 16, expected 32", None),
        ((XCHACHA, bytes(31)), RuntimeError, "invalid key length 31, expected 32", None),
        ((AES, bytes(33)), RuntimeError, "invalid key length 33, expected 32", None),
        ((AES.upper(), bytes(32)), ValueError, "Unsupported transport encryption mode: AEAD_AES256_GCM_RTPSIZE", None),
        (("aead_aes256_gcm", bytes(32)), ValueError, "Unsupported transport encryption mode: aead_aes256_gcm", None),
        ((AES, bytearray(32)), TypeError, "'bytearray' object is not an instance of 'bytes'", "key"),
        ((AES.encode(), bytearray(32)), TypeError, "'bytes' object is not an instance of 'str'", "mode"),
    ],
)
def test_constructor_refusals(args, error, message, note):
    with pytest.raises(error) as raised:
        TransportCrypto(*args)
    assert str(raised.value) == message
    expected_notes = [f"while processing '{note}'"] if note and HAS_NOTES else []
    assert getattr(raised.value, "__notes__", []) == expected_notes


def test_arguments_by_keyword_and_their_conversions(mode):
    crypto = TransportCrypto(key=KEY, mode=mode)
    packet = crypto.encrypt_rtp(payload=b"p", header=b"h")
    assert peer_open(mode, packet, 1) == b"p"
    with pytest.raises(TypeError) as error:
        crypto.encrypt_rtcp(bytearray(b"h"), b"p")
    assert getattr(error.value, "__notes__", ["while processing 'header'"]) == ["while processing 'header'"]
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'payload'"):
        crypto.encrypt_rtp(b"h")
    with pytest.raises(OverflowError) as error:
        crypto.decrypt_rtcp_packets(packet, -1)
    assert getattr(error.value, "__notes__", ["while processing 'header_len'"]) == ["while processing 'header_len'"]


# Receiver report with one report block, then a generic NACK (PT 205, FMT 1)
# for sequence 0x0102 and the bitmask 0x0005.
RECEIVER_REPORT = bytes.fromhex("81c90007" "11223344" "aabbccdd" "00000000" "00000000" "00000000" "00000000"
                                "00000000")
NACK = bytes.fromhex("81cd0003" "11223344" "aabbccdd" "01020005")
FIR = bytes.fromhex("80c00001" "11223344")


def test_compound_rtcp_from_the_peer_splits_into_sub_packets(mode, crypto):
    compound = RECEIVER_REPORT + NACK + FIR
    packet = peer_seal(mode, compound[:8], compound[8:], b"\x05\x00\x00\x00")
    assert crypto.decrypt_rtcp_packets(packet, 8) == (
        (201, 1, 0x11223344, RECEIVER_REPORT[8:]),
        (205, 1, 0x11223344, NACK[8:]),
    )
    sealed_here = crypto.encrypt_rtcp(RECEIVER_REPORT[:8], RECEIVER_REPORT[8:] + NACK)
    assert peer_open(mode, sealed_here, 8) == RECEIVER_REPORT[8:] + NACK
    assert [sub[0] for sub in crypto.decrypt_rtcp_packets(sealed_here, 8)] == [201, 205]


def test_rtcp_with_a_larger_protected_header(mode, crypto):
    packet = peer_seal(mode, RECEIVER_REPORT[:12], RECEIVER_REPORT[12:] + NACK, b"\x00\x00\x00\x80")
    assert crypto.decrypt_rtcp_packets(packet, 12) == (
        (201, 1, 0x11223344, RECEIVER_REPORT[12:]),
        (205, 1, 0x11223344, NACK[12:]),
    )


def rtcp_failure_cases():
    good = peer_seal(AES, NACK[:8], NACK[8:], b"\x01\x00\x00\x00")
    return [
        ("header_len 0", lambda m: peer_seal(m, NACK[:8], NACK[8:], b"\x01\x00\x00\x00"), 0, ValueError,
         "RTCP packet is too short for the requested header length"),
        ("shorter than header_len + 4", lambda m: good[:11], 8, ValueError,
         "RTCP packet is too short for the requested header length"),
        ("header_len 4 on an authentic packet", lambda m: peer_seal(m, NACK[:4], NACK[4:], b"\x01\x00\x00\x00"), 4,
         ValueError, "RTCP packet is too short for the requested header length"),
        ("header_len 4 on a tampered packet", lambda m: flip(peer_seal(m, NACK[:4], NACK[4:], b"\x01\0\0\0"), -5), 4,
         RuntimeError, "transport decryption failed"),
        ("wrong header_len", lambda m: peer_seal(m, NACK[:8], NACK[8:], b"\x01\x00\x00\x00"), 12, RuntimeError,
         "transport decryption failed"),
        ("shorter than a tag", lambda m: NACK[:8] + bytes(15) + b"\x01\x00\x00\x00", 8, RuntimeError,
         "transport decryption failed"),
        ("length below the header", lambda m: peer_seal(m, b"\x81\xcd\x00\x00" + NACK[4:8], NACK[8:], b"\x01\0\0\0"),
         8, ValueError, "RTCP packet length is shorter than the protected header"),
        ("length beyond the plaintext", lambda m: peer_seal(m, b"\x81\xcd\x00\x04" + NACK[4:8], NACK[8:],
                                                            b"\x01\0\0\0"),
         8, ValueError, "RTCP payload is shorter than the compound packet length"),
    ]


@pytest.mark.parametrize("name, make, header_len, error, message", rtcp_failure_cases(),
                         ids=[case[0] for case in rtcp_failure_cases()])
def test_rtcp_refusals(mode, crypto, name, make, header_len, error, message):
    with pytest.raises(error) as raised:
        crypto.decrypt_rtcp_packets(make(mode), header_len)
    assert str(raised.value) == message


def test_objects_show_no_key_take_no_attributes_and_cannot_be_subclassed(mode):
    crypto = TransportCrypto(mode, KEY)
    assert KEY.hex() not in repr(crypto) and str(KEY) not in repr(crypto)
    with pytest.raises(AttributeError):
        crypto.key = KEY
    with pytest.raises(TypeError):
        type("Sub", (TransportCrypto,), {})


@pytest.mark.parametrize("method", ["encrypt_rtp", "encrypt_rtcp", "decrypt_rtp_packets", "decrypt_rtcp_packets"])
def test_other_threads_run_while_the_cipher_works(method):
    """With a switch interval too long to ever expire, a waiting thread can
    only run if the call itself lets go of the interpreter lock."""
    crypto = TransportCrypto(XCHACHA, KEY)
    header, rest = rtp(media=bytes(32 << 20))
    sealed = crypto.encrypt_rtp(header, rest)
    args = {
        "encrypt_rtp": (header, rest),
        "encrypt_rtcp": (header, rest),
        "decrypt_rtp_packets": ([sealed],),
        "decrypt_rtcp_packets": (sealed, len(header)),
    }[method]
    gate = threading.Lock()
    gate.acquire()
    ran = []

    def waiter():
        with gate:
            ran.append(True)

    thread = threading.Thread(target=waiter)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e4)
    try:
        thread.start()
        gate.release()
        getattr(crypto, method)(*args)
        ran_during_call = list(ran)
    finally:
        sys.setswitchinterval(interval)
        thread.join()
    assert ran_during_call == [True]
