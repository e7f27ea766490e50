"""Envelopes made by Python's own base64, gzip and json modules are read by
our codec, and ours are read by them. Usage: envelope_interop.py TOOL"""

import base64
import gzip
import io
import json
import subprocess
import sys
import unittest

TOOL = None

SDP = (
    "v=0\r\no=- 4215775240449105457 2 IN IP4 127.0.0.1\r\ns=Конференция <&>\r\nt=0 0\r\n"
    "a=group:BUNDLE 0 1\r\na=msid-semantic: WMS\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=rtpmap:111 opus/48000/2\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=rtpmap:96 VP8/90000\r\n"
    "a=rid:l send\r\na=rid:m send\r\na=rid:h send\r\na=simulcast:send l;m;h\r\n"
)

CANDIDATE = {
    "candidate": "candidate:1 1 udp 2130706431 127.0.0.1 50000 typ host",
    "sdpMid": "0",
    "sdpMLineIndex": 0,
    "usernameFragment": None,
}


def run(op, kind, data, *extra):
    p = subprocess.run([TOOL, op, kind, *extra], input=data, capture_output=True, timeout=60)
    return p.returncode, p.stdout, p.stderr.decode()


def compact(obj):
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode()


def py_envelope(obj, zip_it=True, **gzip_args):
    raw = compact(obj)
    if zip_it:
        buf = io.BytesIO()
        with gzip.GzipFile(fileobj=buf, mode="wb", **gzip_args) as f:
            f.write(raw)
        raw = buf.getvalue()
    return base64.b64encode(raw)


class PythonToOurs(unittest.TestCase):
    def decode_ok(self, kind, envelope):
        rc, out, err = run("decode", kind, envelope)
        self.assertEqual(rc, 0, err)
        return json.loads(out)

    def test_descriptions(self):
        cases = [
            ("plain", py_envelope({"type": "offer", "sdp": SDP}, mtime=0), "offer"),
            # A header that names a file and carries a time is still one member.
            ("named header", py_envelope({"type": "answer", "sdp": SDP}, filename="x.json", mtime=1700000000),
             "answer"),
            ("type case ignored", py_envelope({"type": "Answer", "sdp": SDP}), "answer"),
            ("member case ignored", py_envelope({"TYPE": "pranswer", "Sdp": SDP, "extra": [1]}), "pranswer"),
            ("wrapped base64", base64.encodebytes(gzip.compress(
                json.dumps({"type": "offer", "sdp": SDP}).encode())), "offer"),
        ]
        for name, envelope, want_type in cases:
            with self.subTest(name):
                got = self.decode_ok("sdp", envelope)
                self.assertEqual(got, {"type": want_type, "sdp": SDP})

    def test_concatenated_members(self):
        # Two members inflate to one JSON text.
        raw = json.dumps({"type": "offer", "sdp": SDP}).encode()
        half = len(raw) // 2
        envelope = base64.b64encode(gzip.compress(raw[:half]) + gzip.compress(raw[half:]))
        self.assertEqual(self.decode_ok("sdp", envelope), {"type": "offer", "sdp": SDP})

    def test_candidate(self):
        got = self.decode_ok("candidate", py_envelope(CANDIDATE, zip_it=False))
        self.assertEqual(got, CANDIDATE)

    def test_refusals(self):
        good = gzip.compress(json.dumps({"type": "offer", "sdp": SDP}).encode(), mtime=0)
        bad_crc = bytearray(good)
        bad_crc[-8] ^= 0xFF
        bomb = gzip.compress(b'{"type":"offer","sdp":"' + b"a" * ((16 << 20) + 1) + b'"}')
        cases = [
            ("truncated", "sdp", base64.b64encode(good[:-5]), "gzip: unexpected EOF"),
            ("checksum", "sdp", base64.b64encode(bytes(bad_crc)), "gzip: invalid checksum"),
            ("not base64", "sdp", b"***", "illegal base64 data at input byte 0"),
            ("no padding", "sdp", base64.b64encode(good).rstrip(b"="), "illegal base64 data"),
            ("not gzip", "sdp", py_envelope(CANDIDATE, zip_it=False), "gzip: invalid header"),
            ("unknown type", "sdp", py_envelope({"type": "final", "sdp": SDP}), 'unknown sdp type: "final"'),
            ("bomb", "sdp", base64.b64encode(bomb), "gzip: decompressed data exceeds 1048640 bytes"),
            ("bad index", "candidate", py_envelope(dict(CANDIDATE, sdpMLineIndex=70000), zip_it=False),
             "json: cannot unmarshal number 70000 into field sdpMLineIndex of type uint16"),
        ]
        if len(base64.b64encode(good).rstrip(b"=")) == len(base64.b64encode(good)):
            cases = [c for c in cases if c[0] != "no padding"]
        for name, kind, envelope, want in cases:
            with self.subTest(name):
                rc, _, err = run("decode", kind, envelope)
                self.assertEqual(rc, 1)
                self.assertIn(want, err)


class OursToPython(unittest.TestCase):
    def encode_ok(self, kind, obj):
        rc, out, err = run("encode", kind, json.dumps(obj).encode())
        self.assertEqual(rc, 0, err)
        # Strict base64: standard alphabet, padded, no line breaks.
        return base64.b64decode(out, validate=True)

    def test_description(self):
        for sdp_type in ("offer", "pranswer", "answer", "rollback"):
            with self.subTest(sdp_type):
                data = self.encode_ok("sdp", {"type": sdp_type, "sdp": SDP})
                # ID1 ID2 CM, no flags, mtime 0, XFL 0, OS unknown.
                self.assertEqual(data[:10], b"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff")
                # A sync-flush block, then the final block, then CRC and length.
                self.assertEqual(data[-14:-8], b"\x00\x00\xff\xff\x03\x00")
                raw = gzip.decompress(data)
                self.assertTrue(raw.startswith(('{"type":"%s","sdp":"' % sdp_type).encode()), raw[:40])
                self.assertEqual(json.loads(raw), {"type": sdp_type, "sdp": SDP})
                self.assertEqual(compact(json.loads(raw)), raw)

    def test_candidate(self):
        for name, cand in [("full", dict(CANDIDATE, usernameFragment="abcd")),
                           ("absent members are null", {"candidate": CANDIDATE["candidate"]})]:
            with self.subTest(name):
                raw = self.encode_ok("candidate", cand)
                want = dict({"sdpMid": None, "sdpMLineIndex": None, "usernameFragment": None}, **cand)
                self.assertEqual(json.loads(raw), want)
                self.assertTrue(raw.startswith(b'{"candidate":"candidate:1 1 udp'), raw[:40])
                self.assertEqual(compact(json.loads(raw)), raw)


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
