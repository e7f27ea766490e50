"""One conference through the real sfu process, as the platform drives it.

The platform's side is this script (python grpcio): it starts an event,
brings in two Chromium participants with ReceiveOffer (the offer in its
envelope) and AddIceCandidates, keeps the event alive with SetEventLive,
subscribes each participant to the other's camera and checks that video is
decoded on both sides, changes quality and tile mode, switches a camera off
and on again, hears both microphones on the fake audio hub (in the
"direct" or "pc" mode that --connect-mode names), checks that each
participant receives the mix the hub returns, removes a participant and stops
the event. Then the hub names itself
differently, which the SFU reports to the fake media controller as a dead hub,
and a SIGTERM deregisters the instance from the fake Consul, stops the live
event and ends the process with status 0.

Runs inside a network namespace with only loopback (see CMakeLists.txt).
"""

import argparse
import base64
import gzip
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
from concurrent import futures

import grpc
import yaml

ARGS = None
PYTHON = "/usr/bin/python3"
RELAXED_KEEPALIVE = [("grpc.keepalive_permit_without_calls", 1),
                     ("grpc.http2.min_ping_interval_without_data_ms", 10000),
                     ("grpc.http2.max_ping_strikes", 0)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def poll(predicate, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def envelope(kind, sdp):
    body = json.dumps({"type": kind, "sdp": sdp}, separators=(",", ":")).encode()
    return base64.b64encode(gzip.compress(body)).decode()


def open_envelope(text):
    return json.loads(gzip.decompress(base64.b64decode(text)))


def candidate_envelope(line, mid, index):
    body = json.dumps({"candidate": line, "sdpMid": mid, "sdpMLineIndex": index}, separators=(",", ":"))
    return base64.b64encode(body.encode()).decode()


class FakeMediaController(grpc.GenericRpcHandler):
    """Answers every media-controller method with an empty message and
    records the calls."""

    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=8), handlers=[self],
                                  options=RELAXED_KEEPALIVE)
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()

    def service(self, details):
        method = details.method.rsplit("/", 1)[-1]

        def unary(request, context):
            with self.lock:
                self.calls.append((method, request))
            return b""

        return grpc.unary_unary_rpc_method_handler(unary)

    def requests(self, method, cls):
        with self.lock:
            return [cls.FromString(r) for m, r in self.calls if m == method]


class LineProcess:
    """A child process that speaks one JSON object per line on stdout."""

    def __init__(self, argv, name):
        self.name = name
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if not line.startswith("{"):
                continue
            with self.cv:
                self.lines.append(json.loads(line))
                self.cv.notify_all()

    def next_where(self, pred, timeout, start=0):
        end = time.monotonic() + timeout
        with self.cv:
            i = start
            while True:
                while i < len(self.lines):
                    if pred(self.lines[i]):
                        return self.lines[i]
                    i += 1
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    self.err.seek(0)
                    raise AssertionError("%s: nothing matching in time\n%s" % (
                        self.name, self.err.read().decode(errors="replace")[-3000:]))
                self.cv.wait(left)

    def send(self, obj):
        self.proc.stdin.write((obj if isinstance(obj, str) else json.dumps(obj)) + "\n")
        self.proc.stdin.flush()

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.err.close()


class Chromium(LineProcess):
    def __init__(self, name):
        super().__init__([ARGS.node, os.path.join(ARGS.browser_dir, "chromium_peer.js"), "--recv-audio"], name)
        offer = self.next_where(lambda l: l.get("type") == "offer", 120)
        self.offer, self.mids = offer["sdp"], offer["mids"]

    def latest(self, entry, counter):
        """The newest stats line's counter of an inbound entry; 0 before it appears."""
        with self.cv:
            for l in reversed(self.lines):
                if l.get("event") == "stats" and l.get(entry):
                    return l[entry][counter]
        return 0

    def decoded(self):
        return self.latest("inbound", "framesDecoded")

    def audio_received(self):
        return self.latest("inboundAudio", "packetsReceived")

    def state(self):
        with self.cv:
            for l in reversed(self.lines):
                if l.get("event") == "stats":
                    return l["state"]
        return None


