"""The module on a machine unlike this one: with an OpenSSL configuration that
breaks whoever reads it, and (the installed wheel) without Debian's crypto,
sodium, yuv and X libraries."""

import ctypes.util
import os
import shutil
import subprocess
import sys

import pytest

import _quillon

# Activates OpenSSL's null provider alone: a library that reads this has no
# ciphers left.
NULL_PROVIDER_ONLY = """openssl_conf = init
[init]
providers = providers
[providers]
null = null
[null]
activate = 1
"""

# Sealing and opening in both modes, and a video frame sent through a
# transport, sealed, received on a plain socket and opened again.
ROUND_TRIPS = r"""
import socket
import _quillon

key = bytes(range(32))
header = bytes([0x80, 0x60, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1])
for mode in ("aead_aes256_gcm_rtpsize", "aead_xchacha20_poly1305_rtpsize"):
    sealed = _quillon.TransportCrypto(mode, key).encrypt_rtp(header, b"media" * 40)
    failed, (opened,) = _quillon.TransportCrypto(mode, key).decrypt_rtp_packets([sealed])
    assert failed == 0 and opened[8] + opened[10] == b"media" * 40, (mode, opened)

receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
receiver.bind(("127.0.0.1", 0))
receiver.settimeout(5)
transport = _quillon.NativeUDPTransport(None, None)
transport.connect(*receiver.getsockname())
pipeline = _quillon.VideoSendPipeline()
pipeline.configure_stream("H264", 0x1234, 96, None, 0, "")
frame = b"\x00\x00\x00\x01\x65" + bytes(i % 200 + 16 for i in range(4000))
crypto = _quillon.TransportCrypto("aead_aes256_gcm_rtpsize", key)
packets = pipeline.send_video_frame(crypto, transport.fileno(), 0x1234, frame, None, 16.67, "video", 0, 0.0)[0]
datagrams = [receiver.recv(2048) for _ in range(packets)]
failed, opened = _quillon.TransportCrypto("aead_aes256_gcm_rtpsize", key).decrypt_rtp_packets(datagrams)
assert packets > 1 and failed == 0 and len(opened) == packets, (packets, failed)
transport.close()
print("round trips done")
"""


def run_round_trips(command, env=None, prelude=""):
    done = subprocess.run(command, input=prelude + ROUND_TRIPS, capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert "round trips done" in done.stdout


def test_openssl_configuration_of_the_machine_is_not_read(tmp_path):
    config = tmp_path / "openssl.cnf"
    config.write_text(NULL_PROVIDER_ONLY)
    env = dict(os.environ, OPENSSL_CONF=str(config))
    # The file does break a library that reads it: the system's libcrypto.
    libcrypto = ctypes.util.find_library("crypto")
    if libcrypto:
        control = subprocess.run(
            [sys.executable, "-c",
             f"import ctypes; c = ctypes.CDLL({libcrypto!r}); c.EVP_CIPHER_fetch.restype = ctypes.c_void_p;"
             "print(c.EVP_CIPHER_fetch(None, b'AES-256-GCM', None))"],
            capture_output=True, text=True, timeout=30, env=env, check=True)
        assert control.stdout.strip() == "None"
    run_round_trips([sys.executable, "-"], env)


# Debian's shared libraries the portable module must do without.
HIDDEN = ("libcrypto.so", "libsodium.so", "libyuv.so", "libxcb")


def system_libraries():
    """Each file the dynamic loader would find for the hidden names."""
    listed = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, check=True).stdout
    paths = {line.rsplit("=> ", 1)[1].strip() for line in listed.splitlines()[1:] if "=> " in line}
    return sorted({os.path.realpath(p) for p in paths if os.path.basename(p).startswith(HIDDEN)})


@pytest.mark.skipif(not os.environ.get("QUILLON_TEST_INSTALLED"),
                    reason="the module in the build tree links the system's libraries; "
                           "scripts/test.sh runs this against the installed wheel")
def test_installed_module_works_without_the_system_libraries():
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("needs root and unshare for a private mount namespace")
    if subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode != 0:
        pytest.skip("unshare --mount is refused here")
    hidden = system_libraries()
    assert any("libcrypto" in p for p in hidden) and any("libsodium" in p for p in hidden)
    # Each file is covered by /dev/null in a mount namespace of the test's own,
    # where they must no longer load.
    script = "".join(f'mount --bind /dev/null "{path}" && ' for path in hidden)
    unloadable = "import ctypes\n" + "".join(
        f"try:\n    ctypes.CDLL({name!r})\nexcept OSError:\n    pass\nelse:\n    raise SystemExit({name!r} + ' loads')\n"
        for name in ("libcrypto.so.3", "libsodium.so.23", "libyuv.so.0", "libxcb.so.1"))
    run_round_trips(["unshare", "--mount", "sh", "-c", script + f'exec "{sys.executable}" -'], prelude=unloadable)
