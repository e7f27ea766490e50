"""A viewer on one sfu process watches a publisher on another through an
SFU-to-SFU link.

Two sfu processes on loopback, each with its own gRPC, HTTP and UDP ports and
its own fake audio hub, share one fake media controller (python grpcio). The
controller answers GetTechTurnsSFUOfferer with no ICE servers and relays
ConnectToAnotherSFU from the viewer's SFU (B) to the publisher's SFU (A) and
the answer back. A Chromium publisher on A sends its camera and a screen
share; a Chromium viewer on B subscribes to both with GetVideoFromUser and
GetContentFromUser, which makes B open the link, and decodes both. What B
reports on the link's state channel shows on A as the flags of the
sfu_interlinks_count series. A newer answer for the same offering SFU stops
A's side of the link; B rebuilds it with the same subscriptions and the
viewer decodes again. StopRemoteUser on B ends the link on both SFUs.

Runs inside a network namespace with only loopback (see CMakeLists.txt).
"""

import os
import shutil
import tempfile
import unittest

import sfu_harness
from sfu_harness import FakeHub, FakeMediaController, SfuProcess, poll

ARGS = None
EVENT = "cascade"
PUBLISHER, VIEWER = "pub", "viewer"
SFU_A, SFU_B = "sfu-a", "sfu-b"
LINK = (("event_id", EVENT), ("from_sfu", SFU_A), ("to_sfu", SFU_B), ("user_session_id", PUBLISHER))


def settings(lumo_first):
    """Disjoint UDP port ranges per process: participants' connections and
    links on 500 ports, audio-hub links on 500 more; the hub reached over
    plain UDP. Opening a link (the media controller's calls, the other
    SFU's answer, ICE) shares the client deadline: a loaded machine gets
    more than the shipped 5 s."""
    def tune(doc):
        doc["lumo"].update(minWebrtcPort=lumo_first, maxWebrtcPort=lumo_first + 499,
                           minInternalUDPPort=lumo_first + 500, maxInternalUDPPort=lumo_first + 999)
        doc["audiohub"].update(connectMode="direct")
        doc["grpc"].update(defaultClientTimeout="20s", defaultServerTimeout="40s")
    return tune


