#!/usr/bin/env python3
"""Makes the seeds of fuzz/webp_lossless.cpp with the command-line encoder (package webp), and a
tiny lossless file that names 65,536 prefix-code groups (for the image front end and the bomb
test). Seed layout: byte 0 even, then a "VP8L" payload; or byte 0 odd, width - 1, height - 1,
then an "ALPH" payload. Run from anywhere: python3 fuzz/make_webp_lossless_seeds.py"""
import os
import random
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SEEDS = os.path.join(HERE, "corpus", "webp_lossless")
IMAGE_SEEDS = os.path.join(HERE, "corpus", "image")


def pam(width, height, pixels):
    head = b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (width, height)
    return head + bytes(pixels)


def image(kind, width, height, seed):
    rnd = random.Random(seed)
    colours = [[rnd.randrange(256) for _ in range(4)] for _ in range(kind)] if kind else None
    out = []
    for y in range(height):
        for x in range(width):
            if colours:
                out += colours[(x // 2 + y * 3 + rnd.randrange(2)) % kind]
            else:
                n = rnd.randint(-5, 5)
                alpha = 255 if (x // 4 + y // 4) % 3 else (x * 29 + y * 7) & 255
                out += [(x * 9 + n) & 255, (y * 11 - n) & 255, (x * y + n) & 255, alpha]
    return out


def chunks(data):
    found = {}
    pos = 12
    while pos + 8 <= len(data):
        fourcc = data[pos:pos + 4]
        size = struct.unpack("<I", data[pos + 4:pos + 8])[0]
        found.setdefault(fourcc, data[pos + 8:pos + 8 + size])
        pos += 8 + size + (size & 1)
    return found


class Bits:
    def __init__(self):
        self.value, self.count = 0, 0

    def put(self, value, n):
        self.value |= (value & ((1 << n) - 1)) << self.count
        self.count += n

    def single(self, symbol):  # a simple-form code of one symbol
        self.put(1, 1)
        self.put(0, 1)
        if symbol < 2:
            self.put(0, 1)
            self.put(symbol, 1)
        else:
            self.put(1, 1)
            self.put(symbol, 8)

    def bytes(self):
        return self.value.to_bytes((self.count + 7) // 8, "little")


def many_groups():
    # 1024 x 1024 with 4-pixel blocks: a 256 x 256 entropy image whose every pixel names group
    # 65535, and then no codes at all.
    b = Bits()
    b.put(0x2F, 8)
    b.put(1023, 14)
    b.put(1023, 14)
    b.put(0, 4)
    b.put(0, 1)  # no transform
    b.put(0, 1)  # no colour cache
    b.put(1, 1)  # meta prefix codes
    b.put(0, 3)  # 2^2 blocks
    b.put(0, 1)  # the entropy image has no colour cache
    for symbol in (255, 255, 0, 0, 0):  # green, red, blue, alpha, distance
        b.single(symbol)
    return b.bytes()


def riff(fourcc, payload):
    body = b"WEBP" + fourcc + struct.pack("<I", len(payload)) + payload + (b"\0" if len(payload) & 1 else b"")
    return b"RIFF" + struct.pack("<I", len(body)) + body


def main():
    os.makedirs(SEEDS, exist_ok=True)
    lossless = [["-lossless", "-z", str(z)] for z in (0, 3, 6, 9)] + [["-lossless", "-near_lossless", "50"],
                                                                      ["-lossless", "-exact", "-z", "5"]]
    lossy = [["-q", "60", "-alpha_method", str(m), "-alpha_filter", f] for m in (0, 1)
             for f in ("none", "fast", "best")]
    sources = [(kind, w, h) for kind, w, h in ((2, 9, 5), (4, 16, 3), (16, 5, 16), (17, 12, 12), (0, 1, 1),
                                               (0, 24, 18), (0, 33, 7))]
    n = 0
    with tempfile.TemporaryDirectory() as tmp:
        for i, (kind, w, h) in enumerate(sources):
            src = os.path.join(tmp, "src.pam")
            with open(src, "wb") as f:
                f.write(pam(w, h, image(kind, w, h, i)))
            out = os.path.join(tmp, "out.webp")
            for options in (lossless[i % len(lossless)], lossless[(i + 3) % len(lossless)],
                            lossy[i % len(lossy)], lossy[(i + 2) % len(lossy)]):
                subprocess.run(["cwebp", "-quiet", *options, src, "-o", out], check=True)
                data = open(out, "rb").read()
                found = chunks(data)
                if b"VP8L" in found:
                    seed = b"\x00" + found[b"VP8L"]
                elif b"ALPH" in found:
                    seed = bytes([1, w - 1, h - 1]) + found[b"ALPH"]
                else:
                    continue
                with open(os.path.join(SEEDS, "seed-%02d" % n), "wb") as f:
                    f.write(seed)
                n += 1
                if b"VP8L" in found and n % 5 == 1:
                    with open(os.path.join(IMAGE_SEEDS, "webp-lossless-%02d.webp" % n), "wb") as f:
                        f.write(data)
    groups = many_groups()
    with open(os.path.join(SEEDS, "many-groups"), "wb") as f:
        f.write(b"\x00" + groups)
    with open(os.path.join(IMAGE_SEEDS, "webp-lossless-many-groups"), "wb") as f:
        f.write(riff(b"VP8L", groups))


main()
