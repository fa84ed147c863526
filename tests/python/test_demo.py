"""The main job, `python -m quillon.demo`: a short call through the impaired
media server with real encoders, checked by its table and exit status."""

import os
import pathlib
import re
import subprocess
import sys
import wave

import pytest

pytestmark = pytest.mark.one_interpreter

pytest.importorskip("av")
pytest.importorskip("numpy")

import _quillon  # noqa: E402
import quillon  # noqa: E402
from quillon.demo.report import judge_video  # noqa: E402
from quillon.demo.streams import SentFrame  # noqa: E402

VIDEO_COLUMNS = ("stream", "codec", "sent", "exact", "decoded", "lost", "NACKed", "resent", "repeat refused",
                 "over budget", "by RTX", "key req", "RTT", "kbit/s")
AUDIO_COLUMNS = ("stream", "codec", "sent", "played", "lost on wire", "late", "concealed", "by RED", "by FEC",
                 "unheard", "expanded", "accelerated", "buffer ms", "RED level", "RTT", "kbit/s")


def run_demo(folder, *args, patch=""):
    # The package and the module from wherever this test run imports them.
    paths = {str(pathlib.Path(quillon.__file__).parents[1]), str(pathlib.Path(_quillon.__file__).parent)}
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([*paths, os.environ.get("PYTHONPATH", "")]))
    script = f"import sys\n{patch}\nfrom quillon.demo import main\nsys.exit(main(sys.argv[1:]))"
    return subprocess.run([sys.executable, "-c", script, *args], capture_output=True, text=True,
                          timeout=180, env=env, cwd=folder)


def table(stdout):
    """Rows of the two tables by stream name, as dicts of the columns."""
    rows = {}
    columns = None
    for line in stdout.splitlines():
        cells = re.split(r"\s{2,}", line.strip())
        if cells[:2] == ["stream", "codec"]:
            columns = VIDEO_COLUMNS if "exact" in cells else AUDIO_COLUMNS
            continue
        if columns and len(cells) == len(columns) and not line.startswith("-"):
            rows[cells[0]] = {name: (int(cell) if cell.isdigit() else cell) for name, cell in zip(columns, cells)}
        elif not line.strip():
            columns = None
    return rows


def streams_expected(stdout):
    names = [f"alice {codec}" for codec in ("h264", "h265", "vp8", "vp9", "av1")] + ["alice audio", "bob audio"]
    if "screen share skipped" not in stdout:
        names.append("bob screen")
    return sorted(names)


def wav_seconds_checked(path, row):
    """The length of a side's WAV, checked against its audio row: one 20 ms
    tick per frame from the first played to the last, plus the frames
    inserted, less those removed."""
    with wave.open(str(path)) as heard:
        assert (heard.getnchannels(), heard.getsampwidth(), heard.getframerate()) == (1, 2, 48000)
        ticks, rest = divmod(heard.getnframes(), 960)
    assert rest == 0 and ticks == row["sent"] - row["unheard"] + row["expanded"] - row["accelerated"], (ticks, row)
    return ticks * 0.02


def rtt_ms(row):
    """(p50, p95) of a row's RTT column."""
    p50, p95 = row["RTT"].split("/")
    return float(p50), float(p95)


# The server leaves keepalive pings unanswered: a round trip the demo shows
# can then only come from its RTCP reports.
NO_PINGS = """
from quillon import server
_init = server.MediaServer.__init__
def _no_pings(self, *args, **kwargs):
    _init(self, *args, **dict(kwargs, answer_pings=False))
server.MediaServer.__init__ = _no_pings
"""


