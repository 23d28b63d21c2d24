#!/usr/bin/python3
"""Independent implementation of the device-identity byte layouts, built on python3-cryptography.

Reads a JSON list of cases from the file named by argv[1] and writes the results as JSON to stdout.
The C++ tests compare their own certificates, transcripts and signatures with these byte for byte.
"""
import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

CLINIC_KEY_LABEL = b"morvid-clinic-sign-v1"


def prefixed(b: bytes) -> bytes:
    return struct.pack(">I", len(b)) + b


def clinic_seed(password: bytes) -> bytes:
    return HKDF(algorithm=hashes.SHA256(), length=32, salt=None, info=CLINIC_KEY_LABEL).derive(password)


def key_from_seed(seed: bytes) -> Ed25519PrivateKey:
    return Ed25519PrivateKey.from_private_bytes(seed)


def public_bytes(key: Ed25519PrivateKey) -> bytes:
    return key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def cert_transcript(clinic_id: bytes, device_id: bytes, public_key: bytes) -> bytes:
    return prefixed(b"morvid-device-cert-v1") + prefixed(clinic_id) + prefixed(device_id) + prefixed(public_key)


def request_transcript(c) -> bytes:
    return (prefixed(b"morvid-request-v3") + prefixed(c["method"].encode()) + prefixed(c["path"].encode())
            + prefixed(hashlib.sha256(bytes.fromhex(c["body"])).digest()) + prefixed(c["hub"].encode())
            + prefixed(c["session"].encode()) + prefixed(c["epoch"].encode()) + prefixed(struct.pack(">Q", c["counter"])))


def response_transcript(request_sig: bytes, status: int, body: bytes) -> bytes:
    return (prefixed(b"morvid-response-v1") + prefixed(request_sig) + prefixed(struct.pack(">H", status))
            + prefixed(hashlib.sha256(body).digest()))


def run(case):
    kind = case["kind"]
    if kind == "clinic_key":
        seed = clinic_seed(case["password"].encode())
        return {"seed": seed.hex(), "public_key": public_bytes(key_from_seed(seed)).hex()}
    if kind == "certificate":
        clinic = key_from_seed(clinic_seed(case["password"].encode()))
        device_pub = public_bytes(key_from_seed(bytes.fromhex(case["device_seed"])))
        cid, did = case["clinic_id"].encode(), case["device_id"].encode()
        transcript = cert_transcript(cid, did, device_pub)
        sig = clinic.sign(transcript)
        cert = prefixed(cid) + prefixed(did) + device_pub + sig
        return {"transcript": transcript.hex(), "cert": cert.hex()}
    if kind == "request":
        transcript = request_transcript(case)
        sig = key_from_seed(bytes.fromhex(case["device_seed"])).sign(transcript)
        return {"transcript": transcript.hex(), "sig": sig.hex()}
    if kind == "response":
        clinic = key_from_seed(clinic_seed(case["password"].encode()))
        transcript = response_transcript(bytes.fromhex(case["request_sig"]), case["status"], bytes.fromhex(case["body"]))
        return {"transcript": transcript.hex(), "sig": clinic.sign(transcript).hex()}
    raise ValueError(kind)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        cases = json.load(f)
    json.dump([run(c) for c in cases], sys.stdout)


if __name__ == "__main__":
    main()
