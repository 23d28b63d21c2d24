#!/usr/bin/env python3
"""The hub's mDNS responder on a LAN with hosts it must not serve: a one-shot query from beyond
a router (source outside every subnet of the hub's link, TTL decremented; also with TTL 255 set by
the sender) gets no answer while one from the link is answered, and unicast one-shot queries keep
being answered while the heartbeat browses every pass (publisher and browser share one socket)."""
import json
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from lab import Lab, enter_outer_namespace  # noqa: E402

enter_outer_namespace()
failures = 0
CLINIC = "mv-HOST-ILEL-ANNN"
# Short passes: the heartbeat browses nearly all the time.
BUSY = "--heartbeat=" + json.dumps({"periodMs": 500, "windowMs": 2500, "ladderSpacingMs": 500,
                                    "connectTimeoutMs": 300, "burstGapMs": 100, "burstCount": 3})

QUERIER = r'''
import json, socket, struct, sys, time
target, count, gap, ttl = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
name = b"".join(bytes([len(p)]) + p for p in b"_morvid._tcp.local".split(b".")) + b"\0"
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_TTL, ttl)
s.bind(("", 0))
answered = 0
for i in range(1, count + 1):
    s.sendto(struct.pack(">HHHHHH", i, 0, 1, 0, 0, 0) + name + struct.pack(">HH", 12, 1), (target, 5353))
    end = time.monotonic() + 2.0
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        s.settimeout(left)
        try:
            data = s.recv(9000)
        except socket.timeout:
            break
        rid, flags, _, ancount = struct.unpack(">HHHH", data[:8])
        if rid == i and flags & 0x8000 and ancount > 0:
            answered += 1
            break
    time.sleep(gap)
print(json.dumps({"sent": count, "answered": answered}), flush=True)
'''


def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else "  " + str(detail)), flush=True)
    failures += 0 if ok else 1


def query(lab, host, target, count, gap=0.2, ttl=64):
    got = lab.run(host, ["/usr/bin/python3", "-c", QUERIER, target, str(count), str(gap), str(ttl)], timeout=120)
    return json.loads(got.stdout or "{}")


# h1 the hub, h2 a neighbour on its link, h3 a host beyond the lab's router.
with Lab(3, routed=[3]) as lab:
    reach = lab.run(3, ["ping", "-c1", "-W2", lab.ip(1)])
    check("the routed host reaches the hub's address", reach.returncode == 0, reach.stdout + reach.stderr)
    hub = lab.node(1, args=[BUSY])
    hub.call("start_mdns_advertising", {"port": 4242, "clinicId": CLINIC, "deviceId": "dev-hub"})
    hub.wait_log("mDNS: advertising hub on port 4242")
    # The publication is handed to the responder's thread: asked until it answers once.
    deadline = time.monotonic() + 20
    while query(lab, 2, lab.ip(1), 1, gap=0).get("answered") != 1 and time.monotonic() < deadline:
        pass
    on_link = query(lab, 2, lab.ip(1), 5)
    check("a one-shot query from the link is answered", on_link.get("answered") == 5, on_link)
    off_link = query(lab, 3, lab.ip(1), 5)
    check("one from beyond the router gets no answer", off_link.get("answered") == 0, off_link)
    spoofed = query(lab, 3, lab.ip(1), 3, ttl=255)
    check("nor when its sender sets TTL 255 (the router lowers it)", spoofed.get("answered") == 0, spoofed)
    line = hub.wait_log("from off-link source " + lab.ip(3) + " ignored")
    check("the first ignored packet is logged", "mDNS: packet from off-link source" in line, line)

    # The heartbeat browses on every pass; each of 20 unicast queries still reaches the publisher.
    hub.wait_log('"action":"browse_all_hubs_parallel"')
    started = time.monotonic()
    busy = query(lab, 2, lab.ip(1), 20, gap=0.3)
    browses = len([l for l in hub.stderr_lines if '"action":"browse_all_hubs_parallel"' in l])
    check("unicast queries answered 20 of 20 while the heartbeat browses", busy.get("answered") == 20, busy)
    print(f"     ({busy.get('answered')} of {busy.get('sent')} in {time.monotonic() - started:.1f} s; "
          f"{browses} collections so far)", flush=True)
    hub.call("stop_mdns_advertising")

print(f"lab_mdns_hostile: {failures} failed")
sys.exit(1 if failures else 0)
