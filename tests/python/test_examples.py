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
