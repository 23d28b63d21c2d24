#!/usr/bin/env python3
"""A clinic of three devices on three lab hosts, and the network faults a clinic meets: the
host's cable out, a joiner's cable out (long enough for it to promote itself while cut off), the
host killed and started again, a joiner cut off while the host is killed, two hosts started at
once, a host's link that flaps. Every device
edits before the fault, during it (offline, on the cut side) and after the heal. After each heal:
exactly one primary, every device syncing with it, every edit on every device, all within 60 s.

The devices follow the native side's answers as the web UI does (clinic.py). The times from the
heal to one primary and to every edit delivered are printed per fault.

    lab_faults.py                 the short variant (heartbeat every 3 s, a 6 s election gate)
    lab_faults.py --realtime      the specified timings (30 s heartbeat, the web UI's 60 s gate),
                                  cuts of 30 s and 150 s: about 20 minutes
    lab_faults.py --only NAME     one fault (see FAULTS)
"""
import argparse
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from clinic import Clinic, Timings  # noqa: E402
from lab import Checks, Lab, enter_outer_namespace  # noqa: E402

enter_outer_namespace()
parser = argparse.ArgumentParser()
parser.add_argument("--realtime", action="store_true")
parser.add_argument("--only", action="append", default=[])
opts = parser.parse_args()
timings = Timings.realtime() if opts.realtime else Timings.ci()
SHORT_CUT = 30 if opts.realtime else 10
# Long enough for the cut device to declare the hub dead and host by itself.
LONG_CUT = 150 if opts.realtime else 20
FLAP = (10, 10) if opts.realtime else (2, 2)
HEAL_BOUND = 60  # seconds from the heal to one primary, and to every edit delivered
check = Checks()
results = []
failovers = []  # (fault, seconds from the kill to one primary, to every edit)


def settle(clinic, label, bound=HEAL_BOUND, since="the heal"):
    """Waits for one primary and every edit; returns (seconds to one primary, seconds to all edits)."""
    t = time.monotonic()
    winner = clinic.stable_one_primary(bound + 30)
    t_primary = time.monotonic() - t
    check(f"{label}: exactly one primary, every device syncing with it", winner is not None,
          {d.id: (d.hub, d.primary(), d.notes[-4:]) for d in clinic.alive()})
    check(f"{label}: within {bound} s of {since}", winner is not None and t_primary <= bound, t_primary)
    for d in clinic.alive():
        d.edit(2)
    delivered = clinic.wait(clinic.delivered, bound + 30)
    t_edits = time.monotonic() - t
    check(f"{label}: every edit on every device", bool(delivered), clinic.missing())
    check(f"{label}: within {bound} s of {since}", bool(delivered) and t_edits <= bound, t_edits)
    return winner, t_primary, t_edits


def new_clinic(lab, name, **start):
    clinic = Clinic(lab, f"mv-FALT-{name.upper()[:4]}-{int(time.time()) % 10000:04d}", hosts=[1, 2, 3], timings=timings)
    clinic.start(**start)
    return clinic


def ready(clinic, label):
    winner, _, _ = settle(clinic, label + " (before)")
    for d in clinic.alive():
        d.edit(1)
    check(label + ": the first edits delivered", bool(clinic.wait(clinic.delivered, 60)), clinic.missing())
    return winner


def cut(lab, clinic, device, seconds, label):
    lab.unplug(device.host)
    for d in clinic.alive():
        d.edit(2)  # the cut device offline, the others through whatever hub they have
    time.sleep(seconds)
    for d in clinic.alive():
        d.edit(1)
    lab.plug(device.host)
    return settle(clinic, label)


def host_cable_out(lab):
    clinic = new_clinic(lab, "host", host=1)
    host = ready(clinic, "host cable out")
    return clinic, cut(lab, clinic, host, SHORT_CUT, "host cable out")


