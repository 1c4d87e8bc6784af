#!/usr/bin/python3
"""Writes the bridge tests' PDFs into a folder with reportlab:
  three.pdf  three A5 pages, "Bridge page N" on each and "lighthouse" on page 2 only
  one.pdf    one A5 page, "Single page"

usage: bridge_pdfs.py FOLDER
"""
import os
import sys

from reportlab.lib.pagesizes import A5
from reportlab.pdfgen import canvas


def write(path, pages):
    c = canvas.Canvas(path, pagesize=A5, invariant=1)
    for lines in pages:
        c.setFont("Helvetica", 14)
        y = A5[1] - 72
        for line in lines:
            c.drawString(72, y, line)
            y -= 20
        c.showPage()
    c.save()


def main():
    folder = sys.argv[1]
    write(os.path.join(folder, "three.pdf"),
          [["Bridge page 1"], ["Bridge page 2", "the lighthouse keeper"], ["Bridge page 3"]])
    write(os.path.join(folder, "one.pdf"), [["Single page"]])


if __name__ == "__main__":
    main()
