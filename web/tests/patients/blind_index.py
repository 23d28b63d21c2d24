# Independent blind-index computation: HKDF-SHA-256 (empty salt, the versioned info label, 64-byte
# output) of the password, then the first 8 bytes of HMAC-SHA-256 over the key input text.
# Reads one JSON object {password, input} per line on stdin and prints one hex hash per line.
import hashlib
import hmac
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

INFO = b"morvid-dedup-blind-index-v1"

for line in sys.stdin:
    if not line.strip():
        continue
    case = json.loads(line)
    key = HKDF(algorithm=hashes.SHA256(), length=64, salt=None, info=INFO).derive(case["password"].encode("utf-8"))
    mac = hmac.new(key, case["input"].encode("utf-8"), hashlib.sha256).digest()
    print(mac[:8].hex())
