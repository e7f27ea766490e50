"""A conference through the real sfu process with traffic dumps on.

Two Chromium participants publish to each other (the harness of
conference_test.py), once per dump form: pcap files, tdump files, and tdump
objects in s3rver. After the event stops, SIGTERM ends the process (which
closes every dump), and outside tools read what was written: tshark reads the
pcap files with IP and UDP checksum checks on, the tdump records are parsed
with the `dump` schema, and each forwarded packet must be a reference to a
record of what its publisher sent.

Runs inside a network namespace with only loopback (see CMakeLists.txt).
"""

import copy
import datetime
import glob
import hashlib
import hmac
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import urllib.request
import uuid
import xml.etree.ElementTree as ET

import yaml

import conference_test as harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "proto", "testing"))
import testscript  # noqa: E402

TSHARK = "/usr/bin/tshark"
EVENT = "dumpev"
BUCKET = "dumps"
S3_SECRET = harness.sfu_harness.S3rver.SECRET
# Addresses of the synthetic frames: from the participant, to the participant.
PARTICIPANT_IP, SFU_IP = "1.1.1.1", "2.2.2.2"


def read_varint(data, pos):
    value = shift = 0
    while True:
        if pos >= len(data):
            raise ValueError("truncated varint at %d" % pos)
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        if not b & 0x80:
            return value, pos
        shift += 7
        if shift > 63:
            raise ValueError("varint too long at %d" % pos)


def decode_tdump(data):
    from dump import message_pb2
    records, pos = [], 0
    while pos < len(data):
        size, pos = read_varint(data, pos)
        if pos + size > len(data):
            raise ValueError("record of %d bytes past the end at %d" % (size, pos))
        records.append(message_pb2.BinaryMessage.FromString(data[pos:pos + size]))
        pos += size
    return records


