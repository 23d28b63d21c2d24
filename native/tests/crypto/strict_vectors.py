#!/usr/bin/python3
"""Edge vectors of the strict Ed25519 rule, computed without libsodium.

Point arithmetic is plain Python (RFC 8032's formulas, extended coordinates); honest signatures
come from python3-cryptography. Every vector carries the verdict of the rule as written:

  1. S < L;  2. R decodes (RFC 8032);  3. neither R nor A of small order (8P = neutral);
  4. k = SHA-512(R || A || M) mod L, and the encoding of [S]B - [k]A equals R byte for byte.

and two flags saying what a lax verifier would make of it: `lax` (the points decoded modulo p
without canonicity checks satisfy [S]B - [k]A = R) and `cofactored` (8[S]B = 8R + 8[k]A).
Each vector also says whether A and R decode by RFC 8032. Writes the vectors as a JSON list to
stdout; the C++ test runs them through the library.
"""
import hashlib
import json
import sys

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
D = (-121665 * pow(121666, -1, P)) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)

# ---------------------------------------------------------------------------------------------
# Field and group (extended coordinates X:Y:Z:T with x = X/Z, y = Y/Z, xy = T/Z).

NEUTRAL = (0, 1, 1, 0)


def add(p1, p2):
    x1, y1, z1, t1 = p1
    x2, y2, z2, t2 = p2
    a = (y1 - x1) * (y2 - x2) % P
    b = (y1 + x1) * (y2 + x2) % P
    c = t1 * 2 * D * t2 % P
    d = z1 * 2 * z2 % P
    e, f, g, h = b - a, d - c, d + c, b + a
    return (e * f % P, g * h % P, f * g % P, e * h % P)


def neg(p):
    x, y, z, t = p
    return (-x % P, y, z, -t % P)


def mul(k, p):
    acc = NEUTRAL
    while k > 0:
        if k & 1:
            acc = add(acc, p)
        p = add(p, p)
        k >>= 1
    return acc


def equal(p1, p2):
    x1, y1, z1, _ = p1
    x2, y2, z2, _ = p2
    return (x1 * z2 - x2 * z1) % P == 0 and (y1 * z2 - y2 * z1) % P == 0


def small_order(p):
    return equal(mul(8, p), NEUTRAL)


def encode(p):
    x, y, z, _ = p
    zi = pow(z, -1, P)
    x, y = x * zi % P, y * zi % P
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


def recover_x(y, sign):
    """x for y (reduced mod p), or None when x^2 = (y^2 - 1)/(d y^2 + 1) has no root."""
    x2 = (y * y - 1) * pow(D * y * y + 1, -1, P) % P
    if x2 == 0:
        return None if sign else 0
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P != 0:
        x = x * SQRT_M1 % P
    if (x * x - x2) % P != 0:
        return None
    if (x & 1) != sign:
        x = P - x
    return x


def decode(b, strict=True):
    """RFC 8032 point decoding (strict), or the lax one that reduces y modulo p and takes x = 0
    whatever the sign bit."""
    v = int.from_bytes(b, "little")
    y, sign = v & ((1 << 255) - 1), v >> 255
    if y >= P:
        if strict:
            return None
        y -= P
    x = recover_x(y, sign)
    if x is None and not strict and recover_x(y, 0) == 0:
        x = 0
    if x is None:
        return None
    return (x, y, 1, x * y % P)


def point_from_y(y, sign):
    return (recover_x(y, sign), y, 1, recover_x(y, sign) * y % P)


B = point_from_y(4 * pow(5, -1, P) % P, 0)


def h_mod_l(*parts):
    return int.from_bytes(hashlib.sha512(b"".join(parts)).digest(), "little") % L


def scalar_bytes(s):
    return s.to_bytes(32, "little")


# ---------------------------------------------------------------------------------------------
# The rule and the lax readings.


def strict_verdict(a_bytes, msg, sig):
    r_bytes, s = sig[:32], int.from_bytes(sig[32:], "little")
    if s >= L:
        return False
    r = decode(r_bytes)
    a = decode(a_bytes)
    if r is None or a is None:
        return False
    if small_order(r) or small_order(a):
        return False
    k = h_mod_l(r_bytes, a_bytes, msg)
    return encode(add(mul(s, B), neg(mul(k, a)))) == r_bytes


