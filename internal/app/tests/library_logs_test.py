"""gRPC core's own lines reach standard error as lines of the process's JSON
logger, so that the stream stays one JSON object per line."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

import grpc
import yaml

SFU = os.path.abspath(sys.argv.pop(1))
LOCAL = os.path.join(os.path.dirname(__file__), "..", "..", "..", "configs", "local.yaml")
# The entry's own fatal line, written when start-up fails; plain by design.
START_UP_FATAL = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d app - Run - can't init grpc server: ")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class GrpcCoreLines(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def config(self, port):
        with open(LOCAL) as f:
            doc = yaml.safe_load(f)
        doc["grpc"].update(isEnabled=True, host="127.0.0.1", port=port)
        doc["http"]["isEnabled"] = False
        doc["consul"]["enabled"] = False
        doc["log"].update(level="debug", encoding="json")
        path = os.path.join(self.tmp.name, "sfu.yaml")
        with open(path, "w") as f:
            yaml.safe_dump(doc, f)
        return path

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("GRPC_", "HTTP_", "VEXO_", "CONSUL_"))}
        env.update(extra)
        return env

    def json_lines(self, stderr, allowed_plain=None):
        lines = []
        for line in stderr.splitlines():
            if allowed_plain and allowed_plain.match(line):
                continue
            try:
                lines.append(json.loads(line))
            except ValueError:
                self.fail("not a JSON line: %r\n%s" % (line, stderr[-4000:]))
        return lines

    def test_port_taken_the_core_error_is_a_json_line(self):
        with socket.socket() as squatter:
            squatter.bind(("127.0.0.1", 0))
            squatter.listen()
            port = squatter.getsockname()[1]
            p = subprocess.run([SFU, "-config", self.config(port)], capture_output=True, text=True, env=self.env(),
                               cwd=self.tmp.name, timeout=60)
        self.assertEqual(p.returncode, 1, p.stderr)
        lines = self.json_lines(p.stderr, START_UP_FATAL)
        core = [l for l in lines if l.get("logger") == "grpc"]
        self.assertTrue(core, p.stderr)
        self.assertTrue(any(l["level"] == "error" and re.search(r"chttp2_server\.cc:\d+$", l["caller"])
                            for l in core), core)
        self.assertTrue(all(l["node_id"] for l in core), core)

    def test_serving_with_debug_verbosity_every_line_is_json(self):
        port = free_port()
        proc = subprocess.Popen([SFU, "-config", self.config(port)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=self.env(GRPC_VERBOSITY="debug"), cwd=self.tmp.name)
        try:
            with grpc.insecure_channel("127.0.0.1:%d" % port) as channel:
                grpc.channel_ready_future(channel).result(timeout=60)
                self.assertEqual(channel.unary_unary("/sfu.Sfu/HealthCheckSFU")(b"", timeout=10), b"")
            proc.send_signal(signal.SIGTERM)
            _, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual(proc.returncode, 0, err)
        lines = self.json_lines(err)
        self.assertTrue(any(l.get("logger") == "grpc" and l["level"] in ("debug", "info") for l in lines), err)
        self.assertIn("SFU graceful down, sig = terminated", [l["msg"] for l in lines])


if __name__ == "__main__":
    unittest.main()
