#!/usr/bin/env python3
"""Writes the small TIFF-structured camera RAW fixtures under tests/fixtures/imaging/.

Uncompressed CFA and LinearRaw files whose decoded pixels are worked out by hand in
tests/File/Image/RawTest.cpp, and a container holding two JPEG previews (made with ImageMagick)
in the places camera files keep them: a small one in IFD0's strip, a larger one in a SubIFD.
"""
import os
import struct
import subprocess
import sys

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "fixtures", "imaging")
SHORT, LONG, BYTE, UNDEFINED = 3, 4, 1, 7


def tiff(entries, blobs, big_endian=False):
    """entries: list of (tag, type, count, value or bytes-for-field); blobs: bytes placed after the IFD
    whose offsets are substituted where an entry value is ('blob', index)."""
    e = ">" if big_endian else "<"
    header = (b"MM\x00\x2a" if big_endian else b"II\x2a\x00") + struct.pack(e + "I", 8)
    ifd_size = 2 + 12 * len(entries) + 4
    offsets, at = [], 8 + ifd_size
    for b in blobs:
        offsets.append(at)
        at += len(b) + (len(b) & 1)
    ifd = struct.pack(e + "H", len(entries))
    for tag, typ, count, value in sorted(entries, key=lambda x: x[0]):
        if isinstance(value, tuple):
            value = offsets[value[1]]
        if isinstance(value, bytes):
            field = value.ljust(4, b"\x00")
        elif typ == SHORT and count == 1:
            field = struct.pack(e + "HH", value, 0)
        else:
            field = struct.pack(e + "I", value)
        ifd += struct.pack(e + "HHI", tag, typ, count) + field
    ifd += struct.pack(e + "I", 0)
    data = header + ifd
    for b in blobs:
        data += b + (b"\x00" if len(b) & 1 else b"")
    return data


def write(name, data):
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    # 2 x 2 RGGB, 8-bit: R 200, G 100, G 100, B 50.
    write("cfa_rggb_2x2.dng", tiff([
        (256, SHORT, 1, 2), (257, SHORT, 1, 2), (258, SHORT, 1, 8), (259, SHORT, 1, 1),
        (262, SHORT, 1, 32803), (273, LONG, 1, ("blob", 0)), (277, SHORT, 1, 1), (279, LONG, 1, 4),
    ], [bytes([200, 100, 100, 50])]))
    # 3 x 3 RGGB, 8-bit, samples 10 20 30 / 40 50 60 / 70 80 255.
    write("cfa_rggb_3x3.dng", tiff([
        (256, SHORT, 1, 3), (257, SHORT, 1, 3), (258, SHORT, 1, 8), (262, SHORT, 1, 32803),
        (273, LONG, 1, ("blob", 0)), (279, LONG, 1, 9), (33422, BYTE, 4, bytes([0, 1, 1, 2])),
    ], [bytes([10, 20, 30, 40, 50, 60, 70, 80, 255])]))
    # 2 x 2 GRBG, 16-bit big-endian, one row per strip with the two offsets as inline SHORTs,
    # WhiteLevel 4095: G 4095, R 2048, B 0, G 4095.
    row0 = struct.pack(">HH", 4095, 2048)
    row1 = struct.pack(">HH", 0, 4095)
    head = 8 + 2 + 12 * 10 + 4
    write("cfa_grbg_be16_strips.dng", tiff([
        (256, SHORT, 1, 2), (257, SHORT, 1, 2), (258, SHORT, 1, 16), (259, SHORT, 1, 1),
        (262, SHORT, 1, 32803), (273, SHORT, 2, struct.pack(">HH", head, head + 4)), (277, SHORT, 1, 1),
        (279, SHORT, 2, struct.pack(">HH", 4, 4)), (33422, BYTE, 4, bytes([1, 0, 2, 1])), (50717, SHORT, 1, 4095),
    ], [row0 + row1], big_endian=True))
    # 2 x 2 LinearRaw with 4 samples, 8-bit: the fourth sample is ignored.
    write("linear_rgb_2x2.dng", tiff([
        (256, SHORT, 1, 2), (257, SHORT, 1, 2), (258, SHORT, 4, ("blob", 1)), (262, SHORT, 1, 34892),
        (273, LONG, 1, ("blob", 0)), (277, SHORT, 1, 4), (279, LONG, 1, 16),
    ], [bytes(range(1, 17)), struct.pack("<HHHH", 8, 8, 8, 8)]))

    def jpeg(size, colour):
        return subprocess.run(["convert", "-size", size, "xc:" + colour, "-quality", "60", "jpeg:-"],
                              check=True, capture_output=True).stdout
    small, large = jpeg("16x12", "red"), jpeg("64x48", "blue")
    # A JPEG strip in IFD0 and a JPEG in a SubIFD, either way round.
    write("preview_subifd.dng", previews(small, large))
    write("preview_ifd0.dng", previews(large, small))
    return 0


def previews(first, second):
    small, large = first, second
    e = "<"
    # IFD0 at 8 with the thumbnail; the SubIFD after the blobs.
    ifd0 = [(254, LONG, 1, 1), (259, SHORT, 1, 7),
            (262, SHORT, 1, 6), (273, LONG, 1, None), (279, LONG, 1, len(small)), (330, LONG, 1, None)]
    ifd0_size = 2 + 12 * len(ifd0) + 4
    small_at = 8 + ifd0_size
    large_at = small_at + len(small) + (len(small) & 1)
    sub_at = large_at + len(large) + (len(large) & 1)
    out = b"II\x2a\x00" + struct.pack(e + "I", 8) + struct.pack(e + "H", len(ifd0))
    for tag, typ, count, value in ifd0:
        if tag == 273:
            value = small_at
        if tag == 330:
            value = sub_at
        field = struct.pack(e + "HH", value, 0) if typ == SHORT else struct.pack(e + "I", value)
        out += struct.pack(e + "HHI", tag, typ, count) + field
    out += struct.pack(e + "I", 0)
    out += small + (b"\x00" if len(small) & 1 else b"") + large + (b"\x00" if len(large) & 1 else b"")
    sub = [(254, LONG, 1, 1), (259, SHORT, 1, 6), (513, LONG, 1, large_at), (514, LONG, 1, len(large))]
    out += struct.pack(e + "H", len(sub))
    for tag, typ, count, value in sub:
        field = struct.pack(e + "HH", value, 0) if typ == SHORT else struct.pack(e + "I", value)
        out += struct.pack(e + "HHI", tag, typ, count) + field
    out += struct.pack(e + "I", 0)
    return out


if __name__ == "__main__":
    sys.exit(main())
