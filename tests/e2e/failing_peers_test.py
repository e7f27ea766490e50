"""Peers of the sfu process that fail while a conference runs.

In each class one sfu process serves one event in which an aiortc publisher
sends its camera and microphone and an aiortc viewer watches the camera.
Around them one peer at a time fails; the SFU must say so clearly and the
viewer's video must go on:
  - FailingPeers: the audio hub is killed (in the "direct" or "pc" mode that
    --connect-mode names): the ping notices, the media controller is asked to
    restart it, and once a new hub is announced with AudioHubRestarted the
    publisher's microphone reaches the new hub. Consul hangs, then is gone:
    the readiness endpoint says so. A participant vanishes without a word
    (its process killed): the ICE liveness rule ends its session and its
    /metrics series go. The media controller hangs, then is gone: the calls
    that need it end with an error within the client deadline.
  - S3Down: s3rver is killed while the sessions' objects are uploaded: the
    dump is dropped with a line, and shutdown does not hang on it.
  - FullDiskTdump, FullDiskPcap: file dumps on a tmpfs that fills within
    seconds: each session's dump stops with one line.
  - PeerSfuRestart: the peer SFU of a cascade is killed and started again;
    the link is rebuilt and the viewer decodes again.

Runs inside a network namespace with only loopback, and a mount namespace
for the tmpfs (see CMakeLists.txt).
"""

import json
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request
import uuid

import grpc

import cascade_test
import sfu_harness
from sfu_harness import PYTHON, Aiortc, FakeHub, FakeMediaController, S3rver, SfuProcess, poll

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "proto", "testing"))
import testscript  # noqa: E402

ARGS = None
EVENT = "failing"
BUCKET = "dumps"
# The shipped client deadline of calls to the media controller and hub
# (configs/local.yaml), and the slack a loaded machine may add to it.
CLIENT_TIMEOUT, SLACK = 5, 5


