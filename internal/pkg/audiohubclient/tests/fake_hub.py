"""A fake audio hub: a python3-grpcio server of proto.AudioHub that records
every call, and a media side that mixes nothing but echoes each speaker's
packet back as one mixed message with one RTP header per attached listener
(the listener's mix SSRC, its own sequence number and timestamp):
  - "direct" mode: a UDP socket on the port it announced, answering, as a
    real hub does, from another socket of its own;
  - "pc" mode (with --pc): ConnectSFUPC is answered by an aiortc peer
    connection that opens "rtpdchFromAnswerer" and "vadDCH" itself, reads the
    SFU's packets on "rtpdchFromOfferer" and returns the mixes on its own
    "rtpdchFromAnswerer". Host candidates are limited to 127.0.0.1 and the
    addresses given with --host.
Without --pc, ConnectSFUPC answers "answer:" followed by the offer.

Driven over stdin, one command per line, each answered by one JSON line:
  calls     -> {"calls": [{"method": ..., "request": {...}}], "rtp": {ssrc: count}}
  id NAME   -> the hub names itself NAME in SetEventLiveState from now on
The first line written is {"grpc_port": P, "udp_port": Q}. EOF on stdin ends it.
"""

import argparse
import asyncio
import base64
import gzip
import json
import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "proto", "testing"))
import testscript  # noqa: E402


def unwrap(envelope):
    return json.loads(gzip.decompress(base64.b64decode(envelope)))


def wrap(description):
    return base64.b64encode(gzip.compress(json.dumps(description).encode())).decode()


class PCSide:
    """The hub's answering peer connections, on an asyncio loop of their own."""

    def __init__(self, mix, hosts):
        import aioice.ice
        addresses = ["127.0.0.1"] + [h for h in hosts if h != "127.0.0.1"]
        aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: list(addresses)
        self.mix = mix
        self.loop = asyncio.new_event_loop()
        self.pcs = []
        threading.Thread(target=self.loop.run_forever, daemon=True).start()

    def answer(self, envelope):
        return asyncio.run_coroutine_threadsafe(self._answer(envelope), self.loop).result(timeout=20)

    async def _answer(self, envelope):
        from aiortc import RTCConfiguration, RTCPeerConnection, RTCSessionDescription
        offer = unwrap(envelope)
        pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        self.pcs.append(pc)
        own = {}

        @pc.on("datachannel")
        def on_datachannel(incoming):
            @incoming.on("message")
            def on_message(message):
                if incoming.label != "rtpdchFromOfferer" or not isinstance(message, bytes):
                    return
                out = self.mix(message)
                channel = own.get("rtpdchFromAnswerer")
                if out is not None and channel is not None and channel.readyState == "open":
                    channel.send(out)

        await pc.setRemoteDescription(RTCSessionDescription(sdp=offer["sdp"], type=offer["type"]))
        for label in ("rtpdchFromAnswerer", "vadDCH"):
            own[label] = pc.createDataChannel(label, ordered=False, maxRetransmits=0)
        await pc.setLocalDescription(await pc.createAnswer())
        return wrap({"type": "answer", "sdp": pc.localDescription.sdp})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--proto-dir", required=True)
    parser.add_argument("--id", required=True)
    parser.add_argument("--pc", action="store_true")
    parser.add_argument("--host", action="append", default=[],
                        help="one more address to gather on in pc mode, besides 127.0.0.1")
    args = parser.parse_args()
    with testscript.stubs(args.proto_dir):
        serve(args)


