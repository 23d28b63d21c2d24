#!/usr/bin/python3
"""The collection digest computed independently of the hub: stdin holds one JSON line per
document, [id, updatedAt]; then one line "min max" per range asked. For each range it prints the
SHA-256 (hex) over the documents in it, ordered by updatedAt and then the id's UTF-8 bytes, each
as id bytes, 0x00, updatedAt as 8 little-endian bytes, 0x00; and the count."""
import hashlib
import json
import struct
import sys

docs = []
ranges = []
for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    if line.startswith("["):
        doc_id, updated_at = json.loads(line)
        docs.append((updated_at, doc_id.encode("utf-8")))
    else:
        lo, hi = (int(x) for x in line.split())
        ranges.append((lo, hi))
docs.sort()
for lo, hi in ranges:
    h = hashlib.sha256()
    n = 0
    for updated_at, doc_id in docs:
        if lo <= updated_at <= hi:
            h.update(doc_id + b"\x00" + struct.pack("<Q", updated_at) + b"\x00")
            n += 1
    print(h.hexdigest(), n)
