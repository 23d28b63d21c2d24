#!/usr/bin/python3
"""Percent-encodes each hex-encoded byte string of argv[1] (one per line) with the standard
library's encoder, keeping only the unreserved characters; one result per line in argv[2]."""
import sys
from urllib.parse import quote_from_bytes

with open(sys.argv[1], encoding="ascii") as src, open(sys.argv[2], "w", encoding="ascii") as dst:
    for line in src:
        dst.write(quote_from_bytes(bytes.fromhex(line.strip()), safe="") + "\n")
