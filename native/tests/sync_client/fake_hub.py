#!/usr/bin/python3
"""A stand-in sync hub for the sync client tests, written independently of the native code.

    fake_hub.py PASSWORD

Serves HTTP/1.1 (keep-alive) on 127.0.0.1 and a free port, printed first as "PORT <n>". Control
lines arrive on standard input as JSON objects and are answered with one JSON line on standard
output:
    {"op": "script", "replies": [spec, ...]}   queue replies for the next requests
    {"op": "identity", "bootNonce": ..., "requestEpoch": ...}
    {"op": "requests"}                          the requests seen since the last call
A reply spec: {"status": n, "body": text | "json": value, "sign": "valid" | "wrong" | "none",
"delay": seconds}. Without a queued reply the hub acts as a hub would: /status and /health unsigned;
any other path answers 200 {"path": ...} signed with the clinic key when the request's signature
verifies (transcript v3 over the current instance id and epoch), else the 401 refusal.
"""
import hashlib
import json
import struct
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF
from cryptography.exceptions import InvalidSignature

from peer_server import raw_target, serve

PASSWORD = sys.argv[1].encode()
CLINIC_KEY = Ed25519PrivateKey.from_private_bytes(
    HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=b"morvid-clinic-sign-v1").derive(PASSWORD))
OTHER_KEY = Ed25519PrivateKey.generate()

lock = threading.Lock()
identity = {"bootNonce": "a" * 32, "requestEpoch": "b" * 32}
script = []
seen = []


def prefixed(b: bytes) -> bytes:
    return struct.pack(">I", len(b)) + b


def request_transcript(method, target, body, hub, session, epoch, counter):
    return (prefixed(b"morvid-request-v3") + prefixed(method.encode()) + prefixed(target.encode())
            + prefixed(hashlib.sha256(body).digest()) + prefixed(hub.encode()) + prefixed(session.encode())
            + prefixed(epoch.encode()) + prefixed(struct.pack(">Q", counter)))


def response_transcript(request_sig: bytes, status: int, body: bytes) -> bytes:
    return (prefixed(b"morvid-response-v1") + prefixed(request_sig) + prefixed(struct.pack(">H", status))
            + prefixed(hashlib.sha256(body).digest()))


def cert_public_key(cert: bytes) -> bytes:
    n = struct.unpack(">I", cert[:4])[0]
    rest = cert[4 + n:]
    m = struct.unpack(">I", rest[:4])[0]
    return rest[4 + m:4 + m + 32]


def request_verifies(method, target, body, headers, ident):
    try:
        sig = bytes.fromhex(headers["X-Morvid-Sig"])
        key = Ed25519PublicKey.from_public_bytes(cert_public_key(bytes.fromhex(headers["X-Morvid-Cert"])))
        transcript = request_transcript(method, target, body, ident["bootNonce"], headers["X-Morvid-Session"],
                                        headers["X-Morvid-Epoch"], int(headers["X-Morvid-Counter"]))
        if headers["X-Morvid-Epoch"] != ident["requestEpoch"]:
            return False
        key.verify(sig, transcript)
        return True
    except (KeyError, ValueError, InvalidSignature, TypeError):
        return False


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        target = raw_target(self)
        with lock:
            seen.append({"method": self.command, "target": target, "headers": [[k, v] for k, v in self.headers.items()],
                         "body": body.decode("utf-8", "replace"), "peerPort": self.client_address[1]})
            spec = script.pop(0) if script else None
            ident = dict(identity)
        path = target
        if spec is None:
            if path == "/status":
                spec = {"status": 200, "json": {"running": True, "bootNonce": ident["bootNonce"],
                                                "requestEpoch": ident["requestEpoch"], "primary": True}, "sign": "none"}
            elif path == "/health":
                spec = {"status": 200, "json": {"status": "Ready"}, "sign": "none"}
            elif "X-Morvid-Sig" in self.headers and request_verifies(self.command, path, body, self.headers, ident):
                spec = {"status": 200, "json": {"path": path}, "sign": "valid"}
            else:
                spec = {"status": 401, "json": {"error": "unauthorized", "hubInstanceId": ident["bootNonce"],
                                                "requestEpoch": ident["requestEpoch"]}, "sign": "none"}
        if spec.get("delay"):
            time.sleep(spec["delay"])
        status = spec["status"]
        if "json" in spec:
            out = json.dumps(spec["json"], separators=(",", ":")).encode()
        else:
            out = spec.get("body", "").encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        sign = spec.get("sign", "valid")
        req_sig = self.headers.get("X-Morvid-Sig")
        if sign in ("valid", "wrong") and req_sig:
            key = CLINIC_KEY if sign == "valid" else OTHER_KEY
            self.send_header("x-morvid-resp-sig",
                             key.sign(response_transcript(bytes.fromhex(req_sig), status, out)).hex())
        self.end_headers()
        self.wfile.write(out)

    do_GET = handle_any
    do_POST = handle_any


def answer_control(msg):
    with lock:
        if msg["op"] == "script":
            script.extend(msg["replies"])
        elif msg["op"] == "identity":
            identity["bootNonce"] = msg["bootNonce"]
            identity["requestEpoch"] = msg["requestEpoch"]
        elif msg["op"] == "requests":
            answer = {"requests": list(seen)}
            seen.clear()
            return answer
    return {"ok": True}


serve(Handler, answer_control)
