"""A clinic's devices on lab hosts: each a morvid-node driven the way the web UI drives its native
side, so that faults of the network can be played against the native election and hub:

- a device syncs with one hub: it pushes its documents not yet on that hub instance and pulls
  what it lacks; a hosting device syncs with its own hub on 127.0.0.1;
- "mdns-election-demote": the device stops its hub and follows the winner at peerIp:peerPort;
- "mdns-election-promote": the device's own running hub is the primary again; it syncs with it;
- a push refused with 409 "demoted" names the hub that replaced that one: the device follows it;
- a hub that does not answer a few times running is looked for again: the freshest primary of
  the clinic (browse_all_hubs_parallel) that answers /health;
- with no hub for the election gate, devices promote in rank order, a stagger apart:
  check_hub_collision, then start_sync_hub; a device restarted with the intent to host tries
  that first.

    clinic = Clinic(lab, "mv-....", hosts=[1, 2, 3], timings=Timings.ci())
    clinic.start(host=1)              # h1 hosts, the others find it
    clinic.device(2).edit(3)          # three new visits on h2
    clinic.wait(lambda: clinic.one_primary() and clinic.delivered(), 60)
"""
import json
import threading
import time

from lab import NodeError, poll

COLLECTION = "visits"
PORT = 4242
PASSWORD = "clinic password"
LOOPBACK = f"http://127.0.0.1:{PORT}"


class Timings:
    def __init__(self, heartbeat, gate, stagger, tick=0.5, fail_limit=2):
        self.heartbeat = heartbeat  # the node's --heartbeat options, {} for the specified ones
        self.gate = gate            # seconds without any hub before the devices elect one
        self.stagger = stagger      # seconds between two ranks of that election
        self.tick = tick            # seconds between two sync steps of a device
        self.fail_limit = fail_limit

    @staticmethod
    def ci():
        return Timings({"periodMs": 3000, "windowMs": 1500, "ladderSpacingMs": 500, "connectTimeoutMs": 300,
                        "burstGapMs": 200, "burstCount": 5}, gate=6, stagger=2)

    @staticmethod
    def realtime():
        # The specified heartbeat, and the web UI's gate and stagger.
        return Timings({}, gate=60, stagger=5)

    def node_args(self):
        return ["--heartbeat=" + json.dumps(self.heartbeat)] if self.heartbeat else ["--heartbeat"]


def hub_url(ip, port=PORT):
    return f"http://{ip}:{port}"


