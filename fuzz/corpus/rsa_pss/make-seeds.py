#!/usr/bin/env python3
# Writes the seeds of the rsa_pss fuzz target into this folder: valid encodings (MGF1 and the
# encoding of RFC 8017 section 9.1.1, spelled out with hashlib) for each hash, salt length and
# emBits shape, and a few broken ones. Needs nothing beyond Python.
import hashlib
import os

here = os.path.dirname(os.path.abspath(__file__))
HASHES = [(0, hashlib.sha256), (1, hashlib.sha384), (2, hashlib.sha512)]


def mgf1(h, seed, length):
    out = b""
    counter = 0
    while len(out) < length:
        out += h(seed + counter.to_bytes(4, "big")).digest()
        counter += 1
    return out[:length]


def encode(h, mhash, salt, em_bits):
    em_len = (em_bits + 7) // 8
    hl = len(mhash)
    hh = h(b"\0" * 8 + mhash + salt).digest()
    db = b"\0" * (em_len - len(salt) - hl - 2) + b"\x01" + salt
    masked = bytearray(a ^ b for a, b in zip(db, mgf1(h, hh, em_len - hl - 1)))
    masked[0] &= 0xFF >> (8 * em_len - em_bits)
    return bytes(masked) + hh + b"\xbc"


def seed(index, salt_arg, em_bits, mhash, em):
    em_len = len(em)
    below = 8 * em_len + 8 - em_bits
    return bytes([index]) + (salt_arg & 0xFFFF).to_bytes(2, "big") + bytes([below]) + mhash + em


seeds = {}
for index, h in HASHES:
    hl = h().digest_size
    mhash = h(b"seed message").digest()
    for em_bits in (1023, 1024, 2047, 2048):
        for salt_len in (0, 10, hl):
            salt = bytes((i * 7 + 3) & 0xFF for i in range(salt_len))
            em = encode(h, mhash, salt, em_bits)
            seeds[f"valid-h{index}-bits{em_bits}-salt{salt_len}"] = seed(index, salt_len, em_bits, mhash, em)
    em = encode(h, mhash, bytes(hl), 2047)
    seeds[f"any-salt-h{index}"] = seed(index, -2, 2047, mhash, em)
    seeds[f"hash-length-h{index}"] = seed(index, -1, 2047, mhash, em)
    seeds[f"bad-trailer-h{index}"] = seed(index, hl, 2047, mhash, em[:-1] + b"\xbd")
    seeds[f"top-bit-h{index}"] = seed(index, hl, 2047, mhash, bytes([em[0] | 0x80]) + em[1:])
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