def signed_get(port, path):
    """A GET to s3rver signed with AWS SigV4 (header form), as s3rver's runner checks."""
    now = datetime.datetime.now(datetime.timezone.utc)
    amz_date, date = now.strftime("%Y%m%dT%H%M%SZ"), now.strftime("%Y%m%d")
    host = "127.0.0.1:%d" % port
    uri = urllib.parse.quote(path, safe="/-_.~")
    payload_hash = hashlib.sha256(b"").hexdigest()
    headers = {"host": host, "x-amz-content-sha256": payload_hash, "x-amz-date": amz_date}
    signed = ";".join(sorted(headers))
    canonical = "\n".join(["GET", uri, "", "".join("%s:%s\n" % (k, headers[k]) for k in sorted(headers)), signed,
                           payload_hash])
    scope = "%s/us-east-1/s3/aws4_request" % date
    to_sign = "\n".join(["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical.encode()).hexdigest()])
    key = ("AWS4" + S3_SECRET).encode()
    for part in (date, "us-east-1", "s3", "aws4_request"):
        key = hmac.new(key, part.encode(), hashlib.sha256).digest()
    signature = hmac.new(key, to_sign.encode(), hashlib.sha256).hexdigest()
    req = urllib.request.Request("http://%s%s" % (host, uri), headers={
        "x-amz-content-sha256": payload_hash, "x-amz-date": amz_date,
        "Authorization": "AWS4-HMAC-SHA256 Credential=%s/%s, SignedHeaders=%s, Signature=%s" % (
            S3_SECRET, scope, signed, signature)})
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.read()


class DumpedConference(harness.Conference):
    """One sfu process per subclass, with the dump form it names."""
    DUMP_MODE = None
    WRITE_MODE = None
    # The harness's own tests run in conference_test.py.
    test_conference = None
    test_z_dead_hub_then_sigterm = None

    @classmethod
    def setUpClass(cls):
        if cls.DUMP_MODE is None:
            raise unittest.SkipTest("base class")
        cls.s3 = None
        args = harness.ARGS
        with open(args.config) as f:
            doc = yaml.safe_load(f)
        doc["dumps"].update(enabled=True, dumpMode=cls.DUMP_MODE, writeMode=cls.WRITE_MODE, s3Bucket=BUCKET,
                            kinds=["audio", "video", "screenSharing"])
        if cls.WRITE_MODE == "s3":
            cls.start_s3rver()
            doc["s3"].update(enabled=True, apiUrl="127.0.0.1:%d" % cls.s3_port, accessKey=S3_SECRET,
                             secretKey=S3_SECRET, useSsl=False)
        cls.config_dir = tempfile.mkdtemp(prefix="sfu-e2e-dump-")
        config = os.path.join(cls.config_dir, "sfu.yaml")
        with open(config, "w") as f:
            yaml.safe_dump(doc, f)
        # The harness reads its configuration from its arguments.
        harness.ARGS = copy.copy(args)
        harness.ARGS.config = config
        saved_env = {k: os.environ.pop(k) for k in ("S3_ACCESS_KEY", "S3_SECRET_KEY") if k in os.environ}
        try:
            super().setUpClass()
        except BaseException:
            cls.stop_s3rver()
            shutil.rmtree(cls.config_dir, ignore_errors=True)
            raise
        finally:
            os.environ.update(saved_env)
            harness.ARGS = args

    @classmethod
    def tearDownClass(cls):
        try:
            super().tearDownClass()
        finally:
            cls.stop_s3rver()
            shutil.rmtree(cls.config_dir, ignore_errors=True)

    @classmethod
    def start_s3rver(cls):
        cls.s3 = harness.sfu_harness.S3rver(BUCKET)
        cls.s3_port = cls.s3.port

    @classmethod
    def stop_s3rver(cls):
        if cls.s3 is not None:
            cls.s3.close()
            cls.s3 = None

    def run_conference(self):
        """Both participants decode each other's camera; then the event stops
        and the process ends, closing every dump. Returns the session IDs."""
        pb = self.pb
        sa, sb = str(uuid.uuid4()), str(uuid.uuid4())
        self.start_event(EVENT)
        a, b = harness.Chromium("chromium-a"), harness.Chromium("chromium-b")
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        self.join(EVENT, sa, a)
        self.join(EVENT, sb, b)
        harness.poll(lambda: {r.SessionID for r in self.mc.requests("UserMediaConnected",
                                                                      self.sigpb.UserMediaConnectedRequest)}
                     >= {sa, sb}, 120, "UserMediaConnected for both")
        for viewer, publisher in ((sa, sb), (sb, sa)):
            self.stub.GetVideoFromUser(pb.GetVideoFromUserRequest(EventID=EVENT, SessionID=viewer, TransceiverID="2",
                                                                  FromSessionID=publisher), timeout=30)
        harness.poll(lambda: a.decoded() > 60 and b.decoded() > 60, 120,
                     "each participant decoding the other's camera")
        self.stub.StopEvent(pb.StopEventRequest(EventID=EVENT), timeout=30)
        with self.live_lock:
            self.live.discard(EVENT)
        self.sfu.send_signal(signal.SIGTERM)
        self.assertEqual(self.sfu.wait(timeout=90), 0, self.sfu_log()[-3000:])
        self.assertNotIn(S3_SECRET, self.sfu_log())
        return sa, sb

    def dump_names(self, sessions, ext):
        """The dump of each session by its name: <event>/<start>/<node>_<session>.<ext>."""
        names = {}
        for key in self.stored_names():
            parts = key.split("/")
            self.assertEqual(len(parts), 3, key)
            self.assertEqual(parts[0], EVENT, key)
            for s in sessions:
                if parts[2].endswith("_%s.%s" % (s, ext)):
                    names[s] = key
        self.assertEqual(set(names), set(sessions), "dumps stored: %s" % sorted(self.stored_names()))
        return names


class FileDumps(DumpedConference):
    WRITE_MODE = "file"

    def stored_names(self):
        root = os.path.join(self.tmp, "dumps")
        return [os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "*", "*", "*"))]

    def read(self, name):
        with open(os.path.join(self.tmp, "dumps", name), "rb") as f:
            return f.read()


