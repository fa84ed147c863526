"""Screen share for the demo: `DesktopFrameSource` on the display there is,
or on an Xvfb started for the call when there is none."""

from __future__ import annotations

import os
import select
import shutil
import subprocess
import sys
import threading
import time
from typing import TYPE_CHECKING, Any

from _quillon import DesktopFrameSource

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt


class ScreenUnavailable(Exception):
    """Why no screen can be shared here."""


def _end_with_parent() -> None:
    # In the child before exec: a server left behind by a killed call would
    # hold its display for good, so it gets SIGTERM when the call's thread goes.
    try:
        import ctypes

        ctypes.CDLL(None, use_errno=True).prctl(1, 15)  # PR_SET_PDEATHSIG, SIGTERM
    except (OSError, AttributeError):
        pass


class PrivateDisplay:
    """An Xvfb of its own (`display` is its name, for DISPLAY): it picks a free display number and writes it to
    the pipe once it accepts clients (no race with other servers). A small
    painter changes the root window's colour twice a second so that the
    shared screen moves."""

    def __init__(self, width: int, height: int) -> None:
        if shutil.which("Xvfb") is None:
            raise ScreenUnavailable("there is no display and Xvfb is not installed")
        read_end, write_end = os.pipe()
        self.process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=_end_with_parent)
        os.close(write_end)
        answer = b""
        try:
            deadline = time.monotonic() + 10.0
            while not answer.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([read_end], [], [], left)[0]:
                    raise ScreenUnavailable("Xvfb did not come up within 10 s")
                chunk = os.read(read_end, 16)
                if not chunk:
                    raise ScreenUnavailable("Xvfb exited at start")
                answer += chunk
        except ScreenUnavailable:
            self.close()
            raise
        finally:
            os.close(read_end)
        self.display = ":" + answer.decode().strip()
        self._stop = threading.Event()
        self._painter: threading.Thread | None = None
        if shutil.which("xsetroot") is not None:
            self._painter = threading.Thread(target=self._paint, name="demo-screen-painter", daemon=True)
            self._painter.start()

    def _paint(self) -> None:
        colours = ("#3366cc", "#cc6633", "#33cc66", "#cccc33", "#6633cc")
        environment = dict(os.environ, DISPLAY=self.display)
        turn = 0
        while not self._stop.wait(0.5):
            subprocess.run(["xsetroot", "-solid", colours[turn % len(colours)]], env=environment,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=5, check=False)
            turn += 1

    def close(self) -> None:
        if hasattr(self, "_stop"):
            self._stop.set()
            if self._painter is not None:
                self._painter.join(timeout=6.0)
        self.process.terminate()
        try:
            self.process.wait(timeout=5.0)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class Screen:
    """Frames of output 0 as NV12 arrays for an encoder."""

    def __init__(self, fps: int, width: int, height: int) -> None:
        self.display: PrivateDisplay | None = None
        if not sys.platform.startswith("linux") and sys.platform != "win32":
            raise ScreenUnavailable(f"desktop capture is not available on {sys.platform}")
        if sys.platform.startswith("linux") and not os.environ.get("DISPLAY"):
            self.display = PrivateDisplay(width, height)
            os.environ["DISPLAY"] = self.display.display
        try:
            source: Any = DesktopFrameSource(0, fps)
            source.set_pixel_format("nv12")
        except (RuntimeError, ValueError, OSError) as error:
            self.close()
            raise ScreenUnavailable(f"desktop capture failed: {error}") from error
        self.source = source
        self.width: int = source.width
        self.height: int = source.height
        self.where = self.display.display + " (Xvfb started for the call)" if self.display else os.environ.get("DISPLAY", "the desktop")

    def frame(self, index: int) -> npt.NDArray[np.uint8]:
        import numpy as np

        data = self.source.read(0)
        if not data:
            raise RuntimeError("the desktop frame source was closed")
        return np.frombuffer(data, dtype=np.uint8).reshape(self.height * 3 // 2, self.width)

    def close(self) -> None:
        source = getattr(self, "source", None)
        if source is not None:
            source.close()
        if self.display is not None:
            os.environ.pop("DISPLAY", None)
            self.display.close()
            self.display = None
