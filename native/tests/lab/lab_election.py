#!/usr/bin/env python3
"""The election between lab hosts, with shortened heartbeat timings: a forger's unsigned
announcements of a primary that cannot prove the clinic key leave the hub primary; a split brain
of two real hubs settled by uptime against the ids, whose loser takes the role back once the
winner stops answering; and a takeover from a stale primary (an old record published by
python3-zeroconf) by the first-ranked host-capable device, while a lower-ranked one holds back.
Each with its verdict lines and events. (The id rule of a split brain, which needs a peer without
an uptime, is in the election's decision table.)"""
import json
import os
import re
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from lab import Lab, enter_outer_namespace  # noqa: E402

enter_outer_namespace()
failures = 0
FAST = "--heartbeat=" + json.dumps({"periodMs": 1500, "windowMs": 2500, "ladderSpacingMs": 500,
                                    "connectTimeoutMs": 300, "burstGapMs": 100, "burstCount": 3})
# The loser of a split brain runs its passes less often, so that the winner meets it first and
# both sides of the collision are seen (a loser that steps down first leaves the winner nothing to
# meet).
SLOW = "--heartbeat=" + json.dumps({"periodMs": 6000, "windowMs": 2500, "ladderSpacingMs": 500,
                                    "connectTimeoutMs": 300, "burstGapMs": 100, "burstCount": 3})


def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else "  " + str(detail)), flush=True)
    failures += 0 if ok else 1


def action(node, name, timeout=30):
    """The detail of the first action line with that name."""
    line = node.wait_log('"action":"%s"' % name, timeout=timeout)
    return json.loads(line[line.index("{"):])["detail"]


def no_event(node, name):
    return not [e for e in node.events if e[0] == name]


FORGER = r'''
import json, socket, sys, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
own, clinic, device, port, seconds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])

class Handler(BaseHTTPRequestHandler):
    # A hub's answers without the clinic key: a status that wins every uptime comparison, and
    # replies whose signature is made up.
    def do_GET(self):
        if self.path == "/status":
            body = json.dumps({"running": True, "uptimeSeconds": 999999, "bootNonce": "f" * 32,
                               "requestEpoch": "e" * 32, "primary": True}).encode()
        else:
            body = b'{"count":0}'
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("x-morvid-resp-sig", "00" * 64)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

server = ThreadingHTTPServer((own, port), Handler)
threading.Thread(target=server.serve_forever, daemon=True).start()
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind((own, 0))
claim = json.dumps({"clinic_id": clinic, "device_id": device, "hostCapable": True, "port": port, "primary": True},
                   separators=(",", ":")).encode()
junk = json.dumps({"clinic_id": "", "device_id": device, "port": port}).encode()
print("forging", flush=True)
sent = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    s.sendto(claim, ("10.77.0.255", 4243))
    for _ in range(20):
        s.sendto(junk, ("10.77.0.255", 4243))
    sent += 21
    time.sleep(0.02)
print(json.dumps({"sent": sent}), flush=True)
'''


def forged_primary(lab):
    """Unsigned announcements of a primary with the smallest id, from a host whose HTTP answers
    carry no valid signature, do not demote the hub; the hub logs the peer it ignored, and the
    rejected datagrams write a bounded number of lines."""
    CLINIC = "mv-ELEC-FORG-TEST"
    hub = lab.node(1, args=[FAST])
    hub.call("device_auth_ensure_certificate", {"dbPassword": "pw", "clinicId": CLINIC, "deviceId": "dev-h1"})
    status = hub.call("start_sync_hub", {"port": 4242, "clinicId": CLINIC, "deviceId": "dev-h1", "dbPassword": "pw"})
    check("forged: the hub starts as primary", status.get("primary") is True, status)
    forger = lab.popen(2, ["/usr/bin/python3", "-c", FORGER, lab.ip(2), CLINIC, "aaa-forger", "4242", "15"],
                       stdout=subprocess.PIPE, text=True)
    check("forged: the forger runs", forger.stdout.readline().strip() == "forging")
    detail = action(hub, "election_peer_unproven", timeout=30)
    check("forged: the hub ignores the peer that cannot prove the clinic key",
          detail.startswith("peer=aaa-forger ip=%s port=4242 reason=signed request: " % lab.ip(2)), detail)
    ticks = len([l for l in hub.stderr_lines if '"action":"election-verdict"' in l])
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline and len([l for l in hub.stderr_lines if '"action":"election-verdict"' in l]) < ticks + 3:
        time.sleep(0.2)
    status = hub.call("get_hub_status")
    check("forged: still primary after further passes", status.get("primary") is True, status)
    check("forged: no split brain, no demotion", no_event(hub, "mdns-split-brain") and no_event(hub, "mdns-election-demote"))
    sent = json.loads(forger.stdout.readline() or "{}").get("sent", 0)
    forger.wait(timeout=20)
    rejected = len([l for l in hub.stderr_lines if '"action":"udp-announce-rejected"' in l])
    summaries = [l for l in hub.stderr_lines if '"action":"log-lines-suppressed"' in l]
    print(f"     ({sent} forged datagrams; {rejected} rejection lines, {len(summaries)} summary lines)", flush=True)
    check("forged: rejected datagrams write a bounded number of lines", 0 < rejected <= 30, rejected)
    status = hub.call("get_hub_status")
    check("forged: primary once the forger stopped", status.get("primary") is True, status)
    hub.call("stop_sync_hub")


