"""Pieces shared by the whole-process tests: the sfu process with its
configuration, the platform's side in python grpcio (a fake media controller
and the participant calls), fake audio hubs, and Chromium participants driven
over stdin/stdout.

The generated schema modules (pystubs) must be on sys.path before the
classes that talk gRPC are used.
"""

import argparse
import base64
import gzip
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.request
from concurrent import futures

import grpc
import yaml

PYTHON = "/usr/bin/python3"
RELAXED_KEEPALIVE = [("grpc.keepalive_permit_without_calls", 1),
                     ("grpc.http2.min_ping_interval_without_data_ms", 10000),
                     ("grpc.http2.max_ping_strikes", 0)]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def poll(predicate, timeout, what):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def envelope(kind, sdp):
    body = json.dumps({"type": kind, "sdp": sdp}, separators=(",", ":")).encode()
    return base64.b64encode(gzip.compress(body)).decode()


def open_envelope(text):
    return json.loads(gzip.decompress(base64.b64decode(text)))


def candidate_envelope(line, mid, index):
    body = json.dumps({"candidate": line, "sdpMid": mid, "sdpMLineIndex": index}, separators=(",", ":"))
    return base64.b64encode(body.encode()).decode()


class FakeMediaController(grpc.GenericRpcHandler):
    """Records every media-controller call. A method named in `handlers`
    gets the request's bytes and returns the reply's bytes (or raises
    grpc.RpcError, whose status is passed on); every other method is answered
    with an empty message."""

    def __init__(self, handlers=None):
        self.calls = []
        self.handlers = dict(handlers or {})
        self.lock = threading.Lock()
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=8), handlers=[self],
                                  options=RELAXED_KEEPALIVE)
        self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()

    def service(self, details):
        method = details.method.rsplit("/", 1)[-1]

        def unary(request, context):
            with self.lock:
                self.calls.append((method, request))
                handler = self.handlers.get(method)
            if handler is None:
                return b""
            try:
                return handler(request)
            except grpc.RpcError as e:
                context.abort(e.code(), e.details())

        return grpc.unary_unary_rpc_method_handler(unary)

    def requests(self, method, cls):
        with self.lock:
            return [cls.FromString(r) for m, r in self.calls if m == method]


