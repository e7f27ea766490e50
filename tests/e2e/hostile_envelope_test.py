"""Compressed offers that inflate far past any real one, through python grpcio
against the real sfu process.

An event runs with one aiortc publisher. Sixteen ReceiveOffer calls, each
with an envelope that is a gzip of about 15 MB of SDP (some kilobytes on the
wire), and sixteen ConnectToAnotherSFU calls with the same envelope on the
publisher's session, each naming an offering SFU of its own, all arrive at
once. Each must be refused with its call's code and a text that names the
envelope's limit; none may build a session or an answerer (no start or
teardown line of one is written); and afterwards the server serves a normal
offer. What the calls cost is judged by the allocator's live bytes, which the
test build's server reports (/debug/allocator): while they run they stay
within 64 MB of what the server held before, and once the event has stopped
within 32 MB of it.

hostile_envelope() and HostileEnvelopes.fire() are meant to be reused by
tests that judge what such calls cost the server.

Runs inside a network namespace with only loopback (see CMakeLists.txt).
"""

import base64
import gzip
import json
import tempfile
import threading
import unittest
from concurrent import futures

import grpc

import sfu_harness
from sfu_harness import FakeHub, FakeMediaController, SfuProcess, poll

ARGS = None
EVENT = "hostile"
PUBLISHER = "pub"
CALLS = 16
LIMIT_TEXT = "gzip: decompressed data exceeds 1048640 bytes"
MB = 1 << 20


