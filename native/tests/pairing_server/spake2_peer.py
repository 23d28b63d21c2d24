#!/usr/bin/python3
"""The other side of one SPAKE2 exchange, played by the published library.

usage: spake2_peer.py PASSWORD PEER_MESSAGE_HEX
Starts a symmetric exchange with PASSWORD, finishes it with the peer's message and prints
{"msg": <our message hex>, "key": <session key hex>} as one JSON line.
"""
import json
import sys

from spake2 import SPAKE2_Symmetric

IDENTITY = b"morvid-pair-v1"


def main():
    password, peer_hex = sys.argv[1], sys.argv[2]
    side = SPAKE2_Symmetric(password.encode("ascii"), idSymmetric=IDENTITY)
    msg = side.start()
    key = side.finish(bytes.fromhex(peer_hex))
    print(json.dumps({"msg": msg.hex(), "key": key.hex()}))


if __name__ == "__main__":
    main()
