#!/usr/bin/env python3
"""A small HTTP server on loopback for tests and the demo (the grid engine's
gateway, for instance).

It records every request as one JSON line (method, raw path with its query
exactly as sent, headers, body as text and in base64) and answers from a table of canned
responses chosen by a part of the path; everything else gets 200 with an
empty body.

    http_stub.py [--host 127.0.0.1] [--port 0] [--record FILE]
                 [--respond 'PATHPART STATUS CONTENT-TYPE BODY' ...]

The first response whose PATHPART occurs in the raw path (query included)
is sent; CONTENT-TYPE "-" sends no Content-Type header; BODY may be empty. The first
line on standard output is "PORT <n>", the port actually bound. The server
runs until it is terminated.
"""

import argparse
import base64
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def parse_respond(spec):
    parts = spec.split(" ", 3)
    key = parts[0]
    status = int(parts[1])
    content_type = parts[2] if len(parts) > 2 else "-"
    body = parts[3] if len(parts) > 3 else ""
    return key, status, None if content_type == "-" else content_type, body.encode("utf-8")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--record")
    parser.add_argument("--respond", action="append", default=[])
    args = parser.parse_args()

    responses = [parse_respond(s) for s in args.respond]
    lock = threading.Lock()
    record = open(args.record, "a", encoding="utf-8") if args.record else None

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def handle_any(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length) if length > 0 else b""
            entry = {
                "method": self.command,
                "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", errors="replace"),
                "body_base64": base64.b64encode(body).decode("ascii"),
            }
            if record:
                with lock:
                    record.write(json.dumps(entry) + "\n")
                    record.flush()
            status, content_type, payload = 200, None, b""
            for key, s, ct, b in responses:
                if key in self.path:
                    status, content_type, payload = s, ct, b
                    break
            self.send_response(status)
            if content_type:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        do_GET = do_PUT = do_POST = do_DELETE = do_PATCH = handle_any

        def log_message(self, *unused):
            pass

    class Server(ThreadingHTTPServer):
        # The process keeps many connections to the gateway and opens them
        # at once: the default backlog of 5 makes the kernel reset some.
        request_queue_size = 256

    server = Server((args.host, args.port), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
