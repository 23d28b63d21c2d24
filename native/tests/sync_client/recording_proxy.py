#!/usr/bin/python3
"""A recording HTTP proxy in front of a hub, for the sync client tests.

    recording_proxy.py UPSTREAM_PORT

Listens on 127.0.0.1 and a free port (printed first as "PORT <n>") and forwards every request
unchanged (raw target, headers in order, body) to 127.0.0.1:UPSTREAM_PORT, handing the hub's reply
back with its status and headers. The control line {"op": "requests"} is answered with the
requests seen since the last such line: method, target, headers, the upstream's status.
"""
import http.client
import sys
import threading
from http.server import BaseHTTPRequestHandler

from peer_server import raw_target, serve

UPSTREAM = int(sys.argv[1])
HOP = {"connection", "keep-alive", "transfer-encoding", "content-length"}
lock = threading.Lock()
seen = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def forward(self):
        target = raw_target(self)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        conn = http.client.HTTPConnection("127.0.0.1", UPSTREAM, timeout=30)
        conn.putrequest(self.command, target, skip_host=True, skip_accept_encoding=True)
        for name, value in self.headers.items():
            if name.lower() not in HOP:
                conn.putheader(name, value)
        conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body)
        reply = conn.getresponse()
        out = reply.read()
        with lock:
            seen.append({"method": self.command, "target": target,
                         "headers": [[k, v] for k, v in self.headers.items()], "status": reply.status})
        self.send_response_only(reply.status, reply.reason)
        for name, value in reply.getheaders():
            if name.lower() not in HOP:
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
        conn.close()

    do_GET = forward
    do_POST = forward


def answer_control(_msg):
    with lock:
        answer = {"requests": list(seen)}
        seen.clear()
    return answer


serve(Handler, answer_control)
