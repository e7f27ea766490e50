"""The built sfu binary as a process: command line, version line, fatal start-up."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import grpc

import yaml

SFU = sys.argv.pop(1)
LOCAL = os.path.join(os.path.dirname(__file__), "..", "..", "..", "configs", "local.yaml")
TEMP_FILES = []
PLAIN_PREFIX = r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


def run(args, env=None, timeout=30):
    full_env = {k: v for k, v in os.environ.items() if not k.startswith(("GRPC_", "HTTP_", "VEXO_"))}
    full_env.update(env or {})
    return subprocess.run([SFU] + args, capture_output=True, text=True, env=full_env, timeout=timeout)


def config_file(mutate):
    with open(LOCAL) as f:
        doc = yaml.safe_load(f)
    # The process must end by itself: no foreground server.
    doc["grpc"]["isEnabled"] = False
    doc["http"]["isEnabled"] = False
    doc["serviceVersion"] = ""
    mutate(doc)
    tmp = tempfile.NamedTemporaryFile("w", suffix=".yaml", delete=False)
    yaml.safe_dump(doc, tmp)
    tmp.close()
    TEMP_FILES.append(tmp.name)
    return tmp.name


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ProcessTest(unittest.TestCase):
    def test_serves_control_service_until_a_shutdown_signal(self):
        # Each of these, sent to the process, ends it cleanly; a real fault
        # of the same kind would still end it with its own signal.
        for sig, name in ((signal.SIGTERM, "terminated"), (signal.SIGINT, "interrupt"),
                          (signal.SIGSYS, "bad system call"), (signal.SIGSEGV, "segmentation fault"),
                          (signal.SIGBUS, "bus error"), (signal.SIGILL, "illegal instruction")):
            with self.subTest(signal=name):
                self.serve_until(sig, name)

    def serve_until(self, sig, name):
        port = free_port()

        def enable_grpc(d):
            d["grpc"].update(isEnabled=True, port=port)
            d["log"].update(level="info", encoding="json")

        path = config_file(enable_grpc)
        proc = subprocess.Popen([SFU, "-config", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            channel = grpc.insecure_channel("127.0.0.1:%d" % port)
            grpc.channel_ready_future(channel).result(timeout=60)
            # The control service answers; the health check needs no event.
            call = channel.unary_unary("/sfu.Sfu/HealthCheckSFU")
            self.assertEqual(call(b"", timeout=10), b"")
            missing = channel.unary_unary("/sfu.Sfu/StopEvent")
            with self.assertRaises(grpc.RpcError) as failed:
                missing(b"", timeout=10)
            self.assertEqual((failed.exception.code(), failed.exception.details()),
                             (grpc.StatusCode.NOT_FOUND, "event not exist"))
            channel.close()
            proc.send_signal(sig)
            out, err = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(out, "service version: \n")
        lines = [json.loads(l) for l in err.splitlines() if l.startswith("{")]
        msgs = [l["msg"] for l in lines]
        self.assertIn("Start serve GRPC at 127.0.0.1:%d" % port, msgs)
        self.assertIn("SFU graceful down, sig = " + name, msgs)

    def test_grpc_port_taken_is_fatal(self):
        with socket.socket() as squatter:
            squatter.bind(("127.0.0.1", 0))
            squatter.listen()
            port = squatter.getsockname()[1]
            path = config_file(lambda d: d["grpc"].update(isEnabled=True, port=port))
            p = run(["-config", path])
        self.assertEqual(p.returncode, 1)
        self.assertRegex(p.stderr, "(?m)" + PLAIN_PREFIX + re.escape("app - Run - can't init grpc server: listen tcp "))

    def test_missing_config_flag(self):
        for args in ([], ["-config", ""], ["-config="]):
            with self.subTest(args=args):
                p = run(args)
                self.assertEqual(p.returncode, 1)
                self.assertRegex(p.stderr, PLAIN_PREFIX + r"empty config flag\n$")
                self.assertEqual(p.stdout, "")

    def test_version_line_then_clean_exit(self):
        path = config_file(lambda d: d.update(serviceVersion="1.2.3"))
        p = run(["-config", path], env={"VEXO_SFU_VERSION": "2.0.0"})
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, "service version: 1.2.3\n")

    def test_version_from_environment(self):
        path = config_file(lambda d: d.update(serviceVersion=""))
        p = run(["-config", path], env={"VEXO_SFU_VERSION": "2.0.0"})
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, "service version: 2.0.0\n")

    def test_fatal_start_up_error(self):
        path = config_file(lambda d: d["log"].update(encoding=""))
        p = run(["-config", path])
        self.assertEqual(p.returncode, 1)
        self.assertEqual(p.stdout, "service version: \n")
        self.assertRegex(
            p.stderr,
            PLAIN_PREFIX + re.escape('app - Run - can\'t start logger: [logger] failed to build logger: '
                                     'no encoder registered for name ""') + r"\n$")

    def test_configuration_error_is_fatal(self):
        path = config_file(lambda d: d["grpc"].update(port="abc"))
        p = run(["-config", path])
        self.assertEqual(p.returncode, 1)
        self.assertRegex(p.stderr, PLAIN_PREFIX + "unable to decode yaml into config struct, ")

    def test_unreadable_file(self):
        p = run(["-config", "/nonexistent/sfu.yaml"])
        self.assertEqual(p.returncode, 1)
        self.assertIn("/nonexistent/sfu.yaml", p.stderr)


if __name__ == "__main__":
    try:
        unittest.main()
    finally:
        for name in TEMP_FILES:
            os.unlink(name)
