#!/usr/bin/python3
"""Writes the bridge tests' PDFs into a folder with reportlab:
  three.pdf  three A5 pages, "Bridge page N" on each and "lighthouse" on page 2 only
  one.pdf    one A5 page, "Single page"
  shapes.pdf three pages of filled shapes and words: A5, a wide letter page, and an A5 page the
             file turns a quarter (/Rotate 90)

usage: bridge_pdfs.py FOLDER
"""
import os
import sys

from reportlab.lib.pagesizes import A5, landscape, letter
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


def shapes(path):
    c = canvas.Canvas(path, pagesize=A5, invariant=1)
    c.setFillColorRGB(0.85, 0.1, 0.1)
    c.rect(40, 300, 200, 200, stroke=0, fill=1)
    c.setFillColorRGB(0, 0, 0)
    c.setFont("Helvetica-Bold", 28)
    c.drawString(50, 120, "Printed page one")
    c.showPage()
    c.setPageSize(landscape(letter))
    c.setFillColorRGB(0.1, 0.2, 0.8)
    c.circle(500, 300, 150, stroke=0, fill=1)
    c.setFillColorRGB(0, 0, 0)
    c.setFont("Helvetica-Bold", 28)
    c.drawString(40, 60, "A wide page")
    c.showPage()
    c.setPageSize(A5)
    c.setPageRotation(90)
    c.setFillColorRGB(0.1, 0.6, 0.2)
    c.rect(20, 20, 150, 300, stroke=0, fill=1)
    c.setFillColorRGB(0, 0, 0)
    c.setFont("Helvetica-Bold", 24)
    c.drawString(200, 500, "Turned")
    c.showPage()
    c.save()


def main():
    folder = sys.argv[1]
    write(os.path.join(folder, "three.pdf"),
          [["Bridge page 1"], ["Bridge page 2", "the lighthouse keeper"], ["Bridge page 3"]])
    write(os.path.join(folder, "one.pdf"), [["Single page"]])
    shapes(os.path.join(folder, "shapes.pdf"))


if __name__ == "__main__":
    main()
