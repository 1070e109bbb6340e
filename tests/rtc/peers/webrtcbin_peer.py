#!/usr/bin/python3
"""GStreamer's webrtcbin as an independent WebRTC peer for the peer layer's tests.

Same stdin/stdout protocol as aiortc_peer.py: "SDP <kind> <length>\\n" blocks both ways,
"EVENT <text>\\n" lines out. It answers an offer; every data channel the offer brings
echoes what it receives. webrtcbin gathers no loopback candidates: the test gives the
peer a non-loopback address of the test namespace.

Usage: webrtcbin_peer.py [turn_url username password]
"""
import sys
import threading
import urllib.parse

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstWebRTC", "1.0")
gi.require_version("GstSdp", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstWebRTC  # noqa: E402

Gst.init(None)
loop = GLib.MainLoop()
pipeline = Gst.Pipeline.new("peer")
webrtc = Gst.ElementFactory.make("webrtcbin", "webrtc")
webrtc.set_property("bundle-policy", GstWebRTC.WebRTCBundlePolicy.MAX_BUNDLE)
pipeline.add(webrtc)
channels = []


def emit(text):
    sys.stdout.write(f"EVENT {text}\n")
    sys.stdout.flush()


def write_sdp(kind, sdp):
    data = sdp.encode()
    sys.stdout.buffer.write(f"SDP {kind} {len(data)}\n".encode() + data)
    sys.stdout.flush()


def on_data_channel(_, channel):
    channels.append(channel)
    emit(f"channel {channel.get_property('label')}")
    channel.connect("on-message-string", lambda ch, text: ch.emit("send-string", text))
    channel.connect("on-message-data", lambda ch, data: ch.emit("send-data", data))
    channel.connect("on-close", lambda ch: emit(f"closed {ch.get_property('label')}"))


def on_gathering(element, _):
    if element.get_property("ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
        GLib.idle_add(send_answer)


answer_sent = False


def send_answer():
    global answer_sent
    description = webrtc.get_property("local-description")
    if description and not answer_sent:
        answer_sent = True
        write_sdp("answer", description.sdp.as_text())
    return False


def check(promise, step):
    promise.wait()
    reply = promise.get_reply()
    if reply is not None and reply.has_field("error"):
        emit(f"error {step}: {reply.get_value('error').message}")
        sys.stderr.write(f"webrtcbin: {step} failed: {reply.get_value('error').message}\n")
        return None
    return reply


def apply_offer(sdp):
    pipeline.get_state(Gst.CLOCK_TIME_NONE)
    _, message = GstSdp.SDPMessage.new_from_text(sdp)
    offer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.OFFER, message)
    promise = Gst.Promise.new()
    webrtc.emit("set-remote-description", offer, promise)
    if check(promise, "set-remote-description") is None and promise.get_reply() is not None:
        return False
    promise = Gst.Promise.new()
    webrtc.emit("create-answer", None, promise)
    reply = check(promise, "create-answer")
    if reply is None:
        return False
    answer = reply.get_value("answer")
    promise = Gst.Promise.new()
    webrtc.emit("set-local-description", answer, promise)
    promise.wait()
    if webrtc.get_property("ice-gathering-state") == GstWebRTC.WebRTCICEGatheringState.COMPLETE:
        send_answer()
    return False


def read_input():
    line = sys.stdin.buffer.readline()
    if line:
        _, kind, length = line.decode().split()
        sdp = sys.stdin.buffer.read(int(length)).decode()
        GLib.idle_add(apply_offer, sdp)
        sys.stdin.buffer.read()  # until the test closes stdin
    GLib.idle_add(loop.quit)


if len(sys.argv) >= 4:
    user = urllib.parse.quote(sys.argv[2], safe="")
    password = urllib.parse.quote(sys.argv[3], safe="")
    webrtc.emit("add-turn-server", sys.argv[1].replace("turn:", f"turn://{user}:{password}@"))
webrtc.connect("on-data-channel", on_data_channel)
webrtc.connect("notify::ice-gathering-state", on_gathering)
webrtc.connect("notify::connection-state",
               lambda element, _: emit(f"state {element.get_property('connection-state').value_nick}"))
pipeline.set_state(Gst.State.PLAYING)
threading.Thread(target=read_input, daemon=True).start()
loop.run()
pipeline.set_state(Gst.State.NULL)
