"""The media-controller and audio-hub clients against fake peers.

The fakes are python3-grpcio servers with one generic handler that records the
full method path and the raw request bytes of every call and answers with
canned bytes, a status or nothing at all (a peer that never answers). Each
recorded request is decoded with modules generated from the same .proto files
and compared field by field.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import unittest
from concurrent import futures

import grpc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "proto", "testing"))
import testscript  # noqa: E402

ARGS = None


class FakePeer(grpc.GenericRpcHandler):
    def __init__(self, tls=None):
        self.calls = []
        self.replies = {}  # method path -> bytes | grpc.StatusCode | "hang"
        self.lock = threading.Lock()
        self.release = threading.Event()
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=8), handlers=[self])
        if tls is None:
            self.port = self.server.add_insecure_port("127.0.0.1:0")
        else:
            self.port = self.server.add_secure_port("127.0.0.1:0", tls)
        self.server.start()

    def service(self, details):
        path = details.method

        def unary(request, context):
            with self.lock:
                self.calls.append((path, request))
            reply = self.replies.get(path, b"")
            if reply == "hang":
                self.release.wait(30)
                return b""
            if isinstance(reply, grpc.StatusCode):
                context.abort(reply, "fake says " + reply.name)
            return reply

        return grpc.unary_unary_rpc_method_handler(unary)

    def stop(self):
        self.release.set()
        self.server.stop(None)

    def addr(self, host="127.0.0.1"):
        return "%s:%d" % (host, self.port)


def run_driver(*args):
    env = dict(os.environ)
    env["LSAN_OPTIONS"] = "suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")
    out = subprocess.run([ARGS.driver, *args], capture_output=True, text=True, timeout=60, env=env)
    if out.returncode != 0:
        raise AssertionError("driver failed (%d): %s" % (out.returncode, out.stderr))
    lines = [json.loads(l) for l in out.stdout.splitlines() if l.strip()]
    return {l["call"]: l for l in lines}, lines, out.stderr


class Pb:
    def __init__(self):
        from sfu import sfu_pb2
        from signalling import signalling_pb2
        from mediacontroller import mediacontroller_pb2
        from audiohub import audiohub_pb2
        self.sfu, self.sig, self.mc, self.hub = sfu_pb2, signalling_pb2, mediacontroller_pb2, audiohub_pb2


def decode(cls, raw):
    msg = cls.FromString(raw)
    # Nothing the schema does not know, and canonical order: re-encoding gives
    # the very bytes the client sent.
    assert msg.SerializeToString() == raw, (cls, raw)
    return msg


class MediaController(unittest.TestCase):
    def setUp(self):
        self.pb = Pb()
        self.fake = FakePeer()
        mc = "/mediacontroller.mediacontroller/"
        turns = self.pb.mc.GetTechTurnsSFUOffererResponse(IceServers=[
            self.pb.sfu.IceServers(urls=["turn:10.0.0.9:3478?transport=udp", "turn:10.0.0.9:3478?transport=tcp"],
                                   username="u1", credential="c1"),
            self.pb.sfu.IceServers(urls=["stun:10.0.0.8"]),
        ])
        self.fake.replies[mc + "GetTechTurnsSFUOfferer"] = turns.SerializeToString()
        self.fake.replies[mc + "ConnectToAnotherSFU"] = self.pb.sfu.ConnectToAnotherSFUResponse(
            SdpAnswer="ANSWER").SerializeToString()

    def tearDown(self):
        self.fake.stop()

    def test_four_calls_send_exactly_their_messages(self):
        results, lines, _ = run_driver("--mc", self.fake.addr(), "mc")
        self.assertTrue(all(l["ok"] for l in lines), lines)
        self.assertEqual(results["GetTechTurns"]["result"], [
            {"urls": ["turn:10.0.0.9:3478?transport=udp", "turn:10.0.0.9:3478?transport=tcp"],
             "username": "u1", "credential": "c1"},
            {"urls": ["stun:10.0.0.8"], "username": "", "credential": ""},
        ])
        self.assertEqual(results["ConnectToAnotherSFU"]["result"], "ANSWER")

        calls = dict(self.fake.calls)
        mc = "/mediacontroller.mediacontroller/"
        self.assertEqual([p for p, _ in self.fake.calls],
                         [mc + m for m in ("UserMediaConnected", "RestartDeadAudiohub", "GetTechTurnsSFUOfferer",
                                           "ConnectToAnotherSFU")])
        umc = decode(self.pb.sig.UserMediaConnectedRequest, calls[mc + "UserMediaConnected"])
        self.assertEqual((umc.EventID, umc.UserID, umc.SessionID), ("ev1", "user1", "sess1"))
        # SfuInitiatorID is field 2, AudioHubID field 6.
        self.assertEqual(calls[mc + "RestartDeadAudiohub"], bytes.fromhex("0a03657631" "120473667531" "320468756231"))
        turns = decode(self.pb.mc.GetTechTurnsSFUOffererRequest, calls[mc + "GetTechTurnsSFUOfferer"])
        self.assertEqual((turns.OffererSFUID, turns.ToUserSessionID, turns.EventID), ("sfu1", "pub1", "ev1"))
        c2s = decode(self.pb.sfu.ConnectToAnotherSFURequest, calls[mc + "ConnectToAnotherSFU"])
        self.assertEqual((c2s.EventID, c2s.SessionID, c2s.OffererID, c2s.SdpOffer), ("ev1", "pub1", "sfu1", "OFFER"))
        self.assertEqual(dict(c2s.Transceivers), {"0": self.pb.sfu.Transceiver(ID="0", Type=self.pb.sfu.VideoHigh)})
        self.assertEqual(len(c2s.IceServersForAnswerer), 0)
        self.assertFalse(c2s.HasField("ProxyInfo"))

    def test_ice_servers_under_another_number_give_an_empty_list(self):
        mc = "/mediacontroller.mediacontroller/"
        # The same list under field 1 instead of 10.
        self.fake.replies[mc + "GetTechTurnsSFUOfferer"] = bytes.fromhex("0a03" "0a0161")
        results, _, _ = run_driver("--mc", self.fake.addr(), "mc")
        self.assertEqual(results["GetTechTurns"], {"call": "GetTechTurns", "ok": True, "result": []})

    def test_status_of_the_peer_reaches_the_caller(self):
        mc = "/mediacontroller.mediacontroller/"
        self.fake.replies[mc + "RestartDeadAudiohub"] = grpc.StatusCode.FAILED_PRECONDITION
        results, _, _ = run_driver("--mc", self.fake.addr(), "mc")
        r = results["RestartDeadAudiohub"]
        self.assertEqual((r["ok"], r["code"]), (False, "FailedPrecondition"))
        self.assertEqual(r["error"], "rpc error: code = FailedPrecondition desc = fake says FAILED_PRECONDITION")


class RoundRobin(unittest.TestCase):
    def setUp(self):
        self.fakes = [FakePeer(), FakePeer()]

    def tearDown(self):
        for f in self.fakes:
            f.stop()

    def test_ip_literals_share_a_balanced_channel(self):
        results, lines, _ = run_driver("--mc", self.fakes[0].addr(), "--mc", self.fakes[1].addr(), "mc-repeat", "12")
        self.assertEqual(len(lines), 12)
        self.assertTrue(all(l["ok"] for l in lines), lines)
        counts = [len(f.calls) for f in self.fakes]
        self.assertEqual(sum(counts), 12)
        self.assertTrue(all(c > 0 for c in counts), counts)

    def test_host_names_take_their_channels_in_turn(self):
        results, lines, _ = run_driver("--mc", self.fakes[0].addr("localhost"), "--mc", self.fakes[1].addr("localhost"),
                                       "mc-repeat", "6")
        self.assertTrue(all(l["ok"] for l in lines), lines)
        self.assertEqual([len(f.calls) for f in self.fakes], [3, 3])


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


class Pki:
    """A CA, a server certificate for 127.0.0.1 and a client certificate, plus
    a second, unrelated CA."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="sfu-mtls-")
        p = lambda n: os.path.join(self.dir, n)
        self.path = p
        for ca in ("ca", "other-ca"):
            openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", p(ca + ".key"), "-out", p(ca + ".pem"), "-days", "1", "-subj", "/CN=" + ca)
        for name, ext in (("server", "subjectAltName=IP:127.0.0.1,DNS:localhost"), ("client", "extendedKeyUsage=clientAuth")):
            openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", p(name + ".key"), "-out", p(name + ".csr"), "-subj", "/CN=" + name)
            with open(p(name + ".ext"), "w") as f:
                f.write(ext + "\n")
            openssl("x509", "-req", "-in", p(name + ".csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
                    "-CAcreateserial", "-out", p(name + ".pem"), "-days", "1", "-extfile", p(name + ".ext"))
        with open(p("junk.pem"), "w") as f:
            f.write("no certificates here\n")

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def cleanup(self):
        shutil.rmtree(self.dir)


class MutualTls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pki = Pki()

    @classmethod
    def tearDownClass(cls):
        cls.pki.cleanup()

    def setUp(self):
        creds = grpc.ssl_server_credentials([(self.pki.read("server.key"), self.pki.read("server.pem"))],
                                            root_certificates=self.pki.read("ca.pem"), require_client_auth=True)
        self.fake = FakePeer(tls=creds)

    def tearDown(self):
        self.fake.stop()

    def driver(self, ca, *extra):
        p = self.pki.path
        return run_driver("--mc", self.fake.addr(), "--tls", p(ca), p("client.pem"), p("client.key"), *extra,
                          "mc-repeat", "1")

    def test_client_certificate_and_ca_roots(self):
        results, _, _ = self.driver("ca.pem")
        self.assertTrue(results["UserMediaConnected"]["ok"], results)
        self.assertEqual(len(self.fake.calls), 1)

    def test_server_outside_the_roots_is_refused(self):
        results, _, _ = self.driver("other-ca.pem")
        self.assertEqual(results["UserMediaConnected"]["code"], "Unavailable", results)
        self.assertEqual(self.fake.calls, [])

    def test_skip_verify_accepts_any_server_and_says_so(self):
        results, _, stderr = self.driver("other-ca.pem", "--skip-verify")
        self.assertTrue(results["UserMediaConnected"]["ok"], results)
        self.assertIn("skipTLSVerify", stderr)

    def test_plaintext_client_is_refused(self):
        results, _, _ = run_driver("--mc", self.fake.addr(), "mc-repeat", "1")
        self.assertEqual(results["UserMediaConnected"]["code"], "Unavailable", results)

    def test_ca_file_without_certificate_fails_construction(self):
        results, _, _ = self.driver("junk.pem")
        r = results["NewMediaControllerGrpcClient"]
        self.assertFalse(r["ok"])
        self.assertIn("no PEM certificate", r["error"])


class AudioHub(unittest.TestCase):
    def setUp(self):
        self.pb = Pb()
        self.fake = FakePeer()
        hub = "/proto.AudioHub/"
        self.fake.replies[hub + "SetEventLiveState"] = self.pb.hub.SetEventLiveStateResp(AudiohubID="hub-7").SerializeToString()
        self.fake.replies[hub + "GetActiveVoiceDetect"] = self.pb.hub.GetActiveVoiceDetectResp(
            SpeakerID="spk9", IsVoicePresented=True).SerializeToString()
        self.fake.replies[hub + "ConnectSFUPC"] = self.pb.hub.ConnectSFUPCResp(SDP="HUBANSWER").SerializeToString()
        self.fake.replies[hub + "ConnectSFUDirect"] = self.pb.hub.ConnectSFUDirectResp(
            AudiohubUDPPort=40000).SerializeToString()
        self.fake.replies[hub + "LaunchEvent"] = grpc.StatusCode.ALREADY_EXISTS

    def tearDown(self):
        self.fake.stop()

    def test_calls_send_exactly_their_messages(self):
        results, lines, _ = run_driver("--hub", self.fake.addr(), "hub")
        self.assertTrue(all(l["ok"] for l in lines), lines)
        self.assertEqual(results["SetEventLive"]["result"], "hub-7")
        self.assertEqual(results["GetVAD"]["result"], {"SpeakerID": "spk9", "IsVoicePresented": True})
        self.assertEqual(results["ConnectSFUPC"]["result"], "HUBANSWER")
        self.assertEqual(results["ConnectSFUDirect"]["result"], "127.0.0.1:40000")

        hub, pb = "/proto.AudioHub/", self.pb.hub
        expected = [
            ("SetEventLiveState", pb.SetEventLiveStateReq(EventID="ev1")),
            ("AttachSpeaker", pb.AttachSpeakerReq(SpeakerID="spk1", UserID="user1", EventID="ev1",
                                                  ClientName=self.pb.sig.WEB, MicState=True, AudioCodec=pb.G722,
                                                  MixedTrackSSRC=1234, SfuID="sfu1")),
            ("DetachSpeaker", pb.DetachSpeakerReq(SpeakerID="spk1", EventID="ev1")),
            ("SetMicState", pb.SetMicStateReq(SpeakerID="spk1", EventID="ev1", State=True)),
            ("SetNoiseSuppressionState", pb.SetNoiseSuppressionStateReq(SpeakerID="spk1", EventID="ev1", State=True)),
            ("AddTrack", pb.AddTrackReq(SpeakerID="spk1", EventID="ev1", SSRCTrack=5678, IsMainTrack=False)),
            ("GetActiveVoiceDetect", pb.GetActiveVoiceDetectReq(EventID="ev1")),
            ("ConnectSFUPC", pb.ConnectSFUPCReq(EventID="ev1", SDP="OFFER", SfuID="sfu1")),
            ("ConnectSFUDirect", pb.ConnectSFUDirectReq(EventID="ev1", SfuUDPAddress="10.0.0.1:5000", SfuID="sfu1")),
            ("LaunchEvent", pb.LaunchReq(EventID="ev1")),
        ]
        self.assertEqual([p for p, _ in self.fake.calls], [hub + m for m, _ in expected])
        for (path, raw), (method, want) in zip(self.fake.calls, expected):
            with self.subTest(method=method):
                got = decode(type(want), raw)
                self.assertEqual(got, want)
                self.assertFalse(got.HasField("ProxyInfo"))

    def test_not_found_status_is_visible_to_the_caller(self):
        self.fake.replies["/proto.AudioHub/SetEventLiveState"] = grpc.StatusCode.NOT_FOUND
        results, _, _ = run_driver("--hub", self.fake.addr(), "hub-live")
        self.assertEqual(results["SetEventLive"]["code"], "NotFound", results)

    def test_silent_hub_ends_in_deadline_exceeded(self):
        self.fake.replies["/proto.AudioHub/AttachSpeaker"] = "hang"
        # Long enough for the request to reach the fake on a loaded machine;
        # the fake holds it far longer.
        results, _, _ = run_driver("--hub", self.fake.addr(), "--timeout-ms", "3000", "hub-adduser")
        self.assertEqual(results["AddUser"]["code"], "DeadlineExceeded", results)
        # Defaults stay off the wire: OPUS, ClientName 0 and the false flags.
        raw = dict(self.fake.calls)["/proto.AudioHub/AttachSpeaker"]
        self.assertEqual(decode(self.pb.hub.AttachSpeakerReq, raw),
                         self.pb.hub.AttachSpeakerReq(SpeakerID="spk1", UserID="user1", EventID="ev1",
                                                      MixedTrackSSRC=1, SfuID="sfu1"))


def main():
    global ARGS
    ARGS, rest = testscript.parse_known_args("--driver", "--proto-dir")
    testscript.unittest_main(ARGS.proto_dir, rest)


if __name__ == "__main__":
    main()
