"""The main job runs end to end: discovery, ping, encrypted RTP through a
relay, batch delivery, decryption and mixing."""

import pathlib
import subprocess
import sys

EXAMPLES = pathlib.Path(__file__).parents[2] / "examples"


def test_loopback_call_delivers_every_frame_intact():
    done = subprocess.run([sys.executable, str(EXAMPLES / "loopback_call.py")], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert "decrypted 100 of 100 packets, 100 intact" in done.stdout
    assert "ping round trip" in done.stdout


LOSSY_RELAY = """
import sys
sys.path.insert(0, {examples!r})
import loopback_call

class DroppingSocket:
    # Forwards everything but the first media datagram.
    def __init__(self, sock):
        self.sock, self.dropped = sock, False
    def __getattr__(self, name):
        return getattr(self.sock, name)
    def sendto(self, data, address):
        if not self.dropped and data[:1] == b"\\x80":
            self.dropped = True
            return len(data)
        return self.sock.sendto(data, address)

class LossyRelay(loopback_call.Relay):
    def __init__(self):
        super().__init__()
        self.sock = DroppingSocket(self.sock)

loopback_call.Relay = LossyRelay
sys.exit(loopback_call.main())
"""


def test_loopback_call_fails_when_a_frame_is_lost():
    script = LOSSY_RELAY.format(examples=str(EXAMPLES))
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert "decrypted 99 of 100 packets, 99 intact" in done.stdout, done.stdout + done.stderr
    assert done.returncode == 1
    assert "call incomplete: 1 of 100 frames lost" in done.stderr
