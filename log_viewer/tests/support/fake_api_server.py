#!/usr/bin/env python3
"""A fake Kubernetes API server for tests: namespaces, pods, pod logs and discovery, over HTTP or TLS, with
client-certificate, bearer-token and basic authentication, canned error answers and stalls.

Started with a JSON config file (see FakeApiServer in fake_api_server.h); binds 127.0.0.1 on the given port (0 for
a free one) and prints "READY <port>" on standard output once it accepts connections. Every request is appended
as one JSON line to the config's "request_log" file, when given (with the time it arrived, in seconds).

Config keys:
  tls: {cert, key, client_ca}        serve HTTPS; client certificates signed by client_ca are accepted
  auth: {tokens: [..], basic: [[user, password], ..], client_cert: bool}
                                     when present, a request must pass one of these (else 401)
  namespaces: [name, ..]
  pods: [pod object, ..]             Kubernetes Pod JSON (metadata.namespace decides where it is listed)
  logs: {"ns/pod/container": [{"ts": RFC 3339, "text": line}, ..]}
  responses: {path: {status, body?, reason?, message?}}   canned answers by request path
  stall: [path, ..]                  read the request, then answer nothing (until the server stops)
  log_chunk_size: n                  split log bodies into chunks of n bytes (0: one chunk per line; generated
                                     logs default to 65536)
  follow_hold_seconds: s             keep a followed log open this long after its lines (default 0)
  A log entry may give its bytes as "b64" (Base64) instead of "text", for bytes that are not UTF-8, and may
  have "no_eol": true for a last line without line feed.
  previous_logs: {"ns/pod/container": [entries]}   the log of the previous instance (previous=true); a
                                     container without an entry has none: 400, as the API server answers
  generated_logs: {"ns/pod/container": {count, start, step_ns?, same?, width?}}
                                     `count` lines "line <i>" padded with "x" to `width` bytes; line i has the
                                     timestamp start + (i // same) * step_ns (start: RFC 3339)
  now: RFC 3339                      the server's clock for sinceSeconds (without it sinceSeconds is ignored)
  drops: {"ns/pod/container": [n, ..]}   the k-th log request of that container breaks its connection after
                                     n lines and half of the next one (requests beyond the list do not break)
  not_ready: {"ns/pod/container": n} the first n log requests of that container are refused (400, waiting to
                                     start)
  live_logs: {"ns/pod/container": {interval, history?, record?}}
                                     a log written as time passes (see the live logs block below): a line every
                                     `interval` seconds, `history` lines already written at start; `record` names a
                                     file that receives every line served, as JSON lines {key, ts, text}
sinceTime is honoured from the start of its second, as the API server does; sinceSeconds from `now`; tailLines
after both.

Hostile log streams (the block "Hostile log streams" below):
  log_answers: {"ns/pod/container": [{status, message?, retry_after?}, ..]}
                                     the k-th log request of that container gets the k-th answer, an error status
                                     with an optional Retry-After header (requests beyond the list are served)
  unterminated: {"ns/pod/container": {bytes, byte?}}
                                     the log body is `bytes` copies of `byte` (default "x") without any line feed,
                                     then it is held open like a followed log
  reveal: {"ns/pod/container": [n, ..]}   the k-th log request sees only the first n lines of the log (the last
                                     number holds for later requests), so a log can grow between requests

Hostile answers (see the block "Hostile answers" below):
  hostile: {path: {mode, ..}}        answers for a request path, before any other answer:
                                       endless: status 200 and a chunked list body that never ends
                                       trickle: the body `body` (default: an empty namespace list), one byte every
                                                `interval` seconds (default 0.3)
                                       huge: status 200 announcing `size` bytes (Content-Length), then filler
  stall_accept: true                 accept connections and never read from them or answer (no TLS handshake)

Connections (the block "HTTP/2" below):
  accept_queue: n                    the listen backlog (default 5, as Python's servers have it)
  accept_delay: s                    wait this long before each accept, as a busy server does
  connection_log: file               receives one JSON line {port, time} per accepted connection
  http2: true                        with tls: offer HTTP/2 by ALPN (besides HTTP/1.1) and serve the streams of a
                                     connection concurrently; each request's log line has its "version"

Paged lists (the block "Paged lists" below): namespace and pod lists honour `limit` and `continue` as the API
server does (a page of `limit` items, and metadata.continue with remainingItemCount while items remain).
  generated_pods: {count, namespaces: [..], containers?: [..], pad?: n}
                                     `count` more pods after `pods`, spread evenly over the namespaces in their
                                     order, named "pod-<j>" (j counted per namespace); `pad` adds an annotation of
                                     n bytes to each
  ignore_limit: true                 answer every list whole, as a server without paging does
  expired_continue: n                the first n requests that carry a continue token get 410 Expired
  slow_list: {items_per_second}      list bodies are written steadily, at this many items a second
  stuck_continue: true               every page of a list hands out the token of its first page again, so the
                                     list never ends
"""

