"""GStreamer's side of the RTCP feedback tests; run with Debian's
/usr/bin/python3 (python3-gi), which the test's interpreter cannot import.

    gst_rtcp.py read HEX   prints JSON: GstRtp's reading of a clear compound
                           packet, and the feedback rtpsession reports for it
    gst_rtcp.py write      prints the hex of a receiver report with two
                           blocks and a PLI, built with GstRtp
"""

import json
import sys
import time

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtp", "1.0")
from gi.repository import Gst, GstRtp  # noqa: E402


def read_with_gstrtp(data):
    buffer = Gst.Buffer.new_wrapped(data)
    out = {"valid_reduced": bool(GstRtp.RTCPBuffer.validate_reduced(buffer)), "packets": []}
    rtcp = GstRtp.RTCPBuffer()
    GstRtp.RTCPBuffer.map(buffer, Gst.MapFlags.READ, rtcp)
    packet = GstRtp.RTCPPacket()
    more = rtcp.get_first_packet(packet)
    while more:
        kind = int(packet.get_type())
        item = {"type": kind, "count": packet.get_count(), "length": packet.get_length()}
        if kind == int(GstRtp.RTCPType.RR):
            item["ssrc"] = packet.rr_get_ssrc()
            item["blocks"] = [list(packet.get_rb(i)) for i in range(packet.get_rb_count())]
        elif kind in (int(GstRtp.RTCPType.RTPFB), int(GstRtp.RTCPType.PSFB)):
            item["fb_type"] = int(packet.fb_get_type())
            item["sender"] = packet.fb_get_sender_ssrc()
            item["media"] = packet.fb_get_media_ssrc()
            item["fci_words"] = packet.fb_get_fci_length()
        out["packets"].append(item)
        more = packet.move_to_next()
    rtcp.unmap()
    return out


def feedback_from_rtpsession(data):
    """What an rtpsession receiving the packet reports as feedback."""
    pipeline = Gst.parse_launch(
        "appsrc name=rtcp is-live=true format=time caps=application/x-rtcp ! session.recv_rtcp_sink "
        "rtpsession name=session session.send_rtcp_src ! fakesink sync=false async=false"
    )
    session = pipeline.get_by_name("session").get_property("internal-session")
    got = []

    def on_feedback(_session, kind, fb_type, sender, media, fci):
        body = fci.extract_dup(0, fci.get_size()) if fci is not None else b""
        got.append([int(kind), int(fb_type), sender, media, body.hex()])

    session.connect("on-feedback-rtcp", on_feedback)
    pipeline.set_state(Gst.State.PLAYING)
    pipeline.get_by_name("rtcp").emit("push-buffer", Gst.Buffer.new_wrapped(data))
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and len(got) < 2:
        time.sleep(0.02)
    time.sleep(0.1)
    pipeline.set_state(Gst.State.NULL)
    return got


def write():
    buffer = GstRtp.RTCPBuffer.new(1400)
    rtcp = GstRtp.RTCPBuffer()
    GstRtp.RTCPBuffer.map(buffer, Gst.MapFlags.READ | Gst.MapFlags.WRITE, rtcp)
    packet = GstRtp.RTCPPacket()
    rtcp.add_packet(GstRtp.RTCPType.RR, packet)
    packet.rr_set_ssrc(0x01020304)
    packet.add_rb(0x0A0B0C0D, 51, -7, 0x0002FFF0, 1234, 0xAABBCCDD, 0x00018000)
    packet.add_rb(0x11223344, 0, 1000, 77, 0, 0, 0)
    rtcp.add_packet(GstRtp.RTCPType.PSFB, packet)
    packet.fb_set_type(GstRtp.RTCPFBType.PSFB_TYPE_PLI)
    packet.fb_set_sender_ssrc(0x01020304)
    packet.fb_set_media_ssrc(0x0A0B0C0D)
    rtcp.unmap()
    return buffer.extract_dup(0, buffer.get_size())


def main():
    Gst.init(None)
    if sys.argv[1] == "read":
        data = bytes.fromhex(sys.argv[2])
        result = read_with_gstrtp(data)
        result["feedback"] = feedback_from_rtpsession(data)
        print(json.dumps(result))
    else:
        print(write().hex())


if __name__ == "__main__":
    main()