def test_unimpaired_call_delivers_every_frame_and_draws_the_picture(tmp_path):
    delay_ms = 30
    done = run_demo(tmp_path, "--loss", "0", "--reorder", "0", "--jitter", "0", "--delay", str(delay_ms),
                    "--duration", "2", "--plot", "call.png", patch=NO_PINGS)
    assert done.returncode == 0, done.stdout + done.stderr
    rows = table(done.stdout)
    assert sorted(rows) == streams_expected(done.stdout), done.stdout
    assert done.stdout.count("keepalive ping - ms") == 2, done.stdout
    for name, row in rows.items():
        # The round trip through the server's delay both ways, from reports;
        # the upper bound leaves room for a busy machine's scheduling.
        p50, p95 = rtt_ms(row)
        assert 2 * delay_ms * 0.95 <= p50 <= p95 <= 2 * delay_ms + 150, (name, row)
        if "exact" in row:
            assert row["sent"] >= 25, (name, row)  # 2 s at 15 frames a second
            assert row["exact"] == row["decoded"] == row["sent"], (name, row)
            assert row["lost"] == row["NACKed"] == row["resent"] == row["key req"] == 0, (name, row)
        else:
            # Every frame played (some quiet ones may be removed while the
            # delay comes down from the busy start of the call).
            assert row["sent"] >= 95 and row["played"] + row["accelerated"] == row["sent"], (name, row)
            assert row["lost on wire"] == row["late"] == row["concealed"] == row["unheard"] == 0, (name, row)
            # No loss reported: the redundancy it starts with is dropped.
            assert row["by RED"] == row["by FEC"] == 0 and float(row["RED level"]) < 0.5, (name, row)
            # Each side's recording: the call's two seconds.
            listener, speaker = ("bob", "alice") if name == "alice audio" else ("alice", "bob")
            wav = tmp_path / f"call-{listener}-hears-{speaker}.wav"
            assert wav_seconds_checked(wav, row) == pytest.approx(2, abs=0.1)
    assert re.search(r"^\s*1\.0 s  video: \d+ frames sent", done.stdout, re.M), "no progress line"
    if "picture skipped" not in done.stdout:
        assert (tmp_path / "call.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_impaired_call_recovers_or_rekeys_every_frame(tmp_path):
    # Default impairments (3 % loss in bursts, 2 % reordered, 20 ms jitter,
    # 5 ms delay), and half the datagrams duplicated: NACKs among them.
    done = run_demo(tmp_path, "--duration", "4", "--seed", "5", "--duplicate", "0.5", "--plot", "")
    assert done.returncode == 0, done.stdout + done.stderr
    assert "OK: every video frame arrived byte-exact" in done.stdout
    rows = table(done.stdout)
    assert sorted(rows) == streams_expected(done.stdout), done.stdout
    video = [row for row in rows.values() if "exact" in row]
    audio = [row for row in rows.values() if "played" in row]
    # The network lost packets, and retransmission brought them back.
    assert sum(row["lost"] for row in video) > 0
    assert sum(row["by RTX"] for row in video) > 0
    for row in video:
        assert row["sent"] >= 50, row
        # Every frame missing at the receiver was answered by a key frame.
        assert row["exact"] == row["sent"] or row["key req"] > 0, row
        # Only decodable frames reach the decoder: each gives a picture.
        assert row["decoded"] == row["exact"], row
        assert row["by RTX"] <= row["NACKed"], row
        assert row["by RTX"] <= row["resent"] and row["over budget"] == 0, row
        # From reports: at least the server's delay both ways, at most its
        # delay and jitter both ways with room for scheduling.
        p50, p95 = rtt_ms(row)
        assert 10 * 0.95 <= p50 <= p95 <= 50 + 150, row
    assert len(audio) == 2, rows
    for row in audio:
        check_audio_accounts(row)
        # Half the datagrams duplicated: a copy of a frame already played is late.
        assert row["late"] <= row["sent"] // 10, row


def check_audio_accounts(row):
    # Every frame sent was played, recovered, concealed, removed to lower the
    # delay, or lost where nothing revealed it (at the very start or end).
    missing = row["concealed"] + row["by RED"] + row["by FEC"] + row["unheard"]
    assert row["played"] + missing + row["accelerated"] == row["sent"], row
    # Only frames lost on the wire or late were missing, and every frame lost
    # on the wire was (a frame recovered from redundancy may then be removed).
    assert row["lost on wire"] <= missing + row["accelerated"], row
    assert missing <= row["lost on wire"] + row["late"], row


def test_demo_says_what_is_missing_without_libopus(tmp_path):
    done = run_demo(tmp_path, "--duration", "1", patch="sys.modules['opuslib'] = None")
    assert done.returncode == 2, done.stdout + done.stderr
    assert "opuslib" in done.stderr and "libopus0" in done.stderr and "call:" not in done.stdout


UNANSWERED = """
from quillon.demo import call, streams
call.Participant._answer_nack = lambda self, nack, now: None
streams.SendStream.take_key_request = lambda self: False
"""


def test_unanswered_losses_fail_the_video_while_audio_recovers_its_own(tmp_path):
    # Without retransmissions and key frames on request, frames lost on the
    # wire stay lost: the verdict must say so.
    done = run_demo(tmp_path, "--duration", "2", "--codecs", "h264", "--screen", "off", "--loss", "0.2",
                    "--plot", "call.png", patch=UNANSWERED)
    assert done.returncode == 1, done.stdout + done.stderr
    assert "was lost and no key frame asked for after it arrived" in done.stderr
    rows = table(done.stdout)
    row = rows["alice h264"]
    assert row["exact"] < row["sent"] and row["key req"] == 0
    # Audio asks nothing of the other side: the receivers report the loss,
    # the senders turn redundancy up, and lost frames come back from it or
    # from in-band FEC before any is concealed.
    for name, listener, speaker in (("alice audio", "bob", "alice"), ("bob audio", "alice", "bob")):
        row = rows[name]
        check_audio_accounts(row)
        assert row["lost on wire"] > 0 and row["by RED"] + row["by FEC"] > 0, row
        assert float(row["RED level"]) >= 0.5, row
        assert wav_seconds_checked(tmp_path / f"call-{listener}-hears-{speaker}.wav", row) == pytest.approx(2, abs=0.2)
    assert rows["alice audio"]["by RED"] + rows["bob audio"]["by RED"] > 0, rows


@pytest.mark.parametrize("wall, packets, octets", [
    (1.7e9, 1200, 96_000),
    # After the NTP era ends (February 2036), with counts past 2**32.
    (2**32 - 2208988800 + 3600.5, 2**32 + 7, 5 * 2**32 + 9),
])
def test_sender_report_wraps_and_gives_a_round_trip(wall, packets, octets):
    from quillon.rtcp import parse_compound, read_rtcp
    from quillon.rtt import RttEstimator
    from quillon.reorder import ReceiveStatistics
    from quillon.demo.streams import SendStream

    clock = [100.0]
    ours = RttEstimator(clock=lambda: clock[0], wall_clock=lambda: wall)
    theirs = RttEstimator(clock=lambda: clock[0] + 50.0)
    stream = SendStream("alice audio", "audio", 0x1A11CE01, packets=packets, octets=octets)
    [packet] = parse_compound(stream.sender_report(ours.ntp_timestamp(stream.ssrc)))
    report = read_rtcp(*packet)
    assert (report.packet_count, report.octet_count) == (packets % 2**32, octets % 2**32)
    # 20 ms on the way there, 15 ms held by the other side, 20 ms back.
    clock[0] += 0.020
    theirs.on_rtcp([report])
    clock[0] += 0.015
    block = theirs.report_block(ReceiveStatistics(), stream.ssrc)
    clock[0] += 0.020
    assert ours.on_report_block(block) == pytest.approx(40.0, abs=0.1)


def frames(*specs):
    """SentFrame records from (timestamp, key, requested) triples."""
    return [SentFrame(ts, bytes([ts]), key, requested, 0.0) for ts, key, requested in specs]


@pytest.mark.parametrize("sent, delivered, exact, problem", [
    (frames((1, True, False), (2, False, False)), {1: b"\x01", 2: b"\x02"}, 2, None),
    (frames((1, True, False), (2, False, False)), {1: b"\x01", 2: b"\x09"}, 1, "frame 1 arrived with other bytes"),
    # A lost frame answered by a key frame sent on request that arrived.
    (frames((1, True, False), (2, False, False), (3, True, True)), {1: b"\x01", 3: b"\x03"}, 2, None),
    # A requested key frame that did not arrive answers nothing.
    (frames((1, True, False), (2, False, False), (3, True, True)), {1: b"\x01"}, 1, "frame 1 was lost"),
    # A key frame nobody asked for is not an answer to the loss.
    (frames((1, True, False), (2, False, False), (3, True, False)), {1: b"\x01", 3: b"\x03"}, 2, "frame 1 was lost"),
    (frames((1, True, False)), {1: b"\x01", 7: b"\x07"}, 1, "1 frames arrived that were never sent"),
])
def test_verdict_of_a_video_stream(sent, delivered, exact, problem):
    counted, problems = judge_video(sent, delivered)
    assert counted == exact
    if problem is None:
        assert problems == []
    else:
        assert any(problem in text for text in problems), problems


def test_av1_encoder_leaves_no_thread_real_time():
    # SVT-AV1 makes the thread that opens it, and so its own workers,
    # SCHED_FIFO where it may (as root); the demo's encoder puts them back.
    av = pytest.importorskip("av")
    if "libsvtav1" not in av.codecs_available or not os.path.isdir("/proc/self/task"):
        pytest.skip("needs SVT-AV1 and /proc")
    from quillon.demo.media import CODECS, TestPicture, VideoEncoder

    encoder = VideoEncoder(CODECS["av1"], 160, 96, 15, 200_000)
    picture = TestPicture(160, 96, 0)
    try:
        encoded = [encoder.encode(picture.frame(i), key=i == 0) for i in range(4)]
        policies = {int(tid): os.sched_getscheduler(int(tid)) for tid in os.listdir("/proc/self/task")}
    finally:
        encoder.close()
    assert encoded[0] and encoded[0][0].key
    assert not {tid for tid, policy in policies.items() if policy in (os.SCHED_FIFO, os.SCHED_RR)}, policies


ORPHAN = """
import os
from quillon.demo.screen import PrivateDisplay
print(PrivateDisplay(320, 240).process.pid, flush=True)
os._exit(0)
"""


def test_private_display_ends_with_a_killed_call(tmp_path):
    # A call that dies without cleaning up must not leave its Xvfb behind.
    import shutil
    import time

    if shutil.which("Xvfb") is None or not sys.platform.startswith("linux"):
        pytest.skip("needs Xvfb on Linux")
    done = run_demo(tmp_path, patch=ORPHAN)
    pid = int(done.stdout.split()[0])
    deadline = time.monotonic() + 10
    while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
        if open(f"/proc/{pid}/stat").read().split()[2] == "Z":
            break  # ended, waiting to be reaped by init
        time.sleep(0.05)
    alive = os.path.exists(f"/proc/{pid}") and open(f"/proc/{pid}/stat").read().split()[2] != "Z"
    if alive:
        os.kill(pid, 15)
    assert not alive, "Xvfb outlived the process that started it"