class Conference(unittest.TestCase):
    """One sfu process, its hub and controller, and an event in which the
    publisher sends its camera and microphone and the viewer watches the
    camera. A subclass changes the configuration with tune(doc)."""
    PUBLISHER, VIEWER = "pub", "viewer"
    CONSUL = False

    @classmethod
    def tune(cls, doc):
        doc["audiohub"].update(connectMode=ARGS.connect_mode, pingTime="1s")

    @classmethod
    def setUpClass(cls):
        from mediacontroller import mediacontroller_pb2
        from signalling import signalling_pb2
        cls.mcpb, cls.sigpb = mediacontroller_pb2, signalling_pb2
        cls.tmp = tempfile.mkdtemp(prefix="sfu-e2e-failing-")
        cls.node = cls.consul = cls.consul_port = None
        cls.closers = []
        cls.mc = FakeMediaController()
        try:
            cls.hub = cls.new_hub("hub-1")
            if cls.CONSUL:
                cls.consul = subprocess.Popen([PYTHON, ARGS.fake_consul], stdout=subprocess.PIPE, text=True)
                cls.consul_port = int(cls.consul.stdout.readline().split()[1])
            cls.before_start()
            cls.node = SfuProcess(ARGS.sfu, ARGS.config, cls.tmp, cls.mc.port, cls.consul_port, cls.tune)
            cls.pb = cls.node.pb
            cls.node.start_event(EVENT, "sfu-1", "hub-1", cls.hub.ports["grpc_port"])
            cls.publisher = cls.participant(cls.PUBLISHER, ["--publish"])
            cls.viewer = cls.participant(cls.VIEWER, ["--subscribe"])
            cls.watch(cls.VIEWER, cls.viewer, cls.PUBLISHER)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def before_start(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        for closable in reversed(cls.closers):
            closable.close()
        if cls.node is not None:
            cls.node.close()
        if cls.consul is not None:
            if cls.consul.poll() is None:
                cls.consul.kill()
            cls.consul.wait()
            cls.consul.stdout.close()
        cls.mc.server.stop(None)
        cls.after_stop()
        sfu_harness.remove_tmp(cls.tmp)

    @classmethod
    def after_stop(cls):
        pass

    @classmethod
    def new_hub(cls, hub_id):
        hub = FakeHub(ARGS.fake_hub, ARGS.proto_dir, hub_id, pc=ARGS.connect_mode == "pc")
        cls.closers.append(hub)
        return hub

    @classmethod
    def participant(cls, session, flags, connected=True):
        """An aiortc participant in the event; with `connected`, once the SFU
        has reported it to the media controller."""
        pb = cls.pb
        peer = Aiortc(session, flags)
        cls.closers.append(peer)
        roles = []
        if "--publish" in flags:
            roles += [("camera", pb.SendOnly, pb.Video), ("mic", pb.SendOnly, pb.Audio)]
        if "--subscribe" in flags:
            roles.append(("view", pb.RecvOnly, pb.Video))
        sfu_harness.join(cls.node, cls.sigpb, EVENT, session, peer, roles, trickle=connected)
        if connected:
            poll(lambda: session in cls.connected(), 60, "UserMediaConnected for " + session)
        return peer

    @classmethod
    def connected(cls):
        return {r.SessionID for r in cls.mc.requests("UserMediaConnected", cls.sigpb.UserMediaConnectedRequest)}

    @classmethod
    def watch(cls, viewer, peer, publisher, timeout=60):
        cls.node.stub.GetVideoFromUser(cls.pb.GetVideoFromUserRequest(
            EventID=EVENT, SessionID=viewer, TransceiverID=peer.mids["view"], FromSessionID=publisher), timeout=30)
        poll(lambda: peer.frames() > 10, timeout, viewer + " decoding " + publisher)

    def assert_viewer_decoding(self, what):
        before = self.viewer.frames()
        poll(lambda: self.viewer.frames() > before + 10, 30, "the viewer's video still flowing " + what)

    def gone(self, session):
        """True once the event no longer knows the session."""
        try:
            self.node.stub.ChangeMicState(self.pb.ChangeMicStateRequest(EventID=EVENT, SessionID=session),
                                          timeout=30)
        except grpc.RpcError as e:
            return (e.code(), e.details()) == (grpc.StatusCode.NOT_FOUND, "user not found")
        return False

    @staticmethod
    def hub_ssrc(hub, speaker):
        for c in hub.calls()["calls"]:
            if c["method"] == "AddTrack" and c["request"]["SpeakerID"] == speaker:
                return int(c["request"]["SSRCTrack"])
        return None

    @staticmethod
    def hub_rtp(hub, ssrc):
        return hub.calls()["rtp"].get(str(ssrc), 0)

    def sigterm(self):
        """SIGTERM ends the process with status 0 in its own time."""
        self.node.proc.send_signal(signal.SIGTERM)
        self.assertEqual(self.node.proc.wait(timeout=60), 0, self.node.log()[-3000:])


class FailingPeers(Conference):
    CONSUL = True

    # The cases run in the order of their names; the media controller's
    # goes last, as the others need it.
    def test_a_audio_hub_killed(self):
        pb = self.pb
        mic = self.hub_ssrc(self.hub, self.PUBLISHER)
        poll(lambda: self.hub_rtp(self.hub, mic) > 20, 30, "the microphone on the first hub")
        asked = len(self.mc.requests("RestartDeadAudiohub", self.mcpb.RestartDeadAudiohubRequest))
        self.hub.proc.kill()
        self.hub.proc.wait()
        restart = poll(lambda: self.mc.requests("RestartDeadAudiohub", self.mcpb.RestartDeadAudiohubRequest)[asked:],
                       30, "RestartDeadAudiohub on the media controller")[0]
        self.assertEqual((restart.EventID, restart.AudioHubID, restart.SfuInitiatorID), (EVENT, "hub-1", "sfu-1"))
        self.assertTrue(self.node.log_lines("Event was died on audiohub! will restart!"))
        self.assert_viewer_decoding("with the hub dead")

        hub = self.new_hub("hub-2")
        self.node.stub.AudioHubRestarted(pb.AudioHubRestartedRequest(
            EventID=EVENT, AudiohubID="hub-2",
            AudioMixerAddress=pb.Address(IP="127.0.0.1", Port=hub.ports["grpc_port"])), timeout=30)
        mic = poll(lambda: self.hub_ssrc(hub, self.PUBLISHER), 30, "the microphone announced to the new hub")
        poll(lambda: self.hub_rtp(hub, mic) > 20, 30, "the microphone reaching the new hub")
        self.assert_viewer_decoding("after the hub's restart")

    def test_b_consul_down(self):
        def ready():
            status, body = self.node.get("/api/v1/ready")
            return status, json.loads(body)

        status, body = ready()
        self.assertEqual((status, body["status"], body["health"]["Consul"]), (200, "OK", True), body)
        # An agent that hangs, then one that is gone: readiness answers within
        # the agent's request timeout and says which component fails.
        for fault in ("hang", "killed"):
            with self.subTest(fault=fault):
                if fault == "hang":
                    self.consul_mode("hang")
                else:
                    self.consul.kill()
                    self.consul.wait()

                def warned():
                    started = time.monotonic()
                    status, body = ready()
                    self.assertLess(time.monotonic() - started, CLIENT_TIMEOUT + SLACK, body)
                    return body if (status, body["status"]) == (200, "WARN") else None
                body = poll(warned, 60, "readiness reporting Consul")
                self.assertFalse(body["health"]["Consul"], body)
                self.assertTrue(any(e.startswith("Consul: consul health check failed") for e in
                                    body["health"]["errors"]), body)
                self.assertEqual(self.node.get("/api/v1/health")[0], 200)
                self.node.stub.ChangeConferenceState(self.pb.ChangeConferenceStateRequest(
                    EventID=EVENT, UsersCount=2), timeout=30)
                self.assert_viewer_decoding("without Consul")

    def consul_mode(self, mode):
        req = urllib.request.Request("http://127.0.0.1:%d/_test/mode" % self.consul_port, method="POST",
                                     data=json.dumps({"mode": mode}).encode())
        with urllib.request.urlopen(req, timeout=10):
            pass

    def test_c_vanished_participant(self):
        gone = self.participant("vanishing", ["--publish", "--subscribe"])
        self.watch("vanishing", gone, self.PUBLISHER)
        # Its stats series are there before it goes, so that their absence
        # afterwards says something.
        poll(lambda: self.node.series_naming("vanishing"), 30, "series of the vanishing participant")
        gone.vanish()
        started = time.monotonic()
        poll(lambda: self.node.log_lines("lumo vanishing done"), 60, "the vanished session ended")
        took = time.monotonic() - started
        self.assertTrue(self.gone("vanishing"))
        poll(lambda: not self.node.series_naming("vanishing"), 30, "the vanished session's series gone")
        self.assertFalse(self.gone(self.VIEWER))
        self.assert_viewer_decoding("after the vanished session ended")
        print("vanished session ended after %.1f s" % took)

    def test_d_media_controller_down(self):
        pb = self.pb
        other = self.participant("other", ["--subscribe"])
        # A publisher on no SFU here: subscribing to it opens a cascade link,
        # which starts with the media controller's GetTechTurnsSFUOfferer.
        subscribe = pb.GetVideoFromUserRequest(EventID=EVENT, SessionID="other", TransceiverID=other.mids["view"],
                                               FromSessionID="elsewhere")
        release = threading.Event()
        self.addCleanup(release.set)

        def hang(request):
            release.wait(60)
            return b""
        for fault in ("hang", "gone"):
            with self.subTest(fault=fault):
                if fault == "hang":
                    with self.mc.lock:
                        self.mc.handlers["GetTechTurnsSFUOfferer"] = hang
                else:
                    self.mc.server.stop(None)
                started = time.monotonic()
                with self.assertRaises(grpc.RpcError) as cm:
                    self.node.stub.GetVideoFromUser(subscribe, timeout=60)
                took = time.monotonic() - started
                self.assertLess(took, CLIENT_TIMEOUT + SLACK, cm.exception.details())
                self.assertNotEqual(cm.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED,
                                    "the SFU's answer, not the caller's deadline")
                self.assertIn({"hang": "DeadlineExceeded", "gone": "Unavailable"}[fault], cm.exception.details())
                self.assert_viewer_decoding("with the media controller " + fault)
        # A participant that connects meanwhile cannot be reported: its
        # session is stopped, with a line that says why; nobody else's is.
        # (It may be gone before a trickled candidate could reach it.)
        self.participant("late", ["--subscribe"], connected=False)
        poll(lambda: self.node.log_lines("error send connected message, will stop lumo!"), 60,
             "the unreported session stopped")
        poll(lambda: self.gone("late"), 30, "the unreported session gone")
        self.assertFalse(self.gone(self.VIEWER))
        self.assert_viewer_decoding("after the unreported session stopped")


class DumpFaults(Conference):
    """Dumps on, in the form a subclass names, for sessions whose IDs are
    UUIDs as the dump names need."""
    PUBLISHER, VIEWER = str(uuid.uuid4()), str(uuid.uuid4())
    DUMP_MODE = WRITE_MODE = None

    @classmethod
    def setUpClass(cls):
        if cls.WRITE_MODE is None:
            raise unittest.SkipTest("base class")
        super().setUpClass()

    @classmethod
    def tune(cls, doc):
        super().tune(doc)
        doc["dumps"].update(enabled=True, dumpMode=cls.DUMP_MODE, writeMode=cls.WRITE_MODE, s3Bucket=BUCKET,
                            kinds=["audio", "video", "screenSharing"])

    def lines_naming(self, text, session):
        return [l for l in self.node.log_lines(text) if session in json.dumps(l)]


class S3Down(DumpFaults):
    """s3rver killed while the sessions' objects are being uploaded."""
    DUMP_MODE, WRITE_MODE = "tdump", "s3"

    @classmethod
    def before_start(cls):
        if not S3rver.installed():
            testscript.missing_peer("s3rver not installed")
        cls.s3 = S3rver(BUCKET)
        cls.closers.append(cls.s3)
        # The keys come from the configuration alone.
        cls.saved_env = {k: os.environ.pop(k) for k in ("S3_ACCESS_KEY", "S3_SECRET_KEY") if k in os.environ}

    @classmethod
    def tune(cls, doc):
        super().tune(doc)
        doc["s3"].update(enabled=True, apiUrl="127.0.0.1:%d" % cls.s3.port, accessKey=S3rver.SECRET,
                         secretKey=S3rver.SECRET, useSsl=False)

    @classmethod
    def after_stop(cls):
        os.environ.update(getattr(cls, "saved_env", {}))

    def test_s3_down(self):
        late = str(uuid.uuid4())
        self.participant(late, ["--publish"])
        mic = poll(lambda: self.hub_ssrc(self.hub, late), 30, "the late publisher's microphone on the hub")
        poll(lambda: self.hub_rtp(self.hub, mic) > 50, 30, "the late publisher's microphone dumped a while")
        self.s3.kill()
        # The session's dump ends with the session; its object cannot be
        # completed, and the SFU says so.
        self.node.stub.StopUser(self.pb.StopUserRequest(EventID=EVENT, SessionID=late), timeout=30)
        poll(lambda: self.lines_naming("failed to put object at s3", late), 60, "the lost upload reported")
        self.assertTrue(self.node.log_lines("lumo %s done" % late))
        self.assert_viewer_decoding("with S3 down")
        # Shutdown waits for the uploads, which end with the same error.
        self.sigterm()
        for session in (self.PUBLISHER, self.VIEWER):
            self.assertTrue(self.lines_naming("failed to put object at s3", session), session)


class FullDisk(DumpFaults):
    """File dumps on a tmpfs of a few pages: the disk is full within seconds.
    The test mounts it, so it runs in a mount namespace of its own (see
    CMakeLists.txt)."""
    WRITE_MODE = "file"
    FULL = "No space left on device"

    @classmethod
    def before_start(cls):
        cls.dumps = os.path.join(cls.tmp, "dumps")
        os.makedirs(cls.dumps)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=128k", "tmpfs", cls.dumps], check=True)

    @classmethod
    def after_stop(cls):
        subprocess.run(["umount", cls.dumps], check=False)

    def test_full_disk(self):
        sessions = (self.PUBLISHER, self.VIEWER)
        poll(lambda: all(self.lines_naming(self.FULL, s) for s in sessions), 60,
             "the full disk reported for each session")
        self.assert_viewer_decoding("with the disk full")
        self.assert_viewer_decoding("a while later")
        # Each session's dump says once that it stopped, and why, however
        # many packets came after.
        for session in sessions:
            lines = self.lines_naming(self.FULL, session)
            self.assertEqual(len(lines), 1, lines[:5])
            self.assertIn("dump stopped", lines[0]["msg"], lines[0])
        self.sigterm()


class FullDiskTdump(FullDisk):
    DUMP_MODE = "tdump"


class FullDiskPcap(FullDisk):
    DUMP_MODE = "pcap"


class PeerSfuRestart(unittest.TestCase):
    """A cascade as cascade_test.py builds it, with aiortc participants: the
    viewer on SFU B watches the publisher on SFU A over the link. A is killed
    and started again, its event and publisher with it; B's side of the link
    fails, B rebuilds it through the media controller, and the viewer
    decodes again."""
    SFU_A, SFU_B, PUBLISHER, VIEWER = "sfu-a", "sfu-b", "pub", "viewer"

    @classmethod
    def setUpClass(cls):
        from signalling import signalling_pb2
        cls.sigpb = signalling_pb2
        cls.tmp = tempfile.mkdtemp(prefix="sfu-e2e-restart-")
        cls.a = cls.b = None
        cls.closers = []
        cls.mc = FakeMediaController({"ConnectToAnotherSFU": cls.relay})
        try:
            cls.hub_a = FakeHub(ARGS.fake_hub, ARGS.proto_dir, "hub-a")
            cls.hub_b = FakeHub(ARGS.fake_hub, ARGS.proto_dir, "hub-b")
            cls.closers += [cls.hub_a, cls.hub_b]
            cls.b = SfuProcess(ARGS.sfu, ARGS.config, cls.tmp, cls.mc.port, tune=cascade_test.settings(31000),
                               name=cls.SFU_B)
            cls.pb = cls.b.pb
            cls.b.start_event(EVENT, cls.SFU_B, "hub-b", cls.hub_b.ports["grpc_port"])
            cls.publisher = cls.start_a("")
            cls.viewer = Aiortc(cls.VIEWER, ["--subscribe"])
            cls.closers.append(cls.viewer)
            sfu_harness.join(cls.b, cls.sigpb, EVENT, cls.VIEWER, cls.viewer, [("view", cls.pb.RecvOnly, cls.pb.Video)])
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_a(cls, run):
        """SFU A (again), its event, and a publisher in it."""
        cls.a = SfuProcess(ARGS.sfu, ARGS.config, cls.tmp, cls.mc.port, tune=cascade_test.settings(30000),
                           name=cls.SFU_A + run)
        cls.a.start_event(EVENT, cls.SFU_A, "hub-a", cls.hub_a.ports["grpc_port"])
        publisher = Aiortc(cls.PUBLISHER + run, ["--publish"])
        cls.closers.append(publisher)
        pb = cls.pb
        sfu_harness.join(cls.a, cls.sigpb, EVENT, cls.PUBLISHER, publisher,
                         [("camera", pb.SendOnly, pb.Video), ("mic", pb.SendOnly, pb.Audio)])
        return publisher

    @classmethod
    def relay(cls, request):
        # To whichever process serves A now.
        return cls.a.channel.unary_unary("/sfu.Sfu/ConnectToAnotherSFU")(request, timeout=30)

    @classmethod
    def tearDownClass(cls):
        for closable in [cls.a, cls.b] + list(reversed(cls.closers)):
            if closable is not None:
                closable.close()
        cls.mc.server.stop(None)
        sfu_harness.remove_tmp(cls.tmp)

    def connects(self):
        return len(self.mc.requests("ConnectToAnotherSFU", self.pb.ConnectToAnotherSFURequest))

    def test_peer_sfu_restarted(self):
        pb = self.pb
        self.b.stub.GetVideoFromUser(pb.GetVideoFromUserRequest(
            EventID=EVENT, SessionID=self.VIEWER, TransceiverID=self.viewer.mids["view"],
            FromSessionID=self.PUBLISHER), timeout=60)
        poll(lambda: self.viewer.frames() > 10, 60, "the viewer decoding over the link")
        self.assertEqual(self.connects(), 1)

        self.a.proc.kill()
        self.a.proc.wait()
        self.a.close()
        self.publisher.vanish()
        started = time.monotonic()
        self.publisher = self.start_a("-2")
        poll(lambda: self.b.log_lines("remote user was filed. Start reconnect, sessionID=" + self.PUBLISHER), 60,
             "B rebuilding the link")
        before = self.viewer.frames()
        poll(lambda: self.viewer.frames() > before + 10, 90, "the viewer decoding again over the rebuilt link")
        self.assertGreaterEqual(self.connects(), 2)
        print("the viewer decoded again %.1f s after A's restart" % (time.monotonic() - started))
        for node in (self.a, self.b):
            node.stop_event(EVENT)


def main():
    global ARGS

    def more(parser):
        parser.add_argument("--connect-mode", choices=("direct", "pc"), default="direct")
        # Taken by every whole-process test; these participants are aiortc's.
        parser.add_argument("--node")
        parser.add_argument("--browser-dir")
    ARGS, rest = sfu_harness.parse_args(("--sfu", "--proto-dir", "--fake-hub", "--fake-consul", "--config"), more)
    sfu_harness.run_tests(ARGS.proto_dir, rest)


if __name__ == "__main__":
    main()