def serve(args):
    from audiohub import audiohub_pb2 as pb
    from audiohub import audiohub_pb2_grpc as pbg
    from google.protobuf import json_format

    lock = threading.Lock()
    state = {"id": args.id, "calls": [], "rtp": {}, "listeners": {}, "tracks": {}, "sfu": None, "mic": {}}
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    mixes_out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    mixes_out.bind(("127.0.0.1", 0))

    def mix(data):
        """The mixed message for one packet from the SFU, or None."""
        if len(data) < 12 or data[0] >> 6 != 2:
            return None
        cc = data[0] & 0x0F
        off = 12 + 4 * cc
        if data[0] & 0x10:
            if len(data) < off + 4:
                return None
            words = struct.unpack("!H", data[off + 2:off + 4])[0]
            off += 4 + 4 * words
        ssrc = struct.unpack("!I", data[8:12])[0]
        payload = data[off:]
        with lock:
            state["rtp"][ssrc] = state["rtp"].get(ssrc, 0) + 1
            if ssrc not in state["tracks"]:
                return None
            headers = []
            for listener in state["listeners"].values():
                headers.append(struct.pack("!BBHII", 0x80, 111, listener["seq"] & 0xFFFF,
                                           listener["ts"] & 0xFFFFFFFF, listener["ssrc"]))
                listener["seq"] += 1
                listener["ts"] += 960
        if not headers:
            return None
        return bytes([len(headers)]) + b"".join(headers) + payload

    pc_side = PCSide(mix, args.host) if args.pc else None

    def record(method, request):
        with lock:
            state["calls"].append({"method": method, "request": json_format.MessageToDict(
                request, preserving_proto_field_name=True, including_default_value_fields=True)})

    class Hub(pbg.AudioHubServicer):
        def LaunchEvent(self, request, context):
            record("LaunchEvent", request)
            return pb.LaunchResp()

        def AttachSpeaker(self, request, context):
            record("AttachSpeaker", request)
            with lock:
                state["listeners"][request.SpeakerID] = {"ssrc": request.MixedTrackSSRC, "seq": 1000, "ts": 0}
                state["mic"][request.SpeakerID] = request.MicState
            return pb.AttachSpeakerResp()

        def DetachSpeaker(self, request, context):
            record("DetachSpeaker", request)
            with lock:
                state["listeners"].pop(request.SpeakerID, None)
            return pb.DetachSpeakerResp()

        def SetEventLiveState(self, request, context):
            record("SetEventLiveState", request)
            with lock:
                return pb.SetEventLiveStateResp(AudiohubID=state["id"])

        def GetActiveVoiceDetect(self, request, context):
            record("GetActiveVoiceDetect", request)
            return pb.GetActiveVoiceDetectResp()

        def SetMicState(self, request, context):
            record("SetMicState", request)
            with lock:
                state["mic"][request.SpeakerID] = request.State
            return pb.SetMicStateResp()

        def SetNoiseSuppressionState(self, request, context):
            record("SetNoiseSuppressionState", request)
            return pb.SetNoiseSuppressionStateResp()

        def AddTrack(self, request, context):
            record("AddTrack", request)
            with lock:
                state["tracks"][request.SSRCTrack] = request.SpeakerID
            return pb.AddTrackResp()

        def ConnectSFUPC(self, request, context):
            record("ConnectSFUPC", request)
            if pc_side is None:
                return pb.ConnectSFUPCResp(SDP="answer:" + request.SDP)
            return pb.ConnectSFUPCResp(SDP=pc_side.answer(request.SDP))

        def ConnectSFUDirect(self, request, context):
            record("ConnectSFUDirect", request)
            host, port = request.SfuUDPAddress.rsplit(":", 1)
            with lock:
                state["sfu"] = (host, int(port))
            return pb.ConnectSFUDirectResp(AudiohubUDPPort=udp.getsockname()[1])

    def mix_loop():
        while True:
            try:
                data, _ = udp.recvfrom(65536)
            except OSError:
                return
            out = mix(data)
            with lock:
                sfu = state["sfu"]
            if out is not None and sfu is not None:
                mixes_out.sendto(out, sfu)

    server = testscript.relaxed_server()
    pbg.add_AudioHubServicer_to_server(Hub(), server)
    grpc_port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    threading.Thread(target=mix_loop, daemon=True).start()
    print(json.dumps({"grpc_port": grpc_port, "udp_port": udp.getsockname()[1]}), flush=True)

    for line in sys.stdin:
        cmd = line.split()
        if not cmd:
            continue
        with lock:
            if cmd[0] == "calls":
                reply = {"calls": state["calls"], "rtp": {str(k): v for k, v in state["rtp"].items()}}
            elif cmd[0] == "id":
                state["id"] = cmd[1] if len(cmd) > 1 else ""
                reply = {"ok": True}
            else:
                reply = {"error": "unknown command"}
        print(json.dumps(reply), flush=True)
    server.stop(None)
    udp.close()


if __name__ == "__main__":
    main()
