#!/usr/bin/env python3
# Writes the seeds of the ed25519 fuzz target into this folder: public key, signature and message
# of RFC 8032's test vectors, and variants the verifier must refuse (this file is read as a seed
# too, which does no harm). Needs nothing beyond Python.
import os

here = os.path.dirname(os.path.abspath(__file__))
vectors = {
    "rfc-test1": ("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a",
                  "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b",
                  ""),
    "rfc-test2": ("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c",
                  "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00",
                  "72"),
    "rfc-test3": ("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025",
                  "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a",
                  "af82"),
}
L = 2**252 + 27742317777372353535851937790883648493
seeds = {}
for name, (pk, sig, msg) in vectors.items():
    pk, sig, msg = bytes.fromhex(pk), bytes.fromhex(sig), bytes.fromhex(msg)
    seeds[name] = pk + sig + msg
    s = int.from_bytes(sig[32:], "little") + L
    seeds[name + "-s-plus-l"] = pk + sig[:32] + s.to_bytes(32, "little") + msg
    seeds[name + "-r-sign-bit"] = pk + bytes([*sig[:31], sig[31] ^ 0x80]) + sig[32:] + msg
identity = bytes([1]) + bytes(31)
seeds["identity-key"] = identity + identity + bytes(32) + b"m"
seeds["y-equals-p"] = bytes([0xED]) + b"\xff" * 30 + b"\x7f" + bytes(64)
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
