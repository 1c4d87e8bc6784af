#!/usr/bin/python3
# Writes the seeds of the ecdsa_verify fuzz target into this folder: for each curve a valid
# signature over a fixed hash, the same with s replaced by n - s (also valid), with one bit of r
# flipped, and with the key moved off the curve. Needs python3-cryptography.
import os

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, utils

here = os.path.dirname(os.path.abspath(__file__))
curves = [(0, ec.SECP256R1(), 32, 32, hashes.SHA256()), (1, ec.SECP384R1(), 48, 48, hashes.SHA384()),
          (2, ec.SECP521R1(), 66, 64, hashes.SHA512())]
orders = {0: 0xffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551,
          1: 0xffffffffffffffffffffffffffffffffffffffffffffffffc7634d81f4372ddf581a0db248b0a77aecec196accc52973,
          2: int("01ff" + "ff" * 28 + "fffffffa51868783bf2f966b7fcc0148f709a5d03bb5c9b8899c47aebb6fb71e91386409", 16)}
for index, curve, width, hash_length, algorithm in curves:
    key = ec.derive_private_key(0x1234567 + index, curve)
    digest = bytes((7 * i + index) & 0xFF for i in range(hash_length))
    der = key.sign(digest, ec.ECDSA(utils.Prehashed(algorithm)))
    r, s = utils.decode_dss_signature(der)
    nums = key.public_key().public_numbers()
    pub = nums.x.to_bytes(width, "big") + nums.y.to_bytes(width, "big")
    n = orders[index]
    variants = {
        "valid": (pub, r, s),
        "twin": (pub, r, n - s),
        "r-bit": (pub, r ^ 1, s),
        "off-curve": (pub[:-1] + bytes([pub[-1] ^ 1]), r, s),
    }
    for name, (p, rr, ss) in variants.items():
        data = bytes([index]) + digest + p + rr.to_bytes(width, "big") + ss.to_bytes(width, "big")
        with open(os.path.join(here, "p%d-%s" % (8 * width if width != 66 else 521, name)), "wb") as f:
            f.write(data)
