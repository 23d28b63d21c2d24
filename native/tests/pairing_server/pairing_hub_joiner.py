#!/usr/bin/python3
"""A joining device written independently of the native code (the published SPAKE2 library and
python3-cryptography) pairs with a real hub: morvid-node serve on lab host h1, reached over the
lab's LAN. A second morvid-node on h2 plays a native joiner with a wrong PIN. The joiner proves
the session key (HMAC-SHA-256 under its first 32 bytes of "morvid-pair-proof-v1" + session id)
before the host is asked; a wrong PIN is refused there."""
import hashlib
import hmac
import http.client
import json
import os
import struct
import sys
import time
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lab"))
from lab import Lab, NodeError, enter_outer_namespace  # noqa: E402

from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey  # noqa: E402
from cryptography.hazmat.primitives.ciphers.aead import AESGCM  # noqa: E402
from cryptography.hazmat.primitives.kdf.hkdf import HKDF  # noqa: E402
from cryptography.exceptions import InvalidSignature, InvalidTag  # noqa: E402
from spake2 import SPAKE2_Symmetric  # noqa: E402

enter_outer_namespace()

IDENTITY = b"morvid-pair-v1"
CLINIC_KEY_LABEL = b"morvid-clinic-sign-v1"
CERT_TAG = b"morvid-device-cert-v1"
CLINIC = "mv-7K3M-Q9XW-2HJD"
PASSWORD = "  Clinic password, spaces kept  "
PORT = 4242

failures = 0
checks = 0


def check(name, ok, detail=""):
    global failures, checks
    checks += 1
    print(("ok   " if ok else "FAIL ") + name + ("" if ok else f"  ({detail})"), flush=True)
    failures += 0 if ok else 1


class Hub:
    def __init__(self, host):
        self.host = host

    def request(self, method, path, body=None, clinic=CLINIC, content_type="application/json"):
        conn = http.client.HTTPConnection(self.host, PORT, timeout=10)
        headers = {}
        if content_type:
            headers["Content-Type"] = content_type
        if clinic is not None:
            headers["x-morvid-clinicid"] = clinic
        data = None if body is None else (body if isinstance(body, (bytes, str)) else json.dumps(body))
        conn.request(method, path, body=data, headers=headers)
        resp = conn.getresponse()
        raw = resp.read()
        conn.close()
        return resp.status, raw.decode("utf-8")

    def start(self, msg_a_hex, device_id, pubkey_hex, name="Front desk"):
        return self.request("POST", "/pair/start", {"msg_a": msg_a_hex, "device_id": device_id,
                                                    "device_name": name, "device_pubkey": pubkey_hex})

    def status(self, session_id):
        return self.request("GET", "/pair/status?" + urllib.parse.urlencode({"session_id": session_id}), clinic=None,
                            content_type=None)

    def prove(self, session_id, proof_hex):
        return self.request("POST", "/pair/prove", {"session_id": session_id, "proof": proof_hex})

    def confirm(self, session_id):
        return self.request("POST", "/pair/confirm", {"session_id": session_id})


def key_proof(key, session_id):
    return hmac.new(key[:32], b"morvid-pair-proof-v1" + session_id.encode("ascii"), hashlib.sha256).hexdigest()


def events_named(node, name, start):
    return [payload for ev, payload in node.events[start:] if ev == name]


def clinic_verifying_key(password):
    seed = HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=CLINIC_KEY_LABEL).derive(password.encode("utf-8"))
    return Ed25519PrivateKey.from_private_bytes(seed).public_key()


def read_certificate(hex_text):
    raw = bytes.fromhex(hex_text)
    (c,) = struct.unpack(">I", raw[0:4])
    clinic = raw[4:4 + c]
    (d,) = struct.unpack(">I", raw[4 + c:8 + c])
    device = raw[8 + c:8 + c + d]
    rest = raw[8 + c + d:]
    return clinic.decode(), device.decode(), rest[:32], rest[32:96], len(rest)


def certificate_verifies(cert, password):
    clinic, device, pubkey, sig, _ = cert
    transcript = (struct.pack(">I", len(CERT_TAG)) + CERT_TAG + struct.pack(">I", len(clinic.encode())) +
                  clinic.encode() + struct.pack(">I", len(device.encode())) + device.encode() +
                  struct.pack(">I", 32) + pubkey)
    try:
        clinic_verifying_key(password).verify(sig, transcript)
        return True
    except InvalidSignature:
        return False


