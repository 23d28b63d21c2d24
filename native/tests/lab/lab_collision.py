#!/usr/bin/env python3
"""A hub's start on one lab host as the others hear it: the announce burst's exact datagrams and
destinations (subnet and limited broadcast on port 4243, about 2 s apart), and the collision check
of a second host (true with the hub-error event and a refused hub start; false for another clinic,
after which that host's hub starts)."""
import json
import os
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from lab import Lab, enter_outer_namespace  # noqa: E402

enter_outer_namespace()
failures = 0

LISTENER = r'''
import json, socket, sys, time
IP_PKTINFO = getattr(socket, "IP_PKTINFO", 8)  # Linux value; older modules lack the name
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
s.bind(("", 4243))
print("listening", flush=True)
end = time.monotonic() + float(sys.argv[1])
while True:
    left = end - time.monotonic()
    if left <= 0:
        break
    s.settimeout(left)
    try:
        data, anc, _, addr = s.recvmsg(2048, socket.CMSG_SPACE(12))
    except socket.timeout:
        break
    dest = ""
    for level, kind, value in anc:
        if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
            dest = socket.inet_ntoa(value[8:12])
    print(json.dumps({"t": time.monotonic(), "from": addr[0], "to": dest, "payload": data.decode()}), flush=True)
'''


def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else "  " + str(detail)), flush=True)
    failures += 0 if ok else 1


CLINIC = "mv-COLL-IDE0-TEST"

with Lab(3) as lab:
    h1, h2 = lab.node(1), lab.node(2)
    listener = lab.popen(3, ["/usr/bin/python3", "-c", LISTENER, "5.5"], stdout=subprocess.PIPE, text=True)
    assert listener.stdout.readline().strip() == "listening"
    status = h1.call("start_sync_hub", {"port": 4242, "clinicId": CLINIC, "deviceId": "dev-h1", "dbPassword": "pw one"})
    check("the first hub starts", status.get("running") is True, status)
    heard = [json.loads(line) for line in listener.stdout]
    want = json.dumps({"clinic_id": CLINIC, "device_id": "dev-h1", "hostCapable": True, "port": 4242, "primary": True},
                      separators=(",", ":"))
    check("every datagram is the announcement, byte for byte", heard and all(d["payload"] == want for d in heard), heard[:2])
    check("from the hub's LAN address", heard and all(d["from"] == lab.ip(1) for d in heard), heard[:2])
    dests = [d["to"] for d in heard]
    check("each announcement goes to the subnet, then the limited broadcast",
          dests[:6] == ["10.77.0.255", "255.255.255.255"] * 3, dests)
    subnet_times = [d["t"] for d in heard if d["to"] == "10.77.0.255"]
    gaps = [b - a for a, b in zip(subnet_times, subnet_times[1:])]
    check("announcements about 2 s apart", len(gaps) >= 2 and all(1.8 <= g <= 2.5 for g in gaps), gaps)
    h1.wait_log('"action":"udp-announce-sent","detail":"clinic=%s port=4242 via=[%s] dests=[10.77.0.255:4243,255.255.255.255:4243]"'
                % (CLINIC, lab.ip(1)))

    check("another clinic's check answers false", h2.call("check_hub_collision", {"clinicId": "mv-OTHR-CLIN-IC00"}) is False)
    check("no hub-error for it", not [e for e in h2.events if e[0] == "hub-error"])
    check("the same clinic's check answers true", h2.call("check_hub_collision", {"clinicId": CLINIC}) is True)
    err = h2.wait_event("hub-error", timeout=5)
    existing = err.get("existing_hub", {})
    check("hub-error names the existing hub", err.get("message") == "Another sync hub is already active on this network"
          and existing.get("device_id") == "dev-h1" and existing.get("ip") == lab.ip(1) and existing.get("port") == 4242
          and existing.get("clinic_id") == CLINIC and existing.get("is_primary") is True, err)
    try:
        h2.call("start_sync_hub", {"port": 4242, "clinicId": CLINIC, "deviceId": "dev-h2", "dbPassword": "pw one"})
        check("the second hub start is refused", False, "it started")
    except Exception as e:  # NodeError
        check("the second hub start is refused", str(e) == "Another sync hub is already active on this network", e)
    check("the other clinic's check clears the flag",
          h2.call("check_hub_collision", {"clinicId": "mv-OTHR-CLIN-IC00"}) is False)
    started = h2.call("start_sync_hub", {"port": 4242, "clinicId": "mv-OTHR-CLIN-IC00", "deviceId": "dev-h2",
                                         "dbPassword": "pw two"})
    check("then that host's hub starts", started.get("running") is True, started)
    h2.call("stop_sync_hub")
    h1.call("stop_sync_hub")
    h1.wait_log("[Morvid] mDNS: stopped advertising")

print(f"lab_collision: {failures} failed")
sys.exit(1 if failures else 0)
