"""Start-up and shutdown of the process against a fake Consul agent: registration,
stale duplicates, re-registration, readiness and /ping over real HTTP, and
deregistration on SIGTERM; plus the fatal ends of start-up and of the servers."""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import unittest
import urllib.error
import urllib.request

import yaml

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "proto", "testing"))
import testscript  # noqa: E402

DRIVER, SFU, FAKE_AGENT = (os.path.abspath(p) for p in sys.argv[1:4])
del sys.argv[1:4]
LOCAL = os.path.join(os.path.dirname(__file__), "..", "..", "..", "configs", "local.yaml")
PYTHON = "/usr/bin/python3"
TOKEN = "tok-5ecret-XYZ"
GRPC_PORT = 50077


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(cond, what, timeout=20):
    return testscript.poll(cond, timeout, what)


class Agent:
    def __init__(self):
        self.proc = subprocess.Popen([PYTHON, FAKE_AGENT], stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method)
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read() or b"null")

    def services(self):
        return {s["ID"]: s for s in self.call("GET", "/_test/services")}

    def requests(self):
        return self.call("GET", "/_test/requests")

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


def http_get(port, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class ProcessTest(unittest.TestCase):
    def setUp(self):
        self.agent = Agent()
        self.addCleanup(self.agent.close)
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.http_port = free_port()

    def config(self, mutate=None, **changes):
        with open(LOCAL) as f:
            doc = yaml.safe_load(f)
        doc["serviceVersion"] = "1.2.3"
        doc["organization"] = "acme"
        doc["grpc"].update(isEnabled=False, port=GRPC_PORT)
        doc["http"].update(isEnabled=True, host="127.0.0.1", port=self.http_port)
        doc["consul"].update(enabled=True, agentHTTPAddr=f"127.0.0.1:{self.agent.port}", token=TOKEN,
                             serviceGroup="sfu", serviceIface="lo", reRegisterTime="200ms",
                             serviceCheckProtocol="http", serviceCheckEndpoint="/ping", logicalDatacenter="ldc")
        for section, values in changes.items():
            doc[section].update(values)
        if mutate:
            mutate(doc)
        path = os.path.join(self.tmp.name, "sfu.yaml")
        with open(path, "w") as f:
            yaml.safe_dump(doc, f)
        return path

    def start(self, binary, path, env=None):
        env = dict({k: v for k, v in os.environ.items() if not k.startswith(("GRPC_", "HTTP_", "VEXO_", "CONSUL_"))},
                   **(env or {}))
        proc = subprocess.Popen([binary, "-config", path], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=env, cwd=self.tmp.name)
        self.addCleanup(lambda: (proc.poll() is None and proc.kill(), proc.wait(), proc.stdout.close(),
                                 proc.stderr.close()))
        return proc

    def test_register_serve_reregister_and_deregister_on_sigterm(self):
        # Left behind by an earlier process on the same address and port, and
        # one of another instance on this host.
        self.agent.call("PUT", "/_test/service", {"ID": "stale", "Name": "sfu", "Address": "127.0.0.1",
                                                  "Port": GRPC_PORT, "Node": "node-a",
                                                  "Check": {"Status": "critical"}})
        self.agent.call("PUT", "/_test/service", {"ID": "neighbour", "Name": "sfu", "Address": "127.0.0.1",
                                                  "Port": GRPC_PORT + 1, "Node": "node-a",
                                                  "Check": {"Status": "passing"}})
        proc = self.start(DRIVER, self.config())

        own = wait_for(lambda: [s for s in self.agent.services().values() if s["ID"] not in ("stale", "neighbour")],
                       "registration")[0]
        node_id = own["ID"]
        self.assertRegex(node_id, r"^[0-9a-f-]{36}$")
        self.assertNotIn("stale", self.agent.services())
        self.assertIn("neighbour", self.agent.services())
        self.assertEqual(own["Address"], "127.0.0.1")
        self.assertEqual(own["Port"], GRPC_PORT)
        self.assertEqual(own["Tags"], ["version-1.2.3"])
        self.assertEqual(set(own["Meta"]), {"version", "organization", "deploy_at", "logical_datacenter"})
        self.assertEqual(own["Meta"]["organization"], "acme")
        self.assertRegex(own["Meta"]["deploy_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$")
        check = own["Check"]
        self.assertEqual(check, {
            "Name": "sfu check", "HTTP": f"http://127.0.0.1:{self.http_port}/ping?service_node_id={node_id}",
            "Timeout": "1s", "Interval": "5s", "DeregisterCriticalServiceAfter": "1m", "TLSSkipVerify": True,
            "Status": "passing"})

        # What Consul's check and the readiness probe see.
        self.assertEqual(wait_for(lambda: self.try_get(f"/ping?service_node_id={node_id}"), "http"), (204, ""))
        status, body = http_get(self.http_port, "/api/v1/ready")
        self.assertEqual((status, json.loads(body)), (200, {"status": "OK", "health": {"Consul": True, "errors": []}}))

        # Removed from the catalog, the instance comes back by itself.
        self.agent.call("DELETE", "/_test/service/" + node_id)
        wait_for(lambda: node_id in self.agent.services(), "re-registration")

        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=20), 0)
        stderr = proc.stderr.read()
        self.assertNotIn(node_id, self.agent.services())
        self.assertIn("neighbour", self.agent.services())
        self.assertIn("SFU graceful down, sig = terminated", stderr)
        self.assertIn(f"deregister service {node_id} complete", stderr)
        self.assertRegex(stderr, r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d consul-service-instance deregistered id=stale $")

        reqs = self.agent.requests()
        self.assertTrue(reqs)
        self.assertTrue(all(r["token"] == TOKEN for r in reqs), reqs)
        self.assertNotIn(TOKEN, stderr + proc.stdout.read())
        dereg = [json.loads(r["body"]) for r in reqs if r["path"] == "/v1/catalog/deregister"]
        self.assertIn({"Node": "fake-node", "ServiceID": node_id}, dereg)
        # Nothing registers again once the deregistration is done.
        last_dereg = max(i for i, r in enumerate(reqs) if r["path"] == "/v1/catalog/deregister"
                         and json.loads(r["body"])["ServiceID"] == node_id)
        self.assertFalse([r for r in reqs[last_dereg:] if r["path"] == "/v1/agent/service/register"])

    def try_get(self, path):
        try:
            return http_get(self.http_port, path)
        except OSError:
            return None

    def test_agent_failing_at_start_up(self):
        self.agent.call("POST", "/_test/mode", {"mode": "fail"})
        proc = self.start(SFU, self.config())
        self.assertEqual(proc.wait(timeout=30), 1)
        self.assertRegex(proc.stderr.read(), r"\d\d:\d\d:\d\d app - Run - can't init consul: "
                                             r"Unexpected response code: 500 \(fake agent failure\)\n$")

    def test_missing_interface(self):
        proc = self.start(SFU, self.config(consul={"serviceIface": "nope0"}))
        self.assertEqual(proc.wait(timeout=30), 1)
        self.assertIn("app - Run - can't init consul: no ipv4 found on nope0 interface\n", proc.stderr.read())
        self.assertEqual(self.agent.requests(), [])

    def test_bad_grpc_handler_threads_stop_start_up_before_registration(self):
        for value in ("0", "1", "many", "70000"):
            with self.subTest(value):
                proc = self.start(SFU, self.config(grpc={"isEnabled": True}), env={"GRPC_HANDLER_THREADS": value})
                self.assertEqual(proc.wait(timeout=30), 1)
                self.assertRegex(proc.stderr.read(),
                                 r"\d\d:\d\d:\d\d app - Run - can't init grpc server: GRPC_HANDLER_THREADS: "
                                 r"want a whole number from 2 to 65536, got \"%s\"\n$" % value)
        self.assertEqual(self.agent.requests(), [])

    def test_http_port_taken_is_fatal(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", self.http_port))
            busy.listen()
            proc = self.start(DRIVER, self.config(consul={"enabled": False}))
            self.assertEqual(proc.wait(timeout=30), 1)
        lines = [json.loads(l) for l in proc.stderr.read().splitlines() if l.startswith("{")]
        fatal = [l for l in lines if l.get("level") == "fatal"]
        self.assertEqual(len(fatal), 1, lines)
        self.assertEqual(fatal[0]["msg"], f"listen tcp 127.0.0.1:{self.http_port}: Address already in use")

    def test_pprof_port_taken_is_fatal(self):
        with socket.socket() as busy:
            busy.bind(("127.0.0.1", 0))
            busy.listen()
            port = busy.getsockname()[1]
            proc = self.start(DRIVER, self.config(consul={"enabled": False}, http={"isEnabled": False},
                                                  pprof={"isEnabled": True, "host": "127.0.0.1", "port": port}))
            self.assertEqual(proc.wait(timeout=30), 1)
        self.assertRegex(proc.stderr.read(), r"(?m)^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d error start pprof\n")

    def test_pprof_serves_the_command_line(self):
        port = free_port()
        path = self.config(consul={"enabled": False}, http={"isEnabled": False},
                           pprof={"isEnabled": True, "host": "127.0.0.1", "port": port})
        proc = self.start(DRIVER, path)
        got = wait_for(lambda: self.try_url(f"http://127.0.0.1:{port}/debug/pprof/cmdline"), "pprof")
        self.assertEqual(got, f"{DRIVER}\0-config\0{path}")
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=20), 0)

    def try_url(self, url):
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                return r.read().decode()
        except OSError:
            return None

    def test_start_up_names_ignored_keys_listeners_and_optional_services(self):
        # A typo in the HTTP port key leaves the default, 0: the server takes a
        # free port, and only these lines tell which one and why.
        def misspell_http_port(doc):
            doc["http"]["prot"] = doc["http"].pop("port")

        path = self.config(misspell_http_port, pprof={"isEnabled": True, "host": "127.0.0.1", "port": 0},
                           dumps={"enabled": True})
        with open(path) as f:
            typo_line = next(i for i, l in enumerate(f.read().splitlines(), 1) if l.strip().startswith("prot:"))
        err_path = os.path.join(self.tmp.name, "stderr.log")
        env = {k: v for k, v in os.environ.items() if not k.startswith(("GRPC_", "HTTP_", "VEXO_", "CONSUL_"))}
        with open(err_path, "w") as err:
            proc = subprocess.Popen([DRIVER, "-config", path], stdout=subprocess.DEVNULL, stderr=err, env=env,
                                    cwd=self.tmp.name)
        self.addCleanup(lambda: (proc.poll() is None and proc.kill(), proc.wait()))

        def entries():
            with open(err_path) as f:
                complete = f.read().split("\n")[:-1]
            return [json.loads(l) for l in complete if l.startswith("{")]

        def listeners():
            got = {}
            for e in entries():
                m = re.fullmatch(r"Start serve (HTTP|pprof) at 127\.0\.0\.1:(\d+)", e["msg"])
                if m:
                    got.setdefault(m.group(1), []).append((int(m.group(2)), e))
            return got if len(got) == 2 else None

        got = wait_for(listeners, "listener lines")
        for server, probe in (("HTTP", "/check"), ("pprof", "/debug/pprof/cmdline")):
            self.assertEqual(len(got[server]), 1, got[server])
            port, entry = got[server][0]
            self.assertEqual((entry["level"], entry["port"]), ("info", port))
            self.assertNotEqual(port, 0)
            # The port named is the one that answers.
            self.assertIsNotNone(self.try_url(f"http://127.0.0.1:{port}{probe}"), server)

        log = entries()
        unknown = [e for e in log if e["msg"] == "unknown configuration key is ignored"]
        self.assertEqual([(e["level"], e["key"], e["line"]) for e in unknown], [("warn", "http.prot", typo_line)])
        services = [e for e in log if e["msg"] == "optional services"]
        self.assertEqual([(e["level"], e["consul"], e["s3"], e["dumps"]) for e in services],
                         [("info", True, False, True)])
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=20), 0)

    def test_bwe_page_from_the_working_directory(self):
        stats = os.path.join(self.tmp.name, "resources", "bwe", "stats")
        os.makedirs(stats)
        with open(os.path.join(stats, "ev1_s1.csv"), "w") as f:
            f.write("1,0,300000,0.000\n2,100,280000\n")
        with open(os.path.join(self.tmp.name, "outside_s1.csv"), "w") as f:
            f.write("secret")
        proc = self.start(DRIVER, self.config(consul={"enabled": False}))
        status, page = wait_for(lambda: self.try_get("/debug/bwe/stats/ev1/s1"), "http")
        self.assertEqual(status, 200)
        self.assertIn("<title>Bwe stats</title>", page)
        self.assertEqual(http_get(self.http_port, "/debug/resources/bwe/stats/ev1_s1.csv"),
                         (200, "1,0,300000,0.000\n2,100,280000\n"))
        for path in ("/debug/bwe/stats/..%2F..%2F..%2Foutside/s1", "/debug/resources/../outside_s1.csv",
                     "/debug/resources/%2e%2e/outside_s1.csv"):
            self.assertEqual(http_get(self.http_port, path)[0], 404, path)
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(timeout=20), 0)


if __name__ == "__main__":
    unittest.main()
