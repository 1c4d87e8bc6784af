#!/usr/bin/python3
"""Writes a scan-like PDF: one A4 page per picture, each page's picture a distinct JPEG.

    make_scan_copies.py PAGE.jpg PAGES OUT.pdf

Every page gets the same grey picture with a JPEG comment segment (0xFFFE, ITU T.81 B.2.4.5)
naming the page, so that no two picture streams are equal (a writer that merges duplicate
streams has nothing to merge) while each one still decodes to the same image.
"""
import struct
import sys


def jpeg_size(data):
    """Width and height from the first SOFn marker (ITU T.81 B.2.2)."""
    i = 2
    while i + 9 < len(data):
        if data[i] != 0xFF:
            raise ValueError("not a JPEG marker")
        marker = data[i + 1]
        length = struct.unpack(">H", data[i + 2:i + 4])[0]
        if marker in (0xC0, 0xC1, 0xC2):
            height, width = struct.unpack(">HH", data[i + 5:i + 9])
            return width, height, data[i + 9]
        i += 2 + length
    raise ValueError("no frame header")


def main():
    picture_path, pages, out_path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    picture = open(picture_path, "rb").read()
    width, height, components = jpeg_size(picture)
    colour = "/DeviceGray" if components == 1 else "/DeviceRGB"
    offsets = {}
    with open(out_path + ".part", "wb") as out:
        out.write(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")

        def obj(number, body, stream=None):
            offsets[number] = out.tell()
            out.write(b"%d 0 obj\n" % number + body)
            if stream is not None:
                out.write(b"\nstream\n" + stream + b"\nendstream")
            out.write(b"\nendobj\n")

        first = 3
        kids = []
        for page in range(pages):
            image, content, node = first + 3 * page, first + 3 * page + 1, first + 3 * page + 2
            note = b"page %d" % (page + 1)
            data = picture[:2] + b"\xff\xfe" + struct.pack(">H", len(note) + 2) + note + picture[2:]
            obj(image, b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace %s "
                b"/BitsPerComponent 8 /Filter /DCTDecode /Length %d >>" % (width, height, colour.encode(), len(data)),
                data)
            draw = b"q 595 0 0 842 0 0 cm /Im0 Do Q"
            obj(content, b"<< /Length %d >>" % len(draw), draw)
            obj(node, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents %d 0 R "
                b"/Resources << /XObject << /Im0 %d 0 R >> >> >>" % (content, image))
            kids.append(b"%d 0 R" % node)
        obj(1, b"<< /Type /Catalog /Pages 2 0 R >>")
        obj(2, b"<< /Type /Pages /Count %d /Kids [%s] >>" % (pages, b" ".join(kids)))
        size = first + 3 * pages
        xref = out.tell()
        out.write(b"xref\n0 %d\n0000000000 65535 f \n" % size)
        for number in range(1, size):
            out.write(b"%010d 00000 n \n" % offsets[number])
        out.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref))
    import os
    os.replace(out_path + ".part", out_path)


if __name__ == "__main__":
    main()
