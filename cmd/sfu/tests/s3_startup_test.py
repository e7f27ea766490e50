"""Start-up of the sfu process with object storage for dumps, against s3rver."""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import yaml

SFU = sys.argv.pop(1)
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")
sys.path.insert(0, os.path.join(ROOT, "proto", "testing"))
import testscript  # noqa: E402

LOCAL = os.path.join(ROOT, "configs", "local.yaml")
TESTING = os.path.join(ROOT, "tools", "pkg", "s3", "testing")
SECRET = "S3RVER"  # s3rver's own account: access key and secret are the same text


class S3StartupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not (os.path.isdir(os.path.join(TESTING, "node_modules", "s3rver")) and shutil.which("node")):
            testscript.missing_peer("s3rver not installed")
        cls.data = tempfile.mkdtemp(prefix="s3rver_")
        # Port 0: the runner binds a free port and writes it to <data>.port.
        cls.server = subprocess.Popen(["node", os.path.join(TESTING, "s3rver_runner.js"), cls.data, "0"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        os.makedirs(os.path.join(cls.data, "present"))  # s3rver keeps a bucket as a directory
        deadline = time.monotonic() + 20
        while True:
            if cls.server.poll() is not None:
                raise AssertionError("s3rver exited: %s" % cls.server.stderr.read().decode(errors="replace"))
            try:
                with open(cls.data + ".port") as f:
                    cls.port = int(f.read())
                with socket.create_connection(("127.0.0.1", cls.port), timeout=1):
                    break
            except (OSError, ValueError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        cls.server.wait(timeout=10)
        shutil.rmtree(cls.data, ignore_errors=True)
        for extra in (".parts.log", ".port"):
            if os.path.exists(cls.data + extra):
                os.unlink(cls.data + extra)

    def run_sfu(self, bucket):
        with open(LOCAL) as f:
            doc = yaml.safe_load(f)
        doc["grpc"]["isEnabled"] = False
        doc["http"]["isEnabled"] = False
        doc["serviceVersion"] = ""
        doc["s3"].update(enabled=True, apiUrl="127.0.0.1:%d" % self.port, accessKey="", secretKey="")
        doc["dumps"].update(enabled=True, writeMode="s3", dumpMode="tdump", s3Bucket=bucket)
        doc["log"].update(level="debug")
        with tempfile.NamedTemporaryFile("w", suffix=".yaml", delete=False) as tmp:
            yaml.safe_dump(doc, tmp)
        try:
            env = {k: v for k, v in os.environ.items() if not k.startswith(("GRPC_", "HTTP_", "VEXO_"))}
            env.update(S3_ACCESS_KEY=SECRET, S3_SECRET_KEY=SECRET)
            return subprocess.run([SFU, "-config", tmp.name], capture_output=True, text=True, env=env, timeout=60)
        finally:
            os.unlink(tmp.name)

    def test_missing_dump_bucket_is_fatal(self):
        p = self.run_sfu("no-such-bucket")
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn("app - Run - can't init s3: dump bucket no-such-bucket does not exists", p.stderr)
        self.assertNotIn(SECRET, p.stderr + p.stdout)

    def test_existing_dump_bucket_starts(self):
        p = self.run_sfu("present")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertNotIn(SECRET, p.stderr + p.stdout)


if __name__ == "__main__":
    unittest.main()