class Device:
    def __init__(self, clinic, host, device_id):
        self.clinic, self.lab, self.host, self.id = clinic, clinic.lab, host, device_id
        self.node = None
        self.lock = threading.RLock()
        self.docs = {}          # the device's own database: id -> document
        self.hub = None         # the base URL it syncs with
        self.hosting = False    # its own hub runs for the clinic
        self.intent = False     # it was hosting when it last ran
        self.instance = None    # the boot nonce of the hub it syncs with
        self.pushed = set()     # ids that hub instance has
        self.checkpoint = None
        self.failures = 0
        self.last_contact = time.monotonic()
        self.last_sync_ok = 0.0
        self.elect_at = None    # when this device's turn in the election comes
        self.seen_events = 0
        self.notes = []         # what happened, for the report
        self.thread = None
        self.running = False

    # ---- life ----

    def start(self, data=None, loop=True):
        self.node = self.lab.node(self.host, args=self.clinic.timings.node_args(), data=data)
        self.node.call("device_auth_ensure_certificate",
                       {"dbPassword": PASSWORD, "clinicId": self.clinic.id, "deviceId": self.id})
        self.seen_events = 0
        self.instance, self.pushed, self.checkpoint = None, set(), None
        self.hub = None
        self.hosting = False
        self.last_contact = time.monotonic()
        if loop:
            self.run()

    def run(self):
        """Starts the device's sync loop."""
        self.running = True
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def kill(self):
        """The program killed: its data (the documents) stays, its hub and state go."""
        self.running = False
        if self.thread:
            self.thread.join(timeout=30)
        self.intent = self.hosting
        self.node.kill()
        self.hosting = False
        self.hub = None

    def restart(self):
        self.start(data=self.node.data)

    def stop(self):
        self.running = False
        if self.thread:
            self.thread.join(timeout=30)

    def note(self, text):
        with self.lock:
            self.notes.append((round(time.monotonic() - self.clinic.t0, 1), text))

    # ---- edits ----

    def edit(self, n):
        with self.lock:
            now = int(time.time() * 1000)
            for _ in range(n):
                k = len([d for d in self.docs if d.startswith(self.id + "-")])
                doc_id = f"{self.id}-{k}"
                self.docs[doc_id] = {"id": doc_id, "updatedAt": now, "_deleted": False, "hlc": f"{now}:{k}:{self.id}",
                                     "clinicId": self.clinic.id, "patientId": "p1", "createdAt": now}
                self.clinic.edits.add(doc_id)

    # ---- the loop ----

    def _loop(self):
        while self.running:
            started = time.monotonic()
            try:
                with self.lock:
                    self._step()
            except (NodeError, TimeoutError) as e:
                self.note(f"step failed: {e}")
            left = self.clinic.timings.tick - (time.monotonic() - started)
            if left > 0:
                time.sleep(left)

    def _call(self, cmd, args=None, timeout=30):
        return self.node.call(cmd, args or {}, timeout=timeout)

    def _step(self):
        self._events()
        if self.hub is None:
            self._find_or_elect()
            return
        if self._sync():
            self.failures = 0
            self.last_contact = time.monotonic()
            self.last_sync_ok = time.monotonic()
            self.elect_at = None
        else:
            self.failures += 1
            if self.failures >= self.clinic.timings.fail_limit:
                self.note(f"hub {self.hub} lost")
                self.hub = None
                if self.hosting and not self._own_hub_running():
                    self.hosting = False

    def _events(self):
        events = self.node.events[self.seen_events:]
        self.seen_events += len(events)
        for name, payload in events:
            payload = payload or {}
            if name == "mdns-election-demote":
                # What a fresh look for the winner finds at this moment (the web UI looked again
                # before the event named the winner's address).
                rebrowsed = self._rebrowse_winner(payload.get("peerDeviceId"))
                self.clinic.demotes.append((self.id, time.monotonic(), payload, rebrowsed))
                self.note(f"demoted, winner {payload.get('peerDeviceId')}, found again: {rebrowsed}")
                self._stop_own_hub()
                ip, port = payload.get("peerIp"), payload.get("peerPort")
                if ip and port:
                    self._follow(hub_url(ip, port))
                else:
                    self.hub = None
            elif name == "mdns-election-promote":
                if self._own_hub_running():
                    self.note("promoted by the election")
                    self.hosting = True
                    self._follow(LOOPBACK)
            elif name == "hub-error" and str(payload.get("message", "")).startswith("Sync hub stopped"):
                self.note("own hub died")
                self.hosting = False
                self.hub = None

    def _own_hub_running(self):
        try:
            return self._call("get_hub_status").get("running") is True
        except (NodeError, TimeoutError):
            return False

    def _stop_own_hub(self):
        if self.hosting or self._own_hub_running():
            self._call("stop_sync_hub")
        self.hosting = False

    def _follow(self, url):
        if url != self.hub:
            self.note(f"follows {url}")
        self.hub, self.instance, self.pushed, self.checkpoint, self.failures = url, None, set(), None, 0

    def _get(self, url, path, timeout=10):
        return self._call("lan_sync_get", {"hubBaseUrl": url, "path": path, "clinicId": self.clinic.id}, timeout=timeout)

    def _sync(self):
        url = self.hub
        try:
            status = self._get(url, "/status")
        except NodeError:
            return False
        if status.get("bootNonce") != self.instance:
            self.instance, self.pushed, self.checkpoint = status.get("bootNonce"), set(), None
        # Pull first: a push needs a hub that has answered a signed request.
        while True:
            args = {"hubBaseUrl": url, "clinicId": self.clinic.id, "collection": COLLECTION, "limit": 200,
                    "checkpointId": "", "checkpointUpdatedAt": 0}
            if self.checkpoint:
                args.update({"checkpointId": self.checkpoint["id"], "checkpointUpdatedAt": self.checkpoint["updatedAt"],
                             "checkpointSeq": self.checkpoint["seq"]})
            try:
                page = self._call("lan_sync_pull", args)
            except NodeError:
                return False
            docs = page.get("documents") or []
            with self.lock:
                for d in docs:
                    self.docs.setdefault(d["id"], {k: v for k, v in d.items() if k != "seq"})
                    self.pushed.add(d["id"])
            if page.get("checkpoint"):
                self.checkpoint = page["checkpoint"]
            if len(docs) < 200:
                break
        with self.lock:
            rows = [{"newDocumentState": d, "assumedMasterState": None, "schemaVersion": 0}
                    for i, d in self.docs.items() if i not in self.pushed]
        if rows:
            try:
                self._call("lan_sync_push", {"hubBaseUrl": url, "clinicId": self.clinic.id, "collection": COLLECTION,
                                             "rows": rows})
            except NodeError as e:
                text = str(e)
                if " 409 " in text and "demoted" in text:
                    hint = json.loads(text[text.index("{"):])
                    self.note(f"push refused, hub demoted, hint {hint}")
                    if hint.get("ip") and hint.get("port"):
                        if self.hosting:
                            self._stop_own_hub()
                        self._follow(hub_url(hint["ip"], hint["port"]))
                        return True
                    self.hub = None
                    return True
                return False
            # Documents that come back as conflicts are on the hub already (documents never change here).
            self.pushed.update(r["newDocumentState"]["id"] for r in rows)
        return True

    def _discover(self):
        """The freshest primary of the clinic, other than this device, that answers /health."""
        try:
            records = self._call("browse_all_hubs_parallel", timeout=30) or []
        except (NodeError, TimeoutError):
            return None
        found = sorted((r for r in records if r.get("clinic_id") == self.clinic.id and not r.get("stale")
                        and r.get("device_id") != self.id and r.get("is_primary")),
                       key=lambda r: -r.get("heartbeat", 0))
        for r in found:
            url = hub_url(r["ip"], r["port"])
            try:
                self._get(url, "/health")
                return url
            except NodeError:
                continue
        return None

    def _rebrowse_winner(self, expected):
        """The freshest live record of the clinic but this device's, the expected one first, if it
        answers /health: the winner as a second look finds it, or None."""
        try:
            records = self._call("browse_all_hubs_parallel", timeout=30) or []
        except (NodeError, TimeoutError):
            return None
        found = sorted((r for r in records if r.get("clinic_id") == self.clinic.id and not r.get("stale")
                        and r.get("device_id") != self.id), key=lambda r: -r.get("heartbeat", 0))
        chosen = next((r for r in found if r.get("device_id") == expected), found[0] if found else None)
        if not chosen:
            return None
        try:
            self._get(hub_url(chosen["ip"], chosen["port"]), "/health")
        except NodeError:
            return None
        return chosen["device_id"]

    def _find_or_elect(self):
        if self.intent:
            # Restarted with the intent to host: host, unless another hub of the clinic is live.
            self.intent = False
            if self._promote():
                return
        url = self._discover()
        if url:
            self.last_contact = time.monotonic()
            self._follow(url)
            return
        now = time.monotonic()
        if now - self.last_contact < self.clinic.timings.gate:
            return
        if self.elect_at is None:
            rank = sorted(self.clinic.roster()).index(self.id)
            self.elect_at = now + rank * self.clinic.timings.stagger
            self.note(f"election: rank {rank}")
            return
        if now >= self.elect_at:
            self.elect_at = None
            self._promote()

    def _promote(self):
        try:
            if self._call("check_hub_collision", {"clinicId": self.clinic.id}, timeout=30) is True:
                self.note("promotion yields to a live hub")
                return False
        except NodeError as e:
            self.note(f"collision check failed: {e}")
            return False
        try:
            self._call("start_sync_hub", {"port": PORT, "clinicId": self.clinic.id, "deviceId": self.id,
                                          "dbPassword": PASSWORD})
        except NodeError as e:
            if not self._own_hub_running():
                self.note(f"hub start refused: {e}")
                return False
        self.note("hosts")
        self.hosting = True
        self._follow(LOOPBACK)
        return True

    # ---- what it says ----

    def primary(self):
        """Its own hub runs as the clinic's primary."""
        try:
            s = self._call("get_hub_status", timeout=10)
        except (NodeError, TimeoutError):
            return False
        return s.get("running") is True and s.get("primary") is True

    def lan_ip(self):
        return self.lab.ip(self.host)


