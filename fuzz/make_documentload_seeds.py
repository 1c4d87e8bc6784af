#!/usr/bin/python3
"""Writes the seeds of fuzz/documentload.cpp: one file of every family, each behind the byte that
picks its ending (0: none, so the format is sniffed). Run from the repository root."""
import os
import subprocess
import sys
import tempfile

c = "fuzz/corpus/"
out = c + "documentload/"


def rd(p):
    with open(p, "rb") as f:
        return f.read()


def main():
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory() as t:
        subprocess.check_call([sys.executable, "tests/Apps/OVPDF/core/document/session_fixtures.py", t])
        epub = rd(c + "epub/pandoc-epub2.epub.seed")[1:]  # that target's first byte picks raw bytes
        seeds = {
            "sniff-pdf": (0, rd(c + "pdfload/qpdf-minimal.pdf")),
            "pdf-damaged": (1, rd(c + "pdfload/qpdf-bad5.pdf")),
            "pdf-encrypted": (1, rd(c + "pdfload/qpdf-enc-R3_V2_U_view_O_master.pdf")),
            "pdf-rotated": (1, rd(c + "pdfload/qpdf-minimal-rotated.pdf")),
            "sniff-epub": (0, epub),
            "epub": (2, epub),
            "fb2": (3, rd(c + "fb2/utf8.fb2")),
            "fb2-cp1251": (3, rd(c + "fb2/cp1251.fb2")),
            "mobi": (4, rd(t + "/book.mobi")),
            "sniff-mobi": (0, rd(t + "/book.mobi")),
            "cbz": (5, rd(c + "comic/s1.cbz")),
            "cbt": (6, rd(c + "comic/s3.cbt")),
            "xps": (7, rd(c + "xps/x1.xps")),
            "md": (8, rd(c + "textlayout/markdown.md")),
            "txt": (9, rd(t + "/notes.txt")),
        }
        for name, (pick, data) in seeds.items():
            with open(out + name, "wb") as f:
                f.write(bytes([pick]) + data)


if __name__ == "__main__":
    main()
