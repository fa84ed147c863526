"""A private X server (Xvfb) for the capture tests and benchmark."""

from __future__ import annotations

import os
import select
import shutil
import subprocess
import time


class XvfbError(Exception):
    """Xvfb is missing or did not come up."""


class Xvfb:
    """Xvfb on a display number it picks itself (-displayfd: no race with
    other servers starting at the same time), -noreset so that clients
    coming and going do not reset it. SECURITY is off: with it the server
    refuses the image of a cursor whose client has gone, and
    `xsetroot -cursor_name` exits as soon as it has set one."""

    def __init__(self, width: int, height: int, screens: int = 1, prefix: tuple[str, ...] = ()):
        """`screens` X screens of the same size; `prefix` runs the server
        under another command (such as `unshare --ipc`), which must exec it."""
        if shutil.which("Xvfb") is None:
            raise XvfbError("Xvfb is not installed")
        screen_args = [arg for n in range(screens) for arg in ("-screen", str(n), f"{width}x{height}x24")]
        read_end, write_end = os.pipe()
        try:
            self.process = subprocess.Popen(
                [*prefix, "Xvfb", "-displayfd", str(write_end), *screen_args,
                 "-nolisten", "tcp", "-noreset", "-extension", "SECURITY"],
                pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            os.close(write_end)
            write_end = -1
            # The server writes its display number once it accepts clients.
            number = b""
            deadline = time.monotonic() + 10
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    self.stop()
                    raise XvfbError("Xvfb did not come up within 10 s")
                chunk = os.read(read_end, 16)
                if not chunk:
                    self.stop()
                    raise XvfbError("Xvfb exited at start")
                number += chunk
        finally:
            os.close(read_end)
            if write_end >= 0:
                os.close(write_end)
        self.display = ":" + number.decode().strip()
        self.width, self.height = width, height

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
