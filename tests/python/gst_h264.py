"""GStreamer's own H.264 RTP payloader and depayloader, for the
interoperability tests. Runs under Debian's /usr/bin/python3 (python3-gi):

    gst_h264.py FRAMES SLICES AGGREGATE_MODE

encodes FRAMES frames of noise with x264 (SLICES slices per frame), cuts
them into RTP packets with rtph264pay (mtu 1200, the given aggregate-mode),
feeds those packets to rtph264depay and writes a pickle of
(packets, access_units) to standard output."""

import pickle
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402


def run(description, feed=(), caps=None):
    pipeline = Gst.parse_launch(description)
    source = pipeline.get_by_name("in")
    sink = pipeline.get_by_name("out")
    if source is not None:
        source.set_property("caps", Gst.Caps.from_string(caps))
    pipeline.set_state(Gst.State.PLAYING)
    for item in feed:
        source.emit("push-buffer", Gst.Buffer.new_wrapped(item))
    if source is not None:
        source.emit("end-of-stream")
    out = []
    while True:
        sample = sink.emit("pull-sample")
        if sample is None:
            break
        buffer = sample.get_buffer()
        out.append(buffer.extract_dup(0, buffer.get_size()))
    bus_error = pipeline.get_bus().pop_filtered(Gst.MessageType.ERROR)
    pipeline.set_state(Gst.State.NULL)
    if bus_error is not None:
        raise SystemExit(f"GStreamer error: {bus_error.parse_error()}")
    return out


def main():
    frames, slices, aggregate_mode = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
    Gst.init(None)
    packets = run(
        f"videotestsrc num-buffers={frames} pattern=snow"
        " ! video/x-raw,format=I420,width=320,height=240,framerate=30/1"
        " ! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=10 sliced-threads=false"
        f" option-string=slices={slices}"
        f" ! rtph264pay mtu=1200 aggregate-mode={aggregate_mode}"
        " ! appsink name=out sync=false"
    )
    access_units = run(
        "appsrc name=in format=time ! rtph264depay"
        " ! video/x-h264,stream-format=byte-stream,alignment=au ! appsink name=out sync=false",
        packets,
        "application/x-rtp,media=video,clock-rate=90000,encoding-name=H264,payload=96",
    )
    sys.stdout.buffer.write(pickle.dumps((packets, access_units)))


if __name__ == "__main__":
    main()
