#!/usr/bin/env python3
"""The heartbeat and takeover at the specified timings (slow: about 90 s): a primary whose record
is never refreshed goes stale after 60 s; the advertising device's 30 s passes first find a fresh
primary (nothing to do), then a stale one, run the probe ladder (3 probes 5 s apart) and promote
it, refreshing its own record on every pass."""
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from lab import Lab, enter_outer_namespace  # noqa: E402

enter_outer_namespace()
failures = 0
CLINIC = "mv-REAL-TIME-TEST"


def check(name, ok, detail=""):
    global failures
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else "  " + str(detail)), flush=True)
    failures += 0 if ok else 1


with Lab(2) as lab:
    stale = lab.node(1)                          # no heartbeat loop: its record is never refreshed
    runner = lab.node(2, args=["--heartbeat"])  # the specified timings
    stale.call("start_mdns_advertising", {"port": 4242, "clinicId": CLINIC, "deviceId": "dev-z"})
    registered = time.time()
    runner.call("start_mdns_advertising", {"port": 4243, "clinicId": CLINIC, "isPrimary": False, "deviceId": "dev-a"})
    first = runner.wait_log("event=none-published", timeout=60)
    check("the first pass finds a fresh primary and does nothing", "decision=none event=none-published" in first, first)
    promoted = runner.wait_event("mdns-election-promote", timeout=120)
    took = time.time() - registered
    check("the takeover comes once the primary is over 60 s old", promoted == {"clinicId": CLINIC} and took > 60, (promoted, took))
    ladder = runner.wait_log('"action":"election_tick_probe_ladder"')
    check("after three refused probes", "probes=3 outcome=all_failed" in ladder, ladder)
    verdict = runner.wait_log("decision=promote reason=self-promote")
    check("the verdict follows the ladder", runner.stderr_lines.index(verdict) > runner.stderr_lines.index(ladder))
    hubs = {h["device_id"]: h for h in stale.call("browse_all_hubs")}
    me = hubs.get("dev-a", {})
    check("the promoted device's record says primary", me.get("is_primary") is True and me.get("stale") is False, hubs)
    check("its heartbeat was refreshed by the passes", me.get("heartbeat", 0) >= int(registered) + 29, me)
    check("the old primary's own record is stale", hubs.get("dev-z", {}).get("stale") is True, hubs)

print(f"lab_election_realtime: {failures} failed")
sys.exit(1 if failures else 0)