class LineProcess:
    """A child process that speaks one JSON object per line on stdout."""

    def __init__(self, argv, name):
        self.name = name
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.lines = []
        self.cv = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            line = line.strip()
            if not line.startswith("{"):
                continue
            obj = json.loads(line)
            obj.setdefault("at", round(time.time(), 3))
            with self.cv:
                self.lines.append(obj)
                self.cv.notify_all()

    def next_where(self, pred, timeout, start=0):
        end = time.monotonic() + timeout
        with self.cv:
            i = start
            while True:
                while i < len(self.lines):
                    if pred(self.lines[i]):
                        return self.lines[i]
                    i += 1
                left = end - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    self.err.seek(0)
                    raise AssertionError("%s: nothing matching in time\n%s" % (
                        self.name, self.err.read().decode(errors="replace")[-3000:]))
                self.cv.wait(left)

    def save(self, path):
        with self.cv, open(path, "w") as f:
            for l in self.lines:
                f.write(json.dumps(l) + "\n")

    def send(self, obj):
        self.proc.stdin.write((obj if isinstance(obj, str) else json.dumps(obj)) + "\n")
        self.proc.stdin.flush()

    def close(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()
        self.err.close()


class FakeHub(LineProcess):
    """The fake audio hub of the audio-hub client's tests."""

    def __init__(self, script, proto_dir, hub_id, pc=False, hosts=()):
        argv = [PYTHON, script, "--proto-dir", proto_dir, "--id", hub_id]
        if pc:
            argv.append("--pc")
            for host in hosts:
                argv += ["--host", host]
        super().__init__(argv, "hub " + hub_id)
        self.ports = self.next_where(lambda l: "grpc_port" in l, 60)

    def calls(self):
        # Counted before asking: a quick reply must not land before the
        # point the search starts from.
        with self.cv:
            start = len(self.lines)
        self.send("calls")
        return self.next_where(lambda l: "calls" in l, 30, start=start)


class Chromium(LineProcess):
    """A Chromium participant (webrtc/pc/tests/browser/chromium_peer.js)."""

    def __init__(self, node, browser_dir, name, flags=("--recv-audio",)):
        super().__init__([node, os.path.join(browser_dir, "chromium_peer.js")] + list(flags), name)
        offer = self.next_where(lambda l: l.get("type") == "offer", 120)
        self.offer, self.mids = offer["sdp"], offer["mids"]

    def latest(self, entry, counter):
        """The newest stats line's counter of an inbound entry; 0 before it appears."""
        with self.cv:
            for l in reversed(self.lines):
                if l.get("event") == "stats" and l.get(entry):
                    return l[entry][counter]
        return 0

    def decoded(self):
        return self.latest("inbound", "framesDecoded")

    def decoded_by_ssrc(self, mid):
        """{ssrc: frames decoded} of the receiving video transceiver `mid`: a
        new source on it shows as a new SSRC counting from 0 beside the old
        one's last count."""
        with self.cv:
            for l in reversed(self.lines):
                if l.get("event") == "stats":
                    return {e["ssrc"]: e["framesDecoded"] for e in l.get("inboundVideo", []) if e.get("mid") == mid}
        return {}

    def frames_since(self, mid, before):
        """Frames `mid` decoded since `before` (a decoded_by_ssrc result)."""
        return sum(max(0, n - before.get(ssrc, 0)) for ssrc, n in self.decoded_by_ssrc(mid).items())

    def audio_received(self):
        return self.latest("inboundAudio", "packetsReceived")

    def state(self):
        with self.cv:
            for l in reversed(self.lines):
                if l.get("event") == "stats":
                    return l["state"]
        return None


class Aiortc(LineProcess):
    """An aiortc participant (internal/pkg/lumowebrtc/tests/aiortc_participant.py):
    `flags` among --publish and --subscribe."""

    SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "internal", "pkg", "lumowebrtc",
                          "tests", "aiortc_participant.py")

    def __init__(self, name, flags):
        super().__init__([PYTHON, self.SCRIPT] + list(flags), name)
        offer = self.next_where(lambda l: l.get("type") == "offer", 60)
        self.offer, self.mids = offer["sdp"], offer["mids"]

    def frames(self):
        """Video frames decoded so far."""
        with self.cv:
            for l in reversed(self.lines):
                if l.get("event") == "frames":
                    return l["count"]
        return 0

    def vanish(self):
        """Killed: no goodbye of any kind reaches the SFU."""
        self.proc.kill()
        self.proc.wait()


