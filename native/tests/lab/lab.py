#!/usr/bin/env python3
"""A multi-host lab for discovery and sync tests: network namespaces h1..hN joined by a bridge,
each with an address on 10.77.0.0/24 and a default route, so broadcast and multicast behave as on
a clinic LAN. Everything lives inside one outer network+mount namespace that this module enters
first: no packet of the lab can reach the machine's real interfaces.

    from lab import Lab, enter_outer_namespace
    enter_outer_namespace()          # re-executes the script inside the outer namespace
    with Lab(3) as lab:
        a = lab.node(1)              # morvid-node serve on host h1
        a.call("get_hub_status")
        lab.run(2, ["ping", "-c1", lab.ip(1)])
"""
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SUBNET = "10.77.0"
BRIDGE = "br-lab"
GATEWAY = SUBNET + ".254"
# Hosts beyond a router: on the same bridge, but in a subnet of their own that the outer
# namespace routes to and from the lab's subnet (so their packets arrive with a decremented TTL
# and a source outside every subnet of the lab hosts).
ROUTED_SUBNET = "10.78.0"
ROUTED_GATEWAY = ROUTED_SUBNET + ".254"


def enter_outer_namespace():
    """Re-executes the current program in fresh network and mount namespaces (needs root)."""
    if os.environ.get("MORVID_LAB_OUTER") == "1":
        return
    env = dict(os.environ, MORVID_LAB_OUTER="1")
    argv = ["unshare", "--net", "--mount", "--propagation", "private", "--", sys.executable] + sys.argv
    os.execvpe("unshare", argv, env)


def sh(*argv, check=True):
    return subprocess.run(list(argv), check=check, capture_output=True, text=True)


class NodeError(Exception):
    pass


class Checks:
    """The "ok"/"FAIL" lines of a lab script and their count: check = Checks(); check(name, ok)."""

    def __init__(self):
        self.failures = 0

    def __call__(self, name, ok, detail=""):
        print(("ok   " if ok else "FAIL ") + name + ("" if ok else "  " + str(detail)), flush=True)
        self.failures += 0 if ok else 1
        return ok

    def finish(self, script):
        print(f"{script}: {self.failures} failed", flush=True)
        sys.exit(1 if self.failures else 0)


def poll(fn, timeout, step=0.5):
    """fn's first true value within timeout seconds, else its last value."""
    deadline = time.monotonic() + timeout
    value = None
    while True:
        value = fn()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


class Node:
    """One morvid-node serve process on a lab host, spoken to over its stdin/stdout lines."""

    def __init__(self, lab, host, env=None, args=(), data=None):
        """data: the application data directory of an earlier node of this host (a restart)."""
        self.lab, self.host = lab, host
        self.data = data or tempfile.mkdtemp(prefix=f"morvid-lab-h{host}-")
        self.keep_data = False
        node = os.environ.get("MORVID_NODE") or shutil.which("morvid-node")
        if not node:
            raise RuntimeError("MORVID_NODE is not set")
        full_env = dict(os.environ, XDG_DATA_HOME=self.data, MORVID_NODE_LOG_DIR="")
        full_env.update(env or {})
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", lab.ns(host), node, "serve", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, bufsize=1, env=full_env)
        self._next = 0
        self._answers = {}
        self._cv = threading.Condition()
        self._write = threading.Lock()  # one request line at a time from any thread
        self.events = []
        self.stderr_lines = []
        self.extra_lines = queue.Queue()
        threading.Thread(target=self._read_stdout, daemon=True).start()
        threading.Thread(target=self._read_stderr, daemon=True).start()

    def _read_stdout(self):
        for line in self.proc.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            with self._cv:
                if isinstance(msg, dict) and "event" in msg:
                    self.events.append((msg["event"], msg.get("payload")))
                elif isinstance(msg, dict) and "id" in msg and ("ok" in msg or "error" in msg):
                    self._answers[msg["id"]] = msg
                else:
                    self.extra_lines.put(msg)
                self._cv.notify_all()

    def _read_stderr(self):
        for line in self.proc.stderr:
            with self._cv:
                self.stderr_lines.append(line.rstrip("\n"))
                self._cv.notify_all()

    def call(self, cmd, args=None, timeout=30):
        """Runs one command; returns its JSON result or raises NodeError with its error text."""
        with self._cv:
            self._next += 1
            cid = self._next
        try:
            with self._write:
                self.proc.stdin.write(json.dumps({"id": cid, "cmd": cmd, "args": args or {}}) + "\n")
                self.proc.stdin.flush()
        except (BrokenPipeError, ValueError, OSError):
            raise TimeoutError(f"h{self.host}: the node is gone ({cmd})")
        deadline = time.monotonic() + timeout
        with self._cv:
            while cid not in self._answers:
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise TimeoutError(f"h{self.host}: no answer to {cmd} within {timeout} s")
                self._cv.wait(left)
            msg = self._answers.pop(cid)
        if "error" in msg:
            raise NodeError(msg["error"])
        return msg["ok"]

    def wait_event(self, name, timeout=30, start=0):
        """Waits for an event named name (at index >= start); returns its payload."""
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for ev, payload in self.events[start:]:
                    if ev == name:
                        return payload
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"h{self.host}: no event {name} within {timeout} s")
                self._cv.wait(left)

    def wait_log(self, needle, timeout=30):
        deadline = time.monotonic() + timeout
        with self._cv:
            while True:
                for line in self.stderr_lines:
                    if needle in line:
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"h{self.host}: no log line with {needle!r} within {timeout} s")
                self._cv.wait(left)

    def kill(self):
        """The program killed (SIGKILL): its data directory stays for a restart."""
        self.keep_data = True
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def stop(self):
        if self.proc.poll() is None:
            try:
                with self._write:
                    self.proc.stdin.close()
                self.proc.wait(timeout=10)
            except Exception:
                self.proc.kill()
                self.proc.wait()
        if not self.keep_data:
            shutil.rmtree(self.data, ignore_errors=True)


