#!/usr/bin/python3
"""Inputs and reference readings for the redact and diff tests.

make DIR          writes into DIR:
                  text.pdf     two A4 pages of Helvetica text (page 1: a keyword in two letter
                               cases, a phone number, an e-mail address, an ID number, a bank card,
                               an amount, a clean line and '$5' at 8 points; page 2: the keyword and
                               another phone number);
                  picture.pdf  one page whose text lies over a full-page picture;
                  form.pdf     Title and a filled form field holding the keyword, and a text line;
                  same3.pdf, more5.pdf   3 pages, and the same 3 pages followed by 2 more;
                  lines_a.pdf, lines_b.pdf   page 1: B moves a line; page 2: B repeats a line;
                  colour_a.pdf, colour_b.pdf 320 x 452 pages, equal text; B paints in red what
                               A paints in black: a 72-pixel block (page 1), a 73-pixel strip
                               (page 2), a 40-point word (page 3);
                  long_a.pdf, long_b.pdf     40 pages each, every page's line differs.
covers FILE       the covers of every page, one a line: 'page width height left bottom' (PDF
                  user space, page numbers from 1): 1 x 1 image placements (a page written from
                  its model) and the filled rectangles of a page's last content stream (a
                  carried page, whose covers are drawn after its own content).
previews REPLY DIR  writes each non-empty diff_preview of the JSON reply in file REPLY to
                  DIR/page<N>.png and prints 'N visual_diff_pct red_pixels' for each.
multiset DIR SEED  writes DIR/ms_a.pdf and DIR/ms_b.pdf with random lines from a small vocabulary
                  (duplicates and moves included) and prints the reference: one line per page
                  'page<TAB>added<TAB>removed' with the lines sorted and joined by '|'.
"""
import base64
import collections
import io
import json
import os
import random
import sys

KEYWORD_LINES = [
    "Project Secret plan for SECRET launch",
    "Call 13812345678 today",
    "Mail ada.lovelace@example.com now",
    "ID 11010519491231002X end",
    "Card 6222021234567890123 ok",
    "Total $1,234.50 due",
    "Nothing to hide here",
]


def text_pages(c, pages):
    for lines in pages:
        c.setFont("Helvetica", 12)
        for i, line in enumerate(lines):
            c.drawString(72, 780 - 20 * i, line)
        c.showPage()


def make(folder):
    import numpy as np
    from PIL import Image
    from reportlab.lib.utils import ImageReader
    from reportlab.pdfgen import canvas

    def path(name):
        return os.path.join(folder, name)

    c = canvas.Canvas(path("text.pdf"), pagesize=(595, 842))
    c.setFont("Helvetica", 12)
    for i, line in enumerate(KEYWORD_LINES):
        c.drawString(72, 780 - 24 * i, line)
    c.setFont("Helvetica", 8)
    c.drawString(300, 500, "$5")
    c.showPage()
    c.setFont("Helvetica", 12)
    c.drawString(72, 780, "Secret second page")
    c.drawString(72, 756, "Call 13987654321")
    c.showPage()
    c.save()

    # A letterhead-like picture over the whole page: light grey with a darker band.
    rgb = np.full((842, 595, 3), 225, np.uint8)
    rgb[300:400, :, :] = 170
    c = canvas.Canvas(path("picture.pdf"), pagesize=(595, 842))
    c.drawImage(ImageReader(Image.fromarray(rgb, "RGB")), 0, 0, 595, 842)
    c.setFont("Helvetica", 12)
    c.setFillColorRGB(0, 0, 0)
    c.drawString(72, 700, "Secret over picture")
    c.drawString(72, 480, "Call 13812345678 now")
    c.showPage()
    c.save()

    c = canvas.Canvas(path("form.pdf"), pagesize=(595, 842))
    c.setTitle("Secret report")
    c.setFont("Helvetica", 12)
    c.drawString(72, 780, "Secret body text")
    c.acroForm.textfield(name="note", value="Secret value", x=72, y=600, width=200, height=20)
    c.showPage()
    c.save()

    pages = [["Page %d line %d" % (p, i) for i in range(1, 4)] for p in range(1, 6)]
    c = canvas.Canvas(path("same3.pdf"), pagesize=(595, 842))
    text_pages(c, pages[:3])
    c.save()
    c = canvas.Canvas(path("more5.pdf"), pagesize=(595, 842))
    text_pages(c, pages)
    c.save()

    c = canvas.Canvas(path("lines_a.pdf"), pagesize=(595, 842))
    text_pages(c, [["alpha", "beta", "gamma"], ["one", "two", "three"]])
    c.save()
    c = canvas.Canvas(path("lines_b.pdf"), pagesize=(595, 842))
    text_pages(c, [["gamma", "alpha", "beta"], ["one", "two", "two", "three"]])
    c.save()

    # One point is one pixel of the 320 x 452 comparison rendering.
    for name, colour in (("colour_a.pdf", (0, 0, 0)), ("colour_b.pdf", (1, 0, 0))):
        c = canvas.Canvas(path(name), pagesize=(320, 452))
        for rect in ((100, 200, 8, 9), (100, 200, 73, 1), None):
            c.setFillColorRGB(0, 0, 0)
            c.setFont("Helvetica", 12)
            c.drawString(20, 420, "Equal words on every page")
            c.setFillColorRGB(*colour)
            if rect:
                c.rect(*rect, stroke=0, fill=1)
            else:
                c.setFont("Helvetica", 40)
                c.drawString(20, 300, "Word")
            c.showPage()
        c.save()

    for name, tag in (("long_a.pdf", "old"), ("long_b.pdf", "new")):
        c = canvas.Canvas(path(name), pagesize=(595, 842))
        text_pages(c, [["Page %d %s text" % (p, tag)] for p in range(1, 41)])
        c.save()