import base64
import bisect
import http.client
import json
import select
import socket
import ssl
import sys
import threading
import time
import traceback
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
        self.counter_lock = threading.Lock()
        self.log_requests = {}  # "ns/pod/container" -> log requests received
        self.log_cache = {}
        self.live_epoch = time.time_ns()  # live logs: their `history` lines end here
        self.request_queue_size = int(config.get("accept_queue", 5))
        super().__init__(("127.0.0.1", int(config.get("port", 0))), Handler)
        tls = config.get("tls")
        if tls:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(tls["cert"], tls["key"])
            if tls.get("client_ca"):
                ctx.load_verify_locations(tls["client_ca"])
                ctx.verify_mode = ssl.CERT_OPTIONAL
            if config.get("http2"):
                ctx.set_alpn_protocols(["h2", "http/1.1"])
            self.socket = ctx.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)
        self.tls = bool(tls)

    def get_request(self):
        delay = float(self.config.get("accept_delay", 0))
        if delay:
            self.stop_event.wait(delay)
        sock, addr = super().get_request()
        path = self.config.get("connection_log")
        if path:
            with self.log_lock, open(path, "a", encoding="utf-8") as f:
                f.write(json.dumps({"port": addr[1], "time": time.time()}) + "\n")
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
        if self.server.config.get("stall_accept"):
            stall_after_accept(self)
        if self.server.tls:
            self.connection.settimeout(10)
            try:
                self.connection.do_handshake()
            except (ssl.SSLError, OSError):
                self.close_connection = True
                raise
            self.connection.settimeout(None)
            self.h2 = self.connection.selected_alpn_protocol() == "h2"

    def handle(self):
        if getattr(self, "h2", False):
            serve_h2(self)
        else:
            super().handle()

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
            "version": self.request_version,
            "time": time.time(),
        })
        if hostile_answer(self, path):
            return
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
            self.send_list(self.namespace_list(), query)
        elif path == "/api/v1/pods":
            self.send_list(self.pod_list(""), query)
        elif len(parts) == 6 and parts[1:4] == ["api", "v1", "namespaces"] and parts[5] == "pods":
            self.send_list(self.pod_list(parts[4]), query)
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
        key = f"{ns}/{name}/{container}"
        cfg = self.server.config
        with self.server.counter_lock:
            nth = self.server.log_requests.get(key, 0)
            self.server.log_requests[key] = nth + 1
        if nth < int(cfg.get("not_ready", {}).get(key, 0)):
            self.send_json(400, status_body(400, "BadRequest",
                                            f'container "{container}" in pod "{name}" is waiting to start: '
                                            "ContainerCreating"))
            return
        if self.hostile_log_answer(key, nth, query):
            return
        previous = (query.get("previous") or ["false"])[0] == "true"
        timestamps = (query.get("timestamps") or ["false"])[0] == "true"
        if previous and key not in cfg.get("previous_logs", {}):
            # A container that has not been restarted has no previous instance; the API server refuses.
            self.send_json(400, status_body(400, "BadRequest",
                                            f'previous terminated container "{container}" in pod "{name}" '
                                            "not found"))
            return
        if key in cfg.get("live_logs", {}) and not previous:
            self.live_log(key, query, timestamps)
            return
        blob, offsets, stamps, generated = self.log_body(key, previous, timestamps)
        first = 0
        if "sinceTime" in query:
            since = parse_time(query["sinceTime"][0])
            first = bisect.bisect_left(stamps, since - since % 1_000_000_000)
        elif "sinceSeconds" in query and cfg.get("now"):
            since = parse_time(cfg["now"]) - int(query["sinceSeconds"][0]) * 1_000_000_000
            first = bisect.bisect_left(stamps, since)
        last = revealed_lines(cfg, key, nth, len(stamps))
        first = min(first, last)
        if "tailLines" in query:
            tail = int(query["tailLines"][0])
            first = max(first, last - tail) if tail > 0 else last
        drops = cfg.get("drops", {}).get(key, [])
        drop_after = int(drops[nth]) if nth < len(drops) else None
        end_line = last
        if drop_after is not None:
            end_line = min(last, first + drop_after)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        chunk_size = int(cfg.get("log_chunk_size", 65536 if generated else 0))
        start, stop = offsets[first], offsets[end_line]
        if drop_after is not None and end_line < last:
            stop += (offsets[end_line + 1] - offsets[end_line]) // 2
        try:
            if chunk_size <= 0:
                for i in range(first, end_line):
                    self.write_chunk(blob[offsets[i]:offsets[i + 1]])
                if stop > offsets[end_line]:
                    self.write_chunk(blob[offsets[end_line]:stop])
            else:
                for i in range(start, stop, chunk_size):
                    self.write_chunk(blob[i:min(i + chunk_size, stop)])
            if drop_after is not None:
                # A broken connection: no final chunk, the socket just goes.
                self.wfile.flush()
                self.close_connection = True
                try:
                    self.connection.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                return
            if (query.get("follow") or ["false"])[0] == "true":
                self.server.stop_event.wait(float(cfg.get("follow_hold_seconds", 0)))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def log_body(self, key, previous, timestamps):
        """The body of a log as one byte string, the offsets of its lines (plus the end) and their timestamps."""
        cache_key = (key, previous, timestamps)
        with self.server.counter_lock:
            cached = self.server.log_cache.get(cache_key)
        if cached:
            return cached
        cfg = self.server.config
        gen = None if previous else cfg.get("generated_logs", {}).get(key)
        parts, stamps = [], []
        if gen:
            start = parse_time(gen["start"])
            step, same, width = int(gen.get("step_ns", 1000)), int(gen.get("same", 1)), int(gen.get("width", 0))
            for i in range(int(gen["count"])):
                ts = start + (i // same) * step
                text = f"line {i:08d} ".ljust(width, "x").encode()
                parts.append(((format_time(ts) + " ").encode() if timestamps else b"") + text + b"\n")
                stamps.append(ts)
        else:
            entries = cfg.get("previous_logs" if previous else "logs", {}).get(key, [])
            for e in entries:
                text = base64.b64decode(e["b64"]) if "b64" in e else e["text"].encode()
                eol = b"" if e.get("no_eol") else b"\n"
                parts.append(((e["ts"] + " ").encode() if timestamps else b"") + text + eol)
                stamps.append(parse_time(e["ts"]))
        offsets = [0]
        for part in parts:
            offsets.append(offsets[-1] + len(part))
        result = (b"".join(parts), offsets, stamps, bool(gen))
        with self.server.counter_lock:
            self.server.log_cache[cache_key] = result
        return result

    # -- live logs: lines that keep coming, with levels, as from a running service

    LIVE_LEVELS = ["INFO"] * 14 + ["DEBUG"] * 3 + ["WARN"] * 2 + ["ERROR"]
    LIVE_MESSAGES = {
        "INFO": ["GET /api/v1/orders/{n} 200 {ms}ms", "POST /api/v1/cart 201 {ms}ms", "GET /healthz 200 1ms",
                 "user {n} signed in", "cache refreshed: {n} entries in {ms}ms", "job {n} finished in {ms}ms"],
        "DEBUG": ["query took {ms}ms rows={n}", "connection pool: {n} idle, 2 busy", "retrying upstream call {n}"],
        "WARN": ["slow request GET /api/v1/search took {ms}ms", "retry {r} of 5 for upstream inventory",
                 "certificate expires in {r} days"],
        "ERROR": ["request {n} failed: upstream timeout after {ms}ms", "payment {n} failed: card declined",
                  "error writing to queue: connection reset by peer"],
    }

    def live_line(self, key, i):
        """Line i of a live log: its timestamp in nanoseconds and its text; the same for every request."""
        spec = self.server.config["live_logs"][key]
        start = self.server.live_epoch - int(int(spec.get("history", 0)) * float(spec["interval"]) * 1e9)
        # A different offset per container, so that the containers' lines interleave.
        offset = sum(key.encode()) % 997 * 1_000_000 % int(float(spec["interval"]) * 1e9)
        ts = start + offset + int(i * float(spec["interval"]) * 1e9)
        h = (sum(key.encode()) * 7919 + i * 104729) % 1_000_003
        level = self.LIVE_LEVELS[h % len(self.LIVE_LEVELS)]
        messages = self.LIVE_MESSAGES[level]
        component = key.split("/")[2]
        text = f"{level:<5} [{component}] " + messages[h // 7 % len(messages)].format(
            n=h % 9000 + 100, ms=h % 900 + 2, r=h % 5 + 1)
        return ts, text

    def live_log(self, key, query, timestamps):
        spec = self.server.config["live_logs"][key]
        since = None
        if "sinceTime" in query:
            since = parse_time(query["sinceTime"][0])
            since -= since % 1_000_000_000
        elif "sinceSeconds" in query:
            since = time.time_ns() - int(query["sinceSeconds"][0]) * 1_000_000_000
        follow = (query.get("follow") or ["false"])[0] == "true"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        record = spec.get("record")
        i = 0
        try:
            while not self.server.stop_event.is_set():
                ts, text = self.live_line(key, i)
                if ts > time.time_ns():
                    if not follow:
                        break
                    self.server.stop_event.wait(min(1.0, (ts - time.time_ns()) / 1e9))
                    continue
                i += 1
                if since is not None and ts < since:
                    continue
                self.write_chunk(((format_time(ts) + " ") if timestamps else "").encode() + text.encode() + b"\n")
                if record:
                    with self.server.log_lock, open(record, "a", encoding="utf-8") as f:
                        f.write(json.dumps({"key": key, "ts": format_time(ts), "text": text}) + "\n")
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True

    def write_chunk(self, piece):
        if not piece:
            return
        self.wfile.write(f"{len(piece):x}\r\n".encode() + piece + b"\r\n")
        self.wfile.flush()


# -- Hostile log streams: error answers with Retry-After, bodies without line feeds, logs that grow between
# requests. Kept apart from the listings' modes.

def revealed_lines(cfg, key, nth, count):
    """How many lines of a log the nth request of a container sees."""
    steps = cfg.get("reveal", {}).get(key)
    if not steps:
        return count
    return min(count, int(steps[min(nth, len(steps) - 1)]))


def _hostile_log_answer(self, key, nth, query):
    """Answers a log request in one of the hostile modes; False when none applies."""
    cfg = self.server.config
    answers = cfg.get("log_answers", {}).get(key, [])
    if nth < len(answers):
        a = answers[nth]
        code = int(a.get("status", 500))
        body = json.dumps(status_body(code, a.get("reason", "Failure"), a.get("message", f"status {code}"))).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        if "retry_after" in a:
            self.send_header("Retry-After", str(a["retry_after"]))
        self.end_headers()
        self.wfile.write(body)
        return True
    endless = cfg.get("unterminated", {}).get(key)
    if endless:
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        left = int(endless["bytes"])
        piece = (endless.get("byte", "x").encode() or b"x")[:1] * 65536
        try:
            while left > 0 and not self.server.stop_event.is_set():
                n = min(left, len(piece))
                self.write_chunk(piece[:n])
                left -= n
            self.server.stop_event.wait(float(cfg.get("follow_hold_seconds", 0)))
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            self.close_connection = True
        return True
    return False


Handler.hostile_log_answer = _hostile_log_answer

# -- end of the hostile log streams

# ---------------------------------------------------------------------------------------------------------------
# Hostile answers: bodies that never end, trickle or are announced huge, and connections never answered.

def stall_after_accept(handler):
    """Holds an accepted connection without reading it, until the server stops."""
    handler.server.stop_event.wait()
    handler.close_connection = True


def hostile_answer(handler, path):
    """Sends the hostile answer configured for the path; False when there is none."""
    answer = handler.server.config.get("hostile", {}).get(path)
    if not answer:
        return False
    mode = answer.get("mode")
    handler.close_connection = True
    try:
        if mode == "endless":
            handler.send_response(200)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Transfer-Encoding", "chunked")
            handler.end_headers()
            handler.write_chunk(b'{"kind":"NamespaceList","apiVersion":"v1","items":[')
            item = b'{"metadata":{"name":"endless"}},'
            piece = item * (65536 // len(item))
            while not handler.server.stop_event.is_set():
                handler.write_chunk(piece)
        elif mode == "trickle":
            body = answer.get("body", '{"kind":"NamespaceList","apiVersion":"v1","items":[]}').encode()
            interval = float(answer.get("interval", 0.3))
            handler.send_response(200)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            handler.wfile.flush()
            for i in range(len(body)):
                if handler.server.stop_event.wait(interval):
                    break
                handler.wfile.write(body[i:i + 1])
                handler.wfile.flush()
        elif mode == "huge":
            size = int(answer.get("size", 1 << 30))
            handler.send_response(200)
            handler.send_header("Content-Type", "application/json")
            handler.send_header("Content-Length", str(size))
            handler.end_headers()
            filler = b" " * 65536
            sent = 0
            while sent < size and not handler.server.stop_event.is_set():
                n = min(len(filler), size - sent)
                handler.wfile.write(filler[:n])
                sent += n
            handler.wfile.flush()
        else:
            handler.send_json(500, status_body(500, "InternalError", f"unknown hostile mode {mode}"))
    except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
        pass
    return True


# ---------------------------------------------------------------------------------------------------------------
# Paged lists: limit and continue as the API server pages, generated pods, expired tokens and slow pages.

# Bytes that Base64 turns into "+", "/" and "=": a token that a client does not escape in its query breaks.
_TOKEN_SALT = b"\xfb\xef\xbe\xff\xff"

EXPIRED_MESSAGE = ("The provided continue parameter is too old to display a consistent list result. You can start "
                   "a new list without the continue parameter, or use the continue token in this response to "
                   "retrieve the remainder of the results. Continuing with the provided token results in an "
                   "inconsistent list - objects that were created, modified, or deleted between the time the first "
                   "chunk was returned and now may show up in the list.")


def add_generated_pods(config):
    gen = config.get("generated_pods")
    if not gen:
        return
    namespaces = gen.get("namespaces") or ["default"]
    containers = gen.get("containers") or ["app"]
    pad = int(gen.get("pad", 0))
    count = int(gen["count"])
    pods = config.setdefault("pods", [])
    for k, ns in enumerate(namespaces):
        for j in range(count // len(namespaces) + (1 if k < count % len(namespaces) else 0)):
            meta = {"name": f"pod-{j:05d}", "namespace": ns, "creationTimestamp": "2024-03-04T05:06:07Z"}
            if pad:
                meta["annotations"] = {"filler": "x" * pad}
            pods.append({"metadata": meta, "spec": {"containers": [{"name": c} for c in containers]},
                         "status": {"phase": "Running"}})


def continue_token(offset):
    return base64.b64encode(json.dumps({"offset": offset}).encode() + _TOKEN_SALT).decode()


def token_offset(token):
    raw = base64.b64decode(token, validate=True)
    if not raw.endswith(_TOKEN_SALT):
        raise ValueError("not a continue token of this server")
    return int(json.loads(raw[:-len(_TOKEN_SALT)])["offset"])


def _send_list(self, obj, query):
    """Sends one page of a list object as the query asks for it."""
    cfg = self.server.config
    items = obj["items"]
    token = (query.get("continue") or [""])[0]
    offset = 0
    if token:
        with self.server.counter_lock:
            expired = getattr(self.server, "expired_sent", 0)
            if expired < int(cfg.get("expired_continue", 0)):
                self.server.expired_sent = expired + 1
            else:
                expired = None
        if expired is not None:
            self.send_json(410, status_body(410, "Expired", EXPIRED_MESSAGE))
            return
        try:
            offset = token_offset(token)
        except (ValueError, KeyError, TypeError):
            self.send_json(400, status_body(400, "BadRequest", "continue key is not valid"))
            return
    try:
        limit = int((query.get("limit") or ["0"])[0] or 0)
    except ValueError:
        limit = 0
    if cfg.get("ignore_limit"):
        limit, offset = 0, 0
    page = items[offset:offset + limit] if limit > 0 else items[offset:]
    obj["items"] = page
    rest = len(items) - offset - len(page)
    if rest > 0:
        obj["metadata"]["continue"] = continue_token(0 if cfg.get("stuck_continue") else offset + len(page))
        obj["metadata"]["remainingItemCount"] = rest
    body = json.dumps(obj).encode()
    pace = cfg.get("slow_list")
    if not pace:
        self.send_raw(200, body)
        return
    # The body arrives steadily, in slices every 50 ms, at the given number of items a second.
    seconds = len(page) / float(pace["items_per_second"])
    slices = max(1, int(seconds / 0.05))
    self.send_response(200)
    self.send_header("Content-Type", "application/json")
    self.send_header("Content-Length", str(len(body)))
    self.end_headers()
    started = time.monotonic()
    try:
        for i in range(slices):
            self.wfile.write(body[len(body) * i // slices:len(body) * (i + 1) // slices])
            self.wfile.flush()
            wait = started + seconds * (i + 1) / slices - time.monotonic()
            if wait > 0 and self.server.stop_event.wait(wait):
                break
    except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
        self.close_connection = True


Handler.send_list = _send_list

# -- end of the paged lists

# ---------------------------------------------------------------------------------------------------------------
# HTTP/2: one thread reads a connection's frames; each request stream runs the same Handler on a thread of its
# own, whose HTTP/1.1 writes (status, headers, a chunked or sized body) become HEADERS and DATA frames under the
# peer's flow control. All socket IO and all use of the h2 state happen under the link's lock.

def _import_h2():
    try:
        import h2.connection  # noqa: F401
    except ImportError:
        # An interpreter other than Debian's own finds Debian's python3-h2 in its folder.
        sys.path.append("/usr/lib/python3/dist-packages")
    import h2.config
    import h2.connection
    import h2.events
    import h2.exceptions
    return h2


def _send_all(sock, data):
    """Writes all of data to a non-blocking TLS socket."""
    view = memoryview(data)
    while view:
        try:
            view = view[sock.send(view):]
        except (ssl.SSLWantWriteError, BlockingIOError):
            select.select([], [sock], [], 1.0)
        except ssl.SSLWantReadError:
            select.select([sock], [], [], 1.0)


class H2Link:
    def __init__(self, sock, conn):
        self.sock = sock
        self.conn = conn
        self.cond = threading.Condition()
        self.closed = False
        self.reset = set()  # stream ids the peer has reset

    def flush(self):
        data = self.conn.data_to_send()
        if data:
            _send_all(self.sock, data)


class H2StreamSocket:
    """What a stream's handler sees as its connection: the TLS peer, and a shutdown that resets only the stream."""

    def __init__(self, link, stream_id):
        self.link, self.stream_id = link, stream_id

    def getpeercert(self):
        return self.link.sock.getpeercert()

    def shutdown(self, how):
        with self.link.cond:
            try:
                self.link.conn.reset_stream(self.stream_id)
                self.link.flush()
            except Exception:
                pass
            self.link.reset.add(self.stream_id)


class H2Body:
    """The stream's wfile: takes the handler's body bytes, undoing the chunked framing when it announced one."""

    def __init__(self, handler):
        self.h = handler
        self.pending = b""

    def write(self, data):
        if not self.h.chunked:
            self.h.send_data(bytes(data))
            return
        self.pending += bytes(data)
        while not self.h.ended:
            eol = self.pending.find(b"\r\n")
            if eol < 0:
                return
            size = int(self.pending[:eol].split(b";")[0], 16)
            if size == 0:
                self.pending = b""
                self.h.end_stream()
                return
            if len(self.pending) < eol + 2 + size + 2:
                return
            self.h.send_data(self.pending[eol + 2:eol + 2 + size])
            self.pending = self.pending[eol + 2 + size + 2:]

    def flush(self):
        pass


class H2StreamHandler(Handler):
    def __init__(self, server, link, stream_id, headers):  # noqa: super().__init__ would serve a socket
        self.server, self.link, self.stream_id = server, link, stream_id
        fields = dict(headers)
        self.command = fields.get(":method", "GET")
        self.path = fields.get(":path", "/")
        self.request_version = "HTTP/2"
        self.requestline = f"{self.command} {self.path} HTTP/2"
        self.headers = http.client.HTTPMessage()
        for k, v in headers:
            if not k.startswith(":"):
                self.headers[k] = v
        self.connection = H2StreamSocket(link, stream_id)
        self.close_connection = True
        self.wfile = H2Body(self)
        self.chunked = False
        self.ended = False
        self.status = 200
        self.response_headers = []

    def send_response(self, code, message=None):
        self.status = code
        self.response_headers = []

    def send_header(self, keyword, value):
        key = keyword.lower()
        if key == "transfer-encoding":
            self.chunked = "chunked" in value.lower()
        elif key != "connection":
            self.response_headers.append((key, str(value)))

    def end_headers(self):
        with self.link.cond:
            self.check_open()
            self.link.conn.send_headers(self.stream_id, [(":status", str(self.status))] + self.response_headers)
            self.link.flush()

    def check_open(self):
        if self.link.closed or self.stream_id in self.link.reset:
            raise BrokenPipeError("the stream is gone")

    def send_data(self, data):
        view = memoryview(data)
        while view:
            with self.link.cond:
                while True:
                    self.check_open()
                    window = self.link.conn.local_flow_control_window(self.stream_id)
                    if window > 0:
                        break
                    self.link.cond.wait(0.5)
                n = min(len(view), window, self.link.conn.max_outbound_frame_size)
                self.link.conn.send_data(self.stream_id, bytes(view[:n]))
                self.link.flush()
            view = view[n:]

    def end_stream(self):
        if self.ended:
            return
        self.ended = True
        with self.link.cond:
            self.check_open()
            self.link.conn.end_stream(self.stream_id)
            self.link.flush()

    def run(self):
        try:
            getattr(self, "do_" + self.command, self.do_GET)()
            self.end_stream()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass
        except Exception:
            traceback.print_exc()


def serve_h2(handler):
    """Serves an HTTP/2 connection until the peer or the server ends it."""
    h2 = _import_h2()
    sock = handler.connection
    sock.setblocking(False)
    conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
    link = H2Link(sock, conn)
    with link.cond:
        conn.initiate_connection()
        link.flush()
    server = handler.server
    try:
        while not server.stop_event.is_set() and not link.closed:
            if not sock.pending() and not select.select([sock], [], [], 0.5)[0]:
                continue
            with link.cond:
                try:
                    data = sock.recv(65536)
                except (ssl.SSLWantReadError, BlockingIOError):
                    continue
                if not data:
                    break
                events = conn.receive_data(data)
                for ev in events:
                    if isinstance(ev, h2.events.RequestReceived):
                        stream = H2StreamHandler(server, link, ev.stream_id, ev.headers)
                        threading.Thread(target=stream.run, daemon=True).start()
                    elif isinstance(ev, h2.events.DataReceived):
                        conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    elif isinstance(ev, h2.events.StreamReset):
                        link.reset.add(ev.stream_id)
                    elif isinstance(ev, h2.events.ConnectionTerminated):
                        link.closed = True
                link.flush()
                link.cond.notify_all()
    except (OSError, ssl.SSLError, h2.exceptions.ProtocolError):
        pass
    finally:
        with link.cond:
            link.closed = True
            link.cond.notify_all()
        sock.setblocking(True)
    handler.close_connection = True

# -- end of HTTP/2


def parse_time(text):
    """Nanoseconds since 1970 of an RFC 3339 UTC time ("2024-01-01T00:00:00.123456789Z", fraction optional)."""
    import calendar
    text = text.strip()
    if text.endswith("Z") or text.endswith("z"):
        text = text[:-1]
    base, _, frac = text.partition(".")
    secs = calendar.timegm(time.strptime(base, "%Y-%m-%dT%H:%M:%S"))
    return secs * 1_000_000_000 + int((frac + "000000000")[:9] or 0)


def format_time(ns):
    secs, frac = divmod(ns, 1_000_000_000)
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(secs)) + f".{frac:09d}Z"


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        config = json.load(f)
    add_generated_pods(config)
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
