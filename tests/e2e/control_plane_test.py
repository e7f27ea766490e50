"""The control plane under bad input and under overload, through python grpcio
against the real sfu process.

An event runs with two aiortc participants: a publisher and a viewer that
watches its camera. A table of malformed requests (empty and oversized IDs,
envelopes that are not envelopes, SDP that is not SDP, an offer with
thousands of m-lines, unknown enum numbers, out-of-range numbers, bytes that
are not a protobuf message, calls in the wrong order) is sent; each must be
answered with its code and a text that says what was wrong, and the viewer
must keep decoding the publisher's video throughout. The server runs with
gRPC's handler threads bounded to a few (GRPC_HANDLER_THREADS); a few thousand
ReceiveOffer calls arrive at once: the first are served, the rest are refused
by gRPC itself with RESOURCE_EXHAUSTED, none hangs, and afterwards a new
participant joins normally.

Runs inside a network namespace with only loopback (see CMakeLists.txt).
"""

import base64
import gzip
import os
import tempfile
import time
import unittest

import grpc

import sfu_harness
from sfu_harness import FakeHub, FakeMediaController, SfuProcess, envelope, poll

ARGS = None
EVENT = "control"
PUBLISHER, VIEWER = "pub", "viewer"
FLOOD = "flood"
OVERLOAD_CALLS = int(os.environ.get("CONTROL_PLANE_OVERLOAD_CALLS", "2000"))
# gRPC keeps one of them waiting for calls, so three serve at once: enough
# for the calls the test makes one after another beside the liveness calls,
# far too few for the flood.
HANDLER_THREADS = 4
# gRPC's own answer to a call that finds every handler thread taken.
THREADPOOL_EXHAUSTED = "Server Threadpool Exhausted"


def tune(doc):
    doc["audiohub"].update(connectMode="direct")
    # The flood makes every call slow; liveness is not what it tests.
    doc["grpc"].update(defaultClientTimeout="20s", defaultServerTimeout="60s")
    doc["lumo"].update(maxPingTime="90s")


def raw_envelope(body):
    return base64.b64encode(body).decode()


