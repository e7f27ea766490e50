"""What the python test scripts of the SFU share.

A script finds this module beside its schema files:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "..", "..", "..", "..", "proto", "testing"))
    import testscript

and then parses its options, generates the stubs and runs its tests with

    ARGS, rest = testscript.parse_known_args("--server", "--proto-dir")
    testscript.unittest_main(ARGS.proto_dir, rest)
"""

import argparse
import contextlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
from concurrent import futures

import pystubs

# The SFU's clients ping every 20 s, also without calls: a fake peer that
# counted those pings as abuse would close the connection.
RELAXED_KEEPALIVE = [("grpc.keepalive_permit_without_calls", 1),
                     ("grpc.http2.min_ping_interval_without_data_ms", 10000),
                     ("grpc.http2.max_ping_strikes", 0)]


def relaxed_server(handlers=None, max_workers=8):
    """A grpcio server that a fake peer of the SFU's clients serves on."""
    import grpc
    return grpc.server(futures.ThreadPoolExecutor(max_workers=max_workers), handlers=handlers,
                       options=RELAXED_KEEPALIVE)


def parse_known_args(*required):
    """The given options (each one value, all required) and the arguments
    left for unittest."""
    parser = argparse.ArgumentParser()
    for option in required:
        parser.add_argument(option, required=True)
    return parser.parse_known_args()


@contextlib.contextmanager
def stubs(proto_dir):
    """The schema's python modules importable inside the block."""
    out = pystubs.generate(proto_dir)
    try:
        yield out
    finally:
        shutil.rmtree(out, ignore_errors=True)


def unittest_main(proto_dir, rest):
    """Runs the script's tests with the stubs generated; exits with their result."""
    with stubs(proto_dir):
        unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


def under_ci():
    """True when the environment says this is a CI run: CI is "true" (in any
    case) or "1"."""
    return os.environ.get("CI", "").lower() in ("true", "1")


def missing_peer(why):
    """Ends a test, or its class's set-up, whose real peer or tool (s3rver,
    tshark, Chromium, aiortc, coturn, node) is missing: skipped on a developer
    machine without it, failed under CI=true, so that a broken install step
    cannot pass for a green run of skipped tests. `why` names the tool, as in
    "tshark not installed"."""
    if under_ci():
        raise AssertionError(why + " - CI=true: a real peer of the tests must be installed "
                             "(scripts/bootstrap --test)")
    raise unittest.SkipTest(why + " (scripts/bootstrap --test installs it; under CI=true this fails)")


def read_text(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def poll(predicate, timeout=30.0, what="condition"):
    """predicate's first true value within timeout seconds; an assertion
    error naming `what` after that."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + what)


def start_port_process(cmd, log_prefix):
    """Starts a test server that prints "PORT <n>" once it listens and runs
    until its stdin closes; its stderr goes to a log file. Returns the
    process, the port and the log's path."""
    with tempfile.NamedTemporaryFile(prefix=log_prefix, suffix=".log", delete=False) as log:
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log, text=True)
    line = proc.stdout.readline()
    m = re.match(r"PORT (\d+)", line)
    if not m:
        proc.kill()
        proc.wait()
        raise RuntimeError("server did not start: %r\n%s" % (line, read_text(log.name)))
    return proc, int(m.group(1)), log.name


def stop_port_process(proc, timeout=60):
    """Closes the server's stdin and returns its exit code; a server that
    does not end within timeout seconds is killed and the wait raises."""
    proc.stdin.close()
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise
    finally:
        proc.stdout.close()
    return proc.returncode