def joiner_cable_out(seconds, tag):
    def fault(lab):
        clinic = new_clinic(lab, "jo" + tag, host=1)
        host = ready(clinic, f"joiner cable out {seconds} s")
        joiner = next(d for d in clinic.devices if d is not host)
        return clinic, cut(lab, clinic, joiner, seconds, f"joiner cable out {seconds} s")
    return fault


def host_killed(lab):
    clinic = new_clinic(lab, "kill", host=1)
    host = ready(clinic, "host killed")
    host.kill()
    for d in clinic.alive():
        d.edit(2)
    # The others elect one of them, and keep syncing through it: a failover, which waits out the
    # devices' gate (a minute without any hub) before the election.
    _, t_primary, t_edits = settle(clinic, "host killed, the others carry on", bound=timings.gate + HEAL_BOUND,
                                   since="the kill")
    failovers.append(("host-killed", t_primary, t_edits))
    host.restart()
    return clinic, settle(clinic, "host killed, started again")


def joiner_cut_host_killed(lab):
    """A joiner cut off long enough to host by itself, and the host gone meanwhile: the last
    joiner hosts too. Once the cable is back, the two hubs must find each other at their LAN
    addresses and settle on one."""
    clinic = new_clinic(lab, "cutk", host=1)
    host = ready(clinic, "joiner cut off, host killed")
    joiner = next(d for d in clinic.devices if d is not host)
    lab.unplug(joiner.host)
    time.sleep(2)
    host.kill()
    for d in clinic.alive():
        d.edit(2)
    time.sleep(LONG_CUT)
    for d in clinic.alive():
        d.edit(1)
    lab.plug(joiner.host)
    return clinic, settle(clinic, "joiner cut off, host killed")


def two_hosts_at_once(lab):
    clinic = new_clinic(lab, "twin", at_once=(1, 2))
    for d in clinic.alive():
        d.edit(1)
    return clinic, settle(clinic, "two hosts started at once")


def flapping_link(lab):
    clinic = new_clinic(lab, "flap", host=1)
    host = ready(clinic, "flapping link")
    down, up = FLAP
    for _ in range(5):
        lab.unplug(host.host)
        host.edit(1)
        time.sleep(down)
        lab.plug(host.host)
        time.sleep(up)
    return clinic, settle(clinic, "flapping link")


FAULTS = [
    ("host-cable-out", host_cable_out),
    ("joiner-cable-out-short", joiner_cable_out(SHORT_CUT, "s")),
    ("joiner-cable-out-long", joiner_cable_out(LONG_CUT, "l")),
    ("host-killed", host_killed),
    ("joiner-cut-host-killed", joiner_cut_host_killed),
    ("two-hosts-at-once", two_hosts_at_once),
    ("flapping-link", flapping_link),
]

with Lab(3) as lab:
    for name, fault in FAULTS:
        if opts.only and name not in opts.only:
            continue
        print(f"---- {name}", flush=True)
        started = time.monotonic()
        clinic, (winner, t_primary, t_edits) = fault(lab)
        demotes = [(who, payload.get("peerDeviceId"), found) for who, _, payload, found in clinic.demotes]
        results.append((name, t_primary, t_edits, winner.id if winner else None, demotes, time.monotonic() - started))
        if os.environ.get("MORVID_LAB_NOTES"):
            for d in clinic.devices:
                print(f"     {d.id}: {d.notes}", flush=True)
        clinic.stop()
        for node in lab.nodes:
            node.stop()
        lab.nodes.clear()

print("fault                     heal->one primary  heal->all edits  primary  (run)")
for name, t_primary, t_edits, winner, demotes, took in results:
    print(f"{name:25} {t_primary:8.1f} s         {t_edits:8.1f} s      {winner}  ({took:.0f} s) demotes={demotes}")
for name, t_primary, t_edits in failovers:
    print(f"{name:25} kill->one primary {t_primary:.1f} s, kill->all edits {t_edits:.1f} s")
check.finish("lab_faults")
