"""Every usage example runs end to end and does what it says."""

import os
import pathlib
import re
import subprocess
import sys

import _quillon
import quillon

EXAMPLES = pathlib.Path(__file__).parents[2] / "examples"


def run(name, *args):
    # The package and the module from wherever this test run imports them.
    paths = {str(pathlib.Path(quillon.__file__).parents[1]), str(pathlib.Path(_quillon.__file__).parent)}
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([*paths, os.environ.get("PYTHONPATH", "")]))
    return subprocess.run([sys.executable, str(EXAMPLES / name), *args], capture_output=True, text=True,
                          timeout=90, env=env)


def test_every_example_is_tested():
    tested = {"loopback_call.py", "send_frame.py", "receive_frames.py", "asyncio_receive.py", "asyncio_send.py",
              "capture_to_pipe.py"}
    assert {path.name for path in EXAMPLES.glob("*.py")} == tested


def test_loopback_call_delivers_every_frame_intact():
    done = run("loopback_call.py")
    assert done.returncode == 0, done.stderr
    assert "decrypted 100 of 100 packets, 100 intact" in done.stdout
    assert "ping round trip" in done.stdout


def test_loopback_call_fails_when_frames_are_lost():
    done = run("loopback_call.py", "--loss", "0.05", "--seed", "2")
    match = re.search(r"decrypted (\d+) of 100 packets, (\d+) intact", done.stdout)
    assert match and match[1] == match[2] and int(match[1]) < 100, done.stdout + done.stderr
    assert done.returncode == 1
    assert f"call incomplete: {100 - int(match[1])} of 100 frames lost" in done.stderr


def test_send_frame_comes_back_whole():
    done = run("send_frame.py")
    assert done.returncode == 0, done.stdout + done.stderr
    assert re.search(r"sent a 5022-byte frame as 6 packets", done.stdout), done.stdout
    assert "got the frame back" in done.stdout


def test_receive_frames_recovers_what_the_network_lost():
    done = run("receive_frames.py")
    assert done.returncode == 0, done.stdout + done.stderr
    match = re.search(r"(\d+) of 60 frames intact; the network lost (\d+) packets, (\d+) came back by "
                      r"retransmission, (\d+) were given up", done.stdout)
    assert match, done.stdout
    intact, lost, recovered, given_up = map(int, match.groups())
    assert lost > 0 and recovered > 0, done.stdout
    # A frame may be missing only where a gap was given up, and said so.
    assert 60 - intact <= given_up
    # Each given-up packet was reported once, on the packet after its gap.
    assert sum(map(int, re.findall(r"gave up (\d+) packets before", done.stdout))) == given_up
    # Every recovered packet was resent by the responder; the round trip of
    # the reports is the server's 2 x 20 ms and more.
    alice = re.search(r"alice: resent (\d+) packets, \d+ asked for again within a round trip, \d+ over budget; "
                      r"round trip from reports: (\d+) ms", done.stdout)
    assert alice and int(alice[1]) >= recovered and 40 <= int(alice[2]) < 500, done.stdout


def test_asyncio_receive_gets_every_packet():
    done = run("asyncio_receive.py")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "100 of 100 packets intact through asyncio, 0 batches dropped" in done.stdout


def test_asyncio_send_paces_from_a_worker_and_receives_in_one_task():
    done = run("asyncio_send.py")
    assert done.returncode == 0, done.stdout + done.stderr
    match = re.search(r"(\d+) of 60 frames intact through asyncio; the network lost (\d+) packets, (\d+) came back "
                      r"by retransmission, (\d+) were given up", done.stdout)
    assert match, done.stdout
    intact, lost, recovered, given_up = map(int, match.groups())
    assert lost > 0 and recovered > 0 and 60 - intact <= given_up, done.stdout
    answered, ticks = map(int, re.search(r"answered (\d+) NACKs; her loop's 10 ms clock ticked (\d+) times",
                                         done.stdout).groups())
    assert answered > 0 and ticks > 0


def test_capture_to_pipe_reads_whole_frames():
    done = run("capture_to_pipe.py")
    assert done.returncode == 0, done.stdout + done.stderr
    if done.stdout.startswith("skipped:"):
        assert not os.environ.get("DISPLAY"), "a display was there, yet the capture was skipped"
        return
    match = re.search(r"read 20 whole (\d+)x(\d+) NV12 frames of (\d+) bytes", done.stdout)
    assert match and int(match[3]) == int(match[1]) * int(match[2]) * 3 // 2, done.stdout
