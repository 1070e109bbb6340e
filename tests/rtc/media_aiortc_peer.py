#!/usr/bin/python3
"""Answering aiortc peer for the Opus interoperability test.

Protocol on stdin/stdout, one JSON object per line:
  in:  {"type": "offer", "sdp": ...}   out: {"type": "answer", "sdp": ...}
  in:  {"type": "stats"}               out: {"type": "stats", ...}
  in:  {"type": "stop"}                out: {"type": "stats", ...}, then exit.
The peer receives every audio section the offer sends and sends silence (Opus) on every
section the offer receives.
"""
import asyncio
import json
import os
import sys

import aioice.ice

ADDRESS = os.environ.get("ZV_PEER_ADDR", "127.0.0.1")
# aioice leaves loopback out of its host candidates.
aioice.ice.get_host_addresses = lambda use_ipv4=True, use_ipv6=False: [ADDRESS]

from aiortc import RTCPeerConnection, RTCSessionDescription  # noqa: E402
from aiortc.mediastreams import AudioStreamTrack, MediaStreamError  # noqa: E402


def emit(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


async def read_message():
    line = await asyncio.get_event_loop().run_in_executor(None, sys.stdin.readline)
    if not line:
        raise SystemExit(1)
    return json.loads(line)


async def main():
    pc = RTCPeerConnection()
    decoded = {"frames": 0}

    @pc.on("track")
    def on_track(track):
        async def consume():
            try:
                while True:
                    await track.recv()
                    decoded["frames"] += 1
            except MediaStreamError:
                pass

        asyncio.ensure_future(consume())

    offer = await read_message()
    await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type="offer"))
    for transceiver in pc.getTransceivers():
        # The direction the offer leaves to this side ("sendonly" where the offer
        # receives).
        if transceiver._offerDirection == "sendonly":
            transceiver.sender.replaceTrack(AudioStreamTrack())
            transceiver.direction = "sendonly"
        else:
            transceiver.direction = "recvonly"
    answer = await pc.createAnswer()
    await pc.setLocalDescription(answer)
    emit({"type": "answer", "sdp": pc.localDescription.sdp})

    while True:
        request = await read_message()  # "stats" or "stop"
        report = await pc.getStats()
        types = sorted({stats.type for stats in report.values()})
        emit({"type": "stats", "frames": decoded["frames"], "statsTypes": types})
        if request["type"] == "stop":
            break
    await pc.close()


asyncio.run(main())