def open_blob(key, blob_hex):
    blob = bytes.fromhex(blob_hex)
    return AESGCM(key[:32]).decrypt(blob[:12], blob[12:], None)


def pair_independently(hub_node, hub, pin, device_id):
    """The whole road of one pairing; returns the hand-over's hex, the key and the device's public
    key, or None after a proof the hub refused (a wrong PIN)."""
    device_key = Ed25519PrivateKey.generate()
    pubkey = device_key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    side = SPAKE2_Symmetric(pin.encode("ascii"), idSymmetric=IDENTITY)
    msg_a = side.start()

    first_event = len(hub_node.events)
    status, body = hub.start(msg_a.hex(), device_id, pubkey.hex())
    check(f"{device_id}: start answers 200", status == 200, f"{status} {body}")
    started = json.loads(body)
    check(f"{device_id}: start reply is msg_b then session_id", list(started) == ["msg_b", "session_id"], body)
    session_id = started["session_id"]
    key = side.finish(bytes.fromhex(started["msg_b"]))

    status, body = hub.status(session_id)
    check(f"{device_id}: status pending", (status, body) == (200, '{"approved":false,"denied":false,"expired":false}'),
          f"{status} {body}")
    try:
        hub_node.call("pairing_approve", {"sessionId": session_id})
        check(f"{device_id}: no approval before the proof", False, "approved")
    except NodeError as e:
        check(f"{device_id}: no approval before the proof", str(e) == "the joining device has not proven the PIN", str(e))

    status, body = hub.prove(session_id, key_proof(key, session_id))
    if status == 403:
        check(f"{device_id}: the proof is refused as a PIN mismatch", body == '{"error":"pin mismatch"}', body)
        status, body = hub.status(session_id)
        check(f"{device_id}: status then tells the joiner it is over",
              (status, body) == (200, '{"approved":false,"denied":true,"expired":false}'), f"{status} {body}")
        time.sleep(0.5)
        check(f"{device_id}: the host's user is never asked", events_named(hub_node, "pairing-request", first_event) == [])
        status, body = hub.confirm(session_id)
        check(f"{device_id}: and nothing is handed over", status == 403, f"{status} {body}")
        return None
    check(f"{device_id}: the proof answers 200", (status, body) == (200, '{"proven":true}'), f"{status} {body}")

    event = hub_node.wait_event("pairing-request", start=first_event)
    check(f"{device_id}: pairing-request names the session",
          event == {"session_id": session_id, "device_name": "Front desk", "device_id": device_id}, str(event))
    check(f"{device_id}: approve answers null", hub_node.call("pairing_approve", {"sessionId": session_id}) is None)

    status, body = hub.status(session_id)
    check(f"{device_id}: status approved", (status, body) == (200, '{"approved":true,"denied":false,"expired":false}'),
          f"{status} {body}")

    status, body = hub.confirm(session_id)
    check(f"{device_id}: confirm answers 200", status == 200, f"{status} {body}")
    reply = json.loads(body)
    check(f"{device_id}: confirm reply holds encrypted_key only", list(reply) == ["encrypted_key"], body)
    joined = hub_node.wait_event("pairing-joined", start=first_event)
    check(f"{device_id}: pairing-joined follows the hand-over", joined == event, str(joined))
    status, again = hub.confirm(session_id)
    check(f"{device_id}: a second confirm is 410", (status, again) == (410, '{"error":"session already consumed"}'),
          f"{status} {again}")
    return reply["encrypted_key"], key, pubkey


