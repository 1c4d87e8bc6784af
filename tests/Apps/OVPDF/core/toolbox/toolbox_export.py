#!/usr/bin/python3
"""Inputs and reference readings for the export, compress, repair and md2pdf tests.

make DIR          writes into DIR: notes.pdf (595 x 842, two pages of text, one line '<b>&"x"</b>', no
                  Title), scan.pdf (img2pdf of a 4000 x 3000 JPEG), mixed.pdf (reportlab: a
                  2000 x 1000 picture with transparent pixels, text, an outline entry, a filled
                  form field), small.pdf (img2pdf of a 100 x 100 JPEG of about 3 KB) and
                  thin.pdf (a 1000 x 3 opaque picture).
resample IN OUT SW SH TW TH
                  bilinear resampling of the RGBA file IN into OUT, written from the rule the
                  program follows, in numpy float32.
html FILE         the texts of the page sections' <pre> elements, as html.parser reads them,
                  each followed by a form feed.
outline FILE      the outline titles, one a line (pypdf).
fields FILE       the form fields as name=value, one a line (pypdf).
"""
import io
import os
import sys


def make(folder):
    import img2pdf
    import numpy as np
    import pikepdf
    from PIL import Image
    from reportlab.lib.pagesizes import A4
    from reportlab.lib.utils import ImageReader
    from reportlab.pdfgen import canvas

    notes = os.path.join(folder, "notes.pdf")
    c = canvas.Canvas(notes, pagesize=(595, 842))
    c.setFont("Helvetica", 12)
    c.drawString(72, 760, "First page of the notes")
    c.drawString(72, 740, '<b>&"x"</b>')
    c.showPage()
    c.setFont("Helvetica", 12)
    c.drawString(72, 760, "Second page closing words")
    c.showPage()
    c.save()
    with pikepdf.open(notes, allow_overwriting_input=True) as pdf:
        if "/Title" in pdf.docinfo:
            del pdf.docinfo["/Title"]
        pdf.save(notes)

    rng = np.random.default_rng(7)
    # A smooth picture with some grain: a scan-like JPEG.
    y, x = np.mgrid[0:3000, 0:4000]
    rgb = np.stack([(x * 255 // 4000), (y * 255 // 3000), ((x + y) * 255 // 7000)], axis=-1).astype(np.uint8)
    rgb = np.clip(rgb.astype(np.int16) + rng.integers(-6, 7, rgb.shape), 0, 255).astype(np.uint8)
    big = io.BytesIO()
    Image.fromarray(rgb).save(big, "JPEG", quality=95)
    with open(os.path.join(folder, "scan.pdf"), "wb") as f:
        f.write(img2pdf.convert(big.getvalue()))

    rgba = np.zeros((1000, 2000, 4), np.uint8)
    rgba[..., 0] = 200
    rgba[..., 1] = np.arange(2000, dtype=np.uint32)[None, :] * 255 // 2000
    rgba[..., 3] = 255
    rgba[:200, :400, 3] = 0
    mixed = os.path.join(folder, "mixed.pdf")
    c = canvas.Canvas(mixed, pagesize=A4)
    c.setFont("Helvetica", 12)
    c.drawString(72, 800, "Picture page with words kept")
    c.drawImage(ImageReader(Image.fromarray(rgba, "RGBA")), 72, 400, 400, 200, mask="auto")
    c.bookmarkPage("p1")
    c.addOutlineEntry("Picture chapter", "p1", level=0)
    c.acroForm.textfield(name="customer", value="Ada Lovelace", x=72, y=300, width=200, height=20)
    c.showPage()
    c.save()

    small = io.BytesIO()
    sy, sx = np.mgrid[0:100, 0:100]
    srgb = np.stack([sx * 2, sy * 2, (sx + sy)], axis=-1).astype(np.uint8)
    Image.fromarray(srgb).save(small, "JPEG", quality=60)
    with open(os.path.join(folder, "small.pdf"), "wb") as f:
        f.write(img2pdf.convert(small.getvalue()))

    trgb = np.zeros((3, 1000, 3), np.uint8)
    trgb[..., 1] = 128
    c = canvas.Canvas(os.path.join(folder, "thin.pdf"), pagesize=A4)
    c.drawImage(ImageReader(Image.fromarray(trgb)), 72, 400, 400, 30)
    c.showPage()
    c.save()

def resample(src, dst, sw, sh, tw, th):
    import numpy as np
    f32 = np.float32
    p = np.fromfile(src, np.uint8).reshape(sh, sw, 4).astype(f32)
    out = np.zeros((th, tw, 4), np.uint8)
    scale_x = f32(sw) / f32(tw)
    scale_y = f32(sh) / f32(th)
    one = f32(1)
    for ty in range(th):
        syf = max(f32(scale_y * (f32(ty) + f32(0.5)) - f32(0.5)), f32(0))
        y0 = int(syf)
        y1 = min(y0 + 1, sh - 1)
        fy = f32(syf - f32(y0))
        for tx in range(tw):
            sxf = max(f32(scale_x * (f32(tx) + f32(0.5)) - f32(0.5)), f32(0))
            x0 = int(sxf)
            x1 = min(x0 + 1, sw - 1)
            fx = f32(sxf - f32(x0))
            top = p[y0, x0] * (one - fx) + p[y0, x1] * fx
            bottom = p[y1, x0] * (one - fx) + p[y1, x1] * fx
            v = top * (one - fy) + bottom * fy + f32(0.5)
            out[ty, tx] = np.clip(v, 0, 255).astype(np.uint8)
    out.tofile(dst)


def html(path):
    from html.parser import HTMLParser

    class Pre(HTMLParser):
        def __init__(self):
            super().__init__(convert_charrefs=True)
            self.inside = False
            self.texts = []

        def handle_starttag(self, tag, attrs):
            if tag == "pre":
                self.inside = True
                self.texts.append("")

        def handle_endtag(self, tag):
            if tag == "pre":
                self.inside = False

        def handle_data(self, data):
            if self.inside:
                self.texts[-1] += data

    parser = Pre()
    with open(path, encoding="utf-8") as f:
        parser.feed(f.read())
    sys.stdout.write("".join(t + "\f" for t in parser.texts))


def outline(path):
    from pypdf import PdfReader

    def walk(items):
        for item in items:
            if isinstance(item, list):
                walk(item)
            else:
                print(item.title)

    walk(PdfReader(path).outline)


def fields(path):
    from pypdf import PdfReader
    for name, field in (PdfReader(path).get_fields() or {}).items():
        print("%s=%s" % (name, field.get("/V", "")))


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "make":
        make(sys.argv[2])
    elif command == "resample":
        resample(sys.argv[2], sys.argv[3], *[int(v) for v in sys.argv[4:8]])
    elif command == "html":
        html(sys.argv[2])
    elif command == "outline":
        outline(sys.argv[2])
    elif command == "fields":
        fields(sys.argv[2])
    else:
        sys.exit("unknown command")
