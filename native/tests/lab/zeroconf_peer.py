#!/usr/bin/env python3
"""python3-zeroconf as an independent mDNS peer on one lab host, driven by the lab scripts.

    zeroconf_peer.py resolve <own-ip> <seconds>
        browses "_morvid._tcp.local." and resolves "morvid-hub._morvid._tcp.local."; prints one JSON
        object: the browsed names, the server, port, addresses, the TXT strings in order, and the
        TTLs of the cached SRV, TXT, A and PTR records.
    zeroconf_peer.py publish <own-ip> <json-list-of-services>
        registers the services ({"name", "port", "server", "txt": [[key, value], ...]}), prints
        "published", and keeps them until its standard input closes.
"""
import json
import socket
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf
from zeroconf.const import _TYPE_A, _TYPE_PTR, _TYPE_SRV, _TYPE_TXT

TYPE = "_morvid._tcp.local."
NAME = "morvid-hub." + TYPE


def txt_strings(raw):
    out, i = [], 0
    while i < len(raw):
        n = raw[i]
        out.append(raw[i + 1:i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return out


def ttls(zc, name, rtype):
    return sorted({r.ttl for r in zc.cache.entries_with_name(name) if r.type == rtype})


def resolve(own_ip, seconds):
    zc = Zeroconf(interfaces=[own_ip], ip_version=IPVersion.V4Only)
    names = set()

    class Listener:
        def add_service(self, zc_, type_, name):
            names.add(name)

        def update_service(self, zc_, type_, name):
            names.add(name)

        def remove_service(self, zc_, type_, name):
            pass

    ServiceBrowser(zc, TYPE, Listener())
    info = zc.get_service_info(TYPE, NAME, timeout=int(seconds * 1000))
    deadline = time.monotonic() + seconds
    while not names and time.monotonic() < deadline:
        time.sleep(0.1)
    out = {"browsed": sorted(names), "info": None}
    if info is not None:
        out["info"] = {
            "server": info.server,
            "port": info.port,
            "addresses": info.parsed_addresses(),
            "txt": txt_strings(info.text),
            "ttl": {
                "srv": ttls(zc, NAME, _TYPE_SRV),
                "txt": ttls(zc, NAME, _TYPE_TXT),
                "a": ttls(zc, info.server, _TYPE_A),
                "ptr": ttls(zc, TYPE, _TYPE_PTR),
            },
        }
    print(json.dumps(out), flush=True)
    zc.close()


def publish(own_ip, services):
    zc = Zeroconf(interfaces=[own_ip], ip_version=IPVersion.V4Only)
    infos = []
    for s in services:
        # Properties in the given order; a None value is a key without "=".
        props = {k.encode(): (None if v is None else v.encode()) for k, v in s["txt"]}
        info = ServiceInfo(TYPE, s["name"] + "." + TYPE, addresses=[socket.inet_aton(own_ip)], port=s["port"],
                           properties=props, server=s["server"])
        zc.register_service(info)
        infos.append(info)
    print("published", flush=True)
    sys.stdin.read()
    for info in infos:
        zc.unregister_service(info)
    zc.close()


if __name__ == "__main__":
    if sys.argv[1] == "resolve":
        resolve(sys.argv[2], float(sys.argv[3]))
    else:
        publish(sys.argv[2], json.loads(sys.argv[3]))
