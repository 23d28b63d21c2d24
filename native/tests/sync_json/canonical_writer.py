"""Independent writer for the hub's document form, used as a reference by the C++ tests.

Input: per line, the hex of one JSON document. Output: per line, the hex of the UTF-8 bytes of
id, _deleted and updatedAt first, then the other members sorted by name, everything compact.
Python orders str keys by code point, which is the byte order of their UTF-8 encodings.
"""
import json
import sys

KNOWN = ("id", "_deleted", "updatedAt")


def compact(value):
    return json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def write_doc(doc):
    parts = ['"id":' + compact(doc["id"]), '"_deleted":' + compact(doc["_deleted"]),
             '"updatedAt":' + str(doc["updatedAt"])]
    for name in sorted(k for k in doc if k not in KNOWN):
        parts.append(compact(name) + ":" + compact(doc[name]))
    return "{" + ",".join(parts) + "}"


def main():
    with open(sys.argv[1], "r") as src, open(sys.argv[2], "w") as dst:
        for line in src.read().split("\n"):
            if line:
                doc = json.loads(bytes.fromhex(line).decode("utf-8"))
                dst.write(write_doc(doc).encode("utf-8").hex() + "\n")


main()
