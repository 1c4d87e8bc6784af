#!/usr/bin/env python3
# Writes the seeds of the mlkem_hybrid fuzz target into this folder: 1120-byte server shares
# (1088-byte ML-KEM ciphertext, then a 32-byte X25519 key) with ciphertexts of fixed patterns and
# X25519 keys that are accepted (the base point, a key with bit 255 set) or refused (zero, one,
# p - 1, p). This file is read as a seed too, which does no harm. Needs nothing beyond Python.
import os
import random

here = os.path.dirname(os.path.abspath(__file__))
rng = random.Random(0x11EC)
ciphertexts = {
    "random": bytes(rng.randrange(256) for _ in range(1088)),
    "zero": bytes(1088),
    "ones": b"\xff" * 1088,
}
p = 2**255 - 19
keys = {
    "base-point": (9).to_bytes(32, "little"),
    "high-bit": bytes([*(9).to_bytes(31, "little"), 0x80]),
    "zero-key": bytes(32),
    "one-key": (1).to_bytes(32, "little"),
    "p-minus-one": (p - 1).to_bytes(32, "little"),
    "p": p.to_bytes(32, "little"),
}
seeds = {f"{c}-{k}": ct + key for c, ct in ciphertexts.items() for k, key in keys.items()
         if c == "random" or k in ("base-point", "zero-key")}
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