class Cascade(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from mediacontroller import mediacontroller_pb2
        from signalling import signalling_pb2
        cls.mcpb, cls.sigpb = mediacontroller_pb2, signalling_pb2
        cls.tmp = tempfile.mkdtemp(prefix="sfu-e2e-cascade-")
        cls.a = cls.b = cls.hub_a = cls.hub_b = None
        cls.mc = FakeMediaController({"ConnectToAnotherSFU": cls.relay})
        try:
            cls.hub_a = FakeHub(ARGS.fake_hub, ARGS.proto_dir, "hub-a")
            cls.hub_b = FakeHub(ARGS.fake_hub, ARGS.proto_dir, "hub-b")
            cls.a = SfuProcess(ARGS.sfu, ARGS.config, cls.tmp, cls.mc.port, tune=settings(30000), name=SFU_A)
            cls.b = SfuProcess(ARGS.sfu, ARGS.config, cls.tmp, cls.mc.port, tune=settings(31000), name=SFU_B)
            cls.pb = cls.a.pb
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def relay(cls, request):
        # The media controller passes the offer on to the SFU that hosts the
        # publisher and returns its answer as it comes.
        call = cls.a.channel.unary_unary("/sfu.Sfu/ConnectToAnotherSFU")
        return call(request, timeout=30)

    @classmethod
    def tearDownClass(cls):
        for closable in (cls.a, cls.b, cls.hub_a, cls.hub_b):
            if closable is not None:
                closable.close()
        cls.mc.server.stop(None)
        if os.environ.get("E2E_KEEP"):
            print("kept", cls.tmp)
        else:
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def chromium(self, name, flags):
        peer = sfu_harness.Chromium(ARGS.node, ARGS.browser_dir, name, flags)
        self.addCleanup(peer.close)
        if os.environ.get("E2E_KEEP"):
            # What the browser saw, time-stamped, beside the processes' logs.
            self.addCleanup(peer.save, os.path.join(self.tmp, name + ".jsonl"))
        return peer

    def links(self):
        """A's interlink series of this link: {(video, content): value}."""
        out = {}
        for labels, value in self.a.metrics("sfu_interlinks_count").items():
            d = dict(labels)
            if tuple(sorted((k, v) for k, v in d.items() if not k.startswith("is_active"))) == LINK:
                out[(d["is_active_video"], d["is_active_content"])] = value
        return out

    def connects(self):
        return self.mc.requests("ConnectToAnotherSFU", self.pb.ConnectToAnotherSFURequest)

    def decoding(self, peer, mids, frames, timeout, what):
        before = {mid: peer.decoded_by_ssrc(mid) for mid in mids}
        poll(lambda: all(peer.frames_since(mid, before[mid]) > frames for mid in mids), timeout, what)

    def test_cascade(self):
        pb, sigpb = self.pb, self.sigpb
        self.a.start_event(EVENT, SFU_A, "hub-a", self.hub_a.ports["grpc_port"])
        self.b.start_event(EVENT, SFU_B, "hub-b", self.hub_b.ports["grpc_port"])
        publisher = self.chromium("publisher", ["--screen", "--recv-audio"])
        viewer = self.chromium("viewer", ["--recv-screen", "--recv-audio"])
        common = (("camera", pb.SendOnly, pb.Video), ("mic", pb.SendOnly, pb.Audio),
                  ("view", pb.RecvOnly, pb.Video), ("listen", pb.RecvOnly, pb.Audio))
        sfu_harness.join(self.a, sigpb, EVENT, PUBLISHER, publisher,
                         common + (("screen", pb.SendOnly, pb.ScreenSharing),), expect_ids=(SFU_A, "hub-a"))
        sfu_harness.join(self.b, sigpb, EVENT, VIEWER, viewer,
                         common + (("viewScreen", pb.RecvOnly, pb.ScreenSharing),), expect_ids=(SFU_B, "hub-b"))
        self.a.stub.ChangeContentState(pb.ChangeContentStateRequest(EventID=EVENT, SessionID=PUBLISHER,
                                                                    IsContentEnabled=True), timeout=30)
        poll(lambda: {r.SessionID for r in self.mc.requests("UserMediaConnected", sigpb.UserMediaConnectedRequest)}
             >= {PUBLISHER, VIEWER}, 120, "both participants connected")

        # The first subscription opens the link; the second rides on it.
        camera, screen = viewer.mids["view"], viewer.mids["viewScreen"]
        self.b.stub.GetVideoFromUser(pb.GetVideoFromUserRequest(EventID=EVENT, SessionID=VIEWER,
                                                                TransceiverID=camera, FromSessionID=PUBLISHER),
                                     timeout=60)
        self.b.stub.GetContentFromUser(pb.GetContentFromUserRequest(EventID=EVENT, SessionID=VIEWER,
                                                                    TransceiverID=screen, FromSessionID=PUBLISHER),
                                       timeout=60)
        self.decoding(viewer, (camera, screen), 10, 120, "the viewer decoding camera and screen share over the link")

        turns = self.mc.requests("GetTechTurnsSFUOfferer", self.mcpb.GetTechTurnsSFUOffererRequest)
        self.assertEqual([(t.OffererSFUID, t.ToUserSessionID, t.EventID) for t in turns],
                         [(SFU_B, PUBLISHER, EVENT)])
        connects = self.connects()
        self.assertEqual(len(connects), 1)
        offer = connects[0]
        self.assertEqual((offer.EventID, offer.SessionID, offer.OffererID), (EVENT, PUBLISHER, SFU_B))
        announced = sorted(offer.Transceivers.values(), key=lambda t: int(t.ID))
        self.assertEqual([t.Type for t in announced], [0, 1, 5, 8, 6, 9, 7, 10])
        self.assertEqual({(t.Direction, t.SessionID) for t in announced}, {(pb.RecvOnly, PUBLISHER)})
        self.assertEqual(self.links(), {("true", "true"): 1})
        self.assertTrue(self.a.log_lines("Data channel 'data_state_dch'-"), "state channel opened on A")

        # Nobody on B watches the screen share any more: the next state
        # message switches A's screen-share senders off; watching it again
        # switches them on at once.
        self.b.stub.StopVideoFromUser(pb.StopVideoFromUserRequest(EventID=EVENT, SessionID=VIEWER,
                                                                  TransceiverID=screen, FromSessionID=PUBLISHER),
                                      timeout=30)
        poll(lambda: self.links() == {("true", "false"): 1}, 30, "A's screen-share senders off")
        self.b.stub.GetContentFromUser(pb.GetContentFromUserRequest(EventID=EVENT, SessionID=VIEWER,
                                                                    TransceiverID=screen, FromSessionID=PUBLISHER),
                                       timeout=60)
        poll(lambda: self.links() == {("true", "true"): 1}, 30, "A's screen-share senders on again")
        self.decoding(viewer, (camera, screen), 10, 60, "the screen share back on the viewer")

        # A newer answer for the same offering SFU stops A's side of the
        # link; B's side then fails and B rebuilds the link with the same
        # subscriptions. Afterwards the link has its one interlink series
        # again (the answer that stopped A's side never connects and ends
        # by itself, or is replaced by the rebuilt link's).
        self.a.stub.ConnectToAnotherSFU(offer, timeout=30)
        poll(lambda: self.b.log_lines("remote user was filed. Start reconnect, sessionID=" + PUBLISHER), 60,
             "B rebuilding the link")
        poll(lambda: len(self.connects()) == 2, 60, "the second offer through the media controller")
        self.decoding(viewer, (camera, screen), 10, 120, "the viewer decoding again after the rebuild")
        poll(lambda: self.links() == {("true", "true"): 1}, 30, "one interlink series after the rebuild")

        # StopRemoteUser on B ends the link on both sides and does not rebuild it.
        stopped_before = len(self.b.log_lines("offerer stopped"))
        answerers_before = len(self.a.log_lines("answerer stopped"))
        self.b.stub.StopRemoteUser(pb.StopRemoteUserRequest(EventID=EVENT, SessionID=PUBLISHER), timeout=30)
        poll(lambda: len(self.b.log_lines("offerer stopped")) > stopped_before, 30, "B's offerer stopped")
        poll(lambda: not self.links(), 90, "A's side of the link gone")
        self.assertGreater(len(self.a.log_lines("answerer stopped")), answerers_before)
        self.assertEqual(len(self.connects()), 2)
        # The link is gone from B: a new subscription opens a new one.
        self.b.stub.GetVideoFromUser(pb.GetVideoFromUserRequest(EventID=EVENT, SessionID=VIEWER,
                                                                TransceiverID=camera, FromSessionID=PUBLISHER),
                                     timeout=60)
        self.assertEqual(len(self.connects()), 3)
        self.decoding(viewer, (camera,), 10, 120, "the camera over a new link")

        for node in (self.a, self.b):
            node.stop_event(EVENT)


def main():
    global ARGS
    ARGS, rest = sfu_harness.parse_args(("--sfu", "--proto-dir", "--node", "--browser-dir", "--fake-hub",
                                         "--config"))
    sfu_harness.run_tests(ARGS.proto_dir, rest)

if __name__ == "__main__":
    main()
