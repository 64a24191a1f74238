#!/usr/bin/env python3
"""A small web server on 127.0.0.1 for the version check tests.

argv[1]: JSON {"tls": {"cert": path, "key": path} or absent, "routes": {path: {"status": int,
"content_type": str, "body_b64": str}}}. Unknown paths get a 404 HTML page. Prints "ready <port>" once listening
and "GET <path>" for each request.
"""
import base64
import json
import ssl
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

cfg = json.loads(sys.argv[1])
routes = cfg.get("routes", {})


class Handler(BaseHTTPRequestHandler):
    def do_GET(self):
        print("GET " + self.path, flush=True)
        route = routes.get(self.path)
        if route is None:
            status, ctype = 404, "text/html"
            body = b"<!DOCTYPE html>\n<html><body><h1>404 Not Found</h1></body></html>\n"
        else:
            status = route.get("status", 200)
            ctype = route.get("content_type", "text/plain")
            body = base64.b64decode(route.get("body_b64", ""))
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if cfg.get("tls"):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cfg["tls"]["cert"], cfg["tls"]["key"])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
print("ready %d" % server.server_address[1], flush=True)
server.serve_forever()
