"""The user guide's examples (docs/guide/examples) and the script that uses
every member (tests/typing/every_member.py) run as a user would run them,
each in its own interpreter, and print what the guide says they print."""

import pathlib
import re
import subprocess
import sys

import pytest

from xvfb import Xvfb, XvfbError

ROOT = pathlib.Path(__file__).parents[2]
EXAMPLES = ROOT / "docs" / "guide" / "examples"


def run(script: pathlib.Path, env=None) -> str:
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=90, env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout


@pytest.fixture(scope="module")
def x_server():
    """A private X server, or the reason there is none."""
    try:
        server = Xvfb(640, 480)
    except XvfbError as error:
        yield str(error)
        return
    yield server
    server.stop()


@pytest.fixture
def display(x_server):
    if isinstance(x_server, str):
        pytest.skip(f"no X server for the capture example: {x_server}")
    return x_server


def test_transport_example():
    out = run(EXAMPLES / "transport.py")
    discovered = re.search(r"discovered 127\.0\.0\.1:(\d+), local port (\d+)", out)
    assert discovered and discovered[1] == discovered[2], out
    assert "sent 4 datagrams (59 bytes); bob got 3 RTP and 1 RTCP" in out
    calls = re.search(r"bob: packets_received=4 callbacks_called=(\d+)", out)
    assert calls and 2 <= int(calls[1]) <= 4, out  # a burst may span reader turns


def test_encryption_example():
    out = run(EXAMPLES / "encryption.py")
    assert "sealed 53 bytes" in out
    assert "opened index 0: pt 111 seq 7 ts 48000 elements ((1, b'\\xab\\xcd'),) payload b'an opus frame'; dropped 2" in out
    assert "rtcp type 201 count 1 ssrc 0xcafe body 24 bytes" in out
    nonces = re.search(r"two objects, same key: nonce (\w+) and (\w+)", out)
    assert nonces and nonces[1] == nonces[2], out
    assert "wrong header_len: RuntimeError transport decryption failed" in out


def test_send_video_example():
    out = run(EXAMPLES / "send_video.py")
    sent = re.search(r"sent 6 packets, \d+ bytes in (\d+) ms .* last sequence (\d+), transport sequence (\d+)", out)
    assert sent, out
    assert int(sent[1]) >= 9  # bursts at 0, 5 and 10 ms
    assert re.search(r"next frame's timestamp: \d+ \(\+3000\)", out)
    lines = [line for line in out.splitlines() if line.startswith("  pt 96")]
    assert len(lines) == 6 and lines[-1].count("marker True") == 1, out
    assert all("type b'video' rid b'f' extension 44 B" in line for line in lines)
    rtx = re.search(r"rtx: sent True, ssrc 0x5eee pt 97 seq 1 marker True, carries seq (\d+) .*original: True\)", out)
    assert rtx and rtx[1] == sent[2], out
    nack = re.search(r"nack for (\d+) and (\d+): resent \[\1, \2\], last rtx seq 3", out)
    assert nack, out
    assert "a 7-byte NACK sends nothing: 0" in out
    responder = re.search(r"responder: resent \[(\d+)\], 1 repeat; asked again at once: resent 0, 2 within a round trip", out)
    assert responder and responder[1] == nack[1], out
    assert "packets_sent=0" in out


def test_receive_video_example():
    out = run(EXAMPLES / "receive_video.py")
    assert out.splitlines() == [
        "in order: 3 frames returned for 3 sent, 3 of them intact",
        "first two packets swapped: 2 frames returned for 3 sent, 2 of them intact",
        "one packet twice: 2 frames returned for 3 sent, 2 of them intact",
        "last frame replayed: 4 frames returned for 3 sent, 4 of them intact",
        "shuffled with repeats, then sorted: 3 frames returned for 3 sent, 3 of them intact",
    ]


def test_audio_example():
    out = run(EXAMPLES / "audio.py")  # the example asserts against plain Python itself
    assert re.search(r"add: 1920 bytes, \d+ of 960 samples saturated", out)
    assert "mix: 1920 bytes (the longest fragment)" in out
    assert "lengths must match: ValueError PCM fragments must have the same length" in out


def test_capture_example(display):
    out = run(EXAMPLES / "capture.py", display.env())
    assert "output 640x480, bgra, 1228800 bytes a frame" in out
    assert "read one nv12 frame of 460800 bytes (frame_size 460800)" in out
    assert "streamed 5 frames: writeCount 5, bytesWritten 2304000" in out
    assert "after close, read returns b''" in out


def test_every_member_script_runs(x_server):
    # Without X the script says it skipped capture and runs the rest.
    with_x = not isinstance(x_server, str)
    out = run(ROOT / "tests" / "typing" / "every_member.py", x_server.env() if with_x else None)
    assert "transport: 203.0.113.7:50000" in out
    assert "video: 3 packets" in out
    assert ("capture: 640x480 nv12" if with_x else "capture: skipped") in out
    assert "fault: NativeFault: " in out


def test_every_relative_link_of_the_documentation_resolves():
    pages = [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]
    broken = []
    for page in pages:
        for target in re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", page.read_text()):
            if "://" not in target and not (page.parent / target).exists():
                broken.append(f"{page.relative_to(ROOT)}: {target}")
    assert len(pages) >= 9 and not broken, broken
