"""The server's memory under large compressed offers: starts an sfu process,
starts an event, sends --calls ReceiveOffer calls at once whose envelope is a
gzip of about --sdp-mb MB of SDP, then StopEvent, and prints the resident size
(VmRSS) and its peak (VmHWM) idle, after the calls and after the stop.

    /usr/bin/python3 bench/soak/offer_memory.py --sfu build/bench/cmd/sfu/sfu \\
        [--calls=16] [--sdp-mb=15] [--settle=5]

Run it in a network namespace with only loopback (unshare -n) or on a host
where loopback is what the server gathers on.
"""

import argparse
import base64
import gzip
import json
import os
import sys
import tempfile
import time
from concurrent import futures

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
sys.path.insert(0, os.path.join(ROOT, "proto", "testing"))

import grpc  # noqa: E402
import pystubs  # noqa: E402
import sfu_harness  # noqa: E402


def status_kib(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(value.split()[0])
    return out


def big_envelope(mb):
    head = ("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 96\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=sendonly\r\n"
            "a=rtpmap:96 VP8/90000\r\n")
    line = "a=x-filler:" + "f" * 100 + "\r\n"
    sdp = head + line * ((mb << 20) // len(line))
    body = json.dumps({"type": "offer", "sdp": sdp}).encode()
    return base64.b64encode(gzip.compress(body, 9)).decode()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sfu", required=True)
    p.add_argument("--config", default=os.path.join(ROOT, "configs", "local.yaml"))
    p.add_argument("--fake-hub", default=os.path.join(ROOT, "internal", "pkg", "audiohubclient", "tests",
                                                      "fake_hub.py"))
    p.add_argument("--calls", type=int, default=16)
    p.add_argument("--sdp-mb", type=int, default=15)
    p.add_argument("--settle", type=float, default=5)
    a = p.parse_args()

    stubs = pystubs.generate(os.path.join(ROOT, "proto"))
    tmp = tempfile.mkdtemp(prefix="sfu-offer-memory-")
    mc = sfu_harness.FakeMediaController()
    hub = sfu_harness.FakeHub(a.fake_hub, os.path.join(ROOT, "proto"), "hub-1")

    def tune(doc):
        doc["audiohub"].update(connectMode="direct")
        doc["log"].update(level="debug")
    sfu = sfu_harness.SfuProcess(a.sfu, a.config, tmp, mc.port, tune=tune)
    try:
        from signalling import signalling_pb2
        pb = sfu.pb
        pid = sfu.proc.pid
        time.sleep(a.settle)
        idle = status_kib(pid)
        sfu.start_event("mem", "sfu-1", "hub-1", hub.ports["grpc_port"])
        env = big_envelope(a.sdp_mb)
        print("# %d calls at once, envelope %d KB of base64 for %d MB of SDP" % (a.calls, len(env) // 1000, a.sdp_mb))

        def call(i):
            req = pb.ReceiveOfferRequest(EventID="mem", SessionID="big-%d" % i, UserID="u-%d" % i, Sdp=env,
                                         IsVideoEnabled=True, IsAudioEnabled=True, ClientName=signalling_pb2.WEB)
            try:
                sfu.stub.ReceiveOffer(req, timeout=120)
                return "OK"
            except grpc.RpcError as e:
                return e.code().name

        with futures.ThreadPoolExecutor(a.calls) as ex:
            codes = list(ex.map(call, range(a.calls)))
        time.sleep(a.settle)
        after_calls = status_kib(pid)
        sfu.stop_event("mem")
        time.sleep(a.settle)
        after_stop = status_kib(pid)
        trims = [(line["released"] >> 20, line["resident"] >> 20, round(line["tookMs"], 1))
                 for line in sfu.log_lines("allocator trimmed")]
        print("# answers: %s" % {c: codes.count(c) for c in set(codes)})
        print("\n| moment | RSS MB | peak RSS MB |\n|---|---|---|")
        for name, s in (("idle", idle), ("after the calls", after_calls),
                        ("%.0f s after StopEvent" % a.settle, after_stop)):
            print("| %s | %.0f | %.0f |" % (name, s["VmRSS"] / 1024, s["VmHWM"] / 1024))
        print("\n# trims (released MB, resident after MB, ms): %s" % (trims or "none"))
    finally:
        sfu.close()
        hub.close()
        mc.server.stop(None)
        sfu_harness.remove_tmp(tmp)
        import shutil
        shutil.rmtree(stubs, ignore_errors=True)


if __name__ == "__main__":
    main()
