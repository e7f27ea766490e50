"""A fake Consul agent for tests: the agent, catalog and health endpoints the SFU
calls, over an in-memory catalog, on 127.0.0.1 at a free port.

It prints "PORT <n>" on its first line of standard output once it listens.
Control endpoints (never failing, never hanging):
  GET  /_test/requests          every request seen, with its token header
  POST /_test/reset             forget the requests
  POST /_test/mode {"mode": m}  "ok", "fail" (answers 500) or "hang" (never answers)
  PUT  /_test/service {...}     put a catalog entry as the agent would list it, on its
                                "Node" ("NoServiceCheck": true leaves out its service
                                check, "DeregisterFails": true makes its catalog
                                deregistration answer 500)
  DELETE /_test/service/<id>    drop the entries of that ID
The catalog holds one entry per node and service ID, as Consul's does.
  GET  /_test/services          the catalog
"""
import json
import re
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOCK = threading.Lock()
STATE = {"mode": "ok", "requests": [], "services": {}, "release": threading.Event()}
NODE = "fake-node"
FILTER = re.compile(r'^(?:Checks\.)?ServiceID=="((?:[^"\\]|\\.)*)"$')


def entry(reg, node=NODE):
    return {
        "ID": reg.get("ID", ""),
        "Service": reg.get("Name", ""),
        "Tags": reg.get("Tags") or [],
        "Port": reg.get("Port", 0),
        "Address": reg.get("Address", ""),
        "Meta": reg.get("Meta") or {},
        "Node": node,
        "Datacenter": "dc1",
        "Check": reg.get("Check") or {},
        "CheckStatus": (reg.get("Check") or {}).get("Status", "critical"),
        "NoServiceCheck": bool(reg.get("NoServiceCheck")),
        "DeregisterFails": bool(reg.get("DeregisterFails")),
    }


def catalog_view(s):
    return {
        "ID": "node-uuid", "Node": s["Node"], "Address": "127.0.0.1", "Datacenter": s["Datacenter"],
        "ServiceID": s["ID"], "ServiceName": s["Service"], "ServiceAddress": s["Address"],
        "ServicePort": s["Port"], "ServiceTags": s["Tags"], "ServiceMeta": s["Meta"],
    }


def health_view(s):
    checks = [{"Node": s["Node"], "CheckID": "serfHealth", "Status": "passing", "ServiceID": ""}]
    if not s["NoServiceCheck"]:
        checks.append({"Node": s["Node"], "CheckID": "service:" + s["ID"], "Status": s["CheckStatus"],
                       "ServiceID": s["ID"]})
    return {
        "Node": {"Node": s["Node"], "Datacenter": s["Datacenter"]},
        "Service": {"ID": s["ID"], "Service": s["Service"], "Port": s["Port"], "Address": s["Address"]},
        "Checks": checks,
    }


def filtered(services, name, query):
    out = [s for s in services.values() if s["Service"] == name]
    if "tag" in query:
        out = [s for s in out if query["tag"][0] in s["Tags"]]
    if "filter" in query:
        m = FILTER.match(query["filter"][0])
        if not m:
            return None
        want = re.sub(r"\\(.)", r"\1", m.group(1))
        out = [s for s in out if s["ID"] == want]
    return out


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, code, body=None, raw=None):
        data = raw if raw is not None else (b"" if body is None else json.dumps(body).encode())
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def handle_any(self, method):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        path = url.path
        raw = self.body()
        if path.startswith("/_test/"):
            return self.control(method, path, raw)
        with LOCK:
            STATE["requests"].append({
                "method": method, "path": path, "query": {k: v[0] for k, v in query.items()},
                "token": self.headers.get("X-Consul-Token"), "body": raw.decode("utf-8", "replace"),
            })
            mode = STATE["mode"]
            release = STATE["release"]
        if mode == "hang":
            release.wait(120)
            self.close_connection = True
            return
        if mode == "fail":
            return self.reply(500, raw=b"fake agent failure")
        with LOCK:
            services = STATE["services"]
            if method == "GET" and path == "/v1/agent/self":
                return self.reply(200, {"Config": {"NodeName": NODE, "Datacenter": "dc1"}})
            if method == "GET" and path == "/v1/catalog/datacenters":
                return self.reply(200, ["dc1"])
            if method == "PUT" and path == "/v1/agent/service/register":
                reg = json.loads(raw)
                services[(NODE, reg["ID"])] = entry(reg)
                return self.reply(200, raw=b"")
            if method == "PUT" and path == "/v1/catalog/deregister":
                d = json.loads(raw)
                key = (d.get("Node"), d.get("ServiceID"))
                s = services.get(key)
                if s is not None and s["DeregisterFails"]:
                    return self.reply(500, raw=b"fake agent: deregistration refused")
                services.pop(key, None)
                return self.reply(200, True)
            for prefix, view in (("/v1/catalog/service/", catalog_view), ("/v1/health/service/", health_view)):
                if method == "GET" and path.startswith(prefix):
                    found = filtered(services, urllib.parse.unquote(path[len(prefix):]), query)
                    if found is None:
                        return self.reply(400, raw=b"bad filter")
                    return self.reply(200, [view(s) for s in found])
        self.reply(404, raw=b"no such endpoint")

    def control(self, method, path, raw):
        with LOCK:
            if path == "/_test/requests":
                return self.reply(200, STATE["requests"])
            if path == "/_test/reset":
                STATE["requests"] = []
                return self.reply(200, True)
            if path == "/_test/mode":
                STATE["mode"] = json.loads(raw)["mode"]
                if STATE["mode"] == "hang":
                    STATE["release"] = threading.Event()
                else:
                    STATE["release"].set()
                return self.reply(200, True)
            if path == "/_test/services":
                return self.reply(200, list(STATE["services"].values()))
            if path == "/_test/service" and method == "PUT":
                reg = json.loads(raw)
                e = entry(reg, reg.get("Node", NODE))
                STATE["services"][(e["Node"], e["ID"])] = e
                return self.reply(200, True)
            if path.startswith("/_test/service/") and method == "DELETE":
                drop = path[len("/_test/service/"):]
                for key in [k for k in STATE["services"] if k[1] == drop]:
                    del STATE["services"][key]
                return self.reply(200, True)
        self.reply(404, raw=b"no such control")

    def do_GET(self):
        self.handle_any("GET")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_POST(self):
        self.handle_any("POST")

    def do_DELETE(self):
        self.handle_any("DELETE")


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT", server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
