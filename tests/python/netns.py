"""Runs a Python script in a private network namespace whose loopback has a
chosen MTU, so that a test can meet a small path MTU without changing
anything outside it."""

import os
import shutil
import subprocess
import sys

import pytest


# What the scripts start with: a plain UDP receiver and a transport
# connected to it.
CONNECTED_TRANSPORT = """
import socket
from _quillon import NativeUDPTransport
receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
receiver.bind(("127.0.0.1", 0))
receiver.settimeout(2)
transport = NativeUDPTransport(None, None)
transport.connect("127.0.0.1", receiver.getsockname()[1])
"""


def run_with_loopback_mtu(tmp_path, source, mtu):
    """The finished process of CONNECTED_TRANSPORT and `source`, run with the
    test's module path; skips where no namespace can be made."""
    if os.geteuid() != 0 or shutil.which("unshare") is None or shutil.which("ip") is None:
        pytest.skip("needs root, unshare and ip to make a network namespace")
    probe = subprocess.run(["unshare", "--net", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"cannot make a network namespace here: {probe.stderr.decode().strip()}")
    script = tmp_path / f"mtu{mtu}.py"
    script.write_text(CONNECTED_TRANSPORT + source)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run(
        ["unshare", "--net", "sh", "-c", f'ip link set lo mtu {int(mtu)} up && exec "{sys.executable}" "{script}"'],
        capture_output=True, env=env, timeout=60,
    )