def lax_flags(a_bytes, msg, sig):
    r = decode(sig[:32], strict=False)
    a = decode(a_bytes, strict=False)
    if r is None or a is None:
        return False, False
    s = int.from_bytes(sig[32:], "little")
    k = h_mod_l(sig[:32], a_bytes, msg)
    lhs = add(mul(s, B), neg(mul(k, a)))
    return equal(lhs, r), equal(mul(8, lhs), mul(8, r))


# ---------------------------------------------------------------------------------------------
# The vectors.

# The eight points of small order: multiples of one of order 8, the torsion part [L]Q of some
# curve point Q (the group has order 8L).


def find_order_8():
    for y in range(2, 1000):
        if recover_x(y, 0) is None:
            continue
        t = mul(L, point_from_y(y, 0))
        if not equal(mul(4, t), NEUTRAL):
            return t
    raise AssertionError("no point of order 8")


T2 = (0, P - 1, 1, 0)
T8 = find_order_8()
T4 = mul(2, T8)
SMALL = [mul(i, T8) for i in range(8)]
assert all(small_order(q) for q in SMALL)
assert not small_order(B)


def small_order_encodings():
    """Every 32-byte spelling of a small-order point: the canonical ones, the sign-bit variants
    of x = 0, and y + p where that still fits below 2^255."""
    out = []
    for q in SMALL:
        c = encode(q)
        out.append((c, "canonical"))
        v = int.from_bytes(c, "little")
        y, sign = v & ((1 << 255) - 1), v >> 255
        x = recover_x(y, sign)
        if x == 0:
            out.append(((y | (1 << 255)).to_bytes(32, "little"), "x = 0 with the sign bit"))
        if y + P < (1 << 255):
            out.append(((y + P | (sign << 255)).to_bytes(32, "little"), "y + p"))
            if x == 0:
                out.append(((y + P | (1 << 255)).to_bytes(32, "little"), "y + p, sign bit"))
    return out


def honest_key(seed_byte):
    key = Ed25519PrivateKey.from_private_bytes(bytes([seed_byte]) * 32)
    pub = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
    return key, pub


def secret_scalar(seed_byte):
    h = hashlib.sha512(bytes([seed_byte]) * 32).digest()
    a = bytearray(h[:32])
    a[0] &= 248
    a[31] &= 127
    a[31] |= 64
    return int.from_bytes(a, "little")


vectors = []


def add_vector(name, a_bytes, msg, sig):
    lax, cofactored = lax_flags(a_bytes, msg, sig)
    vectors.append({"name": name, "key": a_bytes.hex(), "msg": msg.hex(), "sig": sig.hex(),
                    "strict": strict_verdict(a_bytes, msg, sig), "lax": lax, "cofactored": cofactored,
                    "key_decodes": decode(a_bytes) is not None, "r_decodes": decode(sig[:32]) is not None})


# Honest signatures and their plain failures.
key, pub = honest_key(0x11)
msg = b"GET /patients/count"
sig = key.sign(msg)
key.public_key().verify(sig, msg)  # python3-cryptography agrees that it is a signature
add_vector("honest signature", pub, msg, sig)
add_vector("other message", pub, msg + b"?", sig)
add_vector("R byte changed", pub, msg, bytes([sig[0] ^ 1]) + sig[1:])
add_vector("S byte changed", pub, msg, sig[:32] + bytes([sig[32] ^ 1]) + sig[33:])

# S out of range: S + L and S + 2L satisfy the equation; S = L, 2^253 and 2^256 - 1 do not.
s = int.from_bytes(sig[32:], "little")
add_vector("S + L", pub, msg, sig[:32] + scalar_bytes(s + L))
add_vector("S + 2L", pub, msg, sig[:32] + scalar_bytes(s + 2 * L))
add_vector("S = L", pub, msg, sig[:32] + scalar_bytes(L))
add_vector("S = 2^253", pub, msg, sig[:32] + scalar_bytes(1 << 253))
add_vector("S = 2^256 - 1", pub, msg, sig[:32] + b"\xff" * 32)

# R of small order, in every spelling, against an honest key. R = neutral with S = k a holds
# the equation; for the other points a key with a torsion part makes it hold.
a = secret_scalar(0x11)
for r_bytes, how in small_order_encodings():
    k = h_mod_l(r_bytes, pub, msg)
    add_vector("small-order R (%s) over an honest key" % how, pub, msg, r_bytes + scalar_bytes(k * a % L))