def hostile_envelope(sdp_bytes=15000000, kind="offer"):
    """A session-description envelope whose JSON holds about sdp_bytes of SDP
    in lines that gzip packs a thousand to one. 15 MB stays below what the
    server once inflated in full (16 MiB), with the JSON's escapes."""
    line = "a=x-hostile:" + "x" * 64 + "\r\n"
    sdp = "v=0\r\n" + line * (sdp_bytes // len(line))
    body = json.dumps({"type": kind, "sdp": sdp}, separators=(",", ":")).encode()
    return base64.b64encode(gzip.compress(body, 9)).decode()


def tune(doc):
    doc["audiohub"].update(connectMode="direct")
    doc["grpc"].update(defaultClientTimeout="20s", defaultServerTimeout="60s")


class HostileEnvelopes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from signalling import signalling_pb2
        cls.sigpb = signalling_pb2
        cls.tmp = tempfile.mkdtemp(prefix="sfu-e2e-hostile-")
        cls.sfu = cls.hub = None
        cls.peers = []
        cls.mc = FakeMediaController()
        try:
            cls.hub = FakeHub(ARGS.fake_hub, ARGS.proto_dir, "hub-1")
            cls.sfu = SfuProcess(ARGS.sfu, ARGS.config, cls.tmp, cls.mc.port, tune=tune)
            cls.pb = cls.sfu.pb
            cls.sfu.start_event(EVENT, "sfu-1", "hub-1", cls.hub.ports["grpc_port"])
            cls.publisher = cls.join(PUBLISHER, ["--publish"], [("camera", cls.pb.SendOnly, cls.pb.Video),
                                                                ("mic", cls.pb.SendOnly, cls.pb.Audio)])
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def join(cls, session, flags, roles):
        peer = sfu_harness.Aiortc(session, flags)
        cls.peers.append(peer)
        sfu_harness.join(cls.sfu, cls.sigpb, EVENT, session, peer, roles, trickle=False)
        return peer

    @classmethod
    def tearDownClass(cls):
        for closable in cls.peers + [cls.sfu, cls.hub]:
            if closable is not None:
                closable.close()
        cls.mc.server.stop(None)
        sfu_harness.remove_tmp(cls.tmp)

    def fire(self, calls):
        """Sends every (method, request) at once, each over a channel of its
        own so that none waits for another's stream; returns their (code,
        text) in order."""
        from sfu import sfu_pb2_grpc
        channels = [grpc.insecure_channel("127.0.0.1:%d" % self.sfu.grpc_port,
                                          options=sfu_harness.RELAXED_KEEPALIVE + [("grpc.use_local_subchannel_pool", 1)])
                    for _ in calls]
        try:
            pending = [getattr(sfu_pb2_grpc.SfuStub(ch), method).future(req, timeout=120)
                       for ch, (method, req) in zip(channels, calls)]
            out = []
            for f in pending:
                try:
                    f.result()
                    out.append((grpc.StatusCode.OK, ""))
                except grpc.RpcError as e:
                    out.append((e.code(), e.details() or ""))
            return out
        finally:
            for ch in channels:
                ch.close()

    def live_bytes(self):
        status, body = self.sfu.get("/debug/allocator")
        self.assertEqual(status, 200, body)
        return json.loads(body)["liveBytes"]

    def test_compressed_offers_are_refused_before_any_work(self):
        pb = self.pb
        bomb = hostile_envelope()
        self.assertLess(len(bomb), 100 * 1024, "the envelope is small on the wire")
        starts_before = len(self.sfu.log_lines("start CreateAnswer!!"))
        offers = [("ReceiveOffer", pb.ReceiveOfferRequest(
            EventID=EVENT, SessionID="hostile-%d" % i, UserID="user-hostile-%d" % i, Sdp=bomb,
            IsVideoEnabled=True, IsAudioEnabled=True, ClientName=self.sigpb.WEB)) for i in range(CALLS)]
        links = [("ConnectToAnotherSFU", pb.ConnectToAnotherSFURequest(
            EventID=EVENT, SessionID=PUBLISHER, OffererID="sfu-hostile-%d" % i, SdpOffer=bomb))
            for i in range(CALLS)]
        before = self.live_bytes()
        peak = [before]
        done = threading.Event()

        def watch():
            # Samples every 20 ms until the calls have all been answered.
            while not done.wait(0.02):
                peak[0] = max(peak[0], self.live_bytes())

        watcher = threading.Thread(target=watch)
        watcher.start()
        try:
            outcomes = self.fire(offers + links)
        finally:
            done.set()
            watcher.join()
        print("hostile envelopes: live bytes %.1f MB before, %.1f MB at the most while %d calls ran" %
              (before / MB, peak[0] / MB, 2 * CALLS))
        self.assertLess(peak[0] - before, 64 * MB, "what the refused calls held at once")

        # The codes each call gives its failures: INTERNAL for an offer, the
        # session's error as it is (UNKNOWN) for a link.
        want = [grpc.StatusCode.INTERNAL] * CALLS + [grpc.StatusCode.UNKNOWN] * CALLS
        for (method, _), (code, text), want_code in zip(offers + links, outcomes, want):
            with self.subTest(method):
                self.assertEqual((code, text), (want_code, LIMIT_TEXT))

        # No session and no answerer was built for any of them: no line of a
        # refused session, no answerer's start, and the publisher's session
        # still the only one.
        self.assertEqual([l for l in self.sfu.log().splitlines() if "lumoID=hostile-" in l], [])
        self.assertEqual(len(self.sfu.log_lines("start CreateAnswer!!")), starts_before)
        self.assertEqual(self.sfu.proc.poll(), None, "the server exited")

        # The server then serves a normal offer.
        late = self.join("late", ["--subscribe"], [("view", pb.RecvOnly, pb.Video)])
        self.sfu.stub.GetVideoFromUser(pb.GetVideoFromUserRequest(
            EventID=EVENT, SessionID="late", FromSessionID=PUBLISHER, TransceiverID=late.mids["view"]), timeout=30)
        poll(lambda: late.frames() > 5, 60, "the late participant's frames")

        # The event's end gives back what it and the calls held.
        self.sfu.stop_event(EVENT)
        poll(lambda: self.live_bytes() - before < 32 * MB, 30, "live bytes back within 32 MB after StopEvent")
        print("hostile envelopes: live bytes %.1f MB after StopEvent" % (self.live_bytes() / MB))


def main():
    global ARGS
    ARGS, rest = sfu_harness.parse_args(["--sfu", "--proto-dir", "--fake-hub", "--config"],
                                        lambda p: [p.add_argument(f) for f in ("--node", "--browser-dir")])
    sfu_harness.run_tests(ARGS.proto_dir, rest)


if __name__ == "__main__":
    main()