class Conference(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from sfu import sfu_pb2, sfu_pb2_grpc
        from mediacontroller import mediacontroller_pb2
        from signalling import signalling_pb2
        cls.pb, cls.mcpb, cls.sigpb = sfu_pb2, mediacontroller_pb2, signalling_pb2
        cls.tmp = tempfile.mkdtemp(prefix="sfu-e2e-")
        cls.mc = FakeMediaController()
        hub_argv = [PYTHON, ARGS.fake_hub, "--proto-dir", ARGS.proto_dir, "--id", "hub-1"]
        if ARGS.connect_mode == "pc":
            hub_argv.append("--pc")
            for host in ARGS.hub_host:
                hub_argv += ["--host", host]
        cls.hub = LineProcess(hub_argv, "hub")
        cls.hub_ports = cls.hub.next_where(lambda l: "grpc_port" in l, 60)
        cls.consul = subprocess.Popen([PYTHON, ARGS.fake_consul], stdout=subprocess.PIPE, text=True)
        cls.consul_port = int(cls.consul.stdout.readline().split()[1])

        cls.grpc_port = free_port()
        with open(ARGS.config) as f:
            doc = yaml.safe_load(f)
        doc["grpc"].update(isEnabled=True, host="127.0.0.1", port=cls.grpc_port)
        doc["http"].update(isEnabled=True, host="127.0.0.1", port=free_port())
        doc["mediacontrollerGateway"]["addresses"] = [{"host": "127.0.0.1", "port": cls.mc.port}]
        doc["audiohub"].update(connectMode=ARGS.connect_mode, pingTime="1s")
        doc["lumo"].update(maxPingTime="15s")
        doc["log"].update(level="info", encoding="json")
        doc["consul"].update(enabled=True, agentHTTPAddr="127.0.0.1:%d" % cls.consul_port, serviceGroup="sfu",
                             serviceIface="lo", reRegisterTime="1s", serviceCheckProtocol="http",
                             serviceCheckEndpoint="/ping")
        path = os.path.join(cls.tmp, "sfu.yaml")
        with open(path, "w") as f:
            yaml.safe_dump(doc, f)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("GRPC_", "HTTP_", "CONSUL_", "MEDIACONTROLLER"))}
        cls.sfu_err = open(os.path.join(cls.tmp, "sfu.log"), "w+")
        cls.sfu = subprocess.Popen([ARGS.sfu, "-config", path], stdout=subprocess.DEVNULL, stderr=cls.sfu_err,
                                   env=env, cwd=cls.tmp)
        cls.channel = grpc.insecure_channel("127.0.0.1:%d" % cls.grpc_port, options=RELAXED_KEEPALIVE)
        grpc.channel_ready_future(cls.channel).result(timeout=90)
        cls.stub = sfu_pb2_grpc.SfuStub(cls.channel)
        cls.live = set()
        cls.live_lock = threading.Lock()
        cls.stop_live = threading.Event()
        threading.Thread(target=cls.keep_alive, daemon=True).start()

    @classmethod
    def keep_alive(cls):
        # The platform's liveness call, about every second, for the events it runs.
        while not cls.stop_live.wait(1.0):
            with cls.live_lock:
                events = list(cls.live)
            for ev in events:
                try:
                    cls.stub.SetEventLive(cls.pb.SetEventLiveRequest(EventID=ev), timeout=10)
                except grpc.RpcError:
                    pass

    @classmethod
    def tearDownClass(cls):
        cls.stop_live.set()
        cls.channel.close()
        if cls.sfu.poll() is None:
            cls.sfu.kill()
            cls.sfu.wait()
        cls.hub.close()
        cls.consul.kill()
        cls.consul.wait()
        cls.consul.stdout.close()
        cls.mc.server.stop(None)
        cls.sfu_err.close()
        if os.environ.get("E2E_KEEP"):
            print("kept", cls.tmp)
        else:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def sfu_log(self):
        self.sfu_err.flush()
        with open(self.sfu_err.name) as f:
            return f.read()

    def hub_calls(self):
        # Counted before asking: a quick reply must not land before the
        # point the search starts from.
        with self.hub.cv:
            start = len(self.hub.lines)
        self.hub.send("calls")
        return self.hub.next_where(lambda l: "calls" in l, 30, start=start)

    def start_event(self, ev):
        pb = self.pb
        self.stub.StartEvent(pb.StartEventRequest(
            EventID=ev, SfuID="sfu-1", AudioHubID="hub-1", SfuSelfAddress=pb.Address(IP="127.0.0.1"),
            AudioMixerAddress=pb.Address(IP="127.0.0.1", Port=self.hub_ports["grpc_port"])), timeout=30)
        with self.live_lock:
            self.live.add(ev)

    def join(self, ev, session, peer):
        pb = self.pb
        req = pb.ReceiveOfferRequest(EventID=ev, SessionID=session, UserID="user-" + session,
                                     Sdp=envelope("offer", peer.offer), IsVideoEnabled=True, IsAudioEnabled=True,
                                     ClientName=self.sigpb.WEB)
        roles = (("camera", pb.SendOnly, pb.Video), ("mic", pb.SendOnly, pb.Audio),
                 ("view", pb.RecvOnly, pb.Video), ("listen", pb.RecvOnly, pb.Audio))
        for role, direction, kind in roles:
            mid = peer.mids[role]
            req.Transceivers[mid].CopyFrom(pb.Transceiver(ID=mid, SessionID=session, Direction=direction, Type=kind))
        resp = self.stub.ReceiveOffer(req, timeout=30)
        self.assertEqual((resp.SfuID, resp.AudioHubID), ("sfu-1", "hub-1"))
        self.assertEqual(set(resp.AddedTransceivers), {peer.mids[role] for role, _, _ in roles})
        answer = open_envelope(resp.Sdp)
        self.assertEqual(answer["type"], "answer")
        peer.send({"type": "answer", "sdp": answer["sdp"]})
        # The offer carries its candidates already; one is trickled as well.
        line = next(l for l in peer.offer.split("\r\n") if l.startswith("a=candidate:"))
        self.stub.AddIceCandidates(pb.AddIceCandidatesRequest(
            EventID=ev, SessionID=session, Candidates=[candidate_envelope(line[2:], "0", 0)]), timeout=30)

    def test_conference(self):
        pb = self.pb
        self.start_event("conf")
        a, b = Chromium("chromium-a"), Chromium("chromium-b")
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        self.join("conf", "sa", a)
        self.join("conf", "sb", b)

        connected = poll(lambda: {r.SessionID for r in self.mc.requests("UserMediaConnected",
                                                                           self.sigpb.UserMediaConnectedRequest)}
                         >= {"sa", "sb"}, 120, "UserMediaConnected for both")
        self.assertTrue(connected)
        for r in self.mc.requests("UserMediaConnected", self.sigpb.UserMediaConnectedRequest):
            self.assertEqual((r.EventID, r.UserID), ("conf", "user-" + r.SessionID))

        self.stub.GetVideoFromUser(pb.GetVideoFromUserRequest(EventID="conf", SessionID="sa", TransceiverID="2",
                                                              FromSessionID="sb"), timeout=30)
        self.stub.GetVideoFromUser(pb.GetVideoFromUserRequest(EventID="conf", SessionID="sb", TransceiverID="2",
                                                              FromSessionID="sa"), timeout=30)
        poll(lambda: a.decoded() > 30 and b.decoded() > 30, 120, "each participant decoding the other's camera")
        self.stub.ChangeVideoQuality(pb.ChangeVideoQualityRequest(EventID="conf", SessionID="sa", Quality=pb.GOOD),
                                     timeout=30)
        self.stub.ChangeConferenceState(pb.ChangeConferenceStateRequest(EventID="conf", UsersCount=2), timeout=30)
        r = self.stub.ChangeTileMode(pb.ChangeTileModeRequest(
            EventID="conf", SessionID="sa", tilesParams=pb.TilesParams(mode=pb.MOSAIC)), timeout=30)
        self.assertFalse(r.sidePanelParams.lastVadSessionID)
        before = a.decoded()
        poll(lambda: a.decoded() > before + 30, 60, "video still flowing after the quality and tile changes")

        # The publisher's camera switched off: nothing more reaches its viewer.
        self.stub.ChangeVideoState(pb.ChangeVideoStateRequest(EventID="conf", SessionID="sb", IsVideoEnabled=False),
                                   timeout=30)

        def stalled():
            first = a.decoded()
            time.sleep(2)
            return a.decoded() == first
        poll(stalled, 30, "the viewer's video stopping with the camera")
        self.stub.ChangeVideoState(pb.ChangeVideoStateRequest(EventID="conf", SessionID="sb", IsVideoEnabled=True),
                                   timeout=30)
        self.stub.GetVideoFromUser(pb.GetVideoFromUserRequest(EventID="conf", SessionID="sa", TransceiverID="2",
                                                              FromSessionID="sb"), timeout=30)
        before = a.decoded()
        poll(lambda: a.decoded() > before + 30, 60, "video again once the camera is back")

        # Both microphones reach the hub, each on the SSRC the SFU announced.
        def heard():
            reply = self.hub_calls()
            tracks = {c["request"]["SSRCTrack"]: c["request"]["SpeakerID"] for c in reply["calls"]
                      if c["method"] == "AddTrack"}
            speakers = {tracks[int(s)] for s, n in reply["rtp"].items() if int(s) in tracks and n > 20}
            return speakers >= {"sa", "sb"}
        poll(heard, 60, "both microphones on the hub")

        # The hub reached in the configured mode, and each listener gets its mix back from it.
        methods = {c["method"] for c in self.hub_calls()["calls"]}
        connect = {"direct": "ConnectSFUDirect", "pc": "ConnectSFUPC"}
        self.assertIn(connect[ARGS.connect_mode], methods)
        self.assertNotIn(connect["pc" if ARGS.connect_mode == "direct" else "direct"], methods)
        poll(lambda: a.audio_received() > 0 and b.audio_received() > 0, 60, "the mix reaching both listeners")
        before = (a.audio_received(), b.audio_received())
        poll(lambda: a.audio_received() > before[0] + 50 and b.audio_received() > before[1] + 50, 60,
             "each listener's mix still arriving")

        self.stub.StopUser(pb.StopUserRequest(EventID="conf", SessionID="sb"), timeout=30)

        def gone():
            try:
                self.stub.ChangeMicState(pb.ChangeMicStateRequest(EventID="conf", SessionID="sb"), timeout=30)
            except grpc.RpcError as e:
                return (e.code(), e.details()) == (grpc.StatusCode.NOT_FOUND, "user not found")
            return False
        poll(gone, 30, "the stopped participant removed")
        self.stub.StopEvent(pb.StopEventRequest(EventID="conf"), timeout=30)
        with self.live_lock:
            self.live.discard("conf")
        with self.assertRaises(grpc.RpcError) as cm:
            self.stub.ChangeMicState(pb.ChangeMicStateRequest(EventID="conf", SessionID="sa"), timeout=30)
        self.assertEqual((cm.exception.code(), cm.exception.details()), (grpc.StatusCode.NOT_FOUND, "event not exist"))
        poll(lambda: a.state() in ("disconnected", "failed", "closed"), 60, "the participant's connection ending")
        log = self.sfu_log()
        self.assertIn("lumo sb done", log)
        self.assertIn("event stopped", log)

    def test_z_dead_hub_then_sigterm(self):
        # Runs last (unittest sorts by name): it ends the process.
        self.start_event("late")
        self.hub.send("id hub-other")
        restart = poll(lambda: self.mc.requests("RestartDeadAudiohub", self.mcpb.RestartDeadAudiohubRequest), 30,
                       "RestartDeadAudiohub on the media controller")[0]
        self.assertEqual((restart.EventID, restart.AudioHubID, restart.SfuInitiatorID), ("late", "hub-1", "sfu-1"))

        def registered():
            with urllib.request.urlopen("http://127.0.0.1:%d/_test/services" % self.consul_port, timeout=10) as r:
                return [s["ID"] for s in json.loads(r.read())]
        node_id = poll(registered, 30, "registration in Consul")[0]
        self.sfu.send_signal(signal.SIGTERM)
        self.assertEqual(self.sfu.wait(timeout=60), 0)
        self.assertNotIn(node_id, registered())
        log = self.sfu_log()
        self.assertIn("SFU graceful down, sig = terminated", log)
        self.assertIn("deregister service %s complete" % node_id, log)
        tail = log[log.index("SFU graceful down"):]
        self.assertIn("event stopped", tail)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for flag in ("--sfu", "--proto-dir", "--node", "--browser-dir", "--fake-hub", "--fake-consul", "--config"):
        parser.add_argument(flag, required=True)
    parser.add_argument("--connect-mode", choices=("direct", "pc"), default="direct")
    # Where the SFU's link to the hub gathers besides loopback: the hub's
    # peer connection answers from there too.
    parser.add_argument("--hub-host", action="append", default=[])
    ARGS, rest = parser.parse_known_args()
    sys.path.insert(0, os.path.join(ARGS.proto_dir, "testing"))
    import pystubs
    out = pystubs.generate(ARGS.proto_dir)
    try:
        unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
    finally:
        shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()
