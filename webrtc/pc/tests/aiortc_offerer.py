"""An aiortc peer that offers audio, video and a data channel, signalled over
stdin/stdout with one JSON object per line.

Usage: aiortc_offerer.py [--bad-fingerprint] [--renegotiate] [--transport-cc]

Prints {"type":"offer","sdp":...}, reads {"type":"answer","sdp":...}, then
reports events as {"event": ...} lines: "connection" with its state,
"message" with each text on the pre-negotiated channel "chat" (id 0), and "frames" with the count of video
frames it decoded from what the answerer sent back ("audio" with the count of
audio frames). Channels that the answerer
opens in-band echo each message with an "echo:" prefix. With --renegotiate,
aiortc also opens the in-band channel "from-aiortc" (its messages come back as
"message" events with "label"), and once connected adds a second video track
and prints a second offer, then reads its answer. With --transport-cc, the offer
asks for transport-wide feedback on its first video codec and carries the
transport-wide sequence number extension, as browsers' offers do (aiortc's own
offer has neither). Exits when stdin closes.
Host candidates are limited to 127.0.0.1 and no STUN server is used.
"""

import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack

from aiortc_peer import emit, spoil_fingerprint

TWCC_URI = "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"


def ask_transport_cc(sdp):
    lines = sdp.split("\r\n")
    out = []
    video = False
    first_codec = None
    for line in lines:
        if line.startswith("m="):
            video = line.startswith("m=video")
        out.append(line)
        if video and line.startswith("a=mid:"):
            out.append("a=extmap:9 " + TWCC_URI)
        if video and line.startswith("a=rtpmap:") and first_codec is None:
            first_codec = line.split(":", 1)[1].split(" ", 1)[0]
            out.append("a=rtcp-fb:%s transport-cc" % first_codec)
    return "\r\n".join(out)


async def main(bad_fingerprint, renegotiate, transport_cc):
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    loop = asyncio.get_running_loop()
    frames = 0
    audio_frames = 0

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
            nonlocal frames, audio_frames
            while True:
                try:
                    await track.recv()
                except Exception:
                    return
                if track.kind == "video":
                    frames += 1
                    if frames % 5 == 0:
                        emit({"event": "frames", "count": frames})
                else:
                    audio_frames += 1
                    if audio_frames % 10 == 0:
                        emit({"event": "audio", "count": audio_frames})
        asyncio.ensure_future(consume())

    pc.addTrack(AudioStreamTrack())
    pc.addTrack(VideoStreamTrack())
    await pc.setLocalDescription(await pc.createOffer())
    sdp = pc.localDescription.sdp
    if bad_fingerprint:
        sdp = spoil_fingerprint(sdp)
    if transport_cc:
        sdp = ask_transport_cc(sdp)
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
    args = sys.argv[1:]
    asyncio.run(main("--bad-fingerprint" in args, "--renegotiate" in args, "--transport-cc" in args))