class S3rver:
    """s3rver (tools/pkg/s3/testing) on a free port with one empty bucket.
    Its account's access key and secret are the same text, SECRET."""

    SECRET = "S3RVER"
    TESTING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "pkg", "s3", "testing")

    @classmethod
    def installed(cls):
        return bool(shutil.which("node") and os.path.isdir(os.path.join(cls.TESTING, "node_modules", "s3rver")))

    def __init__(self, bucket):
        self.data = tempfile.mkdtemp(prefix="s3rver-")
        os.makedirs(os.path.join(self.data, bucket))  # s3rver keeps a bucket as a directory
        # Port 0: the runner binds a free port and writes it to <data>.port.
        self.proc = subprocess.Popen(["node", os.path.join(self.TESTING, "s3rver_runner.js"), self.data, "0"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.port = None
        try:
            poll(self._listening, 30, "s3rver listening")
        except BaseException:
            self.close()
            raise

    def _listening(self):
        if self.proc.poll() is not None:
            raise AssertionError("s3rver exited with %s" % self.proc.returncode)
        try:
            with open(self.data + ".port") as f:
                self.port = int(f.read())
        except (OSError, ValueError):
            return False
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def kill(self):
        """Gone at once, as a crashed store is."""
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()

    def close(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.data, ignore_errors=True)
        for extra in (".parts.log", ".port"):
            if os.path.exists(self.data + extra):
                os.unlink(self.data + extra)


class SfuProcess:
    """One sfu process on loopback with gRPC and HTTP ports of its own, its
    configuration made from `config` with the changes `tune(doc)` makes, and
    the platform's liveness call for the events in `live`; `env` adds to the
    environment it starts in."""

    def __init__(self, binary, config, tmp, mc_port, consul_port=None, tune=None, name="sfu", env=None):
        self.tmp = tmp
        self.grpc_port, self.http_port = free_port(), free_port()
        with open(config) as f:
            doc = yaml.safe_load(f)
        doc["grpc"].update(isEnabled=True, host="127.0.0.1", port=self.grpc_port)
        doc["http"].update(isEnabled=True, host="127.0.0.1", port=self.http_port)
        doc["mediacontrollerGateway"]["addresses"] = [{"host": "127.0.0.1", "port": mc_port}]
        doc["lumo"].update(maxPingTime="15s")
        doc["log"].update(level="info", encoding="json")
        if consul_port is not None:
            doc["consul"].update(enabled=True, agentHTTPAddr="127.0.0.1:%d" % consul_port, serviceGroup="sfu",
                                 serviceIface="lo", reRegisterTime="1s", serviceCheckProtocol="http",
                                 serviceCheckEndpoint="/ping")
        else:
            doc["consul"].update(enabled=False)
        if tune:
            tune(doc)
        path = os.path.join(tmp, name + ".yaml")
        with open(path, "w") as f:
            yaml.safe_dump(doc, f)
        env = dict({k: v for k, v in os.environ.items() if not k.startswith(("GRPC_", "HTTP_", "CONSUL_", "MEDIACONTROLLER"))},
                   **(env or {}))
        self.err = open(os.path.join(tmp, name + ".log"), "w+")
        self.proc = subprocess.Popen([binary, "-config", path], stdout=subprocess.DEVNULL, stderr=self.err,
                                     env=env, cwd=tmp)
        from sfu import sfu_pb2, sfu_pb2_grpc
        self.pb = sfu_pb2
        self.channel = grpc.insecure_channel("127.0.0.1:%d" % self.grpc_port, options=RELAXED_KEEPALIVE)
        try:
            grpc.channel_ready_future(self.channel).result(timeout=90)
        except grpc.FutureTimeoutError:
            self.close()
            raise
        self.stub = sfu_pb2_grpc.SfuStub(self.channel)
        self.live = set()
        self.live_lock = threading.Lock()
        self.stop_live = threading.Event()
        threading.Thread(target=self._keep_alive, daemon=True).start()

    def _keep_alive(self):
        # The platform's liveness call, about every second, for the events it runs.
        while not self.stop_live.wait(1.0):
            with self.live_lock:
                events = list(self.live)
            for ev in events:
                try:
                    self.stub.SetEventLive(self.pb.SetEventLiveRequest(EventID=ev), timeout=10)
                except grpc.RpcError:
                    pass

    def start_event(self, ev, sfu_id, hub_id, hub_port):
        pb = self.pb
        self.stub.StartEvent(pb.StartEventRequest(
            EventID=ev, SfuID=sfu_id, AudioHubID=hub_id, SfuSelfAddress=pb.Address(IP="127.0.0.1"),
            AudioMixerAddress=pb.Address(IP="127.0.0.1", Port=hub_port)), timeout=30)
        with self.live_lock:
            self.live.add(ev)

    def stop_event(self, ev):
        self.stub.StopEvent(self.pb.StopEventRequest(EventID=ev), timeout=30)
        with self.live_lock:
            self.live.discard(ev)

    def log(self):
        self.err.flush()
        with open(self.err.name) as f:
            return f.read()

    def log_lines(self, message):
        """The JSON log lines whose message holds `message`."""
        out = []
        for line in self.log().splitlines():
            if message in line:
                try:
                    out.append(json.loads(line))
                except ValueError:
                    pass
        return out

    def metrics(self, family):
        """{labels: value} of every series of one metric family on /metrics."""
        from prometheus_client.parser import text_string_to_metric_families
        with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % self.http_port, timeout=10) as r:
            text = r.read().decode()
        series = {}
        for fam in text_string_to_metric_families(text):
            for s in fam.samples:
                if s.name == family:
                    series[tuple(sorted(s.labels.items()))] = s.value
        return series

    def get(self, path):
        """(status, body) of a GET on the HTTP port."""
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d%s" % (self.http_port, path), timeout=30) as r:
                return r.status, r.read().decode()
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode()

    def series_naming(self, value):
        """Names of the /metrics series that have a label equal to `value`."""
        from prometheus_client.parser import text_string_to_metric_families
        names = set()
        for fam in text_string_to_metric_families(self.get("/metrics")[1]):
            for s in fam.samples:
                if value in s.labels.values():
                    names.add(s.name)
        return names

    def close(self):
        self.stop_live.set()
        self.channel.close()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.err.close()


def join(sfu, sigpb, ev, session, peer, roles, expect_ids=None, trickle=True):
    """Brings a Chromium participant into an event with ReceiveOffer (the
    offer in its envelope) and AddIceCandidates. `roles` lists (role of
    chromium_peer's mids, direction, transceiver type); a receiving
    transceiver names no session, so it watches nothing until subscribed.
    Without `trickle` the offer's own candidates are all it gets."""
    pb = sfu.pb
    req = pb.ReceiveOfferRequest(EventID=ev, SessionID=session, UserID="user-" + session,
                                 Sdp=envelope("offer", peer.offer), IsVideoEnabled=True, IsAudioEnabled=True,
                                 ClientName=sigpb.WEB)
    for role, direction, kind in roles:
        mid = peer.mids[role]
        owner = "" if direction == pb.RecvOnly else session
        req.Transceivers[mid].CopyFrom(pb.Transceiver(ID=mid, SessionID=owner, Direction=direction, Type=kind))
    resp = sfu.stub.ReceiveOffer(req, timeout=30)
    if expect_ids is not None and (resp.SfuID, resp.AudioHubID) != expect_ids:
        raise AssertionError("answered by %s" % ((resp.SfuID, resp.AudioHubID),))
    added = set(resp.AddedTransceivers)
    wanted = {peer.mids[role] for role, _, _ in roles}
    if added != wanted:
        raise AssertionError("accepted transceivers %s, offered %s" % (sorted(added), sorted(wanted)))
    answer = open_envelope(resp.Sdp)
    if answer["type"] != "answer":
        raise AssertionError("reply of type %s" % answer["type"])
    peer.send({"type": "answer", "sdp": answer["sdp"]})
    if not trickle:
        return resp
    # The offer carries its candidates already; one is trickled as well.
    line = next(l for l in peer.offer.split("\r\n") if l.startswith("a=candidate:"))
    sfu.stub.AddIceCandidates(pb.AddIceCandidatesRequest(
        EventID=ev, SessionID=session, Candidates=[candidate_envelope(line[2:], "0", 0)]), timeout=30)
    return resp


def remove_tmp(tmp):
    """Removes a test's directory of logs and files; with E2E_KEEP set it is
    kept, and named, for a look afterwards."""
    if os.environ.get("E2E_KEEP"):
        print("kept", tmp)
    else:
        shutil.rmtree(tmp, ignore_errors=True)


def parse_args(flags, more=None):
    """The arguments that CMakeLists.txt passes: every name in `flags` is
    required; `more(parser)` may add others. What is left goes to unittest."""
    parser = argparse.ArgumentParser()
    for flag in flags:
        parser.add_argument(flag, required=True)
    if more:
        more(parser)
    return parser.parse_known_args()


def run_tests(proto_dir, rest):
    """unittest's main with the schema modules generated from `proto_dir`."""
    sys.path.insert(0, os.path.join(proto_dir, "testing"))
    import pystubs
    out = pystubs.generate(proto_dir)
    try:
        unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
    finally:
        shutil.rmtree(out, ignore_errors=True)
