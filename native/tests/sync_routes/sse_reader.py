#!/usr/bin/python3
"""An independent reader of one server-sent-event stream, parsed as a browser's EventSource does.

Usage: sse_reader.py PORT TARGET [--hold] [--rcvbuf N]
The first stdin line is a JSON list of [name, value] request header fields. The reader prints
one JSON line per item: {"status": code, "headers": {...}} once the response head arrived, then
{"event": name, "data": text} per dispatched event (name "message" for data-only events),
{"comment": text} per comment line, {"end": true} when the body ends or the peer closes.
With --hold it reads nothing of the body until stdin says "go". Stdin "close" closes the
connection and exits.
"""
import json
import select
import socket
import sys


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


class Dechunker:
    # Linear in the bytes received: a megabyte chunk arriving 4 KiB at a time must not be
    # copied or scanned again on every read (a slow reader is exactly what some tests make).
    def __init__(self):
        self.buf = bytearray()
        self.done = False

    def feed(self, data):
        self.buf += data
        out = bytearray()
        while not self.done:
            line_end = self.buf.find(b"\r\n")
            if line_end < 0:
                break
            size = int(bytes(self.buf[:line_end]).split(b";")[0], 16)
            if size == 0:
                self.done = True
                break
            if len(self.buf) < line_end + 2 + size + 2:
                break
            out += self.buf[line_end + 2:line_end + 2 + size]
            del self.buf[:line_end + 2 + size + 2]
        return bytes(out)


class EventParser:
    def __init__(self):
        self.parts = []  # the line in progress, in pieces (joined once it ends)
        self.after_cr = False  # the last piece ended with CR: a LF right after it belongs to it
        self.event = ""
        self.data = []

    def feed(self, text):
        pos = 0
        if self.after_cr and text.startswith("\n"):
            pos = 1
        if text:
            self.after_cr = False
        while pos < len(text):
            lf, cr = text.find("\n", pos), text.find("\r", pos)
            cut = [i for i in (lf, cr) if i >= 0]
            if not cut:
                self.parts.append(text[pos:])
                return
            i = min(cut)
            self.parts.append(text[pos:i])
            line = "".join(self.parts)
            self.parts = []
            if text[i] == "\r" and i + 1 == len(text):
                self.after_cr = True
            pos = i + (2 if text[i:i + 2] == "\r\n" else 1)
            self.line(line)

    def line(self, line):
        if line == "":
            if self.data:
                emit({"event": self.event or "message", "data": "\n".join(self.data)})
            self.event, self.data = "", []
            return
        if line.startswith(":"):
            emit({"comment": line[1:]})
            return
        name, _, value = line.partition(":")
        if value.startswith(" "):
            value = value[1:]
        if name == "event":
            self.event = value
        elif name == "data":
            self.data.append(value)


def main():
    port, target = int(sys.argv[1]), sys.argv[2]
    hold = "--hold" in sys.argv
    rcvbuf = int(sys.argv[sys.argv.index("--rcvbuf") + 1]) if "--rcvbuf" in sys.argv else 0
    fields = json.loads(sys.stdin.readline())
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    sock.connect(("127.0.0.1", port))
    head = "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % (target, port)
    head += "".join("%s: %s\r\n" % (n, v) for n, v in fields) + "\r\n"
    sock.sendall(head.encode())

    raw = b""
    while b"\r\n\r\n" not in raw:
        chunk = sock.recv(1)  # byte by byte: nothing of the body is taken before --hold allows it
        if not chunk:
            emit({"end": True})
            return
        raw += chunk
    lines = raw.decode("latin-1").split("\r\n")
    headers = {}
    for l in lines[1:]:
        if l:
            n, _, v = l.partition(":")
            headers[n.strip().lower()] = v.strip()
    emit({"status": int(lines[0].split()[1]), "headers": headers})
    chunked = headers.get("transfer-encoding", "").lower() == "chunked"

    if hold:
        while True:
            command = sys.stdin.readline().strip()
            if command == "go":
                break
            if command in ("close", ""):
                sock.close()
                return

    dechunk, parser = Dechunker(), EventParser()
    decoder = __import__("codecs").getincrementaldecoder("utf-8")()
    while True:
        ready, _, _ = select.select([sock, sys.stdin], [], [])
        if sys.stdin in ready:
            command = sys.stdin.readline().strip()
            if command in ("close", ""):
                sock.close()
                emit({"closed": True})
                return
        if sock in ready:
            data = sock.recv(65536)
            if not data:
                emit({"end": True})
                return
            body = dechunk.feed(data) if chunked else data
            parser.feed(decoder.decode(body))
            if chunked and dechunk.done:
                emit({"end": True})
                return


main()
