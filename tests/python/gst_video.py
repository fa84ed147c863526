"""GStreamer's encoders, RTP payloaders, depayloaders and decoders for H.265,
VP8 and VP9, for the interoperability tests. Runs under an interpreter with
python3-gi (Debian's /usr/bin/python3):

    gst_video.py encode CODEC FRAMES
        encodes FRAMES frames of noise (160x120) and writes a pickle of
        (frames, packets): the encoder's frames, and the RTP packets its
        payloader (mtu 1200; 15-bit picture ids for VP8 and VP9; H.265
        aggregation on) cut from them.
    gst_video.py depay CODEC
        reads a pickle of plain RTP packets from standard input, feeds them
        to the codec's depayloader, and writes a pickle of (frames, decoded):
        the depayloaded frames and the number of pictures the decoder made.

CODEC is one of h265, vp8, vp9.
"""

import pickle
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstApp", "1.0")
from gi.repository import Gst, GstApp  # noqa: E402,F401

ENCODERS = {
    "h265": "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=30"
    " ! h265parse ! video/x-h265,stream-format=byte-stream,alignment=au",
    "vp8": "vp8enc deadline=1 keyframe-max-dist=30",
    "vp9": "vp9enc deadline=1 keyframe-max-dist=30 lag-in-frames=0",
}
PAYLOADERS = {
    "h265": "rtph265pay mtu=1200 aggregate-mode=zero-latency config-interval=-1",
    "vp8": "rtpvp8pay mtu=1200 picture-id-mode=15-bit",
    "vp9": "rtpvp9pay mtu=1200 picture-id-mode=15-bit",
}
DEPAYLOADERS = {
    "h265": ("H265", "rtph265depay ! video/x-h265,stream-format=byte-stream,alignment=au", "h265parse ! avdec_h265"),
    "vp8": ("VP8", "rtpvp8depay", "vp8dec"),
    "vp9": ("VP9", "rtpvp9depay", "vp9dec"),
}


def drain(sink):
    out = []
    while True:
        sample = sink.emit("try-pull-sample", 0)
        if sample is None:
            return out
        buffer = sample.get_buffer()
        out.append(buffer.extract_dup(0, buffer.get_size()))


def run(description, sinks, feed=None):
    """Plays the pipeline to its end and returns what each named sink got."""
    pipeline = Gst.parse_launch(description)
    pipeline.set_state(Gst.State.PLAYING)
    if feed is not None:
        source = pipeline.get_by_name("src")
        for item in feed:
            source.emit("push-buffer", Gst.Buffer.new_wrapped(item))
        source.emit("end-of-stream")
    message = pipeline.get_bus().timed_pop_filtered(30 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    if message is None or message.type == Gst.MessageType.ERROR:
        detail = message.parse_error() if message is not None else "no end of stream within 30 s"
        pipeline.set_state(Gst.State.NULL)
        raise SystemExit(f"gstreamer failed: {detail}")
    got = [drain(pipeline.get_by_name(name)) for name in sinks]
    pipeline.set_state(Gst.State.NULL)
    return got


def encode(codec, frames):
    return run(
        f"videotestsrc num-buffers={frames} pattern=snow"
        " ! video/x-raw,format=I420,width=160,height=120,framerate=30/1"
        f" ! {ENCODERS[codec]} ! tee name=t"
        " t. ! queue ! appsink name=frames sync=false wait-on-eos=false"
        f" t. ! queue ! {PAYLOADERS[codec]} ! appsink name=packets sync=false wait-on-eos=false",
        ["frames", "packets"],
    )


def depay(codec, packets):
    name, depayloader, decoder = DEPAYLOADERS[codec]
    frames, pictures = run(
        "appsrc name=src format=time"
        f" caps=application/x-rtp,media=video,clock-rate=90000,encoding-name={name},payload=96"
        f" ! {depayloader} ! tee name=t"
        " t. ! queue ! appsink name=frames sync=false wait-on-eos=false"
        f" t. ! queue ! {decoder} ! appsink name=pictures sync=false wait-on-eos=false",
        ["frames", "pictures"],
        packets,
    )
    return frames, len(pictures)


def main():
    command, codec = sys.argv[1], sys.argv[2]
    Gst.init(None)
    if command == "encode":
        result = encode(codec, int(sys.argv[3]))
    else:
        result = depay(codec, pickle.load(sys.stdin.buffer))
    sys.stdout.buffer.write(pickle.dumps(tuple(result)))


if __name__ == "__main__":
    main()
