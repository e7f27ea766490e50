"""An aiortc peer that answers offers, signalled over stdin/stdout with one
JSON object per line.

Usage: aiortc_answerer.py [--bad-fingerprint] [--stats]

Reads {"type":"offer","sdp":...} lines (the first one and every renegotiation)
and prints {"type":"answer","sdp":...} for each. Where the offer asks to
receive, aiortc sends its own Opus or VP8 test media. Then reports events as
{"event": ...} lines: "connection" with its state, "frames" with the count of
frames decoded per m-line ("mid", "kind", "count", and "rate", the sample rate
of the last audio frame), with --stats "inbound" every half second for each
stream received ("ssrc", "kind", "packets": RTP packets counted by aiortc),
"message" with each message
("label", "data"; binary as hex) on any channel, and "own-channel" with the
stream ID of the in-band channel "from-aiortc" that aiortc opens once the first
message arrived on a channel the offerer opened in-band. Every message on the
offerer's channels and on the pre-negotiated channel "chat" (id 0) is echoed
with an "echo:" prefix; on open, "from-aiortc" sends "hello from aiortc" and
the bytes 01 02. Exits when stdin closes. Host candidates are limited to
127.0.0.1 and no STUN server is used.
"""

import asyncio
import json
import re
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack

from aiortc_peer import emit, spoil_fingerprint


def sections(sdp):
    """(kind, mid, direction) of each m-line."""
    out = []
    for part in sdp.split("\nm=")[1:]:
        kind = part.split(" ", 1)[0]
        mid = re.search(r"a=mid:(\S+)", part)
        direction = "sendrecv"
        for d in ("sendrecv", "sendonly", "recvonly", "inactive"):
            if "a=" + d in part:
                direction = d
        out.append((kind, mid.group(1) if mid else None, direction))
    return out


def as_text(message):
    return message if isinstance(message, str) else message.hex()


async def report_stats(pc):
    while True:
        await asyncio.sleep(0.5)
        report = await pc.getStats()
        for s in report.values():
            if s.type == "inbound-rtp":
                emit({"event": "inbound", "ssrc": s.ssrc, "kind": s.kind, "packets": s.packetsReceived})


async def main(bad_fingerprint, stats):
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    loop = asyncio.get_running_loop()
    sending = set()  # mids aiortc sends on
    own = {"opened": False}

    def echo_on(channel):
        @channel.on("message")
        def on_message(message):
            emit({"event": "message", "label": channel.label, "data": as_text(message)})
            channel.send("echo:" + message if isinstance(message, str) else b"echo:" + message)
            if not own["opened"] and not channel.negotiated:
                own["opened"] = True
                open_own()

    def open_own():
        mine = pc.createDataChannel("from-aiortc")

        @mine.on("open")
        def on_open():
            emit({"event": "own-channel", "id": mine.id})
            mine.send("hello from aiortc")
            mine.send(b"\x01\x02")

        @mine.on("message")
        def on_message(message):
            emit({"event": "message", "label": mine.label, "data": as_text(message)})

    @pc.on("datachannel")
    def on_datachannel(incoming):
        echo_on(incoming)

    @pc.on("connectionstatechange")
    def on_state():
        emit({"event": "connection", "state": pc.connectionState})

    @pc.on("track")
    def on_track(track):
        mid = next((t.mid for t in pc.getTransceivers() if t.receiver.track is track), None)

        async def consume():
            frames = 0
            while True:
                try:
                    frame = await track.recv()
                except Exception:
                    return
                frames += 1
                if frames % 5 == 0:
                    emit({"event": "frames", "kind": track.kind, "mid": mid, "count": frames,
                          "rate": getattr(frame, "sample_rate", None)})
        asyncio.ensure_future(consume())

    if stats:
        asyncio.ensure_future(report_stats(pc))
    chat = None
    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        offer = json.loads(line)
        if offer.get("type") != "offer":
            continue
        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type="offer"))
        for kind, mid, direction in sections(offer["sdp"]):
            if kind not in ("audio", "video") or mid in sending or direction not in ("sendrecv", "recvonly"):
                continue
            sending.add(mid)
            pc.addTrack(AudioStreamTrack() if kind == "audio" else VideoStreamTrack())
        if chat is None and "m=application" in offer["sdp"]:
            chat = pc.createDataChannel("chat", negotiated=True, id=0)
            echo_on(chat)
        await pc.setLocalDescription(await pc.createAnswer())
        sdp = pc.localDescription.sdp
        if bad_fingerprint:
            sdp = spoil_fingerprint(sdp)
        emit({"type": "answer", "sdp": sdp})
    await pc.close()


if __name__ == "__main__":
    asyncio.run(main("--bad-fingerprint" in sys.argv[1:], "--stats" in sys.argv[1:]))
