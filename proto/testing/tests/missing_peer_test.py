"""testscript.missing_peer: a test whose real peer is missing is skipped
outside CI and fails the run under CI=true, also from a class's set-up."""

import os
import subprocess
import sys
import textwrap
import unittest

TESTING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, TESTING)
import testscript  # noqa: E402

# A test script of the usual shape whose class set-up finds no peer.
PROBE = textwrap.dedent("""
    import sys
    import unittest
    sys.path.insert(0, %r)
    import testscript

    class Probe(unittest.TestCase):
        @classmethod
        def setUpClass(cls):
            testscript.missing_peer("probe-tool not installed")

        def test_with_peer(self):
            pass

    unittest.main(verbosity=2)
""") % TESTING


def run_probe(ci):
    env = {k: v for k, v in os.environ.items() if k != "CI"}
    if ci is not None:
        env["CI"] = ci
    return subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True, text=True, timeout=60)


class MissingPeerTest(unittest.TestCase):
    def test_ci_values(self):
        cases = [(None, False), ("", False), ("false", False), ("0", False),
                 ("true", True), ("TRUE", True), ("1", True)]
        for ci, fails in cases:
            with self.subTest(ci=ci):
                out = run_probe(ci)
                self.assertEqual(out.returncode != 0, fails, out.stderr)
                self.assertIn("probe-tool not installed", out.stderr)
                self.assertIn("scripts/bootstrap --test", out.stderr)
                if not fails:
                    self.assertIn("skipped", out.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
