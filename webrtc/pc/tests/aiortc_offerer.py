"""An aiortc peer that offers audio, video and a data channel, signalled over
stdin/stdout with one JSON object per line.

Usage: aiortc_offerer.py [--bad-fingerprint] [--renegotiate]

Prints {"type":"offer","sdp":...}, reads {"type":"answer","sdp":...}, then
reports events as {"event": ...} lines: "connection" with its state,
"message" with each text on the pre-negotiated channel "chat" (id 0), and "frames" with the count of video
frames it decoded from what the answerer sent back. Channels that the answerer
opens in-band echo each message with an "echo:" prefix. With --renegotiate,
aiortc also opens the in-band channel "from-aiortc" (its messages come back as
"message" events with "label"), and once connected adds a second video track
and prints a second offer, then reads its answer. Exits when stdin closes.
Host candidates are limited to 127.0.0.1 and no STUN server is used.
"""

import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack

from aiortc_peer import emit, spoil_fingerprint


async def main(bad_fingerprint, renegotiate):
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    loop = asyncio.get_running_loop()
    frames = 0

    # Pre-negotiated. aiortc picks in-band stream IDs by its ICE role rather
    # than its DTLS role, so its in-band channel (--renegotiate) takes the
    # answerer's parity, which the answerer must accept.
    channel = pc.createDataChannel("chat", negotiated=True, id=0)

    @channel.on("open")
    def on_open():
        channel.send("hello from aiortc")

    @channel.on("message")
    def on_message(message):
        emit({"event": "message", "data": message if isinstance(message, str) else message.hex()})

    connected = asyncio.Event()
    if renegotiate:
        mine = pc.createDataChannel("from-aiortc")

        @mine.on("message")
        def on_mine(message):
            emit({"event": "message", "label": mine.label,
                  "data": message if isinstance(message, str) else message.hex()})
            mine.send("echo:" + message if isinstance(message, str) else b"echo:" + message)

    @pc.on("datachannel")
    def on_datachannel(incoming):
        # Channels the answerer opens in-band get their messages echoed.
        @incoming.on("message")
        def on_incoming(message):
            incoming.send("echo:" + message if isinstance(message, str) else b"echo:" + message)

    @pc.on("connectionstatechange")
    def on_state():
        emit({"event": "connection", "state": pc.connectionState})
        if pc.connectionState == "connected":
            connected.set()

    @pc.on("track")
    def on_track(track):
        async def consume():
            nonlocal frames
            while True:
                try:
                    await track.recv()
                except Exception:
                    return
                if track.kind == "video":
                    frames += 1
                    if frames % 5 == 0:
                        emit({"event": "frames", "count": frames})
        asyncio.ensure_future(consume())

    pc.addTrack(AudioStreamTrack())
    pc.addTrack(VideoStreamTrack())
    await pc.setLocalDescription(await pc.createOffer())
    sdp = pc.localDescription.sdp
    if bad_fingerprint:
        sdp = spoil_fingerprint(sdp)
    emit({"type": "offer", "sdp": sdp})

    line = await loop.run_in_executor(None, sys.stdin.readline)
    if not line:
        return
    answer = json.loads(line)
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))

    if renegotiate:
        await connected.wait()
        pc.addTrack(VideoStreamTrack())
        await pc.setLocalDescription(await pc.createOffer())
        emit({"type": "offer", "sdp": pc.localDescription.sdp})
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            return
        answer = json.loads(line)
        await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))

    await loop.run_in_executor(None, sys.stdin.read)
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main("--bad-fingerprint" in sys.argv[1:], "--renegotiate" in sys.argv[1:]))
