#!/usr/bin/env python3
"""The lab itself: hosts reach each other, a broadcast and an mDNS multicast datagram from one
host arrive at the others, and a cut link stops traffic."""
import os
import socket
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from lab import Lab, enter_outer_namespace  # noqa: E402

enter_outer_namespace()

LISTENER = r'''
import socket, struct, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("", int(sys.argv[1])))
if len(sys.argv) > 2:
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, struct.pack("4s4s", socket.inet_aton(sys.argv[2]), socket.inet_aton("0.0.0.0")))
s.settimeout(30)
print("listening", flush=True)
print(s.recvfrom(100)[0].decode(), flush=True)
'''
SENDER = r'''
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
import time
# Sends until stopped (at most 30 s): under load the listener may take a while to read.
for _ in range(300):
    s.sendto(sys.argv[3].encode(), (sys.argv[1], int(sys.argv[2])))
    time.sleep(0.1)
'''


def receive_on(lab, host, port, group, payload, dest, sender):
    import subprocess
    args = ["python3", "-c", LISTENER, str(port)] + ([group] if group else [])
    p = lab.popen(host, args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The sender starts once the listener has bound (a fixed pause loses the race under load).
    if p.stdout.readline().strip() != "listening":
        p.kill()
        return ""
    q = lab.popen(sender, ["python3", "-c", SENDER, dest, str(port), payload],
                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        out, err = p.communicate(timeout=40)
    except subprocess.TimeoutExpired:
        p.kill()
        out = ""
    finally:
        q.kill()
        q.wait()
    return out.strip()


failures = 0


def check(name, ok):
    global failures
    print(("ok   " if ok else "FAIL ") + name)
    failures += 0 if ok else 1


with Lab(3) as lab:
    check("h1 pings h2", lab.run(1, ["ping", "-c1", "-W2", lab.ip(2)]).returncode == 0)
    check("limited broadcast reaches h2", receive_on(lab, 2, 4243, None, "hello", "255.255.255.255", 1) == "hello")
    check("subnet broadcast reaches h3", receive_on(lab, 3, 4243, None, "sub", "10.77.0.255", 1) == "sub")
    check("mDNS multicast reaches h3", receive_on(lab, 3, 5353, "224.0.0.251", "mdns", "224.0.0.251", 2) == "mdns")
    lab.isolate(2)
    check("a cut host is unreachable", lab.run(1, ["ping", "-c1", "-W1", lab.ip(2)]).returncode != 0)

print(f"lab: {3 + 2 - failures} passed, {failures} failed")
sys.exit(1 if failures else 0)
