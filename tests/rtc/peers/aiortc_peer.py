#!/usr/bin/python3
"""An independent WebRTC peer (aiortc) for the peer layer's interoperability tests.

Talks to the test over stdin/stdout:
  in and out:  "SDP <offer|answer> <length>\\n" followed by <length> bytes of SDP
  out:         "EVENT <text>\\n" (channel opened/closed, messages seen, state changes)

Every data channel echoes what it receives, with two commands:
  "close-me"      the channel is closed from this side (stream reset)
  "open <label>"  this side opens a new channel <label> and greets on it

Usage: aiortc_peer.py offer|answer [turn_url username password]
"""
import asyncio
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCIceServer, RTCPeerConnection, RTCSessionDescription

# aioice leaves loopback out of its host candidates; the tests run on loopback only.
aioice.ice.get_host_addresses = lambda use_ipv4=True, use_ipv6=True: ["127.0.0.1"]


def emit(text):
    sys.stdout.write(f"EVENT {text}\n")
    sys.stdout.flush()


def write_sdp(kind, sdp):
    data = sdp.encode()
    sys.stdout.buffer.write(f"SDP {kind} {len(data)}\n".encode() + data)
    sys.stdout.flush()


async def read_sdp(loop):
    line = await loop.run_in_executor(None, sys.stdin.buffer.readline)
    if not line:
        return None, None
    _, kind, length = line.decode().split()
    data = await loop.run_in_executor(None, sys.stdin.buffer.read, int(length))
    return kind, data.decode()


async def main():
    role = sys.argv[1]
    servers = []
    if len(sys.argv) >= 5:
        servers.append(RTCIceServer(urls=sys.argv[2], username=sys.argv[3], credential=sys.argv[4]))
    pc = RTCPeerConnection(RTCConfiguration(iceServers=servers))
    loop = asyncio.get_running_loop()
    done = asyncio.Event()

    def attach(channel):
        @channel.on("message")
        def on_message(message):
            emit(f"message {channel.label} {len(message)}")
            if message == "close-me":
                channel.close()
            elif isinstance(message, str) and message.startswith("open "):
                opened = pc.createDataChannel(message[5:])
                attach(opened)

                @opened.on("open")
                def on_open():
                    opened.send("hello from aiortc")
            else:
                channel.send(message)

        @channel.on("close")
        def on_close():
            emit(f"closed {channel.label}")

    @pc.on("datachannel")
    def on_datachannel(channel):
        emit(f"channel {channel.label} ordered={channel.ordered} "
             f"maxRetransmits={channel.maxRetransmits} protocol={channel.protocol}")
        attach(channel)

    @pc.on("connectionstatechange")
    async def on_state():
        emit(f"state {pc.connectionState}")

    if role == "offer":
        for label, ordered, retransmits in (("aiortc-ordered", True, None),
                                            ("aiortc-lossy", False, 0)):
            channel = pc.createDataChannel(label, ordered=ordered, maxRetransmits=retransmits)
            attach(channel)

            def greet(channel=channel):
                channel.send(f"hello {channel.label}")

            channel.on("open", greet)
        await pc.setLocalDescription(await pc.createOffer())
        write_sdp("offer", pc.localDescription.sdp)
        kind, sdp = await read_sdp(loop)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type=kind))
    else:
        kind, sdp = await read_sdp(loop)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type=kind))
        await pc.setLocalDescription(await pc.createAnswer())
        write_sdp("answer", pc.localDescription.sdp)

    # Runs until the test closes stdin.
    await loop.run_in_executor(None, sys.stdin.buffer.read)
    await pc.close()


asyncio.run(main())
