"""Reference decoder for application/x-www-form-urlencoded query strings.

Input: one ASCII query string per line. Output: per line, a JSON list of [name, value] pairs,
each as the hex of its UTF-8 bytes.
"""
import json
import sys
from urllib.parse import parse_qsl


def main():
    with open(sys.argv[1], "r", encoding="ascii") as src, open(sys.argv[2], "w") as dst:
        for line in src.read().split("\n")[:-1]:
            pairs = parse_qsl(line, keep_blank_values=True, encoding="utf-8", errors="replace")
            dst.write(json.dumps([[n.encode().hex(), v.encode().hex()] for n, v in pairs]) + "\n")


main()