def split_brain_by_uptime(lab):
    """Two real hubs of one clinic: the younger steps down after the older proved the clinic key
    (uptime against the ids), and takes the role back once the older stops answering."""
    CLINIC = "mv-ELEC-UPTM-TEST"
    if True:
        old, young = lab.node(3, args=[FAST]), lab.node(4, args=[SLOW])
        for node, device in ((old, "dev-z"), (young, "dev-a")):
            node.call("device_auth_ensure_certificate", {"dbPassword": "pw", "clinicId": CLINIC, "deviceId": device})
        old.call("start_sync_hub", {"port": 4242, "clinicId": CLINIC, "deviceId": "dev-z", "dbPassword": "pw"})
        time.sleep(4)
        young.call("start_sync_hub", {"port": 4242, "clinicId": CLINIC, "deviceId": "dev-a", "dbPassword": "pw"})
        lost = young.wait_event("mdns-split-brain", timeout=40)
        check("uptime: the younger hub steps down despite its smaller id",
              lost == {"peer_device_id": "dev-z", "self_demoted": True}, lost)
        detail = action(young, "election_tick_collision_arbitrated")
        m = re.fullmatch(r"self=dev-a self_uptime=(\d+) peer=dev-z peer_uptime=(\d+) winner=dev-z self_demoted=true", detail)
        check("uptime: arbitrated on both uptimes", m is not None and int(m.group(2)) > int(m.group(1)), detail)
        demote = young.wait_event("mdns-election-demote")
        check("uptime: demote event, naming where the winner proved itself",
              demote == {"reason": "collision_demote_lost", "peerDeviceId": "dev-z", "peerIp": lab.ip(3), "peerPort": 4242},
              demote)
        status = young.call("get_hub_status")
        check("uptime: the hub sees its role through the shared flag", status.get("primary") is False, status)
        won = old.wait_event("mdns-split-brain", timeout=40)
        check("uptime: the older hub wins", won == {"peer_device_id": "dev-a", "self_demoted": False}, won)
        check("uptime: neither ignored the other", not [l for l in old.stderr_lines + young.stderr_lines
                                                       if "election_peer_unproven" in l])
        # The winner goes away (its record withdrawn, its port closed): the yielded hub no longer
        # gets its proof and takes the role back.
        old.call("stop_sync_hub")
        promoted = young.wait_event("mdns-election-promote", timeout=60)
        check("uptime: the yielded hub takes the role back", promoted == {"clinicId": CLINIC}, promoted)
        reclaim = action(young, "election_tick_reclaim")
        check("uptime: because the winner stopped proving itself",
              reclaim.startswith("self=dev-a winner=dev-z winner_ip=%s winner_port=4242 reason=" % lab.ip(3)), reclaim)
        check("uptime: primary again", young.call("get_hub_status").get("primary") is True)
        young.call("stop_sync_hub")


def takeover(lab):
    CLINIC = "mv-ELEC-TKOV-TEST"
    if True:
        stale_host = lab.ip(5)
        record = [{"name": "old-primary", "port": 4242, "server": "old-primary.local.",
                   "txt": [["clinicId", CLINIC], ["v", "1"], ["heartbeat", str(int(time.time()) - 120)], ["primary", "1"],
                           ["deviceId", "dev-z"], ["hostCapable", "1"]]}]
        peer = lab.popen(5, ["/usr/bin/python3", os.path.join(here, "zeroconf_peer.py"), "publish", stale_host,
                             json.dumps(record)], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        check("takeover: the stale primary is published", peer.stdout.readline().strip() == "published")
        first, second = lab.node(6, args=[FAST]), lab.node(7, args=[FAST])
        # Ports of their own: hubs on one host name and port are one mDNS record, and without a hub
        # listening their announcements are never confirmed.
        first.call("start_mdns_advertising", {"port": 4244, "clinicId": CLINIC, "isPrimary": False, "deviceId": "dev-a"})
        second.call("start_mdns_advertising", {"port": 4245, "clinicId": CLINIC, "isPrimary": False, "deviceId": "dev-m"})
        promoted = first.wait_event("mdns-election-promote", timeout=40)
        check("takeover: the first-ranked device promotes itself", promoted == {"clinicId": CLINIC}, promoted)
        check("takeover: after the ladder failed", action(first, "election_tick_probe_ladder") ==
              "ip=%s port=4242 probes=3 outcome=all_failed" % stale_host)
        check("takeover: the promote line", action(first, "election_tick_self_promote") == "self=dev-a rank=0")
        first.wait_log("decision=promote reason=self-promote")
        # The lower-ranked device also probed, then did nothing; once the new primary is heard it
        # runs no ladder at all.
        check("takeover: the second device probes too", "outcome=all_failed" in action(second, "election_tick_probe_ladder"))
        second.wait_log("decision=none event=none-published")
        time.sleep(6)
        check("takeover: the second device never promotes", no_event(second, "mdns-election-promote"))
        seen = {h["device_id"]: h for h in second.call("browse_all_hubs")}
        check("takeover: the new primary's record says so", seen.get("dev-a", {}).get("is_primary") is True, seen)
        peer.stdin.close()
        peer.wait(timeout=20)


# One LAN; each scenario has hosts and a clinic of its own and ends its nodes before the next.
with Lab(7) as lab:
    for scenario in (forged_primary, split_brain_by_uptime, takeover):
        scenario(lab)
        for node in lab.nodes:
            node.stop()
print(f"lab_election: {failures} failed")
sys.exit(1 if failures else 0)
