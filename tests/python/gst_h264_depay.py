"""Depayloads and decodes H.264 RTP packets with GStreamer.

Run with an interpreter that has python3-gi (Debian's /usr/bin/python3):

    gst_h264_depay.py PACKETS ACCESS_UNITS

PACKETS holds plain RTP packets (no header extension), each behind a 4-byte
big-endian length. The access units that rtph264depay produces are written
to ACCESS_UNITS the same way, and the number of pictures avdec_h264 decoded
from them is printed as a line "decoded N".
"""

import struct
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstApp", "1.0")
from gi.repository import Gst, GstApp  # noqa: E402,F401

PIPELINE = (
    "appsrc name=src format=time caps=application/x-rtp,media=video,clock-rate=90000,"
    "encoding-name=H264,payload=96 "
    "! rtph264depay ! video/x-h264,stream-format=byte-stream,alignment=au ! tee name=t "
    "t. ! queue ! appsink name=units sync=false wait-on-eos=false "
    "t. ! queue ! h264parse ! avdec_h264 ! appsink name=pictures sync=false wait-on-eos=false"
)


def read_records(path):
    with open(path, "rb") as source:
        data = source.read()
    at = 0
    while at < len(data):
        (size,) = struct.unpack_from(">I", data, at)
        yield data[at + 4:at + 4 + size]
        at += 4 + size


def drain(sink):
    out = []
    while True:
        sample = sink.emit("try-pull-sample", 0)
        if sample is None:
            return out
        buffer = sample.get_buffer()
        out.append(buffer.extract_dup(0, buffer.get_size()))


def main(packets_path, units_path):
    Gst.init(None)
    pipeline = Gst.parse_launch(PIPELINE)
    source = pipeline.get_by_name("src")
    units_sink = pipeline.get_by_name("units")
    pictures_sink = pipeline.get_by_name("pictures")
    pipeline.set_state(Gst.State.PLAYING)
    for packet in read_records(packets_path):
        source.emit("push-buffer", Gst.Buffer.new_wrapped(packet))
    source.emit("end-of-stream")
    message = pipeline.get_bus().timed_pop_filtered(10 * Gst.SECOND, Gst.MessageType.EOS | Gst.MessageType.ERROR)
    if message is None or message.type == Gst.MessageType.ERROR:
        detail = message.parse_error() if message is not None else "no end of stream within 10 s"
        print(f"gstreamer failed: {detail}", file=sys.stderr)
        pipeline.set_state(Gst.State.NULL)
        return 1
    units = drain(units_sink)
    pictures = drain(pictures_sink)
    pipeline.set_state(Gst.State.NULL)
    with open(units_path, "wb") as sink:
        for unit in units:
            sink.write(struct.pack(">I", len(unit)) + unit)
    print(f"decoded {len(pictures)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
