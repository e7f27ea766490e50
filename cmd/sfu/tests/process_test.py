"""The built sfu binary as a process: command line, version line, fatal start-up."""
import os
import re
import subprocess
import sys
import tempfile
import unittest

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


class ProcessTest(unittest.TestCase):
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