class Lab:
    def __init__(self, hosts, prefix="h", routed=()):
        """routed: host numbers placed beyond the router, in ROUTED_SUBNET."""
        if os.environ.get("MORVID_LAB_OUTER") != "1":
            raise RuntimeError("call enter_outer_namespace() first")
        self.count = hosts
        self.prefix = prefix
        self.routed = set(routed)
        self.nodes = []

    def ns(self, i):
        return f"{self.prefix}{i}"

    def ip(self, i):
        return f"{ROUTED_SUBNET if i in self.routed else SUBNET}.{i}"

    def __enter__(self):
        os.makedirs("/run/netns", exist_ok=True)
        sh("mount", "-t", "tmpfs", "lab-netns", "/run/netns")
        sh("ip", "link", "set", "lo", "up")
        sh("ip", "link", "add", BRIDGE, "type", "bridge")
        sh("ip", "addr", "add", GATEWAY + "/24", "dev", BRIDGE)
        if self.routed:
            sh("ip", "addr", "add", ROUTED_GATEWAY + "/24", "dev", BRIDGE)
            # Forwarding in the outer namespace only: it is the lab's router.
            with open("/proc/sys/net/ipv4/ip_forward", "w") as f:
                f.write("1\n")
        if self.routed:
            # A real router: no redirects that would send the routed hosts straight across the
            # shared bridge (both subnets sit on one bridge here).
            for conf in ("all", "default", BRIDGE):
                with open(f"/proc/sys/net/ipv4/conf/{conf}/send_redirects", "w") as f:
                    f.write("0\n")
        sh("ip", "link", "set", BRIDGE, "up")
        for i in range(1, self.count + 1):
            ns = self.ns(i)
            subnet, gateway = (ROUTED_SUBNET, ROUTED_GATEWAY) if i in self.routed else (SUBNET, GATEWAY)
            sh("ip", "netns", "add", ns)
            sh("ip", "link", "add", f"veth{i}", "type", "veth", "peer", "name", "eth0", "netns", ns)
            sh("ip", "link", "set", f"veth{i}", "master", BRIDGE, "up")
            ex = ["ip", "netns", "exec", ns]
            sh(*ex, "ip", "link", "set", "lo", "up")
            sh(*ex, "ip", "addr", "add", f"{self.ip(i)}/24", "brd", f"{subnet}.255", "dev", "eth0")
            sh(*ex, "ip", "link", "set", "eth0", "up", "multicast", "on")
            sh(*ex, "ip", "route", "add", "default", "via", gateway)
        return self

    def __exit__(self, *exc):
        for n in self.nodes:
            n.stop()
        for n in self.nodes:
            shutil.rmtree(n.data, ignore_errors=True)
        for i in range(1, self.count + 1):
            sh("ip", "netns", "del", self.ns(i), check=False)
        sh("umount", "/run/netns", check=False)
        return False

    def run(self, host, argv, **kw):
        return subprocess.run(["ip", "netns", "exec", self.ns(host), *argv], capture_output=True, text=True, **kw)

    def popen(self, host, argv, **kw):
        return subprocess.Popen(["ip", "netns", "exec", self.ns(host), *argv], **kw)

    def node(self, host, env=None, args=(), data=None):
        n = Node(self, host, env, args, data)
        self.nodes.append(n)
        return n

    def isolate(self, host):
        """Cuts host off the LAN (its link goes down), e.g. to make a primary stop answering."""
        sh("ip", "link", "set", f"veth{host}", "down")

    def reconnect(self, host):
        sh("ip", "link", "set", f"veth{host}", "up")

    def unplug(self, host):
        """Pulls the host's cable as a desktop's network manager sees it: the link goes down and
        the host's address and default route go with it (isolate() leaves them in place)."""
        sh("ip", "link", "set", f"veth{host}", "down")
        sh("ip", "netns", "exec", self.ns(host), "ip", "addr", "flush", "dev", "eth0")

    def plug(self, host):
        """The cable back in and the address back from DHCP: the link, the address, the route."""
        subnet, gateway = (ROUTED_SUBNET, ROUTED_GATEWAY) if host in self.routed else (SUBNET, GATEWAY)
        sh("ip", "link", "set", f"veth{host}", "up")
        ex = ["ip", "netns", "exec", self.ns(host)]
        sh(*ex, "ip", "addr", "add", f"{self.ip(host)}/24", "brd", f"{subnet}.255", "dev", "eth0")
        sh(*ex, "ip", "route", "replace", "default", "via", gateway)
