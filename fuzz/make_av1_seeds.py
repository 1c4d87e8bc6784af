#!/usr/bin/env python3
"""Writes the seeds of the av1 fuzz target from the AV1 header fixtures: per stream its first
temporal unit behind a zero configuration length, and for a few streams the sequence header
moved into the configuration part. Run by hand from the repository's root."""
import os

FIX = "tests/fixtures/av1"
OUT = "fuzz/corpus/av1"


def first_unit(path):
    data = open(path, "rb").read()
    if path.endswith(".obu"):
        return data
    pos = int.from_bytes(data[6:8], "little")
    size = int.from_bytes(data[pos:pos + 4], "little")
    return data[pos + 12:pos + 12 + size]


def split_sequence_header(unit):
    """(sequence header OBU, the other OBUs) of a unit whose OBUs all carry sizes."""
    pos = 0
    seq = b""
    rest = b""
    while pos < len(unit):
        hdr = 2 if unit[pos] & 4 else 1
        size = 0
        n = 0
        while True:
            b = unit[pos + hdr + n]
            size |= (b & 0x7F) << (7 * n)
            n += 1
            if not b & 0x80:
                break
        obu = unit[pos:pos + hdr + n + size]
        if (unit[pos] >> 3) & 15 == 1 and not seq:
            seq = obu
        else:
            rest += obu
        pos += hdr + n + size
    return seq, rest


def main():
    os.makedirs(OUT, exist_ok=True)
    names = sorted(n for n in os.listdir(FIX) if n.endswith((".ivf", ".obu")))
    for i, name in enumerate(names):
        unit = first_unit(os.path.join(FIX, name))
        base = os.path.splitext(name)[0]
        with open(os.path.join(OUT, base + ".bin"), "wb") as f:
            f.write(b"\0" + unit)
        if i % 4 == 0:
            seq, rest = split_sequence_header(unit)
            if seq and len(seq) < 256:
                with open(os.path.join(OUT, base + "_config.bin"), "wb") as f:
                    f.write(bytes([len(seq)]) + seq + rest)


if __name__ == "__main__":
    main()
