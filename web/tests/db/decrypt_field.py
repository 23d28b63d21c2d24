# Independent decryptor of a stored encrypted field: Base64 of "Salted__" + 8-byte salt + AES-256-CBC
# ciphertext, key and IV from MD5 over password and salt (one round per block). As a script it reads
# the password on the first line of stdin and the stored text on the second and prints the plaintext;
# with --json it reads a JSON list of [password, stored] pairs and prints the list of plaintexts.
import base64
import hashlib
import json
import sys

from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes


def decrypt_field(password: str, stored: str) -> str:
    raw = base64.b64decode(stored, validate=True)
    if raw[:8] != b"Salted__":
        raise ValueError("no Salted__ marker")
    salt, ciphertext = raw[8:16], raw[16:]
    secret = password.encode("utf-8")
    derived, block = b"", b""
    while len(derived) < 48:
        block = hashlib.md5(block + secret + salt).digest()
        derived += block
    key, iv = derived[:32], derived[32:48]
    decryptor = Cipher(algorithms.AES(key), modes.CBC(iv)).decryptor()
    padded = decryptor.update(ciphertext) + decryptor.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    return (unpadder.update(padded) + unpadder.finalize()).decode("utf-8")


if __name__ == "__main__":
    if sys.argv[1:] == ["--json"]:
        pairs = json.load(sys.stdin)
        json.dump([decrypt_field(password, stored) for password, stored in pairs], sys.stdout, ensure_ascii=False)
    else:
        password, stored = sys.stdin.read().split("\n")[:2]
        sys.stdout.write(decrypt_field(password, stored))
