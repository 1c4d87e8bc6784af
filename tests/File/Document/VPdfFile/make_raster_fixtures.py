#!/usr/bin/python3
"""Writes the text-free drawing fixtures of the raster renderer tests into the folder given as the
only argument: filled and stroked rectangles, lines of several widths, curves, even-odd fills,
images, and the same page at every rotation. Run at test time with Debian's python3-reportlab."""
import os
import sys

from reportlab.lib.utils import ImageReader
from reportlab.pdfgen import canvas

try:
    from PIL import Image
except ImportError:  # images need PIL; the other pages do not
    Image = None

out = sys.argv[1]


def page(name, draw, size=(400, 300), rotate=0):
    c = canvas.Canvas(os.path.join(out, name), pagesize=size)
    if rotate:
        c.setPageRotation(rotate)
    draw(c)
    c.showPage()
    c.save()


def rectangles(c):
    c.setFillColorRGB(0.9, 0.2, 0.1)
    c.rect(20, 20, 120, 80, stroke=0, fill=1)
    c.setFillColorRGB(0.1, 0.3, 0.8)
    c.rect(180, 40, 150, 200, stroke=0, fill=1)
    c.setStrokeColorRGB(0, 0.5, 0)
    c.setLineWidth(4)
    c.rect(40, 150, 100, 100, stroke=1, fill=0)


def lines(c):
    c.setStrokeColorRGB(0, 0, 0)
    y = 30
    for width in (1, 2, 3, 5, 8, 12):
        c.setLineWidth(width)
        c.line(30, y, 370, y)
        y += 40
    c.setLineWidth(3)
    c.line(30, 280, 370, 20)


def curves(c):
    # Curves are flattened into eight chords each, so the shapes are kept to sizes where that
    # stays within a pixel or so of the true curve.
    c.setFillColorRGB(0.2, 0.6, 0.3)
    c.circle(80, 80, 40, stroke=0, fill=1)
    c.ellipse(150, 180, 250, 260, stroke=0, fill=1)
    c.setStrokeColorRGB(0.5, 0, 0.5)
    c.setLineWidth(2)
    c.circle(300, 90, 50, stroke=1, fill=0)
    p = c.beginPath()
    p.moveTo(30, 150)
    p.curveTo(60, 120, 90, 190, 120, 150)
    p.curveTo(150, 110, 180, 190, 210, 150)
    c.drawPath(p, stroke=1, fill=0)


def even_odd(c):
    c.setFillColorRGB(0.1, 0.1, 0.5)
    p = c.beginPath()
    p.moveTo(50, 30)
    p.lineTo(350, 30)
    p.lineTo(350, 270)
    p.lineTo(50, 270)
    p.close()
    p.moveTo(120, 90)
    p.lineTo(280, 90)
    p.lineTo(280, 210)
    p.lineTo(120, 210)
    p.close()
    c.drawPath(p, stroke=0, fill=1, fillMode=0)  # 0: even-odd
    p = c.beginPath()
    p.moveTo(200, 60)
    p.lineTo(260, 240)
    p.lineTo(110, 130)
    p.lineTo(290, 130)
    p.lineTo(140, 240)
    p.close()
    c.setFillColorRGB(0.9, 0.7, 0.1)
    c.drawPath(p, stroke=0, fill=1, fillMode=0)


def images(c):
    if Image is None:
        return
    small = Image.new("RGB", (4, 3))
    colours = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (0, 255, 255), (255, 0, 255)]
    for y in range(3):
        for x in range(4):
            small.putpixel((x, y), colours[(x + 2 * y) % len(colours)])
    c.drawImage(ImageReader(small), 30, 30, width=160, height=120)
    gradient = Image.new("RGB", (64, 64))
    for y in range(64):
        for x in range(64):
            gradient.putpixel((x, y), (x * 4, y * 4, 128))
    c.drawImage(ImageReader(gradient), 220, 100, width=150, height=150)


def mixed(c):
    rectangles(c)
    c.setStrokeColorRGB(0.8, 0.4, 0)
    c.setLineWidth(6)
    c.line(10, 10, 390, 290)


page("rectangles.pdf", rectangles)
page("lines.pdf", lines)
page("curves.pdf", curves)
page("evenodd.pdf", even_odd)
page("images.pdf", images)
for rotate in (0, 90, 180, 270):
    page("rotate%d.pdf" % rotate, mixed, rotate=rotate)
