"""The control service on the wire: a grpcio client against the real frame.

The server binary runs the real sfu.Sfu frame (deadline interceptor, fault
guard, registration) with stand-in handlers; see test_server.cpp for how
request values steer them.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import grpc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "proto", "testing"))
import testscript  # noqa: E402

ARGS = None
TIMEOUT_MS = 300


def start_server(*extra):
    return testscript.start_port_process([ARGS.server, "--timeout-ms", str(TIMEOUT_MS), *extra], "sfu-test-server-")


stop_server = testscript.stop_port_process
read_text = testscript.read_text
poll = testscript.poll


class Stubs:
    def __init__(self):
        from sfu import sfu_pb2, sfu_pb2_grpc
        from api_client import api_client_pb2
        from google.protobuf import empty_pb2
        self.pb = sfu_pb2
        self.api = api_client_pb2
        self.empty = empty_pb2
        self.grpc = sfu_pb2_grpc


class FramedSeams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = Stubs()
        cls.proc, port, cls.log = start_server()
        cls.channel = grpc.insecure_channel("127.0.0.1:%d" % port)
        cls.stub = cls.s.grpc.SfuStub(cls.channel)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        rc = stop_server(cls.proc)
        assert rc == 0, "server exited with %d:\n%s" % (rc, read_text(cls.log))
        os.unlink(cls.log)

    def effects(self):
        resp = self.stub.GetUserDetailInfo(self.s.pb.GetUserDetailInfoRequest(UserSession="effects"), timeout=5)
        return resp.AudioCodecIncoming

    def server_log(self):
        return read_text(self.log)

    def test_all_24_methods_answer_through_the_frame(self):
        pb = self.s.pb
        t = pb.Transceiver(ID="0", SessionID="pub", Direction=pb.SendOnly, Type=pb.ScreenSharingHigh)
        offer = pb.ReceiveOfferRequest(EventID="ev", SessionID="s1", Sdp="OFFER", ClientName=3,
                                       turn_servers=self.s.api.TurnServers(url=["turn:a"], username="u",
                                                                           credential="c"))
        offer.Transceivers["0"].CopyFrom(t)
        tiles = pb.TilesParams(mode=pb.SIDEPANEL, mosaicParams=pb.TileMosaicParams(maxTilesCount=9))
        calls = [
            ("StartEvent", pb.StartEventRequest(EventID="ev", SfuSelfAddress=pb.Address(IP="1.2.3.4", Port=5)), None),
            ("AudioHubRestarted", pb.AudioHubRestartedRequest(EventID="ev", AudiohubID="h"), None),
            ("ReceiveOffer", offer,
             lambda r: (r.Sdp, r.SfuID, r.AudioHubID, r.AddedTransceivers["0"]) == ("answer:OFFER", "sfu-1", "hub-1", t)),
            ("ChangeMicState", pb.ChangeMicStateRequest(EventID="ev", IsAudioEnabled=True), None),
            ("ChangeNoiseSuppressionState", pb.ChangeNoiseSuppressionStateRequest(EventID="ev"), None),
            ("ChangeVideoState", pb.ChangeVideoStateRequest(EventID="ev", IsVideoEnabled=True), None),
            ("ChangeContentState", pb.ChangeContentStateRequest(EventID="ev"), None),
            ("GetVideoFromUser", pb.GetVideoFromUserRequest(EventID="ev", FromSessionID="p"), None),
            ("GetContentFromUser", pb.GetContentFromUserRequest(EventID="ev"), None),
            ("StopVideoFromUser", pb.StopVideoFromUserRequest(EventID="ev", TransceiverID="3"), None),
            ("StopEvent", pb.StopEventRequest(EventID="ev"), None),
            ("StopUser", pb.StopUserRequest(EventID="ev"), None),
            ("StopRemoteUser", pb.StopRemoteUserRequest(EventID="ev"), None),
            ("SetEventLive", pb.SetEventLiveRequest(EventID="ev"), None),
            ("HealthCheckSFU", pb.HealthCheckRequest(), None),
            ("AddIceCandidates", pb.AddIceCandidatesRequest(EventID="ev", Candidates=["c1", "c2"]), None),
            ("ConnectToAnotherSFU", pb.ConnectToAnotherSFURequest(EventID="ev", SdpOffer="O"),
             lambda r: r.SdpAnswer == "answer:O"),
            ("ChangeConferenceState", pb.ChangeConferenceStateRequest(EventID="ev", UsersCount=3), None),
            ("ChangeVideoQuality", pb.ChangeVideoQualityRequest(EventID="ev", Quality=pb.GOOD), None),
            ("ChangeScreenSharingQuality", pb.ChangeScreenSharingQualityRequest(EventID="ev"), None),
            ("ChangeTileMode", pb.ChangeTileModeRequest(EventID="ev", SessionID="s9", tilesParams=tiles),
             lambda r: r.sidePanelParams.lastVadSessionID == "s9"),
            ("ChangeTileModeForUsers", pb.ChangeTileModeForUsersRequest(EventID="ev", Tiles=tiles, SessionIDs=["a", "b"]),
             lambda r: list(r.ChangedSessionIDs) == ["a", "b"]),
            ("GetUserDetailInfo", pb.GetUserDetailInfoRequest(UserSession="u7", EventId="ev"),
             lambda r: (r.AudioCodecIncoming, r.ScreensharingRttIncoming) == ("ev", "u7")),
            ("ChangeInputClientVideoQuality",
             pb.ChangeInputClientVideoQualityRequest(EventID="ev", Quality=pb.Good,
                                                     Screen=pb.ScreenParams(Width=1920, Height=1080)), None),
        ]
        service = pb.DESCRIPTOR.services_by_name["Sfu"]
        self.assertEqual([c[0] for c in calls], [m.name for m in service.methods])
        for name, req, check in calls:
            with self.subTest(method=name):
                resp = getattr(self.stub, name)(req, timeout=5)
                if check is not None:
                    self.assertTrue(check(resp), resp)
                elif name in ("ChangeVideoQuality", "ChangeScreenSharingQuality", "ChangeInputClientVideoQuality"):
                    self.assertIsInstance(resp, self.s.empty.Empty)
                    self.assertEqual(resp.SerializeToString(), b"")
                else:
                    self.assertEqual(resp.SerializeToString(), b"")
        effects = self.effects()
        for name, _, _ in calls:
            self.assertIn("call /sfu.Sfu/%s\n" % name, effects)

    def raw(self, path):
        return self.channel.unary_unary(path, request_serializer=lambda b: b, response_deserializer=lambda b: b)

    def test_unknown_service_or_method_is_unimplemented(self):
        for path in ("/sfu.sfu/StartEvent", "/Sfu.Sfu/StartEvent", "/sfu.Sfu/startEvent", "/sfu.Sfu/NoSuchMethod"):
            with self.subTest(path=path):
                with self.assertRaises(grpc.RpcError) as cm:
                    self.raw(path)(b"", timeout=5)
                self.assertEqual(cm.exception.code(), grpc.StatusCode.UNIMPLEMENTED)

    def test_undecodable_request_is_internal_and_never_reaches_the_handler(self):
        before = self.effects().count("/sfu.Sfu/StopUser\n")
        # Field 1 claims 5 bytes of text, 2 follow.
        for body in (b"\x0a\x05ab", b"\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"):
            with self.subTest(body=body):
                with self.assertRaises(grpc.RpcError) as cm:
                    self.raw("/sfu.Sfu/StopUser")(body, timeout=5)
                self.assertEqual(cm.exception.code(), grpc.StatusCode.INTERNAL)
        self.assertEqual(self.effects().count("/sfu.Sfu/StopUser\n"), before)

    def test_unknown_fields_and_unnamed_enum_numbers_are_accepted(self):
        pb = self.s.pb
        # TransceiverType 42 and an unknown field 99 inside the offer.
        t = pb.Transceiver(ID="0", Type=42)
        offer = pb.ReceiveOfferRequest(EventID="ev", Sdp="X")
        offer.Transceivers["0"].CopyFrom(t)
        raw = offer.SerializeToString() + b"\x98\x06\x01"
        resp = pb.ReceiveOfferResponse.FromString(self.raw("/sfu.Sfu/ReceiveOffer")(raw, timeout=5))
        self.assertEqual(resp.AddedTransceivers["0"].Type, 42)

    def test_overrunning_handler_times_out_and_its_effect_stays(self):
        pb = self.s.pb
        start = time.monotonic()
        with self.assertRaises(grpc.RpcError) as cm:
            self.stub.StartEvent(pb.StartEventRequest(EventID="block"), timeout=10)
        self.assertEqual(cm.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)
        self.assertEqual(cm.exception.details(), "timeout of request")
        self.assertLess(time.monotonic() - start, 5)

        turn = self.s.api.TurnServers(url=["turn:x"], username="bob", credential="pa55-secret")
        with self.assertRaises(grpc.RpcError) as cm:
            self.stub.ReceiveOffer(pb.ReceiveOfferRequest(EventID="block", Sdp="SDPBODY", turn_servers=turn), timeout=10)
        self.assertEqual(cm.exception.code(), grpc.StatusCode.DEADLINE_EXCEEDED)

        self.stub.StopEvent(pb.StopEventRequest(EventID="release"), timeout=5)
        poll(lambda: "late /sfu.Sfu/StartEvent\n" in self.effects(), what="the late StartEvent effect")
        poll(lambda: "late /sfu.Sfu/ReceiveOffer\n" in self.effects(), what="the late ReceiveOffer effect")

        lines = [l for l in self.server_log().splitlines() if "timeout of request" in l]
        self.assertTrue(any('"full-method":"/sfu.Sfu/StartEvent"' in l for l in lines), lines)
        offer_lines = [l for l in lines if '"full-method":"/sfu.Sfu/ReceiveOffer"' in l]
        self.assertTrue(offer_lines, lines)
        self.assertIn("turn:x", offer_lines[0])
        self.assertNotIn("pa55-secret", self.server_log())
        self.assertNotIn("SDPBODY", self.server_log())

    def test_throwing_handler_is_internal_and_counted(self):
        pb = self.s.pb
        for _ in range(2):
            with self.assertRaises(grpc.RpcError) as cm:
                self.stub.ChangeTileMode(pb.ChangeTileModeRequest(EventID="panic"), timeout=5)
            self.assertEqual(cm.exception.code(), grpc.StatusCode.INTERNAL)
            self.assertEqual(cm.exception.details(), "boom /sfu.Sfu/ChangeTileMode")
        self.stub.HealthCheckSFU(pb.HealthCheckRequest(), timeout=5)  # still serving
        exposition = self.stub.GetUserDetailInfo(pb.GetUserDetailInfoRequest(UserSession="metrics"),
                                                 timeout=5).AudioCodecIncoming
        self.assertRegex(exposition,
                         r'grpc_server_panic_recovery_count\{method="/sfu.Sfu/ChangeTileMode",'
                         r'panic="boom /sfu.Sfu/ChangeTileMode"\} 2')
        self.assertIn("PANIC recovered, panic=boom /sfu.Sfu/ChangeTileMode, stack=", self.server_log())


class DefaultHandlers(unittest.TestCase):
    def test_every_method_is_unimplemented_through_the_frame(self):
        s = Stubs()
        proc, port, log = start_server("--unimplemented")
        try:
            with grpc.insecure_channel("127.0.0.1:%d" % port) as channel:
                stub = s.grpc.SfuStub(channel)
                for method in s.pb.DESCRIPTOR.services_by_name["Sfu"].methods:
                    with self.subTest(method=method.name):
                        req_cls = getattr(s.pb, method.input_type.name)
                        with self.assertRaises(grpc.RpcError) as cm:
                            getattr(stub, method.name)(req_cls(), timeout=5)
                        self.assertEqual(cm.exception.code(), grpc.StatusCode.UNIMPLEMENTED)
        finally:
            self.assertEqual(stop_server(proc), 0, read_text(log))
            os.unlink(log)


class Tls(unittest.TestCase):
    def test_tls_server_with_its_certificate(self):
        s = Stubs()
        d = tempfile.mkdtemp(prefix="sfu-tls-")
        try:
            key, cert = os.path.join(d, "key.pem"), os.path.join(d, "cert.pem")
            subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost",
                            "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"],
                           check=True, capture_output=True)
            proc, port, log = start_server("--tls", cert, key)
            try:
                creds = grpc.ssl_channel_credentials(root_certificates=read_text(cert, "rb"))
                with grpc.secure_channel("127.0.0.1:%d" % port, creds) as channel:
                    s.grpc.SfuStub(channel).HealthCheckSFU(s.pb.HealthCheckRequest(), timeout=5)
                with grpc.insecure_channel("127.0.0.1:%d" % port) as channel:
                    with self.assertRaises(grpc.RpcError) as cm:
                        s.grpc.SfuStub(channel).HealthCheckSFU(s.pb.HealthCheckRequest(), timeout=5)
                    self.assertEqual(cm.exception.code(), grpc.StatusCode.UNAVAILABLE)
            finally:
                self.assertEqual(stop_server(proc), 0, read_text(log))
            os.unlink(log)
        finally:
            shutil.rmtree(d)


def main():
    global ARGS
    ARGS, rest = testscript.parse_known_args("--server", "--proto-dir")
    testscript.unittest_main(ARGS.proto_dir, rest)


if __name__ == "__main__":
    main()
