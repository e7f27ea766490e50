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

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request

import grpc

import sfu_harness
from sfu_harness import PYTHON, FakeHub, FakeMediaController, SfuProcess, free_port, poll  # noqa: F401

ARGS = None


def Chromium(name):
    return sfu_harness.Chromium(ARGS.node, ARGS.browser_dir, name)


class Conference(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from mediacontroller import mediacontroller_pb2
        from signalling import signalling_pb2
        cls.mcpb, cls.sigpb = mediacontroller_pb2, signalling_pb2
        cls.tmp = tempfile.mkdtemp(prefix="sfu-e2e-")
        cls.mc = FakeMediaController()
        cls.hub = FakeHub(ARGS.fake_hub, ARGS.proto_dir, "hub-1", pc=ARGS.connect_mode == "pc", hosts=ARGS.hub_host)
        cls.hub_ports = cls.hub.ports
        cls.consul = subprocess.Popen([PYTHON, ARGS.fake_consul], stdout=subprocess.PIPE, text=True)
        cls.consul_port = int(cls.consul.stdout.readline().split()[1])

        def tune(doc):
            doc["audiohub"].update(connectMode=ARGS.connect_mode, pingTime="1s")
        try:
            cls.node = SfuProcess(ARGS.sfu, ARGS.config, cls.tmp, cls.mc.port, cls.consul_port, tune)
        except BaseException:
            # A helper left running would hold the test runner's output open,
            # and the runner would wait for it long after the test has failed.
            cls.hub.close()
            cls.consul.kill()
            cls.consul.wait()
            cls.consul.stdout.close()
            cls.mc.server.stop(None)
            raise
        cls.pb = cls.node.pb
        cls.sfu, cls.sfu_err, cls.stub = cls.node.proc, cls.node.err, cls.node.stub
        cls.grpc_port, cls.live, cls.live_lock = cls.node.grpc_port, cls.node.live, cls.node.live_lock

    @classmethod
    def tearDownClass(cls):
        cls.node.close()
        cls.hub.close()
        cls.consul.kill()
        cls.consul.wait()
        cls.consul.stdout.close()
        cls.mc.server.stop(None)
        if os.environ.get("E2E_KEEP"):
            print("kept", cls.tmp)
        else:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def sfu_log(self):
        return self.node.log()

    def hub_calls(self):
        return self.hub.calls()

    def start_event(self, ev):
        self.node.start_event(ev, "sfu-1", "hub-1", self.hub_ports["grpc_port"])

    def join(self, ev, session, peer):
        pb = self.pb
        roles = (("camera", pb.SendOnly, pb.Video), ("mic", pb.SendOnly, pb.Audio),
                 ("view", pb.RecvOnly, pb.Video), ("listen", pb.RecvOnly, pb.Audio))
        sfu_harness.join(self.node, self.sigpb, ev, session, peer, roles, expect_ids=("sfu-1", "hub-1"))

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

    def more(parser):
        parser.add_argument("--connect-mode", choices=("direct", "pc"), default="direct")
        # Where the SFU's link to the hub gathers besides loopback: the hub's
        # peer connection answers from there too.
        parser.add_argument("--hub-host", action="append", default=[])
    ARGS, rest = sfu_harness.parse_args(("--sfu", "--proto-dir", "--node", "--browser-dir", "--fake-hub",
                                         "--fake-consul", "--config"), more)
    sfu_harness.run_tests(ARGS.proto_dir, rest)

if __name__ == "__main__":
    main()