class TdumpChecks:
    DUMP_MODE = "tdump"

    def test_tdump(self):
        sa, sb = self.run_conference()
        names = self.dump_names((sa, sb), "tdump")
        records = {s: decode_tdump(self.read(names[s])) for s in (sa, sb)}
        from dump import message_pb2 as dpb
        # Every RTP record of a session, its ID from 0 in file order; what the
        # participant sent kept in full by ID.
        received = {}
        for s, recs in records.items():
            rtp = [r.rtpPacket for r in recs if r.WhichOneof("Message") == "rtpPacket"]
            self.assertGreater(len(rtp), 100, s)
            self.assertEqual([p.id for p in rtp], list(range(len(rtp))), s)
            received[s] = {p.id: p for p in rtp if p.direction == dpb.DIRECTION_OUTBOUND}
            kinds = {p.kind for p in received[s].values()}
            self.assertTrue({dpb.MEDIA_KIND_VIDEO, dpb.MEDIA_KIND_AUDIO} <= kinds, (s, kinds))
            for p in received[s].values():
                self.assertIn(p.payload.WhichOneof("Payload"), ("rawPayload", "paddingOnlyPayload"), (s, p.id))
                self.assertGreaterEqual(len(p.header), 12)
            rtcp = [r.rtcpPacket.direction for r in recs if r.WhichOneof("Message") == "rtcpPacket"]
            self.assertIn(dpb.DIRECTION_OUTBOUND, rtcp, "%s: the participant's reports" % s)
            self.assertIn(dpb.DIRECTION_INBOUND, rtcp, "%s: the SFU's reports" % s)
        # Forwarded video: each a reference to the publisher's record of the
        # same packet. A packet in full is only the publisher's record 0 (ID
        # 0 is no reference) or one that came after its dump had closed.
        for viewer, publisher in ((sa, sb), (sb, sa)):
            pub_uuid = uuid.UUID(publisher).bytes
            refs = 0
            for r in records[viewer]:
                if r.WhichOneof("Message") != "rtpPacket":
                    continue
                p = r.rtpPacket
                if p.direction != dpb.DIRECTION_INBOUND or p.kind != dpb.MEDIA_KIND_VIDEO:
                    continue
                if p.payload.WhichOneof("Payload") != "refPayload":
                    continue
                refs += 1
                ref = p.payload.refPayload
                self.assertEqual(ref.originalSessionID, pub_uuid, viewer)
                original = received[publisher].get(ref.originalPacketID)
                self.assertIsNotNone(original, "%s: reference to no received record: %d" % (
                    viewer, ref.originalPacketID))
                self.assertEqual(original.kind, dpb.MEDIA_KIND_VIDEO)
            self.assertGreater(refs, 60, "%s: forwarded packets as references" % viewer)


class TdumpFiles(TdumpChecks, FileDumps):
    pass


class PcapFiles(FileDumps):
    DUMP_MODE = "pcap"

    def test_pcap(self):
        if not os.access(TSHARK, os.X_OK):
            testscript.missing_peer("tshark not installed")
        sa, sb = self.run_conference()
        names = self.dump_names((sa, sb), "pcap")
        for s in (sa, sb):
            path = os.path.join(self.tmp, "dumps", names[s])
            out = subprocess.run([TSHARK, "-n", "-r", path, "-o", "ip.check_checksum:TRUE",
                                  "-o", "udp.check_checksum:TRUE", "-o", "rtp.heuristic_rtp:TRUE",
                                  "-o", "rtcp.heuristic_rtcp:TRUE", "-T", "fields", "-E", "separator=|",
                                  "-e", "ip.checksum.status", "-e", "udp.checksum.status", "-e", "ip.src",
                                  "-e", "ip.dst", "-e", "rtp.ssrc", "-e", "rtcp.pt"],
                                 capture_output=True, text=True, timeout=120)
            self.assertEqual(out.returncode, 0, out.stderr)
            frames = rtp = rtcp = 0
            sources = {}
            for line in out.stdout.splitlines():
                c = (line.split("|") + [""] * 6)[:6]
                frames += 1
                self.assertEqual(c[:2], ["1", "1"], "%s: checksums (1 = good): %s" % (s, line))
                self.assertIn((c[2], c[3]), ((PARTICIPANT_IP, SFU_IP), (SFU_IP, PARTICIPANT_IP)), line)
                if c[4]:
                    rtp += 1
                    sources.setdefault(c[2], set()).add(c[4])
                if c[5]:
                    rtcp += 1
            self.assertGreater(rtp, 100, s)
            self.assertGreater(rtcp, 0, s)
            # What the participant sent (camera and microphone) and what
            # went to it (the other's camera, the hub's audio).
            self.assertGreaterEqual(len(sources.get(PARTICIPANT_IP, ())), 2, (s, sources))
            self.assertTrue(sources.get(SFU_IP), (s, sources))


class TdumpS3(TdumpChecks, DumpedConference):
    WRITE_MODE = "s3"

    @classmethod
    def setUpClass(cls):
        if not harness.sfu_harness.S3rver.installed():
            testscript.missing_peer("s3rver not installed")
        super().setUpClass()

    def stored_names(self):
        listing = ET.fromstring(signed_get(self.s3_port, "/" + BUCKET))
        return [e.text for e in listing.iter() if e.tag.endswith("}Key") or e.tag == "Key"]

    def read(self, name):
        return signed_get(self.s3_port, "/%s/%s" % (BUCKET, name))


if __name__ == "__main__":
    harness.main()
