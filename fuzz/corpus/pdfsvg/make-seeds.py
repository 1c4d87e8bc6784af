#!/usr/bin/python3
"""Writes the reportlab seeds of the pdfsvg fuzz target into this folder: text with markup
characters, paths of every kind, a small image, annotations and an embedded TrueType font.
The other seeds are copies of pdfload seeds.

usage: /usr/bin/python3 make-seeds.py
"""
import os

from reportlab.lib.utils import ImageReader
from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.ttfonts import TTFont
from reportlab.pdfgen import canvas

HERE = os.path.dirname(os.path.abspath(__file__))


def markup():
    c = canvas.Canvas(os.path.join(HERE, "rl-markup.pdf"), pagesize=(300, 200), pageCompression=0)
    c.setFont("Courier-Bold", 10)
    c.drawString(10, 180, "<script>alert(1)</script> & ]]> \"'")
    c.setFillColorRGB(0.2, 0.4, 0.6)
    c.rect(10, 10, 50, 30, fill=1)
    p = c.beginPath()
    p.moveTo(100, 10)
    p.curveTo(120, 60, 140, -20, 160, 30)
    p.lineTo(200, 30)
    p.close()
    c.drawPath(p, stroke=1, fill=1)
    c.linkURL("javascript:alert(1)", (10, 150, 100, 170))
    c.showPage()
    c.setPageRotation(90)
    c.drawString(10, 100, "second page, turned")
    c.showPage()
    c.save()


def truetype():
    path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
    if not os.path.exists(path):
        return
    pdfmetrics.registerFont(TTFont("DejaVu", path))
    c = canvas.Canvas(os.path.join(HERE, "rl-truetype.pdf"), pagesize=(200, 100))
    c.setFont("DejaVu", 14)
    c.drawString(10, 50, "Abc \u00e9\u03b1\u0416 <&>")
    c.showPage()
    c.save()


def image():
    try:
        from PIL import Image
    except ImportError:
        return
    im = Image.new("RGB", (4, 3), (200, 30, 40))
    c = canvas.Canvas(os.path.join(HERE, "rl-image.pdf"), pagesize=(100, 100))
    c.drawImage(ImageReader(im), 10, 10, 40, 30)
    c.showPage()
    c.save()


markup()
truetype()
image()
