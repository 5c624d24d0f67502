#!/usr/bin/python3
"""A small HTTPS server for tests: answers from a routes file, records each
request, and (with --ca) requires a client certificate signed by that CA.

    https_peer.py --cert C --key K [--ca CA] --routes R --record F

Prints "listening <port>" once it accepts connections (port 0: any free
port on 127.0.0.1). The routes file is a JSON object read at each request:
path -> {"status": n, "body": text, "location": url, "stall": true}.
A stalled route reads nothing more and never answers. Each request is
appended to the record file as one JSON line: method, path, headers (a list
of [name, value]), body, and the client certificate's subject CN.
"""
import argparse
import http.server
import json
import ssl
import sys
import threading


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--ca")
    ap.add_argument("--routes", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def handle_any(self):
            with open(args.routes) as f:
                route = json.load(f).get(self.path.split("?")[0], {"status": 404})
            if route.get("stall"):
                threading.Event().wait()
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length) if length else b""
            cert = self.connection.getpeercert() or {}
            cn = [v for rdn in cert.get("subject", ()) for k, v in rdn if k == "commonName"]
            with lock, open(args.record, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "headers": [[k, v] for k, v in self.headers.items()],
                                    "body": body.decode("latin-1"),
                                    "cn": cn[0] if cn else ""}) + "\n")
            out = route.get("body", "").encode("latin-1")
            self.send_response(route.get("status", 200))
            if "location" in route:
                self.send_header("Location", route["location"])
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

        do_POST = handle_any
        do_PUT = handle_any
        do_GET = handle_any

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    if args.ca:
        ctx.load_verify_locations(args.ca)
        ctx.verify_mode = ssl.CERT_REQUIRED
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("listening %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
