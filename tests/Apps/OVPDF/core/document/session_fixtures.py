#!/usr/bin/python3
"""Writes small documents of the formats without a built-in sample into a folder: plain text,
Markdown, a PalmDOC e-book (MOBI), an XPS package and a tar comic archive (CBT).

usage: session_fixtures.py FOLDER
"""
import io
import struct
import sys
import tarfile
import zipfile
import zlib

WORDS = "Harbour lights shine over the quiet water while the keeper reads his logbook."


def palmdoc(text):
    body = text.encode("utf-8")
    record0 = struct.pack(">HHIHHHH", 1, 0, len(body), 1, 4096, 0, 0)
    records = [record0, body]
    header = b"Session Book".ljust(32, b"\0")
    header += struct.pack(">HHIIIIII", 0, 0, 0, 0, 0, 0, 0, 0)
    header += b"TEXtREAd"
    header += struct.pack(">IIH", 0, 0, len(records))
    offset = len(header) + 8 * len(records) + 2
    for i, r in enumerate(records):
        header += struct.pack(">II", offset, i)
        offset += len(r)
    return header + b"\0\0" + b"".join(records)


def xps():
    fixed = "http://schemas.microsoft.com/xps/2005/06"
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("[Content_Types].xml",
                   '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/'
                   'package/2006/content-types"><Default Extension="rels" ContentType="application/'
                   'vnd.openxmlformats-package.relationships+xml"/><Default Extension="fdseq" ContentType='
                   '"application/vnd.ms-package.xps-fixeddocumentsequence+xml"/><Default Extension="fdoc" '
                   'ContentType="application/vnd.ms-package.xps-fixeddocument+xml"/><Default Extension='
                   '"fpage" ContentType="application/vnd.ms-package.xps-fixedpage+xml"/></Types>')
        z.writestr("_rels/.rels",
                   '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.'
                   'org/package/2006/relationships"><Relationship Id="R1" Type="' + fixed +
                   '/fixedrepresentation" Target="/FixedDocumentSequence.fdseq"/></Relationships>')
        z.writestr("FixedDocumentSequence.fdseq",
                   '<FixedDocumentSequence xmlns="' + fixed + '"><DocumentReference '
                   'Source="/Documents/1/FixedDocument.fdoc"/></FixedDocumentSequence>')
        z.writestr("Documents/1/FixedDocument.fdoc",
                   '<FixedDocument xmlns="' + fixed + '"><PageContent Source="Pages/1.fpage"/></FixedDocument>')
        z.writestr("Documents/1/Pages/1.fpage",
                   '<FixedPage xmlns="' + fixed + '" Width="816" Height="1056">'
                   '<Path Data="M 10,10 L 200,10 L 200,200 Z" Fill="#FF3366CC"/></FixedPage>')
    return out.getvalue()


def png(width, height):
    raw = b"".join(b"\0" + bytes([200, 40, 40]) * width for _ in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def cbt():
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w", format=tarfile.USTAR_FORMAT) as t:
        for i in (1, 2):
            data = png(60, 90)
            info = tarfile.TarInfo("page%02d.png" % i)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
    return out.getvalue()


def main():
    folder = sys.argv[1]
    files = {
        "notes.txt": (WORDS + "\n") * 20,
        "readme.md": "# Harbour\n\n" + (WORDS + "\n\n") * 10,
        "book.mobi": palmdoc((WORDS + " ") * 30),
        "doc.xps": xps(),
        "comic.cbt": cbt(),
    }
    for name, data in files.items():
        with open(folder + "/" + name, "wb") as f:
            f.write(data.encode("utf-8") if isinstance(data, str) else data)


if __name__ == "__main__":
    main()
