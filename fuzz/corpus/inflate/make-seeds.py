#!/usr/bin/env python3
# Writes the seed streams of the inflate fuzz target into this folder (this file is read as a
# seed too, which does no harm). Uses only Python's zlib and gzip modules.
import gzip
import io
import os
import zlib

here = os.path.dirname(os.path.abspath(__file__))
text = b"The quick brown fox jumps over the lazy dog. " * 20 + bytes(range(64))


def raw(data, level, strategy=zlib.Z_DEFAULT_STRATEGY, mem=8):
    c = zlib.compressobj(level, zlib.DEFLATED, -15, mem, strategy)
    return c.compress(data) + c.flush()


seeds = {
    "zlib-level6": zlib.compress(text, 6),
    "raw-fixed": raw(text[:200], 1, zlib.Z_FIXED),
    "raw-stored": raw(b"stored block data", 0),
    "raw-dynamic-huffman": raw(text, 9, zlib.Z_HUFFMAN_ONLY, 9),
    "raw-rle": raw(b"a" * 300 + b"b" * 100 + text[:100], 9, zlib.Z_RLE, 9),
    "zlib-empty": bytes([0x78, 0x9C, 3, 0, 0, 0, 0, 1]),
}
buf = io.BytesIO()
with gzip.GzipFile(filename="name.txt", mode="wb", fileobj=buf, mtime=0) as g:
    g.write(text)
seeds["gzip-with-name"] = buf.getvalue()
for name, data in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(data)
