#!/usr/bin/env python3
"""Makes the simple lossy seeds of fuzz/webp.cpp with the command-line encoder (package webp): small
key frames at odd sizes, both loop filters, sharpness, one to four segments, quality 0 to 100 and
every method's corner. Two of them, and two animations of tests/fixtures/webp/, also seed the image
front end. The target's extended, alpha and animated seeds are copies of tests/fixtures/webp/. Run from anywhere: python3 fuzz/make_webp_seeds.py"""
import os
import random
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = os.path.join(HERE, "corpus", "webp")
IMAGE_SEEDS = os.path.join(HERE, "corpus", "image")


def ppm(width, height, seed):
    """Shading, hard edges and grain, so every prediction mode and the residual coder have work."""
    rnd = random.Random(seed)
    out = bytearray()
    for y in range(height):
        for x in range(width):
            grain = rnd.randrange(24)
            edge = 200 if (x // 5 + y // 7) % 2 else 40
            out += bytes([(x * 7 + grain) & 255, (edge + y * 3) & 255, (x * y + grain * 3) & 255])
    return b"P6\n%d %d\n255\n" % (width, height) + bytes(out)


# name, width, height, cwebp options
SIMPLE = [
    ("lossy-1x1.webp", 1, 1, ["-q", "75"]),
    ("lossy-17x33-simple-filter.webp", 17, 33, ["-q", "60", "-nostrong", "-f", "60", "-sharpness", "3"]),
    ("lossy-24x20-strong-sharp.webp", 24, 20, ["-q", "80", "-strong", "-f", "100", "-sharpness", "7"]),
    ("lossy-40x18-one-segment-q0.webp", 40, 18, ["-q", "0", "-segments", "1", "-m", "0", "-sns", "0"]),
    ("lossy-33x17-q100-m6.webp", 33, 17, ["-q", "100", "-segments", "4", "-m", "6", "-sns", "100"]),
    ("lossy-48x32-no-filter.webp", 48, 32, ["-q", "30", "-f", "0", "-segments", "2"]),
]
FOR_IMAGE = ["lossy-17x33-simple-filter.webp", "lossy-24x20-strong-sharp.webp"]
ANIMATIONS_FOR_IMAGE = ["anim-lossy.webp", "anim-mixed.webp"]
FIXTURES = os.path.join(HERE, "..", "tests", "fixtures", "webp")


def copy(source, target):
    with open(source, "rb") as f, open(target, "wb") as g:
        g.write(f.read())


with tempfile.TemporaryDirectory() as tmp:
    for seed, (name, width, height, options) in enumerate(SIMPLE):
        source = os.path.join(tmp, name + ".ppm")
        with open(source, "wb") as f:
            f.write(ppm(width, height, seed))
        out = os.path.join(SEEDS, name)
        subprocess.run(["cwebp", "-quiet", *options, source, "-o", out], check=True)
        if name in FOR_IMAGE:
            copy(out, os.path.join(IMAGE_SEEDS, name))
for name in ANIMATIONS_FOR_IMAGE:
    copy(os.path.join(FIXTURES, name), os.path.join(IMAGE_SEEDS, name))
