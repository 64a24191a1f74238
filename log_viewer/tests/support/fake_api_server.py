#!/usr/bin/env python3
"""A fake Kubernetes API server for tests: namespaces, pods, pod logs and discovery, over HTTP or TLS, with
client-certificate, bearer-token and basic authentication, canned error answers and stalls.

Started with a JSON config file (see FakeApiServer in fake_api_server.h); binds 127.0.0.1 on the given port (0 for
a free one) and prints "READY <port>" on standard output once it accepts connections. Every request is appended
as one JSON line to the config's "request_log" file, when given.

Config keys:
  tls: {cert, key, client_ca}        serve HTTPS; client certificates signed by client_ca are accepted
  auth: {tokens: [..], basic: [[user, password], ..], client_cert: bool}
                                     when present, a request must pass one of these (else 401)
  namespaces: [name, ..]
  pods: [pod object, ..]             Kubernetes Pod JSON (metadata.namespace decides where it is listed)
  logs: {"ns/pod/container": [{"ts": RFC 3339, "text": line}, ..]}
  responses: {path: {status, body?, reason?, message?}}   canned answers by request path
  stall: [path, ..]                  read the request, then answer nothing (until the server stops)
  log_chunk_size: n                  split log bodies into chunks of n bytes (0: one chunk per line)
  follow_hold_seconds: s             keep a followed log open this long after its lines (default 0)
"""

import json
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def status_body(code, reason, message):
    return {
        "kind": "Status",
        "apiVersion": "v1",
        "metadata": {},
        "status": "Failure",
        "message": message,
        "reason": reason,
        "code": code,
    }