for index in range(1, 8):
    mixed_a = add(mul(a, B), T8)
    mixed_bytes = encode(mixed_a)
    for n in range(64):
        m = b"torsion R %d" % n
        target = encode(neg(mul(h_mod_l(encode(SMALL[index]), mixed_bytes, m), T8)))
        if target == encode(SMALL[index]):
            k = h_mod_l(target, mixed_bytes, m)
            add_vector("small-order R of order %d, equation holding" % (8 // __import__("math").gcd(index, 8)),
                       mixed_bytes, m, target + scalar_bytes(k * a % L))
            break

# A of small order, in every spelling: R = neutral and S = 0 hold the equation whenever [k]A is
# neutral, which a few tries of the message find.
for a_bytes, how in small_order_encodings():
    for n in range(64):
        m = b"small A %d" % n
        r_bytes = encode(NEUTRAL)
        k = h_mod_l(r_bytes, a_bytes, m)
        a_point = decode(a_bytes, strict=False)
        if a_point is not None and equal(mul(k, a_point), NEUTRAL):
            add_vector("small-order A (%s)" % how, a_bytes, m, r_bytes + scalar_bytes(0))
            break
    else:
        add_vector("small-order A (%s)" % how, a_bytes, b"small A", encode(NEUTRAL) + scalar_bytes(0))

# A not canonical but not of small order: y + p for the y below 19 that lie on the curve.
for y in range(2, 19):
    for sign in (0, 1):
        if recover_x(y, sign) is None:
            continue
        a_bytes = (y + P | (sign << 255)).to_bytes(32, "little")
        add_vector("A spelt y + p (y = %d)" % y, a_bytes, msg, sig)

# R not canonical or not a point.
for y in range(2, 19):
    if recover_x(y, 0) is not None:
        r_bytes = (y + P).to_bytes(32, "little")
        k = h_mod_l(r_bytes, pub, msg)
        # [S]B - [k]A = R for the point with that y has no known S, so this only checks the spelling.
        add_vector("R spelt y + p (y = %d)" % y, pub, msg, r_bytes + sig[32:])
        break
for y in range(2, 100):
    if recover_x(y, 0) is None:
        add_vector("R with no x (y = %d)" % y, pub, msg, y.to_bytes(32, "little") + sig[32:])
        break

# A with a torsion part (mixed order): the cofactorless equation decides. S = r + k a gives
# [S]B - [k]A = [r]B - [k]T, equal to R = [r]B only when [k]T is neutral.
for order, t in ((2, T2), (4, T4), (8, T8)):
    mixed_bytes = encode(add(mul(a, B), t))
    found = {"holds": False, "fails": False}
    for n in range(256):
        if all(found.values()):
            break
        m = b"mixed A %d %d" % (order, n)
        r = 1000 + n
        r_bytes = encode(mul(r, B))
        k = h_mod_l(r_bytes, mixed_bytes, m)
        holds = equal(mul(k, t), NEUTRAL)
        label = "holds" if holds else "fails"
        if found[label]:
            continue
        found[label] = True
        add_vector("A with an order-%d part, cofactorless equation %s" % (order, label), mixed_bytes, m,
                   r_bytes + scalar_bytes((r + k * a) % L))
    # R with the same torsion part cancelling: R = [r]B - [k]T with that k.
    for n in range(256):
        m = b"mixed R %d %d" % (order, n)
        r = 5000 + n
        candidate = add(mul(r, B), neg(mul(n % order, t)))
        r_bytes = encode(candidate)
        k = h_mod_l(r_bytes, mixed_bytes, m)
        if equal(mul(k, t), mul(n % order, t)) and not small_order(candidate) and n % order:
            add_vector("R and A with order-%d parts that cancel" % order, mixed_bytes, m,
                       r_bytes + scalar_bytes((r + k * a) % L))
            break

# The published vectors of "Taming the many EdDSAs" (Chalkias, Garillot, Nikolaenko, 2020).
TAMING = [
    ("8c93255d71dcab10e8f379c26200f3c7bd5f09d9bc3068d3ef4edeb4853022b6",
     "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
     "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"
     "0000000000000000000000000000000000000000000000000000000000000000"),
    ("9bd9f44f4dcc75bd531b56b2cd280b0bb38fc1cd6d1230e14861d861de092e79",
     "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa",
     "f7badec5b8abeaf699583992219b7b223f1df3fbbea919844e3f7c554a43dd43"
     "a5bb704786be79fc476f91d3f3f89b03984d8068dcf1bb7dfc6637b45450ac04"),
    ("aebf3f2601a0c8c5d39cc7d8911642f740b78168218da8471772b35f9d35b9ab",
     "f7badec5b8abeaf699583992219b7b223f1df3fbbea919844e3f7c554a43dd43",
     "c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac03fa"
     "8c4bd45aecaca5b24fb97bc10ac27ac8751a7dfe1baff8b953ec9f5833ca260e"),
    ("9bd9f44f4dcc75bd531b56b2cd280b0bb38fc1cd6d1230e14861d861de092e79",
     "cdb267ce40c5cd45306fa5d2f29731459387dbf9eb933b7bd5aed9a765b88d4d",
     "9046a64750444938de19f227bb80485e92b83fdb4b6506c160484c016cc1852f"
     "87909e14428a7a1d62e9f22f3d3ad7802db02eb2e688b6c52fcd6648a98bd009"),
    ("e47d62c63f830dc7a6851a0b1f33ae4bb2f507fb6cffec4011eaccd55b53f56c",
     "cdb267ce40c5cd45306fa5d2f29731459387dbf9eb933b7bd5aed9a765b88d4d",
     "160a1cb0dc9c0258cd0a7d23e94d8fa878bcb1925f2c64246b2dee1796bed512"
     "5ec6bc982a269b723e0668e540911a9a6a58921d6925e434ab10aa7940551a09"),
    ("e47d62c63f830dc7a6851a0b1f33ae4bb2f507fb6cffec4011eaccd55b53f56c",
     "cdb267ce40c5cd45306fa5d2f29731459387dbf9eb933b7bd5aed9a765b88d4d",
     "21122a84e0b5fca4052f5b1235c80a537878b38f3142356b2c2384ebad4668b7"
     "e40bc836dac0f71076f9abe3a53f9c03c1ceeeddb658d0030494ace586687405"),
    ("85e241a07d148b41e47d62c63f830dc7a6851a0b1f33ae4bb2f507fb6cffec40",
     "442aad9f089ad9e14647b1ef9099a1ff4798d78589e66f28eca69c11f582a623",
     "e96f66be976d82e60150baecff9906684aebb1ef181f67a7189ac78ea23b6c0e"
     "547f7690a0e2ddcd04d87dbc3490dc19b3b3052f7ff0538cb68afb369ba3a514"),
    ("85e241a07d148b41e47d62c63f830dc7a6851a0b1f33ae4bb2f507fb6cffec40",
     "442aad9f089ad9e14647b1ef9099a1ff4798d78589e66f28eca69c11f582a623",
     "8ce5b96c8f26d0ab6c47958c9e68b937104cd36e13c33566acd2fe8d38aa1942"
     "7e71f98a473474f2f13f06f97c20d58cc3f54b8bd0d272f42b695dd7e89a8c22"),
    ("9bedc267423725d473888631ebf45988bad3db83851ee85c85e241a07d148b41",
     "f7badec5b8abeaf699583992219b7b223f1df3fbbea919844e3f7c554a43dd43",
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "03be9678ac102edcd92b0210bb34d7428d12ffc5df5f37e359941266a4e35f0f"),
    ("9bedc267423725d473888631ebf45988bad3db83851ee85c85e241a07d148b41",
     "f7badec5b8abeaf699583992219b7b223f1df3fbbea919844e3f7c554a43dd43",
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff"
     "ca8c5b64cd208982aa38d4936621a4775aa233aa0505711d8fdcfdaa943d4908"),
    ("e96b7021eb39c1a163b6da4e3093dcd3f21387da4cc4572be588fafae23c155b",
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "a9d55260f765261eb9b84e106f665e00b867287a761990d7135963ee0a7d59dc"
     "a5bb704786be79fc476f91d3f3f89b03984d8068dcf1bb7dfc6637b45450ac04"),
    ("39a591f5321bbe07fd5a23dc2f39d025d74526615746727ceefd6e82ae65c06f",
     "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "a9d55260f765261eb9b84e106f665e00b867287a761990d7135963ee0a7d59dc"
     "a5bb704786be79fc476f91d3f3f89b03984d8068dcf1bb7dfc6637b45450ac04"),
]
for i, (m, k, s) in enumerate(TAMING):
    add_vector("Taming the many EdDSAs, case %d" % i, bytes.fromhex(k), bytes.fromhex(m), bytes.fromhex(s))

json.dump(vectors, sys.stdout)
