#!/usr/bin/env python3
"""The lab side of e2e/lab-devices.mjs (not a test itself): builds the multi-host lab of
native/tests/lab/lab.py in the network namespace of the browser test run, starts one
`morvid-node serve --bridge` per lab host and makes each node's test bridge reachable from the
browser at the host's lab address through a relay inside the host's namespace (the bridge itself
listens on the namespace's loopback only).

It must run in a mount namespace of its own (the lab mounts /run/netns) inside the isolated network
namespace of the test run; lab-devices.mjs starts it that way. One JSON object per line on stdin,
one answer per line on stdout:
    {"id": n, "op": "start", "host": h, "dataHome": dir, "args": [...], "env": {...}}
        -> {"id": n, "ok": {"bridge": "ws://10.77.0.h:<port>/", "token": "..."}}
    {"id": n, "op": "stop", "host": h}            -> {"id": n, "ok": {"exitCode": c}}
    {"id": n, "op": "isolate" | "reconnect", "host": h}   cut or restore the host's link
    {"id": n, "op": "nspid", "host": h}            -> {"id": n, "ok": {"pid": p}}
        a process that lives in the host's namespace as long as the lab, so that other programs
        can join that namespace through /proc/<p>/ns/net (the lab's /run/netns is private)
Lines a node prints after its announcement arrive as {"host": h, "stdout": line}, its standard
error as {"host": h, "stderr": line}. The lab ends (every node stopped) when stdin closes.

    lab-devices-driver.py <hosts>            the driver
    lab-devices-driver.py relay <ip> <port>  the relay, run inside a lab host's namespace
"""
import asyncio
import json
import os
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "native", "tests", "lab"))

STOP_WAIT_S = 5


def relay(ip, port):
    """Forwards every connection to ip:port on to the same port on loopback."""

    async def pipe(reader, writer):
        try:
            while True:
                data = await reader.read(65536)
                if not data:
                    break
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            try:
                writer.close()
            except OSError:
                pass

    async def serve(client_reader, client_writer):
        try:
            upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, upstream_writer), pipe(upstream_reader, client_writer))

    async def main():
        server = await asyncio.start_server(serve, ip, port)
        print("listening", flush=True)
        async with server:
            await server.serve_forever()

    asyncio.run(main())


