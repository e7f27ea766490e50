"""The media side of a fake audio hub in "pc" mode, on aiortc, signalled over
stdin/stdout with one JSON object per line.

Usage: aiortc_hub.py --listeners SSRC[,SSRC...]

Reads {"offer": ENVELOPE}, where ENVELOPE is the base64 of the gzip of the
JSON {"type","sdp"}, and prints {"answer": ENVELOPE} in the same form. As the
hub does, it opens "rtpdchFromAnswerer" and "vadDCH" itself. Every binary
message on the SFU's "rtpdchFromOfferer" is taken as one RTP packet and
returned on "rtpdchFromAnswerer" as one mixed message: a count byte, one
12-byte header per listener (the packet's sequence number, timestamp, payload
type and marker, the listener's SSRC), then the packet's payload. Once its
"vadDCH" is open it sends one "vad_request" (id 7).

Reports {"event": ...} lines: "connection" with its state, "open" with the
label of each of its own channels, "channel" with the label, stream ID,
ordering and retransmission limit of each channel the SFU opens, "rtp" with the SSRC and sequence number of
each packet from the SFU, "vad" with each message on the SFU's "vadDCH".
Reads {"cmd": "close-mix"} (close "rtpdchFromAnswerer"). Exits when stdin
closes. Host candidates are limited to 127.0.0.1; no STUN server is used.
"""

import asyncio
import base64
import gzip
import json
import struct
import sys

import aioice.ice
from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription


def emit(obj):
    try:
        print(json.dumps(obj), flush=True)
    except BrokenPipeError:
        pass


def unwrap(envelope):
    return json.loads(gzip.decompress(base64.b64decode(envelope)))


def wrap(description):
    return base64.b64encode(gzip.compress(json.dumps(description).encode())).decode()


def rtp_payload(packet):
    """(header fields, payload) of one RTP packet, or None when it is short."""
    if len(packet) < 12 or packet[0] >> 6 != 2:
        return None
    first, second, seq, ts, ssrc = struct.unpack("!BBHII", packet[:12])
    offset = 12 + 4 * (first & 0x0F)
    if first & 0x10:
        if len(packet) < offset + 4:
            return None
        words = struct.unpack("!H", packet[offset + 2:offset + 4])[0]
        offset += 4 + 4 * words
    end = len(packet)
    if first & 0x20 and end > offset:
        end -= packet[-1]
    if end < offset:
        return None
    return (second, seq, ts, ssrc), packet[offset:end]


def mixed(listeners, fields, payload):
    second, seq, ts, _ = fields
    out = bytearray([len(listeners)])
    for ssrc in listeners:
        out += struct.pack("!BBHII", 0x80, second, seq, ts, ssrc)
    return bytes(out + payload)


async def main(listeners):
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
    loop = asyncio.get_running_loop()
    own = {}

    @pc.on("connectionstatechange")
    def on_state():
        emit({"event": "connection", "state": pc.connectionState})

    @pc.on("datachannel")
    def on_datachannel(incoming):
        emit({"event": "channel", "label": incoming.label, "id": incoming.id, "ordered": incoming.ordered,
              "maxRetransmits": incoming.maxRetransmits})

        @incoming.on("message")
        def on_message(message):
            if incoming.label == "rtpdchFromOfferer" and isinstance(message, bytes):
                parsed = rtp_payload(message)
                if parsed is None:
                    return
                fields, payload = parsed
                emit({"event": "rtp", "ssrc": fields[3], "seq": fields[1]})
                mix = own.get("rtpdchFromAnswerer")
                if mix is not None and mix.readyState == "open":
                    mix.send(mixed(listeners, fields, payload))
            elif incoming.label == "vadDCH":
                text = message if isinstance(message, str) else message.decode(errors="replace")
                emit({"event": "vad", "data": text})

    def open_own(label):
        channel = pc.createDataChannel(label, ordered=False, maxRetransmits=0)
        own[label] = channel

        @channel.on("open")
        def on_open():
            emit({"event": "open", "label": label})
            if label == "vadDCH":
                channel.send(json.dumps({"jsonrpc": "2.0", "method": "vad_request", "id": 7, "params": {}}))

    while True:
        line = await loop.run_in_executor(None, sys.stdin.readline)
        if not line:
            break
        msg = json.loads(line)
        if "offer" in msg:
            offer = unwrap(msg["offer"])
            await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type=offer["type"]))
            open_own("rtpdchFromAnswerer")
            open_own("vadDCH")
            await pc.setLocalDescription(await pc.createAnswer())
            emit({"answer": wrap({"type": "answer", "sdp": pc.localDescription.sdp})})
        elif msg.get("cmd") == "close-mix" and "rtpdchFromAnswerer" in own:
            own["rtpdchFromAnswerer"].close()
    await pc.close()


if __name__ == "__main__":
    args = sys.argv[1:]
    ssrcs = []
    if "--listeners" in args:
        ssrcs = [int(s) for s in args[args.index("--listeners") + 1].split(",") if s]
    asyncio.run(main(ssrcs))