class Clinic:
    def __init__(self, lab, clinic_id, hosts, timings):
        self.lab, self.id, self.timings = lab, clinic_id, timings
        self.devices = [Device(self, h, f"dev-{clinic_id[-4:].lower()}-h{h}") for h in hosts]
        self.edits = set()
        self.demotes = []
        self.t0 = time.monotonic()

    def roster(self):
        return [d.id for d in self.devices]

    def device(self, host):
        return next(d for d in self.devices if d.host == host)

    def start(self, host=None, at_once=()):
        """Starts every device; host (if any) starts its hub first, at_once start theirs together
        (each checks for a live hub, then starts its own, as the web UI's promotion does)."""
        for d in self.devices:
            d.start(loop=False)
        if host is not None:
            self.device(host)._promote()
        starters = [threading.Thread(target=self.device(h)._promote) for h in at_once]
        for t in starters:
            t.start()
        for t in starters:
            t.join()
        for d in self.devices:
            d.run()

    def stop(self):
        for d in self.devices:
            d.stop()

    def alive(self):
        return [d for d in self.devices if d.running]

    def primaries(self):
        return [d for d in self.alive() if d.primary()]

    def one_primary(self):
        """Exactly one device's hub is primary, and every running device syncs with it."""
        p = self.primaries()
        if len(p) != 1:
            return None
        winner = p[0]
        for d in self.alive():
            want = LOOPBACK if d is winner else hub_url(winner.lan_ip())
            if d.hub != want or time.monotonic() - d.last_sync_ok > 5:
                return None
        return winner

    def delivered(self):
        """Every edit on every running device."""
        return all(self.edits <= set(d.docs) for d in self.alive())

    def missing(self):
        return {d.id: sorted(self.edits - set(d.docs))[:5] for d in self.alive()}

    def wait(self, fn, timeout, step=0.5):
        return poll(fn, timeout, step)

    def stable_one_primary(self, timeout, hold=3.0):
        """The one primary, once it has held for hold seconds; none within timeout."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            first = self.one_primary()
            if first:
                held_until = time.monotonic() + hold
                while time.monotonic() < held_until:
                    again = self.one_primary()
                    if again is not first:
                        break
                    time.sleep(0.5)
                else:
                    return first
            time.sleep(0.5)
        return None
