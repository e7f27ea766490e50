"""The control handlers on the wire: a grpcio client (the platform's side)
against the real server, handlers and event registry, with stand-in media
sessions and audio-hub links (see handlers_server.cpp for the session IDs
that steer them).
"""

import os
import sys
import time
import unittest

import grpc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..", "proto", "testing"))
import testscript  # noqa: E402

ARGS = None
TIMEOUT_MS = 300
C = grpc.StatusCode


def start_server(*extra):
    return testscript.start_port_process([ARGS.server, "--timeout-ms", str(TIMEOUT_MS), *extra], "sfu-handlers-")


stop_server = testscript.stop_port_process
read_text = testscript.read_text
poll = testscript.poll


class Handlers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        from sfu import sfu_pb2, sfu_pb2_grpc
        cls.pb = sfu_pb2
        cls.proc, port, cls.log = start_server()
        cls.channel = grpc.insecure_channel("127.0.0.1:%d" % port)
        cls.stub = sfu_pb2_grpc.SfuStub(cls.channel)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        rc = stop_server(cls.proc)
        assert rc == 0, "server exited with %d:\n%s" % (rc, open(cls.log).read())
        os.unlink(cls.log)

    def call(self, method, req, timeout=10):
        return getattr(self.stub, method)(req, timeout=timeout)

    def status(self, method, req):
        try:
            self.call(method, req)
        except grpc.RpcError as e:
            return e.code(), e.details()
        return C.OK, ""

    def start(self, ev, **kw):
        pb = self.pb
        req = pb.StartEventRequest(EventID=ev, SfuID="sfu-1", AudioHubID="hub-1",
                                   SfuSelfAddress=pb.Address(IP="127.0.0.1"),
                                   AudioMixerAddress=pb.Address(IP="127.0.0.1", Port=7000))
        for k, v in kw.items():
            if v is None:
                req.ClearField(k)
            elif isinstance(v, str):
                setattr(req, k, v)
            else:
                getattr(req, k).CopyFrom(v)
        return req

    def offer(self, ev, session):
        return self.pb.ReceiveOfferRequest(EventID=ev, SessionID=session, UserID="u-" + session, Sdp="OFFER")

    def log_text(self):
        with open(self.log, encoding="utf-8") as f:
            return f.read()

    def test_error_cases_give_exact_codes_and_texts(self):
        pb = self.pb
        self.call("StartEvent", self.start("known"))
        self.call("ReceiveOffer", self.offer("known", "broken-1"))
        tiles = pb.TilesParams(mode=pb.MOSAIC)
        nf_event = (C.NOT_FOUND, "event not exist")
        nf_user = (C.NOT_FOUND, "user not found")
        cases = [
            ("StartEvent", self.start("known"), (C.ALREADY_EXISTS, "event already exist")),
            ("StartEvent", self.start("x", SfuSelfAddress=None), (C.INTERNAL, "nil sfu or mixer or SfuID address")),
            ("StartEvent", self.start("x", AudioMixerAddress=None), (C.INTERNAL, "nil sfu or mixer or SfuID address")),
            ("StartEvent", self.start("x", SfuID=""), (C.INTERNAL, "nil sfu or mixer or SfuID address")),
            ("StartEvent", self.start("unreachable", AudioMixerAddress=pb.Address(IP="127.0.0.1", Port=1)),
             (C.INTERNAL, "audio hub unreachable")),
            ("StartEvent", self.start("evil", AudioMixerAddress=pb.Address(IP="unix:/run/x", Port=7000)),
             (C.INTERNAL, 'invalid audio hub address: "unix:/run/x" is not an IP address')),
            ("AudioHubRestarted", pb.AudioHubRestartedRequest(EventID="nope"), nf_event),
            ("AudioHubRestarted", pb.AudioHubRestartedRequest(EventID="known"), (C.INTERNAL, "nil audio mixer address")),
            ("ReceiveOffer", self.offer("nope", "s"), nf_event),
            ("ReceiveOffer", self.offer("known", "nobuild-1"), (C.INTERNAL, "cannot build session")),
            ("ChangeMicState", pb.ChangeMicStateRequest(EventID="nope", SessionID="s"), nf_event),
            ("ChangeMicState", pb.ChangeMicStateRequest(EventID="known", SessionID="s"), nf_user),
            ("ChangeMicState", pb.ChangeMicStateRequest(EventID="known", SessionID="broken-1"),
             (C.UNKNOWN, "session broken")),
            ("ChangeNoiseSuppressionState", pb.ChangeNoiseSuppressionStateRequest(EventID="known", SessionID="s"),
             nf_user),
            ("ChangeVideoState", pb.ChangeVideoStateRequest(EventID="known", SessionID="broken-1"),
             (C.UNKNOWN, "session broken")),
            ("ChangeContentState", pb.ChangeContentStateRequest(EventID="nope", SessionID="s"), nf_event),
            ("GetVideoFromUser", pb.GetVideoFromUserRequest(EventID="known", SessionID="s"), nf_user),
            ("GetVideoFromUser", pb.GetVideoFromUserRequest(EventID="known", SessionID="broken-1"),
             (C.INTERNAL, "session broken")),
            ("GetContentFromUser", pb.GetContentFromUserRequest(EventID="known", SessionID="broken-1"),
             (C.INTERNAL, "session broken")),
            ("StopVideoFromUser", pb.StopVideoFromUserRequest(EventID="nope"), nf_event),
            ("StopEvent", pb.StopEventRequest(EventID="nope"), nf_event),
            ("StopUser", pb.StopUserRequest(EventID="nope"), nf_event),
            ("StopUser", pb.StopUserRequest(EventID="known", SessionID="absent"), (C.OK, "")),
            ("StopRemoteUser", pb.StopRemoteUserRequest(EventID="known", SessionID="absent"), (C.OK, "")),
            ("SetEventLive", pb.SetEventLiveRequest(EventID="nope"), nf_event),
            ("HealthCheckSFU", pb.HealthCheckRequest(), (C.OK, "")),
            ("AddIceCandidates", pb.AddIceCandidatesRequest(EventID="known", SessionID="s"), nf_user),
            ("AddIceCandidates", pb.AddIceCandidatesRequest(EventID="known", SessionID="broken-1", Candidates=["c"]),
             (C.UNKNOWN, "session broken")),
            ("ConnectToAnotherSFU", pb.ConnectToAnotherSFURequest(EventID="nope"), nf_event),
            ("ConnectToAnotherSFU", pb.ConnectToAnotherSFURequest(EventID="known", SessionID="s"), nf_user),
            ("ConnectToAnotherSFU", pb.ConnectToAnotherSFURequest(EventID="known", SessionID="broken-1"),
             (C.UNKNOWN, "session broken")),
            ("ChangeConferenceState", pb.ChangeConferenceStateRequest(EventID="nope"), nf_event),
            ("ChangeVideoQuality", pb.ChangeVideoQualityRequest(EventID="known", SessionID="s"), nf_user),
            ("ChangeScreenSharingQuality", pb.ChangeScreenSharingQualityRequest(EventID="nope"), nf_event),
            ("ChangeTileMode", pb.ChangeTileModeRequest(EventID="known", SessionID="s"), nf_user),
            ("ChangeTileMode", pb.ChangeTileModeRequest(EventID="known", SessionID="broken-1", tilesParams=tiles),
             (C.UNKNOWN, "session broken")),
            ("ChangeTileModeForUsers", pb.ChangeTileModeForUsersRequest(EventID="nope", SessionIDs=["a"]), (C.OK, "")),
            ("GetUserDetailInfo", pb.GetUserDetailInfoRequest(EventId="nope", UserSession="s"), nf_event),
            ("GetUserDetailInfo", pb.GetUserDetailInfoRequest(EventId="known", UserSession="s"),
             (C.UNKNOWN, "user not found")),
            ("ChangeInputClientVideoQuality", pb.ChangeInputClientVideoQualityRequest(EventID="known", SessionID="s"),
             (C.INTERNAL, "rpc error: code = NotFound desc = user not found")),
            ("ChangeInputClientVideoQuality", pb.ChangeInputClientVideoQualityRequest(EventID="known",
                                                                                    SessionID="broken-1"),
             (C.INTERNAL, "session broken")),
        ]
        for method, req, want in cases:
            with self.subTest(method=method, req=str(req).replace("\n", " ")):
                self.assertEqual(self.status(method, req), want)

    def test_a_conference_through_the_handlers(self):
        pb = self.pb
        self.call("StartEvent", self.start("conf"))
        t = pb.Transceiver(ID="0", SessionID="a", Direction=pb.SendOnly, Type=pb.Video)
        offer = self.offer("conf", "a")
        offer.Transceivers["0"].CopyFrom(t)
        first = self.call("ReceiveOffer", offer)
        self.assertEqual((first.Sdp, first.SfuID, first.AudioHubID), ("answer:a", "sfu-1", "hub-1"))
        self.assertEqual(first.AddedTransceivers["0"], t)
        again = self.call("ReceiveOffer", offer)
        self.assertEqual((again.SfuID, again.AudioHubID), ("sfu-1", "hub-1"))
        self.call("ReceiveOffer", self.offer("conf", "c"))
        # A restarted hub: the event re-links, and later answers name it.
        self.call("AudioHubRestarted", pb.AudioHubRestartedRequest(
            EventID="conf", AudiohubID="hub-2", AudioMixerAddress=pb.Address(IP="127.0.0.2", Port=7001)))
        renegotiated = self.call("ReceiveOffer", offer)
        self.assertEqual((renegotiated.SfuID, renegotiated.AudioHubID), ("sfu-1", "hub-2"))
        cascade = self.call("ConnectToAnotherSFU", pb.ConnectToAnotherSFURequest(
            EventID="conf", SessionID="a", OffererID="sfu-2", SdpOffer="CASCADE-OFFER-SDP"))
        self.assertEqual(cascade.SdpAnswer, "answer")
        self.call("AddIceCandidates", pb.AddIceCandidatesRequest(EventID="conf", SessionID="a",
                                                                 Candidates=["c2VjcmV0LWNhbmRpZGF0ZQ=="]))
        self.call("SetEventLive", pb.SetEventLiveRequest(EventID="conf"))
        self.call("GetVideoFromUser", pb.GetVideoFromUserRequest(EventID="conf", SessionID="c", TransceiverID="1",
                                                                 FromSessionID="a"))
        tiles = pb.TilesParams(mode=pb.SIDEPANEL)
        r = self.call("ChangeTileMode", pb.ChangeTileModeRequest(EventID="conf", SessionID="a", tilesParams=tiles))
        self.assertEqual(r.sidePanelParams.lastVadSessionID, "speaker")
        # Without parameters nothing changes and nothing is answered.
        r = self.call("ChangeTileMode", pb.ChangeTileModeRequest(EventID="conf", SessionID="a"))
        self.assertFalse(r.HasField("sidePanelParams"))
        r = self.call("ChangeTileModeForUsers", pb.ChangeTileModeForUsersRequest(
            EventID="conf", Tiles=tiles, SessionIDs=["a", "missing", "c"]))
        self.assertEqual(list(r.ChangedSessionIDs), ["a", "c"])
        info = self.call("GetUserDetailInfo", pb.GetUserDetailInfoRequest(EventId="conf", UserSession="a"))
        self.assertEqual((info.AudioCodecIncoming, info.AudioChannelSpeedIncoming, info.AudioJitterIncoming,
                          info.AudioRttIncoming, info.AudioPacketLossIncoming), ("opus", "32000", "3", "12", "3"))
        self.assertEqual((info.VideoCodecOutgoing, info.VideoJitterOutgoing, info.ScreensharingCodecIncoming),
                         ("VP8", "7", ""))
        self.call("ChangeInputClientVideoQuality", pb.ChangeInputClientVideoQualityRequest(
            EventID="conf", SessionID="a", Quality=pb.Good, Screen=pb.ScreenParams(Width=1280, Height=720)))
        self.call("StopUser", pb.StopUserRequest(EventID="conf", SessionID="c"))
        poll(lambda: self.status("ChangeMicState", pb.ChangeMicStateRequest(EventID="conf", SessionID="c"))
             == (C.NOT_FOUND, "user not found"), what="stopped user removed")
        self.call("StopEvent", pb.StopEventRequest(EventID="conf"))
        self.assertEqual(self.status("SetEventLive", pb.SetEventLiveRequest(EventID="conf")),
                         (C.NOT_FOUND, "event not exist"))
        self.call("StartEvent", self.start("conf"))  # the ID is free again

        log = self.log_text()
        self.assertIn("Method 'StartEvent' success", log)
        self.assertIn("Method 'ReceiveOffer' success, request='EventID='conf', SessionID='a'", log)
        self.assertIn("rmFromLog, EventID='conf', SessionID='a'", log)
        self.assertNotIn("c2VjcmV0LWNhbmRpZGF0ZQ==", log)
        self.assertRegex(log, r"Method 'AudioHubRestarted' success, request='[^\n]*hub-2")
        self.assertRegex(log, r"Method 'ConnectToAnotherSFU' success, request='rmFromLog, EventID='conf', "
                              r"SessionID='a', OffererID='sfu-2'', response='rmFromLog', time='\d+' ms")
        self.assertNotIn("CASCADE-OFFER-SDP", log)
        self.assertNotIn("Method 'SetEventLive'", log)
        self.assertNotIn("Method 'GetUserDetailInfo'", log)
        self.assertIn("failed to get user: sessionID=missing, err=rpc error: code = NotFound desc = user not found",
                      log)
        self.assertRegex(log, r"Method 'ChangeTileModeForUsers' success")
        self.assertRegex(log, r"Method 'ChangeTileMode' success, request='.*', response='<nil>'")

    def test_a_huge_offer_for_an_unknown_event_logs_a_bounded_line(self):
        pb = self.pb
        offer = self.offer("no-such-event", "huge")
        for i in range(100000):
            offer.Transceivers[str(i)].CopyFrom(pb.Transceiver(ID="t%d" % i, SessionID="pub-%d" % i,
                                                               Direction=pb.SendOnly, Type=pb.Video))
        self.assertGreater(offer.ByteSize(), 1700000)
        # A slow build may take longer than the server's deadline; then the
        # frame's timeout line, which quotes the request too, is the one to
        # look at instead of the handler's.
        got = self.status("ReceiveOffer", offer)
        self.assertIn(got, ((C.NOT_FOUND, "event not exist"), (C.DEADLINE_EXCEEDED, "timeout of request")))
        if got[0] == C.NOT_FOUND:
            marker = "Method 'ReceiveOffer' error"
            shape = (r"^\S+\twarn\t\S+\tMethod 'ReceiveOffer' error,err='rpc error: code = NotFound desc = "
                     r"event not exist', request='EventID='no-such-event', SessionID='huge', .*"
                     "\u2026" r"\[\d+ bytes left out\]', response='', time='\d+' ms\t\{")
        else:
            marker = "timeout of request"
            shape = (r"^\S+\twarn\t\S+\t\S+\ttimeout of request\t\{.*\"request\": \".*no-such-event.*"
                     "\u2026" r"\[\d+ bytes left out\]\"")
        line = poll(lambda: [l for l in self.log_text().splitlines() if marker in l and "no-such-event" in l],
                    what="the warning")[0]
        for l in self.log_text().splitlines():
            self.assertLess(len(l.encode()), 16384, l[:300])
        self.assertRegex(line, shape)

    def test_a_slow_first_offer_times_out_but_its_participant_stays(self):
        pb = self.pb
        self.call("StartEvent", self.start("slowev"))
        self.assertEqual(self.status("ReceiveOffer", self.offer("slowev", "slow-1")),
                         (C.DEADLINE_EXCEEDED, "timeout of request"))
        poll(lambda: self.status("ChangeMicState", pb.ChangeMicStateRequest(EventID="slowev", SessionID="slow-1"))
             == (C.OK, ""), what="the late participant")
        self.assertIn("timeout of request", self.log_text())