API_RESOURCES = {
    "kind": "APIResourceList",
    "groupVersion": "v1",
    "resources": [
        {"name": "namespaces", "singularName": "namespace", "namespaced": False, "kind": "Namespace",
         "verbs": ["get", "list"], "shortNames": ["ns"]},
        {"name": "pods", "singularName": "pod", "namespaced": True, "kind": "Pod",
         "verbs": ["get", "list"], "shortNames": ["po"], "categories": ["all"]},
        {"name": "pods/log", "singularName": "", "namespaced": True, "kind": "Pod", "verbs": ["get"]},
    ],
}


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, config):
        self.config = config
        self.stop_event = threading.Event()
        self.log_lock = threading.Lock()
        super().__init__(("127.0.0.1", int(config.get("port", 0))), Handler)
        tls = config.get("tls")
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls["cert"], tls["key"])
            if tls.get("client_ca"):
                ctx.load_verify_locations(tls["client_ca"])
                ctx.verify_mode = ssl.CERT_OPTIONAL
            self.socket = ctx.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)
        self.tls = bool(tls)

    def get_request(self):
        sock, addr = super().get_request()
        return sock, addr

    def record(self, entry):
        path = self.config.get("request_log")
        if not path:
            return
        with self.log_lock, open(path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "fake-api-server"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def setup(self):
        super().setup()
        if self.server.tls:
            self.connection.settimeout(10)
            try:
                self.connection.do_handshake()
            except (ssl.SSLError, OSError):
                self.close_connection = True
                raise
            self.connection.settimeout(None)

    # -- helpers

    def send_json(self, code, obj):
        body = json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_raw(self, code, body, content_type="application/json"):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def user(self):
        """The authenticated user name, "" for anonymous when no auth is configured, None when refused."""
        auth = self.server.config.get("auth")
        header = self.headers.get("Authorization", "")
        if self.server.tls:
            cert = self.connection.getpeercert()
            if cert and (auth is None or auth.get("client_cert")):
                for rdn in cert.get("subject", ()):
                    for key, value in rdn:
                        if key == "commonName":
                            return value
        if auth is None:
            return ""
        if header.startswith("Bearer ") and header[7:] in auth.get("tokens", []):
            return "token-user"
        if header.startswith("Basic "):
            import base64
            try:
                user, _, password = base64.b64decode(header[6:]).decode().partition(":")
            except Exception:
                return None
            if [user, password] in auth.get("basic", []):
                return user
        return None

    # -- requests

    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        query = urllib.parse.parse_qs(url.query, keep_blank_values=True)
        cfg = self.server.config
        user = self.user()
        self.server.record({
            "method": "GET",
            "path": path,
            "query": url.query,
            "headers": {k.lower(): self.headers.get_all(k) for k in self.headers.keys()},
            "user": user,
        })
        if path in cfg.get("stall", []):
            self.server.stop_event.wait()
            self.close_connection = True
            return
        if user is None:
            self.send_json(401, status_body(401, "Unauthorized", "Unauthorized"))
            return
        canned = cfg.get("responses", {}).get(path)
        if canned:
            code = int(canned.get("status", 500))
            if "body" in canned:
                self.send_raw(code, canned["body"])
            else:
                self.send_json(code, status_body(code, canned.get("reason", "InternalError"),
                                                 canned.get("message", "canned error")))
            return
        parts = [urllib.parse.unquote(p) for p in path.split("/")]
        # parts[0] is "" (leading slash); "/api/v1/namespaces//pods" keeps its empty namespace segment.
        if path == "/api":
            self.send_json(200, {"kind": "APIVersions", "versions": ["v1"],
                                 "serverAddressByClientCIDRs": [{"clientCIDR": "0.0.0.0/0",
                                                                 "serverAddress": "127.0.0.1"}]})
        elif path == "/apis":
            self.send_json(200, {"kind": "APIGroupList", "apiVersion": "v1", "groups": []})
        elif path == "/api/v1":
            self.send_json(200, API_RESOURCES)
        elif path == "/version":
            self.send_json(200, {"major": "1", "minor": "30", "gitVersion": "v1.30.0"})
        elif path == "/api/v1/namespaces":
            self.send_json(200, self.namespace_list())
        elif path == "/api/v1/pods":
            self.send_json(200, self.pod_list(""))
        elif len(parts) == 6 and parts[1:4] == ["api", "v1", "namespaces"] and parts[5] == "pods":
            self.send_json(200, self.pod_list(parts[4]))
        elif len(parts) == 5 and parts[1:4] == ["api", "v1", "namespaces"]:
            ns = parts[4]
            if ns in cfg.get("namespaces", []):
                self.send_json(200, self.namespace(ns))
            else:
                self.send_json(404, status_body(404, "NotFound", f'namespaces "{ns}" not found'))
        elif len(parts) == 7 and parts[1:4] == ["api", "v1", "namespaces"] and parts[5] == "pods":
            pod = self.find_pod(parts[4], parts[6])
            if pod is None:
                self.send_json(404, status_body(404, "NotFound", f'pods "{parts[6]}" not found'))
            else:
                self.send_json(200, pod)
        elif len(parts) == 8 and parts[1:4] == ["api", "v1", "namespaces"] and parts[5] == "pods" \
                and parts[7] == "log":
            self.pod_log(parts[4], parts[6], query)
        else:
            self.send_json(404, status_body(404, "NotFound", "the server could not find the requested resource"))

    # -- objects

    def namespace(self, name):
        return {"kind": "Namespace", "apiVersion": "v1",
                "metadata": {"name": name, "creationTimestamp": "2024-01-01T00:00:00Z"},
                "status": {"phase": "Active"}}

    def namespace_list(self):
        return {"kind": "NamespaceList", "apiVersion": "v1", "metadata": {"resourceVersion": "1"},
                "items": [self.namespace(n) for n in self.server.config.get("namespaces", [])]}

    def pod_list(self, ns):
        pods = [p for p in self.server.config.get("pods", [])
                if not ns or p.get("metadata", {}).get("namespace") == ns]
        items = []
        for p in pods:
            p = dict(p)
            p.setdefault("kind", "Pod")
            p.setdefault("apiVersion", "v1")
            items.append(p)
        return {"kind": "PodList", "apiVersion": "v1", "metadata": {"resourceVersion": "1"}, "items": items}

    def find_pod(self, ns, name):
        for p in self.server.config.get("pods", []):
            meta = p.get("metadata", {})
            if meta.get("namespace") == ns and meta.get("name") == name:
                p = dict(p)
                p.setdefault("kind", "Pod")
                p.setdefault("apiVersion", "v1")
                return p
        return None

    # -- logs

    def pod_log(self, ns, name, query):
        pod = self.find_pod(ns, name)
        if pod is None:
            self.send_json(404, status_body(404, "NotFound", f'pods "{name}" not found'))
            return
        containers = [c.get("name") for c in pod.get("spec", {}).get("containers", [])] + \
                     [c.get("name") for c in pod.get("spec", {}).get("initContainers", [])]
        container = (query.get("container") or [""])[0]
        if not container:
            if len(containers) != 1:
                self.send_json(400, status_body(400, "BadRequest",
                                                f"a container name must be specified for pod {name}"))
                return
            container = containers[0]
        if container not in containers:
            self.send_json(400, status_body(400, "BadRequest",
                                            f"container {container} is not valid for pod {name}"))
            return
        entries = list(self.server.config.get("logs", {}).get(f"{ns}/{name}/{container}", []))
        if "tailLines" in query:
            tail = int(query["tailLines"][0])
            entries = entries[-tail:] if tail > 0 else []
        timestamps = (query.get("timestamps") or ["false"])[0] == "true"
        lines = [((e["ts"] + " ") if timestamps else "") + e["text"] + "\n" for e in entries]
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        chunk_size = int(self.server.config.get("log_chunk_size", 0))
        data = "".join(lines).encode()
        pieces = [line.encode() for line in lines] if chunk_size <= 0 else \
            [data[i:i + chunk_size] for i in range(0, len(data), chunk_size)]
        try:
            for piece in pieces:
                self.write_chunk(piece)
            if (query.get("follow") or ["false"])[0] == "true":
                self.server.stop_event.wait(float(self.server.config.get("follow_hold_seconds", 0)))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def write_chunk(self, piece):
        if not piece:
            return
        self.wfile.write(f"{len(piece):x}\r\n".encode() + piece + b"\r\n")
        self.wfile.flush()


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        config = json.load(f)
    server = Server(config)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    print(f"READY {server.server_address[1]}", flush=True)
    try:
        # Runs until standard input closes (the launcher ends) or the process is signalled.
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    server.stop_event.set()
    server.shutdown()


if __name__ == "__main__":
    main()
