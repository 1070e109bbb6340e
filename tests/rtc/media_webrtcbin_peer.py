#!/usr/bin/python3
"""Offering GStreamer webrtcbin peer that sends one video stream (H.264 or H.265).

Usage: media_webrtcbin_peer.py h264|h265
Protocol on stdin/stdout, one JSON object per line:
  out: {"type": "offer", "sdp": ...} (with every gathered candidate)
  in:  {"type": "answer", "sdp": ...}
  in:  {"type": "stop"}   out: {"type": "stats", "statsTypes": [...]}, then exit.
"""
import json
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

CODEC = sys.argv[1] if len(sys.argv) > 1 else "h264"
ENCODERS = {
    "h264": "openh264enc bitrate=3000000 gop-size=30 ! h264parse ! "
            "rtph264pay config-interval=-1 pt=96 mtu=1200 ! "
            "application/x-rtp,media=video,encoding-name=H264,payload=96,clock-rate=90000",
    "h265": "x265enc tune=zerolatency speed-preset=ultrafast key-int-max=30 bitrate=3000 ! "
            "h265parse ! rtph265pay config-interval=-1 pt=98 mtu=1200 ! "
            "application/x-rtp,media=video,encoding-name=H265,payload=98,clock-rate=90000",
}

Gst.init(None)
pipeline = Gst.parse_launch(
    "videotestsrc is-live=true pattern=ball ! video/x-raw,width=640,height=360,framerate=30/1 ! "
    "videoconvert ! " + ENCODERS[CODEC] + " ! webrtcbin name=w bundle-policy=max-bundle")
webrtc = pipeline.get_by_name("w")
loop = GLib.MainLoop()
candidates = []
offer_sent = False


def emit(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def with_candidates(sdp_text):
    # webrtcbin may have put the candidates into its description already; if not, they
    # go into their media section.
    if "a=candidate:" in sdp_text:
        return sdp_text
    lines = sdp_text.replace("\r\n", "\n").rstrip("\n").split("\n")
    out, section = [], -1
    for line in lines:
        if line.startswith("m="):
            if section >= 0:
                out += ["a=" + c for m, c in candidates if m == section]
            section += 1
        out.append(line)
    out += ["a=" + c for m, c in candidates if m == section]
    out.append("a=end-of-candidates")
    return "\r\n".join(out) + "\r\n"


def maybe_send_offer():
    global offer_sent
    if offer_sent:
        return
    state = webrtc.get_property("ice-gathering-state")
    local = webrtc.get_property("local-description")
    if state != GstWebRTC.WebRTCICEGatheringState.COMPLETE or local is None:
        return
    offer_sent = True
    emit({"type": "offer", "sdp": with_candidates(local.sdp.as_text())})


def on_candidate(_element, mline, candidate):
    candidates.append((mline, candidate))


def on_gathering_state(_element, _pspec):
    GLib.idle_add(maybe_send_offer)


def on_offer_created(promise, _data):
    promise.wait()
    reply = promise.get_reply()
    offer = reply.get_value("offer") if reply else None
    if offer is None:
        sys.stderr.write("offer failed: %s\n" % (reply.to_string() if reply else "no reply"))
        GLib.idle_add(loop.quit)
        return
    # Runs on webrtcbin's own thread: waiting for this promise here would deadlock.
    webrtc.emit("set-local-description", offer, None)
    GLib.idle_add(maybe_send_offer)


def on_negotiation_needed(_element):
    webrtc.emit("create-offer", None, Gst.Promise.new_with_change_func(on_offer_created, None))


def set_answer(sdp_text):
    _, message = GstSdp.SDPMessage.new_from_text(sdp_text)
    answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, message)
    done = Gst.Promise.new()
    webrtc.emit("set-remote-description", answer, done)
    done.wait()


def report_and_quit():
    promise = Gst.Promise.new()
    webrtc.emit("get-stats", None, promise)
    promise.wait()
    types = set()
    reply = promise.get_reply()

    def collect(_field, value, _data):
        if isinstance(value, Gst.Structure):
            ok, kind = value.get_enum("type", GstWebRTC.WebRTCStatsType.__gtype__)
            if ok:
                types.add(GstWebRTC.WebRTCStatsType(kind).value_nick)
        return True

    reply.foreach(collect, None)
    emit({"type": "stats", "statsTypes": sorted(types)})
    loop.quit()
    return False


def read_stdin():
    for line in sys.stdin:
        message = json.loads(line)
        if message["type"] == "answer":
            GLib.idle_add(lambda sdp=message["sdp"]: set_answer(sdp) or False)
        elif message["type"] == "stop":
            GLib.idle_add(report_and_quit)
            return
    GLib.idle_add(loop.quit)


webrtc.connect("on-negotiation-needed", on_negotiation_needed)
webrtc.connect("on-ice-candidate", on_candidate)
webrtc.connect("notify::ice-gathering-state", on_gathering_state)
pipeline.set_state(Gst.State.PLAYING)
threading.Thread(target=read_stdin, daemon=True).start()
loop.run()
pipeline.set_state(Gst.State.NULL)
