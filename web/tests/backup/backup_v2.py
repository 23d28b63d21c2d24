#!/usr/bin/python3
"""An independent reader and writer of the version 2 backup file, built on python3-cryptography.

    backup_v2.py decode FILE PASSPHRASE   prints a JSON summary of the file on standard output
    backup_v2.py encode FILE PASSPHRASE   reads {"header": {...}, "data": {collection: [records]},
                                          "clinicId": "..."} on standard input and writes FILE

Layout: "MRVD" 0x02, u32 big-endian header length, header JSON, frames (u32 N, ivLen, IV,
AES-256-GCM ciphertext with tag, no associated data; key = PBKDF2-HMAC-SHA-256 of the
passphrase, 310,000 iterations, the header's 16 salt bytes), then "MVND" 0x00.
"""
import base64
import json
import os
import struct
import sys
from collections import OrderedDict

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC

ITERATIONS = 310_000
FRAME_RECORDS = 1000


def derive(passphrase, salt):
    kdf = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=ITERATIONS)
    return AESGCM(kdf.derive(passphrase.encode("utf-8")))


def decode(path, passphrase):
    data = open(path, "rb").read()
    assert data[:4] == b"MRVD", "magic"
    assert data[4] == 2, "version byte"
    (hlen,) = struct.unpack(">I", data[5:9])
    header = json.loads(data[9 : 9 + hlen].decode("utf-8"), object_pairs_hook=OrderedDict)
    salt = base64.b64decode(header["salt"], validate=True)
    assert len(salt) == 16, "salt length"
    key = derive(passphrase, salt)
    offset = 9 + hlen
    frames = []
    records = OrderedDict()
    for entry in header["framesPerCollection"]:
        for index in range(entry["frameCount"]):
            (n,) = struct.unpack(">I", data[offset : offset + 4])
            body = data[offset + 4 : offset + 4 + n]
            assert len(body) == n, "frame truncated"
            iv_len = body[0]
            iv = body[1 : 1 + iv_len]
            payload = json.loads(key.decrypt(iv, body[1 + iv_len :], None).decode("utf-8"))
            assert payload["collection"] == entry["collection"], "frame collection"
            assert payload["frameIndex"] == index, "frame index"
            frames.append({"collection": payload["collection"], "frameIndex": index, "records": len(payload["records"]), "ivLen": iv_len})
            records.setdefault(entry["collection"], []).extend(payload["records"])
            offset += 4 + n
    footer = data[offset:]
    print(
        json.dumps(
            {
                "headerKeys": list(header.keys()),
                "header": header,
                "frames": frames,
                "records": records,
                "footer": footer.hex(),
            },
            ensure_ascii=False,
        )
    )


def encode(path, passphrase):
    spec = json.load(sys.stdin, object_pairs_hook=OrderedDict)
    salt = os.urandom(16)
    key = derive(passphrase, salt)
    data = spec["data"]
    entries = []
    frames = []
    for collection, recs in data.items():
        count = (len(recs) + FRAME_RECORDS - 1) // FRAME_RECORDS
        entries.append(OrderedDict([("collection", collection), ("frameCount", count), ("recordCount", len(recs))]))
        for index in range(count):
            frames.append((collection, index, recs[index * FRAME_RECORDS : (index + 1) * FRAME_RECORDS]))
    entries.append(OrderedDict([("collection", "__clinicId__"), ("frameCount", 1), ("recordCount", 1)]))
    frames.append(("__clinicId__", 0, [{"clinicId": spec["clinicId"]}]))
    header = OrderedDict(spec["header"])
    header["collections"] = OrderedDict((c, len(r)) for c, r in data.items())
    header["frameCount"] = len(frames)
    header["framesPerCollection"] = entries
    header["salt"] = base64.b64encode(salt).decode("ascii")
    head = json.dumps(header, ensure_ascii=False, separators=(",", ":")).encode("utf-8")
    out = bytearray(b"MRVD\x02" + struct.pack(">I", len(head)) + head)
    for collection, index, recs in frames:
        iv = os.urandom(12)
        plain = json.dumps({"collection": collection, "frameIndex": index, "records": recs}, ensure_ascii=False).encode("utf-8")
        ct = key.encrypt(iv, plain, None)
        out += struct.pack(">I", 1 + len(iv) + len(ct)) + bytes([len(iv)]) + iv + ct
    out += b"MVND\x00"
    open(path, "wb").write(bytes(out))


if __name__ == "__main__":
    command, file_path, secret = sys.argv[1:4]
    if command == "decode":
        decode(file_path, secret)
    elif command == "encode":
        encode(file_path, secret)
    else:
        sys.exit("unknown command " + command)