class Liveness(unittest.TestCase):
    def test_without_set_event_live_the_event_stops_after_max_ping_time(self):
        from sfu import sfu_pb2 as pb, sfu_pb2_grpc
        proc, port, log = start_server("--max-ping-ms", "1500")
        try:
            with grpc.insecure_channel("127.0.0.1:%d" % port) as ch:
                stub = sfu_pb2_grpc.SfuStub(ch)
                start = pb.StartEventRequest(EventID="idle", SfuID="sfu-1",
                                             SfuSelfAddress=pb.Address(IP="127.0.0.1"),
                                             AudioMixerAddress=pb.Address(IP="127.0.0.1", Port=7000))
                stub.StartEvent(start, timeout=10)
                start.EventID = "kept"
                stub.StartEvent(start, timeout=10)
                # The idle event is looked at through a call that does not
                # feed it; the kept one is fed all along.
                end = time.monotonic() + 30
                while True:
                    try:
                        stub.StopUser(pb.StopUserRequest(EventID="idle", SessionID="x"), timeout=10)
                    except grpc.RpcError as e:
                        self.assertEqual((e.code(), e.details()), (C.NOT_FOUND, "event not exist"))
                        break
                    stub.SetEventLive(pb.SetEventLiveRequest(EventID="kept"), timeout=10)
                    self.assertLess(time.monotonic(), end, "idle event still there")
                    time.sleep(0.1)
                stub.SetEventLive(pb.SetEventLiveRequest(EventID="kept"), timeout=10)
        finally:
            self.assertEqual(stop_server(proc), 0)
        text = open(log).read()
        self.assertIn("Exit event by ping!", text)
        self.assertEqual(text.count("Exit event by ping!"), 1)
        os.unlink(log)


def main():
    global ARGS
    ARGS, rest = testscript.parse_known_args("--server", "--proto-dir")
    testscript.unittest_main(ARGS.proto_dir, rest)


if __name__ == "__main__":
    main()
