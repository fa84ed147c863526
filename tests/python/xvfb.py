"""A private X server (Xvfb) for the capture tests and benchmark."""

from __future__ import annotations

import os
import shutil
import subprocess
import tempfile
import time


class XvfbError(Exception):
    """Xvfb is missing or did not come up."""


class Xvfb:
    """Xvfb on the first free display number from `first`, -noreset so that
    clients coming and going do not reset it. SECURITY is off: with it the
    server refuses the image of a cursor whose client has gone, and
    `xsetroot -cursor_name` exits as soon as it has set one."""

    def __init__(self, width: int, height: int, first: int = 120):
        if shutil.which("Xvfb") is None:
            raise XvfbError("Xvfb is not installed")
        sockets = os.path.join(tempfile.gettempdir(), ".X11-unix")
        for number in range(first, first + 100):
            socket_path = os.path.join(sockets, f"X{number}")
            lock_path = os.path.join(tempfile.gettempdir(), f".X{number}-lock")
            if os.path.exists(socket_path) or os.path.exists(lock_path):
                continue
            process = subprocess.Popen(
                ["Xvfb", f":{number}", "-screen", "0", f"{width}x{height}x24", "-nolisten", "tcp",
                 "-noreset", "-extension", "SECURITY"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and process.poll() is None:
                if os.path.exists(socket_path):
                    self.display = f":{number}"
                    self.process = process
                    self.width, self.height = width, height
                    return
                time.sleep(0.02)
            # Another server took the number meanwhile, or this one failed.
            process.kill()
            process.wait()
        raise XvfbError("no display number from :%d on could be served" % first)

    def env(self) -> dict:
        return dict(os.environ, DISPLAY=self.display)

    def run(self, *command: str) -> None:
        """Runs an X client (xsetroot, xdotool, xrandr) to completion."""
        subprocess.run(command, env=self.env(), check=True, timeout=20,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def stop(self) -> None:
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
