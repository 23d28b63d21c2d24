#!/usr/bin/env python3
"""mDNS both ways with an independent implementation (python3-zeroconf) on another lab host:
our advertisement resolves there with its server name, port, address, TTLs and the six TXT strings
in order; services it publishes are found by browse_all_hubs with the TXT mapping (keys without
regard to case, "+digits" heartbeats, staleness after 60 s)."""
import json
import os
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from lab import Lab, enter_outer_namespace  # noqa: E402

enter_outer_namespace()
PEER = ["/usr/bin/python3", os.path.join(here, "zeroconf_peer.py")]
failures = 0


def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else "  " + str(detail)), flush=True)
    failures += 0 if ok else 1


with Lab(2) as lab:
    node = lab.node(1)
    before = int(time.time())
    node.call("start_mdns_advertising", {"port": 4242, "clinicId": "mv-INTR-OPER-ABLE", "deviceId": "dev-one"})
    line = node.wait_log("mDNS: advertising hub on port 4242 for clinic 'mv-INTR-OPER-ABLE'")
    check("the success line names the clinic, role and device", "(primary=true, device_id=dev-one)" in line, line)

    got = lab.run(2, PEER + ["resolve", lab.ip(2), "6"], timeout=30)
    result = json.loads(got.stdout or "null") or {}
    info = result.get("info") or {}
    check("zeroconf browses the instance", "morvid-hub._morvid._tcp.local." in result.get("browsed", []), result)
    check("server name", info.get("server") == "morvid-hub._morvid._tcp.local.", info)
    check("port", info.get("port") == 4242, info)
    check("address", info.get("addresses") == [lab.ip(1)], info)
    txt = info.get("txt", [])
    keys = [t.split("=", 1)[0] for t in txt]
    check("six TXT strings in order", keys == ["clinicId", "v", "heartbeat", "primary", "deviceId", "hostCapable"], txt)
    heartbeat = int(txt[2].split("=", 1)[1]) if len(txt) == 6 else 0
    check("TXT values", len(txt) == 6 and txt[0] == "clinicId=mv-INTR-OPER-ABLE" and txt[1] == "v=1"
          and txt[3] == "primary=1" and txt[4] == "deviceId=dev-one" and txt[5] == "hostCapable=1", txt)
    check("heartbeat is this registration's Unix time", before <= heartbeat <= int(time.time()) + 1, txt)
    ttl = info.get("ttl", {})
    check("TTLs: SRV and A 120 s, TXT and PTR 4500 s",
          ttl.get("srv") == [120] and ttl.get("a") == [120] and ttl.get("txt") == [4500] and ttl.get("ptr") == [4500], ttl)
    node.call("stop_mdns_advertising")

    now = int(time.time())
    services = [
        {"name": "fresh-hub", "port": 4301, "server": "fresh-host.local.",
         "txt": [["CLINICID", "mv-PEER"], ["HeartBeat", "+%d" % now], ["PRIMARY", "1"], ["deviceid", "dev-fresh"],
                 ["HostCapable", "1"]]},
        {"name": "stale-hub", "port": 4302, "server": "stale-host.local.",
         "txt": [["clinicId", "mv-PEER"], ["heartbeat", str(now - 61)], ["primary", "true"], ["deviceId", "dev-stale"],
                 ["hostCapable", None]]},
        {"name": "odd-hub", "port": 4303, "server": "odd-host.local.",
         "txt": [["clinicId", "mv-ODD"], ["heartbeat", "-5"], ["primary", "1 "]]},
    ]
    peer = lab.popen(2, PEER + ["publish", lab.ip(2), json.dumps(services)], stdin=subprocess.PIPE,
                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    check("zeroconf published", peer.stdout.readline().strip() == "published")
    hubs = node.call("browse_all_hubs", timeout=20)
    by_port = {h["port"]: h for h in hubs}
    fresh, stale, odd = by_port.get(4301, {}), by_port.get(4302, {}), by_port.get(4303, {})
    check("three hubs found", sorted(by_port) == [4301, 4302, 4303], hubs)
    check("keys match without regard to case", fresh.get("clinic_id") == "mv-PEER" and fresh.get("device_id") == "dev-fresh"
          and fresh.get("is_primary") is True and fresh.get("host_capable") is True, fresh)
    check("a +digits heartbeat reads as its number", fresh.get("heartbeat") == now and fresh.get("stale") is False, fresh)
    check("hostname and address", fresh.get("hostname") == "fresh-host.local." and fresh.get("ip") == lab.ip(2), fresh)
    check("61 s old is stale", stale.get("stale") is True and stale.get("heartbeat") == now - 61, stale)
    check("primary true (the word) and a valueless hostCapable read false",
          stale.get("is_primary") is False and stale.get("host_capable") is False, stale)
    check("a malformed heartbeat is 0 and never stale", odd.get("heartbeat") == 0 and odd.get("stale") is False
          and odd.get("is_primary") is False and odd.get("device_id") == "", odd)
    check("the command logs how many it found", bool(node.wait_log('{"context":"mdns","action":"browse_all_hubs","found":3}')))
    peer.stdin.close()
    peer.wait(timeout=20)

print(f"lab_mdns_interop: {failures} failed")
sys.exit(1 if failures else 0)
