#!/usr/bin/env python3
"""The election between lab hosts, with shortened heartbeat timings: a split brain settled by ids
(no uptimes), one settled by uptime against the ids, and a takeover from a stale primary (an old
record published by python3-zeroconf) by the first-ranked host-capable device, while a
lower-ranked one holds back. Each with its verdict lines and events."""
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
CLINIC = "mv-ELEC-TION-TEST"  # the id scenario; the others have clinics of their own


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


def split_brain_by_ids(lab):
    if True:
        a, b = lab.node(1, args=[FAST]), lab.node(2, args=[SLOW])
        # Two primaries that heard of each other too late; no hub answers /status, so ids decide.
        a.call("start_mdns_advertising", {"port": 4242, "clinicId": CLINIC, "deviceId": "dev-a"})
        b.call("start_mdns_advertising", {"port": 4243, "clinicId": CLINIC, "deviceId": "dev-b"})
        lost = b.wait_event("mdns-split-brain", timeout=40)
        check("ids: the larger id steps down", lost == {"peer_device_id": "dev-a", "self_demoted": True}, lost)
        demote = b.wait_event("mdns-election-demote")
        check("ids: then the demote event", demote == {"reason": "collision_demote_lost", "peerDeviceId": "dev-a"}, demote)
        detail = action(b, "election_tick_collision_arbitrated")
        check("ids: arbitrated without uptimes",
              detail == "self=dev-b self_uptime=0 peer=dev-a peer_uptime=none winner=dev-a self_demoted=true", detail)
        verdict = b.wait_log("decision=demote reason=collision-demote")
        check("ids: the loser's verdict", "subsystem=native-mdns seq=" in verdict, verdict)
        won = a.wait_event("mdns-split-brain")
        check("ids: the smaller id stays primary", won == {"peer_device_id": "dev-b", "self_demoted": False}, won)
        check("ids: the winner answers with a burst",
              action(a, "discovery-answer-burst-triggered") == "peer_device_id=dev-b")
        a.wait_log("decision=none reason=collision-split-brain-winner")
        check("ids: no demote event on the winner", no_event(a, "mdns-election-demote"))
        # The loser now publishes primary 0; later passes of both settle on none.
        b.wait_log("decision=none event=none-published", timeout=20)


def split_brain_by_uptime(lab):
    CLINIC = "mv-ELEC-UPTM-TEST"
    if True:
        old, young = lab.node(3, args=[FAST]), lab.node(4, args=[SLOW])
        old.call("start_sync_hub", {"port": 4242, "clinicId": CLINIC, "deviceId": "dev-z", "dbPassword": "pw"})
        time.sleep(4)
        young.call("start_sync_hub", {"port": 4242, "clinicId": CLINIC, "deviceId": "dev-a", "dbPassword": "pw"})
        lost = young.wait_event("mdns-split-brain", timeout=40)
        check("uptime: the younger hub steps down despite its smaller id",
              lost == {"peer_device_id": "dev-z", "self_demoted": True}, lost)
        detail = action(young, "election_tick_collision_arbitrated")
        m = re.fullmatch(r"self=dev-a self_uptime=(\d+) peer=dev-z peer_uptime=(\d+) winner=dev-z self_demoted=true", detail)
        check("uptime: arbitrated on both uptimes", m is not None and int(m.group(2)) > int(m.group(1)), detail)
        check("uptime: demote event", young.wait_event("mdns-election-demote") ==
              {"reason": "collision_demote_lost", "peerDeviceId": "dev-z"})
        status = young.call("get_hub_status")
        check("uptime: the hub sees its role through the shared flag", status.get("primary") is False, status)
        won = old.wait_event("mdns-split-brain", timeout=40)
        check("uptime: the older hub wins", won == {"peer_device_id": "dev-a", "self_demoted": False}, won)
        old.call("stop_sync_hub")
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
    for scenario in (split_brain_by_ids, split_brain_by_uptime, takeover):
        scenario(lab)
        for node in lab.nodes:
            node.stop()
print(f"lab_election: {failures} failed")
sys.exit(1 if failures else 0)
