#!/usr/bin/env python3
"""Writes the seeds of the av1_dav1d fuzz target: the first temporal unit of every AV1 fixture
stream (IVF) of at most 4 KiB. Run by hand from the repository's root."""
import os

FIX = "tests/fixtures/av1"
OUT = "fuzz/corpus/av1_dav1d"


def first_unit(path):
    data = open(path, "rb").read()
    pos = int.from_bytes(data[6:8], "little")
    size = int.from_bytes(data[pos:pos + 4], "little")
    return data[pos + 12:pos + 12 + size]


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in sorted(os.listdir(FIX)):
        if name.endswith(".ivf"):
            unit = first_unit(os.path.join(FIX, name))
            if len(unit) <= 4096:
                with open(os.path.join(OUT, name[:-4] + ".bin"), "wb") as f:
                    f.write(unit)


if __name__ == "__main__":
    main()