class ControlPlane(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from signalling import signalling_pb2
        cls.sigpb = signalling_pb2
        cls.tmp = tempfile.mkdtemp(prefix="sfu-e2e-control-")
        cls.sfu = cls.hub = None
        cls.peers = []
        cls.mc = FakeMediaController()
        try:
            cls.hub = FakeHub(ARGS.fake_hub, ARGS.proto_dir, "hub-1")
            cls.sfu = SfuProcess(ARGS.sfu, ARGS.config, cls.tmp, cls.mc.port, tune=tune,
                                 env={"GRPC_HANDLER_THREADS": str(HANDLER_THREADS)})
            cls.pb = cls.sfu.pb
            cls.sfu.start_event(EVENT, "sfu-1", "hub-1", cls.hub.ports["grpc_port"])
            cls.publisher = cls.aiortc("publisher", ["--publish"])
            cls.viewer = cls.aiortc("viewer", ["--subscribe"])
            cls.join(PUBLISHER, cls.publisher, [("camera", cls.pb.SendOnly, cls.pb.Video),
                                                ("mic", cls.pb.SendOnly, cls.pb.Audio)])
            cls.join(VIEWER, cls.viewer, [("view", cls.pb.RecvOnly, cls.pb.Video)])
            cls.sfu.stub.GetVideoFromUser(cls.pb.GetVideoFromUserRequest(
                EventID=EVENT, SessionID=VIEWER, FromSessionID=PUBLISHER,
                TransceiverID=cls.viewer.mids["view"]), timeout=30)
            poll(lambda: cls.viewer.frames() > 10, 60, "the viewer's first frames")
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def aiortc(cls, name, flags):
        peer = sfu_harness.Aiortc(name, flags)
        cls.peers.append(peer)
        return peer

    @classmethod
    def join(cls, session, peer, roles):
        pb = cls.pb
        req = pb.ReceiveOfferRequest(EventID=EVENT, SessionID=session, UserID="user-" + session,
                                     Sdp=envelope("offer", peer.offer), IsVideoEnabled=True,
                                     IsAudioEnabled=True, ClientName=cls.sigpb.WEB)
        for role, direction, kind in roles:
            mid = peer.mids[role]
            owner = "" if direction == pb.RecvOnly else session
            req.Transceivers[mid].CopyFrom(pb.Transceiver(ID=mid, SessionID=owner, Direction=direction, Type=kind))
        resp = cls.sfu.stub.ReceiveOffer(req, timeout=30)
        peer.send({"type": "answer", "sdp": sfu_harness.open_envelope(resp.Sdp)["sdp"]})
        return resp

    @classmethod
    def tearDownClass(cls):
        for closable in cls.peers + [cls.sfu, cls.hub]:
            if closable is not None:
                closable.close()
        cls.mc.server.stop(None)
        sfu_harness.remove_tmp(cls.tmp)

    def assert_viewer_decodes(self, what):
        before = self.viewer.frames()
        poll(lambda: self.viewer.frames() > before + 5, 30, "the viewer's frames " + what)

    def offer(self, session, sdp_field, **more):
        pb = self.pb
        fields = dict(EventID=EVENT, SessionID=session, UserID="user-" + session, Sdp=sdp_field,
                      IsVideoEnabled=True, IsAudioEnabled=True, ClientName=self.sigpb.WEB)
        fields.update(more)
        return pb.ReceiveOfferRequest(**fields)

    def cases(self):
        """(name, method, request or raw bytes, code, pattern the text must match)."""
        pb, sig = self.pb, self.sigpb
        good = self.publisher.offer
        many_lines = good.split("m=")[0] + "".join(
            "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:x%d\r\na=sendrecv\r\n"
            "a=rtpmap:111 opus/48000/2\r\n" % i for i in range(3000))
        long_id = "e" * 100000
        NF, INV, INT, UNK, OK = (grpc.StatusCode.NOT_FOUND, grpc.StatusCode.INVALID_ARGUMENT,
                                 grpc.StatusCode.INTERNAL, grpc.StatusCode.UNKNOWN, grpc.StatusCode.OK)
        start = lambda **kw: pb.StartEventRequest(
            **dict(dict(EventID="bad-start", SfuID="sfu-1", AudioHubID="hub-1",
                        SfuSelfAddress=pb.Address(IP="127.0.0.1"),
                        AudioMixerAddress=pb.Address(IP="127.0.0.1", Port=self.hub.ports["grpc_port"])), **kw))
        return [
            # Who: events and sessions that are not there.
            ("offer, empty event ID", "ReceiveOffer", self.offer("s-x", envelope("offer", good), EventID=""),
             NF, "event not exist"),
            ("offer, 100 kB event ID", "ReceiveOffer", self.offer("s-x", envelope("offer", good), EventID=long_id),
             NF, "event not exist"),
            ("offer, empty session ID", "ReceiveOffer", self.offer("", envelope("offer", good)),
             INV, "empty SessionID"),
            ("candidates, empty session ID", "AddIceCandidates",
             pb.AddIceCandidatesRequest(EventID=EVENT, SessionID="", Candidates=["x"]), NF, "user not found"),
            ("stop user before any offer", "StopUser", pb.StopUserRequest(EventID=EVENT, SessionID="never"), OK, ""),
            ("candidates for a session never offered", "AddIceCandidates",
             pb.AddIceCandidatesRequest(EventID=EVENT, SessionID="never", Candidates=["x"]), NF, "user not found"),
            ("subscription from a session not there", "GetVideoFromUser",
             pb.GetVideoFromUserRequest(EventID=EVENT, SessionID=VIEWER, FromSessionID="nobody",
                                        TransceiverID=self.viewer.mids["view"]), INT, "."),
            ("subscription on a transceiver not there", "GetVideoFromUser",
             pb.GetVideoFromUserRequest(EventID=EVENT, SessionID=VIEWER, FromSessionID=PUBLISHER,
                                        TransceiverID="no-such-mid"), INT, "."),
            ("liveness of an event not there", "SetEventLive", pb.SetEventLiveRequest(EventID="nope"),
             NF, "event not exist"),
            ("stop of an event not there", "StopEvent", pb.StopEventRequest(EventID="nope"), NF, "event not exist"),
            # What: envelopes and SDP that are not what they claim.
            ("offer, envelope not base64", "ReceiveOffer", self.offer("s-env1", "%%% not base64 %%%"), INT, "."),
            ("offer, envelope not gzip", "ReceiveOffer", self.offer("s-env2", raw_envelope(b"plain text")), INT, "."),
            ("offer, gzip of no JSON", "ReceiveOffer",
             self.offer("s-env3", raw_envelope(gzip.compress(b"{not json"))), INT, "."),
            ("offer, SDP that is not SDP", "ReceiveOffer",
             self.offer("s-sdp1", envelope("offer", "hello, this is not a session description")), INT, "."),
            ("offer, empty SDP", "ReceiveOffer", self.offer("s-sdp2", envelope("offer", "")), INT, "."),
            ("offer, 3000 m-lines", "ReceiveOffer", self.offer("s-sdp3", envelope("offer", many_lines)),
             INT, "3000 m-lines: at most 256"),
            ("offer, 300 transceiver records", "ReceiveOffer",
             self.offer("s-tr", envelope("offer", good), Transceivers={
                 "t%d" % i: pb.Transceiver(ID="t%d" % i, SessionID="s-tr") for i in range(300)}), INV, "300 transceivers: at most 256"),
            ("candidate, not an envelope", "AddIceCandidates",
             pb.AddIceCandidatesRequest(EventID=EVENT, SessionID=VIEWER, Candidates=["not an envelope"]), UNK, "."),
            # Numbers: unknown enum values and out-of-range ports.
            ("video quality, unknown value", "ChangeVideoQuality",
             pb.ChangeVideoQualityRequest(EventID=EVENT, SessionID=VIEWER, Quality=77), OK, ""),
            ("input quality, unknown value", "ChangeInputClientVideoQuality",
             pb.ChangeInputClientVideoQualityRequest(EventID=EVENT, SessionID=VIEWER, Quality=-3), INT, "."),
            ("start, hub port out of range", "StartEvent",
             start(AudioMixerAddress=pb.Address(IP="127.0.0.1", Port=70000)), INT, "port"),
            ("start, negative hub port", "StartEvent",
             start(AudioMixerAddress=pb.Address(IP="127.0.0.1", Port=-1)), INT, "port"),
            ("start, hub address that is a name", "StartEvent",
             start(AudioMixerAddress=pb.Address(IP="dns:///evil", Port=7000)), INT, "IP"),
            ("hub restart, port out of range", "AudioHubRestarted",
             pb.AudioHubRestartedRequest(EventID=EVENT, AudiohubID="hub-2",
                                         AudioMixerAddress=pb.Address(IP="127.0.0.1", Port=99999)), INT, "port"),
            # Bytes that are not a message of the method.
            # gRPC's own answer to a message it cannot parse carries no text.
            ("offer, bytes that are no protobuf", "ReceiveOffer", b"\xff\xff\xff\xff\x0f garbage", INT, ""),
        ]

    def call(self, method, request):
        if isinstance(request, bytes):
            rpc = self.sfu.channel.unary_unary("/sfu.Sfu/" + method, request_serializer=None,
                                               response_deserializer=None)
        else:
            rpc = getattr(self.sfu.stub, method)
        try:
            rpc(request, timeout=30)
            return grpc.StatusCode.OK, ""
        except grpc.RpcError as e:
            return e.code(), e.details() or ""

    def test_1_malformed_requests(self):
        outcomes = []
        for name, method, request, code, pattern in self.cases():
            got_code, text = self.call(method, request)
            outcomes.append((name, got_code, text))
            with self.subTest(name):
                self.assertEqual(got_code, code, text)
                if pattern:
                    self.assertRegex(text, pattern)
                self.assertLess(len(text), 1000, "an answer text that quotes the input back")
        if os.environ.get("E2E_PRINT"):
            for name, c, t in outcomes:
                print("%-45s %-18s %s" % (name, c.name, t[:150]))
        # The event and its participants went on through all of it.
        self.assertEqual(self.sfu.proc.poll(), None, "the server exited")
        self.assert_viewer_decodes("after the malformed requests")
        status, _ = self.sfu.get("/healthCheck")
        self.assertEqual(status, 204)

    def test_2_overload(self):
        # The flood goes to an event of its own, over connections of its own
        # (a connection carries at most grpc.maxConcurrentStreams calls), so
        # that every call of it is at the server at once.
        from sfu import sfu_pb2_grpc
        pb = self.pb
        self.sfu.start_event(FLOOD, "sfu-1", "hub-1", self.hub.ports["grpc_port"])
        good = envelope("offer", self.publisher.offer)
        reqs = [self.offer("flood-%d" % i, good, EventID=FLOOD) for i in range(OVERLOAD_CALLS)]
        channels = [grpc.insecure_channel("127.0.0.1:%d" % self.sfu.grpc_port,
                                          options=sfu_harness.RELAXED_KEEPALIVE + [("grpc.use_local_subchannel_pool", 1)])
                    for _ in range(4)]
        self.addCleanup(lambda: [c.close() for c in channels])
        stubs = [sfu_pb2_grpc.SfuStub(c) for c in channels]
        begun = time.monotonic()
        calls = [stubs[i % len(stubs)].ReceiveOffer.future(r, timeout=240) for i, r in enumerate(reqs)]
        codes = {}
        for f in calls:
            try:
                f.result()
                code, text = grpc.StatusCode.OK, ""
            except grpc.RpcError as e:
                code, text = e.code(), e.details() or ""
            codes.setdefault(code, []).append(text)
        took = time.monotonic() - begun
        print("overload: %d calls in %.1f s: %s" % (OVERLOAD_CALLS, took,
              ", ".join("%s %d (%s)" % (c.name, len(t), t[0][:60]) for c, t in codes.items())))
        self.assertNotIn(grpc.StatusCode.DEADLINE_EXCEEDED, codes, "a call hung")
        # With a few handler threads for thousands of calls at once, the
        # first are served and gRPC refuses the rest.
        self.assertEqual(set(codes), {grpc.StatusCode.OK, grpc.StatusCode.RESOURCE_EXHAUSTED})
        self.assertEqual(set(codes[grpc.StatusCode.RESOURCE_EXHAUSTED]), {THREADPOOL_EXHAUSTED})
        # Service comes back once the threads are given back to gRPC, a
        # moment after their calls were answered.
        poll(lambda: self.call("SetEventLive", pb.SetEventLiveRequest(EventID=EVENT))[0] == grpc.StatusCode.OK,
             30, "calls served after the flood")
        # The flood's event goes with its sessions; the conference went on.
        self.sfu.stop_event(FLOOD)
        self.assert_viewer_decodes("after the flood")
        # A new participant joins normally.
        late = self.aiortc("late", ["--subscribe"])
        self.join("late", late, [("view", pb.RecvOnly, pb.Video)])
        self.sfu.stub.GetVideoFromUser(pb.GetVideoFromUserRequest(
            EventID=EVENT, SessionID="late", FromSessionID=PUBLISHER, TransceiverID=late.mids["view"]), timeout=30)
        poll(lambda: late.frames() > 5, 60, "the late participant's frames")

    def test_3_stop_user_then_event_at_once(self):
        # The participant's speaker is detached from the hub even though the
        # event's stop, which closes the hub link, follows at once.
        pb = self.pb
        self.sfu.stub.StopUser(pb.StopUserRequest(EventID=EVENT, SessionID=VIEWER), timeout=30)
        self.sfu.stop_event(EVENT)
        detached = [c["request"].get("SpeakerID") for c in self.hub.calls()["calls"]
                    if c["method"] == "DetachSpeaker"]
        self.assertIn(VIEWER, detached)
        code, text = self.call("ReceiveOffer", self.offer("after-stop", envelope("offer", self.publisher.offer)))
        self.assertEqual((code, text), (grpc.StatusCode.NOT_FOUND, "event not exist"))


def main():
    global ARGS
    ARGS, rest = sfu_harness.parse_args(["--sfu", "--proto-dir", "--fake-hub", "--config"],
                                        lambda p: [p.add_argument(f) for f in
                                                   ("--node", "--browser-dir", "--fake-consul", "--connect-mode")])
    sfu_harness.run_tests(ARGS.proto_dir, rest)


if __name__ == "__main__":
    main()
