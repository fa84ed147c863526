"""What the demo call achieved: the verdict per stream, the table, and the
picture."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field

from .media import AUDIO_FRAME_SAMPLES
from .streams import AudioReceiveStream, SendStream, SentFrame, VideoReceiveStream

_U32 = 0xFFFFFFFF


def judge_video(frames: Sequence[SentFrame], delivered: dict[int, bytes]) -> tuple[int, list[str]]:
    """(frames delivered byte-exact, problems): a frame must arrive as it was
    sent, or its loss must be answered by a key frame sent on request that
    then arrived; nothing may arrive that was not sent."""
    problems: list[str] = []
    exact = 0
    answered = False  # a requested key frame later than this one arrived
    for index in range(len(frames) - 1, -1, -1):
        frame = frames[index]
        got = delivered.get(frame.timestamp)
        if got is not None and got == frame.expected:
            exact += 1
            answered = answered or frame.requested
        elif got is not None:
            problems.append(f"frame {index} arrived with other bytes than were sent ({len(got)} for {len(frame.expected)})")
        elif not answered:
            problems.append(f"frame {index} was lost and no key frame asked for after it arrived")
    unknown = len(set(delivered) - {frame.timestamp for frame in frames})
    if unknown:
        problems.append(f"{unknown} frames arrived that were never sent")
    problems.reverse()
    return exact, problems


def settled(frames: Sequence[SentFrame], delivered: dict[int, bytes]) -> bool:
    """Whether the stream can end: its last frame arrived and every loss
    before it was answered."""
    if not frames or frames[-1].timestamp not in delivered:
        return False
    return not judge_video(frames, delivered)[1]


def percentile(values: Sequence[float], fraction: float) -> float | None:
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(fraction * (len(ordered) - 1))))]


@dataclass
class VideoRow:
    name: str
    codec: str
    sent: int
    exact: int
    decoded: int
    wire_lost: int
    nacked: int
    recovered: int
    key_requested: int
    resent: int  # by the sender's NACK responder
    repeated: int  # asked again within a round trip: refused
    over_budget: int
    rtt_p50: float | None
    rtt_p95: float | None
    kbps: float
    problems: list[str] = field(default_factory=list)


@dataclass
class AudioRow:
    name: str
    sent: int
    played: int  # frames played from their own packet
    wire_lost: int
    late: int  # packets past their frame's playout time, dropped
    concealed: int
    recovered_red: int
    recovered_fec: int
    expanded: int  # frames inserted to raise the delay or wait, within the stream
    accelerated: int  # frames removed to lower the delay
    unheard: int  # frames before the first or after the last one played: lost with nothing to reveal them
    delay_ms: float  # mean buffering delay of the frames played
    redundancy: float  # earlier frames carried per packet, mean
    rtt_p50: float | None
    rtt_p95: float | None
    kbps: float
    problems: list[str] = field(default_factory=list)


def _kbps(stream: SendStream) -> float:
    if stream.started is None or stream.stopped is None or stream.stopped <= stream.started:
        return 0.0
    return stream.octets * 8 / 1000.0 / (stream.stopped - stream.started)


def _rtts(sender: SendStream, rtt_used: Sequence[tuple[float, float]]) -> list[float]:
    # The round trip the receiving side used while the stream ran.
    start = sender.started if sender.started is not None else float("-inf")
    stop = sender.stopped if sender.stopped is not None else float("inf")
    return [ms for at, ms in rtt_used if start <= at <= stop]


def video_row(sender: SendStream, receiver: VideoReceiveStream, rtt_used: Sequence[tuple[float, float]]) -> VideoRow:
    """The table's row of a video stream; `rtt_used` is the receiving side's
    round trip in use over the call, (time, ms)."""
    with sender.lock:
        frames = list(sender.frames)
        packets = sender.packets
        answered = sender.answered
    rtts = _rtts(sender, rtt_used)
    exact, problems = judge_video(frames, receiver.delivered)
    decoded = receiver.decoder.decoded if receiver.decoder is not None else 0
    if receiver.decoder is not None and receiver.decoder.errors:
        # The receiver hands out decodable frames only.
        problems.append(f"{receiver.decoder.errors} frames handed to the decoder did not decode")
    return VideoRow(
        name=sender.label,
        codec=sender.codec.label if sender.codec else "?",
        sent=len(frames),
        exact=exact,
        decoded=decoded,
        wire_lost=max(0, packets - len(receiver.first_arrivals)),
        nacked=len(receiver.nacked),
        recovered=receiver.buffer.stats.recovered,
        key_requested=sender.key_frames_requested,
        resent=answered.resent,
        repeated=answered.repeated,
        over_budget=answered.over_budget,
        rtt_p50=percentile(rtts, 0.5),
        rtt_p95=percentile(rtts, 0.95),
        kbps=_kbps(sender),
        problems=problems,
    )


def audio_row(sender: SendStream, receiver: AudioReceiveStream, rtt_used: Sequence[tuple[float, float]],
              redundancy_sent: Sequence[int] = ()) -> AudioRow:
    """The table's row of an audio stream, as `video_row`; `redundancy_sent`
    counts the packets sent with 0, 1, 2... earlier frames in them.

    Every frame sent must be accounted for: from the first frame played to
    the last, each was played, recovered, concealed or removed to shorten
    the delay; a frame that was not there in time must have been lost on the
    wire or late, and a packet lost on the wire must have left its frame to
    be recovered (then perhaps removed) or concealed, or unheard at the very
    start or end."""
    with sender.lock:
        sent = sender.packets
        last_sent = sender.last_timestamp
    rtts = _rtts(sender, rtt_used)
    heard = receiver.heard_stats  # as the stream's last frame was played: the waiting after it is not counted
    stats = receiver.stats
    wire_lost = max(0, sent - len(receiver.first_arrivals))
    between = receiver.frames_between()
    if receiver.first_timestamp is None or receiver.last_timestamp is None:
        unheard = sent
    else:
        first_sent = (last_sent - (sent - 1) * AUDIO_FRAME_SAMPLES) & _U32
        unheard = (((receiver.first_timestamp - first_sent) & _U32) + ((last_sent - receiver.last_timestamp) & _U32)) \
            // AUDIO_FRAME_SAMPLES
    recovered = heard.recovered_red + heard.recovered_fec
    passed = heard.played + recovered + heard.concealed + heard.accelerated
    missing = recovered + heard.concealed + unheard
    problems = []
    if passed != between:
        problems.append(f"{between} frames from the first played to the last, but {passed} played, recovered, "
                        "concealed or removed")
    if missing > wire_lost + stats.late:
        problems.append(f"{missing} frames were not there in time, but only {wire_lost} were lost on the wire and "
                        f"{stats.late} packets came late")
    if wire_lost > missing + heard.accelerated:
        # (A frame recovered from redundancy may be removed to shorten the delay.)
        problems.append(f"{wire_lost} packets were lost on the wire, but only {missing} frames recovered, concealed "
                        f"or unheard and {heard.accelerated} removed")
    if stats.malformed:
        problems.append(f"{stats.malformed} packets did not parse or decode")
    packets = sum(redundancy_sent)
    level = sum(n * count for n, count in enumerate(redundancy_sent)) / packets if packets else 0.0
    return AudioRow(sender.label, sent, heard.played, wire_lost, stats.late, heard.concealed, heard.recovered_red,
                    heard.recovered_fec, heard.expanded, heard.accelerated, unheard, heard.mean_delay * 1000.0, level,
                    percentile(rtts, 0.5), percentile(rtts, 0.95), _kbps(sender), problems)


def _ms(value: float | None) -> str:
    return "-" if value is None else f"{value:.1f}"


def table(video: Sequence[VideoRow], audio: Sequence[AudioRow]) -> str:
    lines: list[str] = []
    head: tuple[str, ...]
    if video:
        head = ("stream", "codec", "sent", "exact", "decoded", "lost", "NACKed", "resent", "repeat refused",
                "over budget", "by RTX", "key req", "RTT p50/p95 ms", "kbit/s")
        rows: list[tuple[str, ...]] = [
            (r.name, r.codec, str(r.sent), str(r.exact), str(r.decoded), str(r.wire_lost), str(r.nacked),
             str(r.resent), str(r.repeated), str(r.over_budget), str(r.recovered), str(r.key_requested),
             f"{_ms(r.rtt_p50)}/{_ms(r.rtt_p95)}", f"{r.kbps:.0f}")
            for r in video]
        lines += _grid(head, rows)
        lines.append("video: sent/exact/decoded count frames (exact: the depacketized frame equals the encoded one);")
        lines.append("lost/NACKed/by RTX count packets (lost: never arrived as first sent); resent/repeat refused/")
        lines.append("over budget: the sender's NACK responder, per number NACKs named; key req: key frames sent on a PLI")
        lines.append("")
    if audio:
        head = ("stream", "codec", "sent", "played", "lost on wire", "late", "concealed", "by RED", "by FEC",
                "unheard", "expanded", "accelerated", "buffer ms", "RED level", "RTT p50/p95 ms", "kbit/s")
        rows = [(r.name, "Opus", str(r.sent), str(r.played), str(r.wire_lost), str(r.late), str(r.concealed),
                 str(r.recovered_red), str(r.recovered_fec), str(r.unheard), str(r.expanded), str(r.accelerated),
                 f"{r.delay_ms:.0f}",
                 f"{r.redundancy:.2f}", f"{_ms(r.rtt_p50)}/{_ms(r.rtt_p95)}", f"{r.kbps:.0f}") for r in audio]
        lines += _grid(head, rows)
        lines += [
            "audio: frames of 20 ms played out on a 20 ms clock by an adaptive playout buffer, never retransmitted;",
            "played: from their own packet; late: packets that came after their frame was played or concealed;",
            "lost frames are recovered from a later packet's RED block or in-band FEC, else concealed by the decoder;",
            "unheard: lost before the first frame played or after the last, with nothing to reveal them;",
            "expanded/accelerated: frames inserted/removed to move the delay; buffer ms: mean buffering delay;",
            "RED level: earlier frames carried per packet, mean (it follows the loss the receiver reports)"]
        lines.append("RTT: the round trip the receiving side used (its RttEstimator, from RTCP sender/receiver reports)")
    return "\n".join(lines)


def _grid(head: Sequence[str], rows: Sequence[Sequence[str]]) -> list[str]:
    widths = [max(len(cell) for cell in column) for column in zip(head, *rows)]
    def line(cells: Sequence[str]) -> str:
        return "  ".join(cell.ljust(width) if i < 2 else cell.rjust(width)
                         for i, (cell, width) in enumerate(zip(cells, widths))).rstrip()
    return [line(head), "  ".join("-" * width for width in widths)] + [line(row) for row in rows]


@dataclass
class Series:
    """Time series of one stream for the picture (times in seconds of the call)."""

    name: str
    sent_bytes: list[tuple[float, int]]
    events: list[tuple[float, str, int]]


@dataclass
class RoundTrips:
    """One participant's round trips (times in seconds of the call)."""

    samples: list[tuple[float, float]]  # measured from report blocks
    used: list[tuple[float, float]]  # what its RttEstimator gave after each sample


