#!/usr/bin/env python3
"""Makes the page tests' documents in the folder given: mixed.pdf (mixed page sizes and
rotations, an outline, a page link and a web link, text that looks like markup), long.pdf (300
pages), locked.pdf (mixed.pdf encrypted by qpdf, user password "secret"), forms.pdf (an AcroForm)
and notes.txt (a document that is no PDF).
usage: make_fixtures.py FOLDER"""
import os, subprocess, sys
from reportlab.lib.pagesizes import A4, letter, landscape
from reportlab.pdfgen import canvas

out = sys.argv[1]
HOSTILE = '<script>window.__ovPwned=1</script><img src=x onerror="window.__ovPwned=2"> & "quotes"'

c = canvas.Canvas(os.path.join(out, 'mixed.pdf'), pagesize=A4)
# The canvas writes a rotated page's media box turned by the rotation: page 3 is a landscape box
# turned upright, page 5 an upright box turned on its side.
sizes = [(A4, 0), (landscape(letter), 0), (A4, 90), ((300, 500), 0), (landscape(A4), 270)]
for i, (size, rotate) in enumerate(sizes, 1):
    c.setPageSize(size)
    c.setPageRotation(rotate)
    c.bookmarkPage('p%d' % i)
    c.addOutlineEntry('Chapter %d' % i, 'p%d' % i, level=0)
    c.setFont('Helvetica', 14)
    c.drawString(72, size[1] - 72, 'Page %d' % i)
    if i == 1:
        c.drawString(72, size[1] - 100, HOSTILE)
        c.linkAbsolute('to page 4', 'p4', (72, 300, 272, 340))
        c.drawString(76, 310, 'Go to page 4')
        c.linkURL('https://example.org/', (72, 200, 272, 240), relative=0)
        c.drawString(76, 210, 'example.org')
    c.showPage()
c.save()

c = canvas.Canvas(os.path.join(out, 'long.pdf'), pagesize=A4)
for i in range(1, 301):
    c.setFont('Helvetica', 24)
    c.drawString(72, 700, 'Long page %d' % i)
    c.showPage()
c.save()

subprocess.run(['qpdf', '--encrypt', 'secret', 'owner', '256', '--', os.path.join(out, 'mixed.pdf'),
                os.path.join(out, 'locked.pdf')], check=True)

# forms.pdf: an AcroForm with a text field, a check box, a read-only text field and a signature
# field (reportlab has no signature widget; pikepdf adds one).
c = canvas.Canvas(os.path.join(out, 'forms.pdf'), pagesize=A4)
c.setFont('Helvetica', 12)
c.drawString(72, 760, 'Name')
c.acroForm.textfield(name='name', value='Ada', x=150, y=750, width=200, height=20)
c.drawString(72, 720, 'Agree')
c.acroForm.checkbox(name='agree', checked=False, x=150, y=712, size=16)
c.drawString(72, 680, 'Code')
c.acroForm.textfield(name='code', value='X-1', x=150, y=670, width=200, height=20, fieldFlags='readOnly')
c.showPage()
c.save()

import pikepdf
with pikepdf.open(os.path.join(out, 'forms.pdf'), allow_overwriting_input=True) as pdf:
    page = pdf.pages[0]
    sig = pdf.make_indirect(pikepdf.Dictionary(Type=pikepdf.Name.Annot, Subtype=pikepdf.Name.Widget,
                                               FT=pikepdf.Name.Sig, T=pikepdf.String('signature'),
                                               Rect=[150, 600, 350, 640], F=4, P=page.obj))
    page.obj.Annots.append(sig)
    pdf.Root.AcroForm.Fields.append(sig)
    pdf.save(os.path.join(out, 'forms.pdf'))

# notes.txt: a document that is no PDF (the reader converts it when it opens it).
with open(os.path.join(out, 'notes.txt'), 'w') as f:
    f.write('Plain text notes\n')

# search.pdf: the word "needle" twice on page 1 and once on page 3, page 2 without it; the
# positions are read back with pdftotext -bbox by the search test.
c = canvas.Canvas(os.path.join(out, 'search.pdf'), pagesize=A4)
for words in [[(72, 700, 'a needle here'), (300, 200, 'needle again')], [(72, 700, 'nothing to find')],
              [(150, 400, 'last needle')]]:
    c.setFont('Helvetica', 18)
    for x, y, text in words:
        c.drawString(x, y, text)
    c.showPage()
c.save()

# words.pdf: a word hyphenated at a line end ("hyphen-" / "ated") and a word the page draws as
# other glyphs ("Xq7") with /ActualText "Reiwa" (ISO 32000-1 section 14.9.4).
with pikepdf.new() as pdf:
    pdf.add_blank_page(page_size=(595, 842))
    page = pdf.pages[0]
    page.obj.Resources = pikepdf.Dictionary(Font=pikepdf.Dictionary(F1=pikepdf.Dictionary(
        Type=pikepdf.Name.Font, Subtype=pikepdf.Name.Type1, BaseFont=pikepdf.Name.Helvetica)))
    page.obj.Contents = pdf.make_stream(
        b'BT /F1 18 Tf 72 700 Td (A word hyphen-) Tj 0 -24 Td (ated here) Tj 0 -48 Td (Era ) Tj '
        b'/Span << /ActualText (Reiwa) >> BDC (Xq7) Tj EMC ( begins) Tj ET')
    pdf.save(os.path.join(out, 'words.pdf'))

# other.pdf: two A4 pages whose text differs from mixed.pdf's (a comparison with differences).
c = canvas.Canvas(os.path.join(out, 'other.pdf'), pagesize=A4)
for i in range(1, 3):
    c.setFont('Helvetica', 14)
    c.drawString(72, A4[1] - 72, 'Other page %d' % i)
    c.drawString(72, A4[1] - 100, 'A line only this file has')
    c.showPage()
c.save()

# images.pdf: one A4 page with two pictures (40 x 30 and 20 x 50 pixels); new.png: a 64 x 64
# picture to put in place of one of them.
from PIL import Image
from reportlab.lib.utils import ImageReader
c = canvas.Canvas(os.path.join(out, 'images.pdf'), pagesize=A4)
c.drawImage(ImageReader(Image.new('RGB', (40, 30), (220, 30, 30))), 72, 600, 120, 90)
c.drawImage(ImageReader(Image.new('RGB', (20, 50), (30, 30, 220))), 300, 600, 60, 150)
c.showPage()
c.save()
Image.new('RGB', (64, 64), (30, 200, 30)).save(os.path.join(out, 'new.png'))

# rotated.pdf: one A4 page shown turned by /Rotate 90, with the word "CLICK" under a link; the
# overlay test compares the link and search boxes with pdftotext -bbox, which gives the word's box
# on the page as shown.
c = canvas.Canvas(os.path.join(out, 'rotated.pdf'), pagesize=A4)
c.setFont('Helvetica', 20)
c.drawString(100, 700, 'CLICK')
c.linkURL('https://example.org/', (95, 690, 170, 722), relative=0)
c.showPage()
c.save()
with pikepdf.open(os.path.join(out, 'rotated.pdf'), allow_overwriting_input=True) as pdf:
    pdf.pages[0].obj.Rotate = 90
    pdf.save(os.path.join(out, 'rotated.pdf'))
