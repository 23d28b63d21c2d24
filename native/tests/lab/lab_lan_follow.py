#!/usr/bin/env python3
"""The hub's LAN address as a desktop's network manager changes it: a hub started while its cable
was out (no address, no route) listens on 127.0.0.1 alone, publishes nothing and announces
nothing; once the cable is back it binds the LAN address within seconds, and only then do the
others hear it, at that address, where it answers. A new address from DHCP moves the listener and
the record with it; a cable pulled from a running hub withdraws what it advertised until the link
is back. Nothing is ever advertised at an address the hub does not serve."""
import json
import os
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
from lab import Checks, Lab, enter_outer_namespace, poll, sh  # noqa: E402

enter_outer_namespace()
check = Checks()
CLINIC = "mv-LANF-OLLO-TEST"
FAST = "--heartbeat=" + json.dumps({"periodMs": 2000, "windowMs": 1500, "ladderSpacingMs": 500,
                                    "connectTimeoutMs": 300, "burstGapMs": 200, "burstCount": 5})


def has_log(node, needle):
    return any(needle in line for line in list(node.stderr_lines))


def health(node, ip):
    try:
        return node.call("lan_sync_get", {"hubBaseUrl": f"http://{ip}:4242", "path": "/health", "clinicId": CLINIC},
                         timeout=10) is not None
    except Exception:
        return False


def heard(node, leg="browse_all_hubs"):
    """The clinic's records another host hears, by device id."""
    return {r["device_id"]: r for r in node.call(leg, timeout=20) if r.get("clinic_id") == CLINIC}


def started_unplugged(lab, hub, peer):
    lab.unplug(1)
    status = hub.call("start_sync_hub", {"port": 4242, "clinicId": CLINIC, "deviceId": "dev-h1", "dbPassword": "pw"})
    check("unplugged: the hub starts", status.get("running") is True, status)
    check("unplugged: with no LAN address in its status", status.get("ip") == "", status)
    check("unplugged: nothing published", bool(poll(lambda: has_log(hub, '"action":"advertise_hub_no_lan_address"'), 10)))
    lab.plug(1)
    status = poll(lambda: (lambda s: s if s.get("ip") == lab.ip(1) else None)(hub.call("get_hub_status")), 20)
    check("plugged: the hub listens on the LAN address", bool(status), status)
    check("plugged: another host reaches it there", poll(lambda: health(peer, lab.ip(1)), 10))
    records = poll(lambda: (lambda h: h if "dev-h1" in h else None)(heard(peer)), 20) or {}
    record = records.get("dev-h1", {})
    check("plugged: its record names the LAN address", record.get("ip") == lab.ip(1) and record.get("is_primary") is True,
          records)
    sent = '"action":"udp-announce-sent","detail":"clinic=%s port=4242 via=[%s]' % (CLINIC, lab.ip(1))
    check("plugged: it announces from the LAN address", bool(poll(lambda: has_log(hub, sent), 20)))
    both = poll(lambda: (lambda h: h if "dev-h1" in h else None)(heard(peer, "browse_all_hubs_parallel")), 20) or {}
    check("plugged: its announcements are confirmed there", both.get("dev-h1", {}).get("ip") == lab.ip(1), both)


def new_address(lab, hub, peer):
    """DHCP hands out another address: the listener and the record move to it."""
    moved = "10.77.0.21"
    ex = ["ip", "netns", "exec", lab.ns(1)]
    sh(*ex, "ip", "addr", "flush", "dev", "eth0")
    sh(*ex, "ip", "addr", "add", moved + "/24", "brd", "10.77.0.255", "dev", "eth0")
    sh(*ex, "ip", "route", "replace", "default", "via", "10.77.0.254")
    status = poll(lambda: (lambda s: s if s.get("ip") == moved else None)(hub.call("get_hub_status")), 20)
    check("new address: the hub follows it", bool(status), status)
    check("new address: reachable there", poll(lambda: health(peer, moved), 10))
    record = poll(lambda: (lambda r: r if r.get("ip") == moved else None)(heard(peer).get("dev-h1", {})), 20)
    check("new address: the record follows", bool(record), record)
    sh(*ex, "ip", "addr", "flush", "dev", "eth0")
    lab.plug(1)
    status = poll(lambda: (lambda s: s if s.get("ip") == lab.ip(1) else None)(hub.call("get_hub_status")), 20)
    check("first address again", bool(status), status)


def pulled_from_running_hub(lab, hub, peer):
    lab.unplug(1)
    status = poll(lambda: (lambda s: s if s.get("ip") == "" else None)(hub.call("get_hub_status")), 20)
    check("pulled: the hub says it has no LAN address", bool(status), status)
    check("pulled: the listener is closed", bool(poll(lambda: has_log(hub, '"action":"lan-listener-lost"'), 5)))
    check("pulled: the hub still runs", hub.call("get_hub_status").get("running") is True)
    lab.plug(1)
    check("pulled: back on the LAN address", bool(poll(lambda: hub.call("get_hub_status").get("ip") == lab.ip(1), 20)))
    check("pulled: reachable again", poll(lambda: health(peer, lab.ip(1)), 10))
    record = poll(lambda: heard(peer).get("dev-h1"), 20) or {}
    check("pulled: heard again at the LAN address", record.get("ip") == lab.ip(1), record)


with Lab(2) as lab:
    hub, peer = lab.node(1, args=[FAST]), lab.node(2)
    for node, device in ((hub, "dev-h1"), (peer, "dev-h2")):
        node.call("device_auth_ensure_certificate", {"dbPassword": "pw", "clinicId": CLINIC, "deviceId": device})
    for scenario in (started_unplugged, new_address, pulled_from_running_hub):
        scenario(lab, hub, peer)
    # Nothing any host heard named an address the hub did not serve.
    wrong = [line for line in peer.stderr_lines if "127.0.0.1" in line and "dev-h1" in line]
    check("never advertised at 127.0.0.1", not wrong, wrong[:3])
    hub.call("stop_sync_hub")

check.finish("lab_lan_follow")