class Driver:
    def __init__(self, lab):
        self.lab = lab
        self.out_lock = threading.Lock()
        self.nodes = {}  # host -> (node process, relay process)
        self.holders = {}  # host -> a process that keeps a handle on the host's namespace
        self.holders_lock = threading.Lock()

    def emit(self, message):
        with self.out_lock:
            sys.stdout.write(json.dumps(message) + "\n")
            sys.stdout.flush()

    def forward(self, host, stream, key):
        for line in stream:
            self.emit({"host": host, key: line.rstrip("\n")})

    def start(self, host, data_home, args, env):
        if host in self.nodes:
            raise RuntimeError(f"h{host} already runs a node")
        binary = os.environ.get("MORVID_NODE")
        if not binary:
            raise RuntimeError("MORVID_NODE is not set")
        full_env = dict(os.environ, XDG_DATA_HOME=data_home)
        full_env.pop("MORVID_LAB_OUTER", None)
        full_env.update(env or {})
        node = subprocess.Popen(
            ["ip", "netns", "exec", self.lab.ns(host), binary, "serve", "--bridge", *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, bufsize=1, env=full_env)
        threading.Thread(target=self.forward, args=(host, node.stderr, "stderr"), daemon=True).start()
        first = node.stdout.readline()
        try:
            announced = json.loads(first)
            local = announced["bridge"]
            port = int(local.rstrip("/").rsplit(":", 1)[1])
        except (ValueError, KeyError, IndexError):
            node.kill()
            node.wait()
            raise RuntimeError(f"h{host}: the node did not announce its bridge: {first!r}")
        threading.Thread(target=self.forward, args=(host, node.stdout, "stdout"), daemon=True).start()
        ip = self.lab.ip(host)
        relay_proc = subprocess.Popen(
            ["ip", "netns", "exec", self.lab.ns(host), sys.executable, os.path.abspath(__file__), "relay", ip, str(port)],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if relay_proc.stdout.readline().strip() != "listening":
            node.kill()
            relay_proc.kill()
            raise RuntimeError(f"h{host}: the bridge relay did not start: {relay_proc.stderr.read()}")
        self.nodes[host] = (node, relay_proc)
        return {"bridge": f"ws://{ip}:{port}/", "token": announced["token"]}

    def stop(self, host):
        node, relay_proc = self.nodes.pop(host, (None, None))
        if node is None:
            return {"exitCode": None}
        if node.poll() is None:
            try:
                node.stdin.close()
                node.wait(timeout=STOP_WAIT_S)
            except (OSError, subprocess.TimeoutExpired):
                node.kill()
                node.wait()
        relay_proc.terminate()
        try:
            relay_proc.wait(timeout=STOP_WAIT_S)
        except subprocess.TimeoutExpired:
            relay_proc.kill()
            relay_proc.wait()
        return {"exitCode": node.returncode}

    def namespace_pid(self, host):
        with self.holders_lock:
            holder = self.holders.get(host)
            if holder is None or holder.poll() is not None:
                holder = subprocess.Popen(["ip", "netns", "exec", self.lab.ns(host), "sleep", "infinity"],
                                          stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
                self.holders[host] = holder
        # ip netns exec replaces itself with the command once it has entered the namespace.
        target = os.readlink("/proc/self/ns/net")
        for _ in range(100):
            try:
                if os.readlink(f"/proc/{holder.pid}/ns/net") != target:
                    return {"pid": holder.pid}
            except OSError:
                pass
            threading.Event().wait(0.05)
        raise RuntimeError(f"h{host}: the namespace holder did not enter the namespace")

    def handle(self, request):
        op, host = request.get("op"), int(request.get("host", 0))
        if not 1 <= host <= self.lab.count:
            raise RuntimeError(f"no lab host {host}")
        if op == "start":
            return self.start(host, request["dataHome"], request.get("args", []), request.get("env", {}))
        if op == "stop":
            return self.stop(host)
        if op == "nspid":
            return self.namespace_pid(host)
        if op == "isolate":
            self.lab.isolate(host)
            return True
        if op == "reconnect":
            self.lab.reconnect(host)
            return True
        raise RuntimeError(f"unknown op {op!r}")

    def serve(self):
        # Each request runs on a thread of its own: a slow start must not hold up a stop.
        def run(request):
            try:
                self.emit({"id": request.get("id"), "ok": self.handle(request)})
            except Exception as err:  # every failure is the caller's answer
                self.emit({"id": request.get("id"), "error": str(err)})

        for line in sys.stdin:
            try:
                request = json.loads(line)
            except ValueError:
                continue
            threading.Thread(target=run, args=(request,), daemon=True).start()
        for host in list(self.nodes):
            self.stop(host)
        for holder in self.holders.values():
            holder.kill()
            holder.wait()


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "relay":
        relay(sys.argv[2], int(sys.argv[3]))
        return
    from lab import Lab  # noqa: E402 (needs MORVID_LAB_OUTER, set by lab-devices.mjs)

    hosts = int(sys.argv[1])
    # What a lab killed before its clean-up may have left in this namespace.
    for link in ["br-lab", *[f"veth{i}" for i in range(1, hosts + 1)]]:
        subprocess.run(["ip", "link", "del", link], capture_output=True)
    with Lab(hosts) as lab:
        driver = Driver(lab)
        driver.emit({"ready": True, "hosts": {str(i): lab.ip(i) for i in range(1, hosts + 1)}})
        driver.serve()


if __name__ == "__main__":
    main()