def pair_natively(hub_node, hub, joiner, pin, pubkey_hex, label):
    """The native joiner commands on a second node, this script carrying their HTTP requests as the
    joining web UI does; returns pairing_decrypt_key's result or raises NodeError."""
    joined = joiner.call("pairing_start_join", {"pin": pin})
    first_event = len(hub_node.events)
    status, body = hub.start(joined["msg_a_hex"], "native-joiner", pubkey_hex)
    check(f"{label}: start 200", status == 200, f"{status} {body}")
    started = json.loads(body)
    joiner.call("pairing_derive_session", {"sessionToken": joined["session_token"], "msgBHex": started["msg_b"]})
    proof = joiner.call("pairing_session_proof", {"sessionToken": joined["session_token"],
                                                  "sessionId": started["session_id"]})
    status, body = hub.prove(started["session_id"], proof["proof"])
    if status != 200:
        raise NodeError(f"{status} {body}")
    hub_node.wait_event("pairing-request", start=first_event)
    hub_node.call("pairing_approve", {"sessionId": started["session_id"]})
    status, body = hub.status(started["session_id"])
    check(f"{label}: status approved", (status, body) == (200, '{"approved":true,"denied":false,"expired":false}'),
          f"{status} {body}")
    status, body = hub.confirm(started["session_id"])
    check(f"{label}: confirm 200", status == 200, f"{status} {body}")
    return joiner.call("pairing_decrypt_key", {"sessionToken": joined["session_token"],
                                               "encryptedKeyHex": json.loads(body)["encrypted_key"]})


with Lab(2) as lab:
    hub_node = lab.node(1)
    hub_ip = lab.ip(1)
    started = hub_node.call("start_sync_hub", {"port": PORT, "clinicId": CLINIC, "dbPassword": PASSWORD,
                                               "deviceId": "hub-device"})
    check("hub runs on the LAN address", started.get("running") is True and started.get("ip") == hub_ip, str(started))
    hub = Hub(hub_ip)
    pin = hub_node.call("get_pairing_pin")
    check("hub shows a six-digit PIN", isinstance(pin, str) and len(pin) == 6 and pin.isdigit(), str(pin))

    # The right PIN: the hand-over opens and carries what the hub holds.
    blob, key, pubkey = pair_independently(hub_node, hub, pin, "tablet-2") or ("", b"", b"")
    try:
        plaintext = open_blob(key, blob)
        check("the sealed hand-over opens", True)
    except InvalidTag:
        plaintext = b"{}"
        check("the sealed hand-over opens", False, "InvalidTag")
    text = plaintext.decode("utf-8")
    handover = json.loads(text)
    check("its first member is certificate", text.startswith('{"certificate":'), text[:40])
    check("db_password is the hub's password exactly", handover.get("db_password") == PASSWORD, repr(handover.get("db_password")))
    cert = read_certificate(handover.get("certificate", ""))
    check("the certificate names this clinic, device and key",
          cert[0] == CLINIC and cert[1] == "tablet-2" and cert[2] == pubkey and cert[4] == 96, str(cert[:2]))
    check("the certificate verifies under the clinic key of that password", certificate_verifies(cert, PASSWORD))
    check("and not under the trimmed password's key", not certificate_verifies(cert, PASSWORD.strip()))

    # A wrong PIN: the hub refuses the proof, and its user is never asked.
    wrong = "%06d" % ((int(pin) + 1) % 1000000)
    check("a wrong PIN is refused at the proof", pair_independently(hub_node, hub, wrong, "tablet-3") is None)

    # The same with the native joiner commands, for the exact answer.
    joiner = lab.node(2)
    pubkey_hex = joiner.call("device_public_key")
    try:
        pair_natively(hub_node, hub, joiner, wrong, pubkey_hex, "native: wrong PIN")
        check("native joiner with a wrong PIN is refused at the proof", False, "it paired")
    except NodeError as e:
        check("native joiner with a wrong PIN is refused at the proof", str(e) == '403 {"error":"pin mismatch"}', str(e))

    # And with the right PIN (as typed, with blanks around it) the native joiner gets the password.
    # This script's address started three pairings at once: the fourth waits its second.
    time.sleep(1.1)
    result = pair_natively(hub_node, hub, joiner, " " + pin + "\n", pubkey_hex, "native: right PIN")
    check("native joiner with the right PIN gets the password", result.get("db_password") == PASSWORD, str(result))
    check("and a certificate that verifies", certificate_verifies(read_certificate(result["certificate"]), PASSWORD))

    hub_node.call("stop_sync_hub")

print(f"pairing hub joiner: {checks - failures} passed, {failures} failed")
sys.exit(1 if failures else 0)
