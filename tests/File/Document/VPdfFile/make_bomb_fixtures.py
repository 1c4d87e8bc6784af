#!/usr/bin/env python3
"""Writes small PDF files whose content costs far more to decode or interpret than their size
suggests, for the loader's work-budget tests and the bomb benchmark.

usage: make_bomb_fixtures.py OUTPUT_DIR

Files written:
  shared-N.pdf     N pages (1, 10, 40, 500) sharing one content stream: 1 GiB of spaces
                   compressed twice (/Filter [/FlateDecode /FlateDecode]), a couple of kilobytes.
  distinct-N.pdf   N pages (40, 100), each with a content stream of its own made the same way.
  ops-40.pdf       40 pages sharing a stream of 200 MiB of "q Q " operators (below the stream
                   cap, so it decodes and must be interpreted page after page).
  forms-1.pdf      one page drawing a form that draws the next form 16 times, 8 levels deep.
  plain-40.pdf     40 ordinary pages with a line of text each (the control: it must open).
"""
import os
import sys
import zlib

GIB = 1 << 30
MIB = 1 << 20


def compress_repeated(unit, total):
    """zlib data of `unit` repeated until `total` bytes, made without holding them."""
    block = unit * (MIB // len(unit))
    co = zlib.compressobj(9)
    parts = []
    written = 0
    while written < total:
        chunk = block if total - written >= len(block) else block[: total - written]
        parts.append(co.compress(chunk))
        written += len(chunk)
    parts.append(co.flush())
    return b"".join(parts)


def double_flate(unit, total):
    return zlib.compress(compress_repeated(unit, total), 9)


class Writer:
    def __init__(self):
        self.objects = {}

    def add(self, number, body):
        self.objects[number] = body

    def stream(self, number, data, extra=b"", filters=b"[/FlateDecode /FlateDecode]"):
        head = b"<< /Length %d /Filter %s %s>>" % (len(data), filters, extra)
        self.add(number, head + b"\nstream\n" + data + b"\nendstream")

    def write(self, path, root=1):
        out = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
        offsets = {}
        for number in sorted(self.objects):
            offsets[number] = len(out)
            out += b"%d 0 obj\n" % number + self.objects[number] + b"\nendobj\n"
        size = max(self.objects) + 1
        xref = len(out)
        out += b"xref\n0 %d\n0000000000 65535 f \n" % size
        for number in range(1, size):
            if number in offsets:
                out += b"%010d 00000 n \n" % offsets[number]
            else:
                out += b"0000000000 65535 f \n"
        out += b"trailer\n<< /Size %d /Root %d 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, root, xref)
        with open(path, "wb") as f:
            f.write(out)


def pages_file(path, count, content_of_page, extra_objects=None, resources=b""):
    """Catalog 1, page tree 2, pages from 10 on; content_of_page(i) gives page i's /Contents."""
    w = Writer()
    kids = b" ".join(b"%d 0 R" % (10 + i) for i in range(count))
    w.add(1, b"<< /Type /Catalog /Pages 2 0 R >>")
    w.add(2, b"<< /Type /Pages /Count %d /Kids [%s] >>" % (count, kids))
    for i in range(count):
        w.add(10 + i, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents %s %s>>"
              % (content_of_page(i), resources))
    for number, body in (extra_objects or {}).items():
        w.objects[number] = body
    w.write(path)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    spaces = double_flate(b" ", GIB)

    for n in (1, 10, 40, 500):
        w = Writer()
        w.stream(5, spaces)
        pages_file(os.path.join(out, "shared-%d.pdf" % n), n, lambda i: b"5 0 R",
                   extra_objects={5: w.objects[5]})

    # Each page's own copy of the stream (the same bytes under N object numbers).
    for n in (40, 100):
        extra = {}
        for i in range(n):
            w = Writer()
            w.stream(1000 + i, spaces)
            extra.update(w.objects)
        pages_file(os.path.join(out, "distinct-%d.pdf" % n), n, lambda i: b"%d 0 R" % (1000 + i), extra)

    w = Writer()
    w.stream(5, double_flate(b"q Q ", 200 * MIB))
    pages_file(os.path.join(out, "ops-40.pdf"), 40, lambda i: b"5 0 R", {5: w.objects[5]})

    # Form k draws form k + 1 sixteen times; the last form draws a line.
    extra = {}
    levels = 8
    for k in range(levels):
        number = 100 + k
        if k + 1 < levels:
            body = b"/F Do " * 16
            res = b"/Resources << /XObject << /F %d 0 R >> >>" % (number + 1)
        else:
            body = b"0 0 m 10 10 l S"
            res = b""
        extra[number] = (b"<< /Type /XObject /Subtype /Form /BBox [0 0 612 792] /Length %d %s >>\nstream\n"
                         % (len(body), res) + body + b"\nendstream")
    extra[5] = b"<< /Length 7 >>\nstream\n/F0 Do\n\nendstream"
    pages_file(os.path.join(out, "forms-1.pdf"), 1, lambda i: b"5 0 R", extra,
               resources=b"/Resources << /XObject << /F0 100 0 R >> >> ")

    # The control: ordinary text pages.
    extra = {3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}
    for i in range(40):
        text = b"BT /F1 12 Tf 72 720 Td (Page %d of a plain document) Tj ET" % (i + 1)
        extra[1000 + i] = b"<< /Length %d >>\nstream\n" % len(text) + text + b"\nendstream"
    pages_file(os.path.join(out, "plain-40.pdf"), 40, lambda i: b"%d 0 R" % (1000 + i), extra,
               resources=b"/Resources << /Font << /F1 3 0 R >> >> ")


if __name__ == "__main__":
    main()
