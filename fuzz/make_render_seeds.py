#!/usr/bin/python3
"""Makes the seeds of the pdftruetype and pdfrender fuzz targets (run from the repository root with
Debian's python3-fonttools, python3-reportlab and the DejaVu and Liberation fonts installed):
small subsets of real TrueType fonts with composite glyphs and format 4 and 12 cmaps, and small
PDF pages with drawings, an image and embedded TrueType text."""
import os
import subprocess
import sys

from fontTools import subset
from fontTools.ttLib import TTFont
from fontTools.ttLib.tables._c_m_a_p import CmapSubtable

fonts = "fuzz/corpus/pdftruetype"
pages = "fuzz/corpus/pdfrender"


def subset_font(source, target, text, with_format12=False):
    options = subset.Options()
    options.hinting = False
    options.layout_features = []
    options.notdef_outline = True
    options.drop_tables += ["GSUB", "GPOS", "GDEF", "kern", "name", "post", "OS/2", "FFTM"]
    font = TTFont(source)
    subsetter = subset.Subsetter(options)
    subsetter.populate(text=text)
    subsetter.subset(font)
    if with_format12:
        table = CmapSubtable.newSubtable(12)
        table.platformID, table.platEncID, table.language = 3, 10, 0
        mapping = dict(font.getBestCmap())
        mapping[0x1F600] = mapping[ord(text[0])]
        table.cmap = mapping
        font["cmap"].tables.append(table)
    font.save(target)


subset_font("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", fonts + "/dejavu-subset.ttf", "A\u00e9%&\u01fa")
subset_font("/usr/share/fonts/truetype/liberation2/LiberationSerif-Regular.ttf",
            fonts + "/liberation-subset.ttf", "g\u00c5\u0153", with_format12=True)

subprocess.run(["/usr/bin/python3", "tests/File/Document/VPdfFile/make_raster_fixtures.py", pages], check=True)
for name in ("rotate0.pdf", "rotate180.pdf", "rectangles.pdf"):
    os.remove(os.path.join(pages, name))

from reportlab.pdfbase import pdfmetrics
from reportlab.pdfbase.ttfonts import TTFont as ReportlabTTFont
from reportlab.pdfgen import canvas

pdfmetrics.registerFont(ReportlabTTFont("Sans", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"))
c = canvas.Canvas(os.path.join(pages, "truetype-text.pdf"), pagesize=(200, 100))
c.setFont("Sans", 14)
c.drawString(10, 60, "Ag \u00e9\u00e8 %&")
c.setFont("Helvetica", 4)
c.drawString(10, 20, "tiny text")
c.showPage()
c.save()
sys.exit(0)