def covers(pdf_path):
    import pikepdf

    with pikepdf.open(pdf_path) as pdf:
        for number, page in enumerate(pdf.pages, 1):
            xobjects = page.obj.get("/Resources", {}).get("/XObject", {})
            ones = {str(k) for k, v in xobjects.items() if int(v.get("/Width", 0)) == 1 and int(v.get("/Height", 0)) == 1}
            stack, matrix = [], [1, 0, 0, 1, 0, 0]
            for operands, operator in pikepdf.parse_content_stream(page):
                op = str(operator)
                if op == "q":
                    stack.append(matrix)
                elif op == "Q":
                    matrix = stack.pop() if stack else [1, 0, 0, 1, 0, 0]
                elif op == "cm":
                    a, b, cc, d, e, f = (float(x) for x in operands)
                    m = matrix
                    matrix = [a * m[0] + b * m[2], a * m[1] + b * m[3], cc * m[0] + d * m[2],
                              cc * m[1] + d * m[3], e * m[0] + f * m[2] + m[4], e * m[1] + f * m[3] + m[5]]
                elif op == "Do" and str(operands[0]) in ones:
                    print("%d %.2f %.2f %.2f %.2f" % (number, matrix[0], matrix[3], matrix[4], matrix[5]))
            contents = page.obj.get("/Contents")
            if isinstance(contents, pikepdf.Array) and len(contents) > 1:
                rects = []
                for operands, operator in pikepdf.parse_content_stream(contents[len(contents) - 1]):
                    op = str(operator)
                    if op == "re":
                        rects.append([float(x) for x in operands])
                    elif op == "f":
                        for x, y, w, h in rects:
                            print("%d %.2f %.2f %.2f %.2f" % (number, w, h, x, y))
                        rects = []


def previews(reply_path, folder):
    from PIL import Image

    with open(reply_path, encoding="utf-8") as f:
        reply = json.load(f)
    prefix = "data:image/png;base64,"
    for entry in reply["page_diffs"]:
        uri = entry["diff_preview"]
        if not uri:
            continue
        if not uri.startswith(prefix):
            print("bad-prefix %d" % entry["page"])
            continue
        png = base64.b64decode(uri[len(prefix):], validate=True)
        out = os.path.join(folder, "page%d.png" % entry["page"])
        with open(out, "wb") as f:
            f.write(png)
        image = Image.open(io.BytesIO(png)).convert("RGBA")
        red = sum(1 for p in image.getdata() if p == (239, 68, 68, 255))
        print("%d %.2f %d" % (entry["page"], entry["visual_diff_pct"], red))


def multiset(folder, seed):
    from reportlab.pdfgen import canvas

    rng = random.Random(seed)
    vocabulary = ["line %s" % w for w in ("red", "green", "blue", "cyan", "teal", "gold", "grey", "navy")]
    pages_a, pages_b = [], []
    for _ in range(rng.randint(2, 5)):
        a = [rng.choice(vocabulary) for _ in range(rng.randint(0, 12))]
        b = list(a)
        for _ in range(rng.randint(0, 6)):
            action = rng.randrange(4)
            if action == 0 and b:
                b.pop(rng.randrange(len(b)))
            elif action == 1:
                b.insert(rng.randrange(len(b) + 1), rng.choice(vocabulary))
            elif action == 2 and b:
                b.insert(rng.randrange(len(b) + 1), rng.choice(b))
            elif b:
                b.insert(rng.randrange(len(b) + 1), b.pop(rng.randrange(len(b))))
        pages_a.append(a)
        pages_b.append(b)
    if rng.randrange(2):
        pages_b.append([rng.choice(vocabulary) for _ in range(3)])
    for name, pages in (("ms_a.pdf", pages_a), ("ms_b.pdf", pages_b)):
        c = canvas.Canvas(os.path.join(folder, name), pagesize=(595, 842))
        for lines in pages:
            c.setFont("Helvetica", 12)
            for i, line in enumerate(lines):
                c.drawString(72, 780 - 20 * i, line)
            c.showPage()
        c.save()
    for p in range(max(len(pages_a), len(pages_b))):
        a = collections.Counter(pages_a[p] if p < len(pages_a) else [])
        b = collections.Counter(pages_b[p] if p < len(pages_b) else [])
        added = sorted((b - a).elements())
        removed = sorted((a - b).elements())
        print("%d\t%s\t%s" % (p + 1, "|".join(added), "|".join(removed)))


if __name__ == "__main__":
    command = sys.argv[1]
    if command == "make":
        make(sys.argv[2])
    elif command == "covers":
        covers(sys.argv[2])
    elif command == "previews":
        previews(sys.argv[2], sys.argv[3])
    elif command == "multiset":
        multiset(sys.argv[2], int(sys.argv[3]))
    else:
        sys.exit("unknown command " + command)