def plot(path: str, series: Sequence[Series], round_trips: Mapping[str, RoundTrips], duration: float,
         title: str) -> None:
    """Bitrate per stream, loss and recovery events, and round-trip times
    per participant, one panel each, written as a PNG."""
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (rates, events, rtts) = plt.subplots(3, 1, figsize=(11, 10), sharex=True)
    bin_s = 0.5
    bins = max(1, int(duration / bin_s) + 1)
    for item in series:
        totals = [0.0] * bins
        for at, size in item.sent_bytes:
            slot = int(at / bin_s)
            if 0 <= slot < bins:
                totals[slot] += size * 8 / 1000.0 / bin_s
        rates.plot([i * bin_s for i in range(bins)], totals, label=item.name, drawstyle="steps-post")
    for who, trips in round_trips.items():
        if trips.samples:
            points = rtts.scatter([t for t, _ in trips.samples], [ms for _, ms in trips.samples], s=6,
                                  label=f"{who}: samples (sender/receiver reports)")
            if trips.used:
                rtts.plot([t for t, _ in trips.used], [ms for _, ms in trips.used], drawstyle="steps-post",
                          color=points.get_facecolor()[0], linewidth=1.0, label=f"{who}: RTT in use")
    rates.set_ylabel("sent, kbit/s")
    rates.legend(fontsize=7, ncol=3)
    rates.set_title(title, fontsize=9)
    kinds = (("nacked", "v", "tab:orange", "packets missing, NACKed"), ("recovered", "^", "tab:green", "recovered (video: RTX, audio: RED/FEC)"),
             ("lost", "x", "tab:red", "given up (audio: concealed)"), ("pli", "s", "tab:purple", "key frame asked (PLI)"))
    names = [item.name for item in series]
    labelled: set[str] = set()
    for row, item in enumerate(series):
        for kind, marker, colour, label in kinds:
            points = [t for t, what, _ in item.events if what == kind]
            if points:
                offset = {"nacked": -0.25, "recovered": 0.1, "pli": 0.25}.get(kind, 0.0)
                events.scatter(points, [row + offset] * len(points), marker=marker, s=18, color=colour,
                               label=None if label in labelled else label)
                labelled.add(label)
    events.set_yticks(range(len(names)), names, fontsize=7)
    events.set_ylim(-0.6, len(names) - 0.4)
    if labelled:
        events.legend(fontsize=7, loc="upper right")
    events.set_ylabel("loss and recovery")
    rtts.set_ylabel("round trip, ms")
    rtts.set_xlabel("seconds into the call")
    if any(trips.samples for trips in round_trips.values()):
        rtts.legend(fontsize=7)
    figure.tight_layout()
    figure.savefig(path, dpi=90)
    plt.close(figure)
