#!/usr/bin/env python3
"""Writes the seed streams of the Brotli fuzz target (fuzz/corpus/brotli/) with the brotli
command-line tool (Debian package brotli): small text, binary and incompressible inputs at a few
qualities and windows, plus the one-byte empty stream.

Usage: scripts/gen_brotli_seeds.py
"""
import os
import random
import subprocess

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fuzz", "corpus", "brotli")

WORDS = ("the of and to in is that for it as was with be by on not this are from at which "
         "document reader page window compression dictionary caf\u00e9 \u6587\u4ef6").split()


def inputs():
    rng = random.Random(7)
    text = " ".join(rng.choice(WORDS) for _ in range(300)).encode("utf-8")
    binary = b"".join(bytes([i & 255, (i * 7) & 255, 0, 0xCA]) for i in range(0, 600, 3))
    noise = bytes(rng.randrange(256) for _ in range(400))
    return {"text": text, "binary": binary, "noise": noise}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name, data in inputs().items():
        for quality, window in ((0, 10), (5, 16), (11, 22)):
            stream = subprocess.run(["brotli", "-c", "-q", str(quality), "-w", str(window)], input=data,
                                    stdout=subprocess.PIPE, check=True).stdout
            with open(os.path.join(OUT, "%s-q%d-w%d.br" % (name, quality, window)), "wb") as f:
                f.write(stream)
    with open(os.path.join(OUT, "empty.br"), "wb") as f:
        f.write(b"\x06")


if __name__ == "__main__":
    main()
