"""An aiortc conference participant, signalled over stdin/stdout with one JSON
object per line.

Usage: aiortc_participant.py [--publish] [--subscribe] [--channels] [--drop-marked]

--publish sends a camera (video, send-only) and a microphone (audio,
send-only); --subscribe adds a receive-only video transceiver; --channels
pre-negotiates "speed" (id 1), "stats" (id 2), "media_messages" (id 3) and
"vad" (id 4). Prints {"type":"offer","sdp":...,"mids":{...}} with the mid of
each role ("camera", "mic", "view"), reads {"type":"answer","sdp":...}, then
reads commands: {"cmd":"add_screen"} adds a send-only screen share, prints the
new offer (its mid under "screen") and reads its answer. Reports
{"event":"connection","state":...}, {"event":"frames","count":n} for decoded
video and {"event":"message","label":...,"data":...} for channel messages.
Exits when stdin closes. Host candidates on 127.0.0.1 only, no STUN.

--drop-marked makes the receive-only video transceiver lose the last packet
of a frame now and then (reported as {"event":"dropped","seq":n,"ssrc":s}),
so that aiortc NACKs it when the next frame arrives, and reports each copy of
a dropped packet that comes back as {"event":"repaired","seq":n,"ssrc":s,
"pt":p,"rtx":bool}: in RTX form (its own payload type and SSRC, the lost
sequence number in front of the payload) or as the packet itself.
"""

import asyncio
import json
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack

CHANNELS = [("speed", 1), ("stats", 2), ("media_messages", 3), ("vad", 4)]
DROP_AFTER = 60   # media packets before the first drop: the picture is running
DROP_EVERY = 30   # media packets at least between two drops
DROP_MAX = 5


def emit(obj):
    try:
        print(json.dumps(obj), flush=True)
    except BrokenPipeError:
        pass  # the test has finished reading


async def read_json(loop):
    line = await loop.run_in_executor(None, sys.stdin.readline)
    return json.loads(line) if line else None


def drop_marked(receiver):
    handle = receiver._handle_rtp_packet
    state = {"media_pt": None, "count": 0, "last_drop": 0, "dropped": set(), "repaired": set()}

    async def filtered(packet, arrival_time_ms):
        if state["media_pt"] is None and packet.payload:
            state["media_pt"] = packet.payload_type
        if packet.payload_type == state["media_pt"]:
            seq = packet.sequence_number
            if seq in state["dropped"]:
                if seq not in state["repaired"]:
                    state["repaired"].add(seq)
                    emit({"event": "repaired", "seq": seq, "ssrc": packet.ssrc,
                          "pt": packet.payload_type, "rtx": False})
            else:
                state["count"] += 1
                if (packet.marker and len(state["dropped"]) < DROP_MAX and state["count"] >= DROP_AFTER
                        and state["count"] - state["last_drop"] >= DROP_EVERY):
                    state["last_drop"] = state["count"]
                    state["dropped"].add(seq)
                    emit({"event": "dropped", "seq": seq, "ssrc": packet.ssrc})
                    return
        elif len(packet.payload) >= 2:
            seq = int.from_bytes(packet.payload[:2], "big")
            if seq in state["dropped"] and seq not in state["repaired"]:
                state["repaired"].add(seq)
                emit({"event": "repaired", "seq": seq, "ssrc": packet.ssrc,
                      "pt": packet.payload_type, "rtx": True})
        await handle(packet, arrival_time_ms)

    receiver._handle_rtp_packet = filtered


async def main(publish, subscribe, channels, drop):
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    loop = asyncio.get_running_loop()
    frames = 0

    if channels:
        for label, ident in CHANNELS:
            ch = pc.createDataChannel(label, negotiated=True, id=ident)

            def on_message(message, label=label):
                emit({"event": "message", "label": label,
                      "data": message if isinstance(message, str) else message.hex()})
            ch.on("message", on_message)

    @pc.on("connectionstatechange")
    def on_state():
        emit({"event": "connection", "state": pc.connectionState})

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

    roles = []
    if publish:
        roles.append(("camera", pc.addTransceiver(VideoStreamTrack(), direction="sendonly")))
        roles.append(("mic", pc.addTransceiver(AudioStreamTrack(), direction="sendonly")))
    if subscribe:
        view = pc.addTransceiver("video", direction="recvonly")
        roles.append(("view", view))
        if drop:
            drop_marked(view.receiver)
    await pc.setLocalDescription(await pc.createOffer())
    mids = {name: t.mid for name, t in roles}
    emit({"type": "offer", "sdp": pc.localDescription.sdp, "mids": mids})
    answer = await read_json(loop)
    if answer is None:
        return
    await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))

    while True:
        cmd = await read_json(loop)
        if cmd is None:
            break
        if cmd.get("cmd") == "add_screen":
            roles.append(("screen", pc.addTransceiver(VideoStreamTrack(), direction="sendonly")))
            await pc.setLocalDescription(await pc.createOffer())
            mids = {name: t.mid for name, t in roles}
            emit({"type": "offer", "sdp": pc.localDescription.sdp, "mids": mids})
            answer = await read_json(loop)
            if answer is None:
                break
            await pc.setRemoteDescription(RTCSessionDescription(sdp=answer["sdp"], type="answer"))
    await pc.close()


if __name__ == "__main__":
    args = sys.argv[1:]
    asyncio.run(main("--publish" in args, "--subscribe" in args, "--channels" in args, "--drop-marked" in args))
