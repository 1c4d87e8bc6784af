#!/usr/bin/python3
"""Inputs and reference readings for the seal, signature-record and content-edit tests.

make DIR          writes into DIR: a4.pdf (A4, one page of text), small.pdf (100 x 100 points),
                  three.pdf (three A4 pages), runs.pdf (two pages of short text runs), images.pdf
                  (A4 with two pictures), keywords.pdf (a plain file whose Keywords hold the record
                  marker), seal.jpg (a red disc on white, opaque), seal.png (translucent RGBA),
                  seal.bmp, photo.jpg and wide.png (1000 x 500).
star SIDE OUT     the star seal of SIDE pixels as raw RGBA, computed in double precision from its
                  definition: two rings and a ten-vertex star filled by the even-odd rule.
trace PDF PAGE    what mutool trace draws on page PAGE (1-based), in page coordinates with the
                  origin at the top-left corner: "image X Y W H PIXW PIXH" per image and
                  "text X BASELINE SIZE TEXT" per text span.
rgba PDF PAGE DIR every image XObject of page PAGE, in resource-name order, as DIR/<n>.rgba (RGB
                  and the soft mask's alpha, 255 without one); prints "n W H SMASK FILTER".
fields PDF        one JSON object: the form fields (name, type, flags, value, 0-based page of the
                  widget) and the Keywords, as pypdf reads them.
sha256 FILE       hashlib's SHA-256 of the file's bytes.
pixels IMAGE OUT  the image as Pillow decodes it, as raw RGBA.
"""
import hashlib
import json
import math
import os
import re
import subprocess
import sys


def make(folder):
    from PIL import Image, ImageDraw
    from reportlab.lib.pagesizes import A4
    from reportlab.pdfgen import canvas

    def path(name):
        return os.path.join(folder, name)

    c = canvas.Canvas(path("a4.pdf"), pagesize=(595, 842))
    c.setFont("Helvetica", 12)
    c.drawString(72, 760, "Contract page with some words to be sealed")
    c.save()

    c = canvas.Canvas(path("small.pdf"), pagesize=(100, 100))
    c.setFont("Helvetica", 8)
    c.drawString(10, 80, "tiny")
    c.save()

    c = canvas.Canvas(path("three.pdf"), pagesize=(595, 842))
    for page in range(3):
        c.setFont("Helvetica", 12)
        c.drawString(72, 760, "Page %d of the three page file" % (page + 1))
        c.showPage()
    c.save()

    c = canvas.Canvas(path("runs.pdf"), pagesize=A4)
    c.setFont("Helvetica", 12)
    c.drawString(72, 760, "aaaa")
    c.drawString(72, 730, "Invoice total 100 EUR")
    c.drawString(72, 700, "aaa")
    c.showPage()
    c.setFont("Helvetica", 12)
    c.drawString(72, 760, "Second page aaaa")
    c.save()

    picture = Image.new("RGB", (60, 40), (20, 120, 200))
    picture.save(path("first.png"))
    Image.new("RGB", (30, 30), (200, 60, 20)).save(path("second.png"))
    c = canvas.Canvas(path("images.pdf"), pagesize=(595, 842))
    c.drawImage(path("first.png"), 100, 500, width=240, height=160)
    c.drawImage(path("second.png"), 380, 200, width=90, height=90)
    c.setFont("Helvetica", 12)
    c.drawString(72, 760, "A page with two pictures")
    c.save()
    os.remove(path("first.png"))
    os.remove(path("second.png"))

    c = canvas.Canvas(path("keywords.pdf"), pagesize=A4)
    c.setKeywords("draft; OVPDF_SIG_SHA256=0123;SIGNER=someone")
    c.setFont("Helvetica", 12)
    c.drawString(72, 760, "Keywords only")
    c.save()

    seal = Image.new("RGB", (160, 120), (255, 255, 255))
    ImageDraw.Draw(seal).ellipse((30, 10, 130, 110), fill=(200, 20, 30))
    seal.save(path("seal.jpg"), quality=92)
    seal.save(path("seal.bmp"))

    translucent = Image.new("RGBA", (90, 70), (0, 0, 0, 0))
    for y in range(70):
        for x in range(90):
            if (x - 45) ** 2 + (y - 35) ** 2 < 30 ** 2:
                translucent.putpixel((x, y), (250, 250, 250, 40 + (x * 2) % 200))
    translucent.putpixel((1, 1), (255, 255, 255, 255))
    translucent.save(path("seal.png"))

    photo = Image.new("RGB", (1000, 500), (240, 240, 230))
    draw = ImageDraw.Draw(photo)
    for k in range(10):
        draw.rectangle((k * 100, 0, k * 100 + 50, 500), fill=(25 * k, 100, 250 - 25 * k))
    photo.save(path("photo.jpg"), quality=85)
    photo.save(path("wide.png"))


def star(side, out):
    a = float(side)
    c = a / 2
    outer = 0.17 * a
    vx, vy = [], []
    for k in range(10):
        angle = k * 0.6283185 - 1.5707963
        radius = outer if k % 2 == 0 else outer * 0.382
        vx.append(c + radius * math.cos(angle))
        vy.append(c + radius * math.sin(angle))
    pixels = bytearray(side * side * 4)
    for i in range(side):
        for j in range(side):
            v = math.sqrt((i - c) * (i - c) + (j - c) * (j - c))
            paint = (0.41 * a <= v <= 0.46 * a) or (0.37 * a - 2.2 <= v <= 0.37 * a)
            if not paint and v <= outer:
                m = 9
                for k in range(10):
                    if (vy[k] > i) != (vy[m] > i) and j < (vx[m] - vx[k]) * (i - vy[k]) / (vy[m] - vy[k]) + vx[k]:
                        paint = not paint
                    m = k
            if paint:
                pixels[(i * side + j) * 4:(i * side + j) * 4 + 4] = bytes((216, 28, 36, 222))
    with open(out, "wb") as f:
        f.write(pixels)


def apply(m, x, y):
    return m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]


def trace(pdf, page):
    out = subprocess.run(["mutool", "trace", pdf, str(page)], check=True, capture_output=True,
                         text=True).stdout
    number = lambda text: [float(t) for t in text.split()]
    text_transform = None
    span = None
    for line in out.splitlines():
        m = re.search(r'<fill_text .*transform="([^"]*)"', line)
        if m:
            text_transform = number(m.group(1))
            continue
        m = re.search(r'<fill_image .*transform="([^"]*)" width="(\d+)" height="(\d+)"', line)
        if m:
            t = number(m.group(1))
            print("image %.4f %.4f %.4f %.4f %s %s" % (t[4], t[5], t[0], t[3], m.group(2), m.group(3)))
            continue
        m = re.search(r'<span .*trm="([^"]*)"', line)
        if m:
            span = {"size": number(m.group(1))[0], "text": "", "x": None, "y": None}
            continue
        m = re.search(r'<g unicode="([^"]*)" .*x="([^"]*)" y="([^"]*)"', line)
        if m and span is not None:
            if span["x"] is None:
                span["x"], span["y"] = apply(text_transform, float(m.group(2)), float(m.group(3)))
            span["text"] += {"&amp;": "&", "&lt;": "<", "&gt;": ">", "&quot;": '"'}.get(m.group(1), m.group(1))
            continue
        if "</span>" in line and span is not None:
            if span["x"] is not None:
                print("text %.4f %.4f %.4f %s" % (span["x"], span["y"], span["size"], span["text"]))
            span = None


def rgba(pdf, page, folder):
    import pikepdf
    from pikepdf import PdfImage
    def pictures(resources, depth=0):
        # The page's images, and those of the forms it draws (a mark over a carried page is one).
        found = []
        xobjects = resources.get("/XObject", {}) if resources is not None else {}
        for name in sorted(xobjects.keys(), key=lambda n: (len(n), n)):
            x = xobjects[name]
            if x.get("/Subtype") == "/Image":
                found.append(x)
            elif x.get("/Subtype") == "/Form" and depth < 8:
                found += pictures(x.get("/Resources"), depth + 1)
        return found

    with pikepdf.open(pdf) as doc:
        for n, image in enumerate(pictures(doc.pages[page - 1].Resources)):
            rgb = PdfImage(image).as_pil_image().convert("RGB")
            alpha = None
            if "/SMask" in image:
                alpha = PdfImage(image.SMask).as_pil_image().convert("L")
            data = bytearray()
            raw = rgb.tobytes()
            mask = alpha.tobytes() if alpha is not None else None
            for p in range(rgb.width * rgb.height):
                data += raw[3 * p:3 * p + 3]
                data.append(mask[p] if mask is not None else 255)
            with open(os.path.join(folder, "%d.rgba" % n), "wb") as f:
                f.write(data)
            print("%d %d %d %d %s" % (n, rgb.width, rgb.height, 1 if alpha is not None else 0,
                                      str(image.get("/Filter", "/None"))))


def fields(pdf):
    import pypdf
    reader = pypdf.PdfReader(pdf)
    found = []
    for index, page in enumerate(reader.pages):
        for annot in page.get("/Annots", []) or []:
            a = annot.get_object()
            if a.get("/Subtype") != "/Widget":
                continue
            found.append({"name": str(a.get("/T")), "type": str(a.get("/FT")), "flags": int(a.get("/Ff", 0)),
                          "value": str(a.get("/V")), "page": index})
    catalog_fields = reader.get_fields() or {}
    info = reader.metadata or {}
    print(json.dumps({"fields": found, "catalog_fields": sorted(catalog_fields.keys()),
                      "keywords": str(info.get("/Keywords", ""))}, ensure_ascii=False))


def main():
    command = sys.argv[1]
    if command == "make":
        make(sys.argv[2])
    elif command == "star":
        star(int(sys.argv[2]), sys.argv[3])
    elif command == "trace":
        trace(sys.argv[2], int(sys.argv[3]))
    elif command == "rgba":
        rgba(sys.argv[2], int(sys.argv[3]), sys.argv[4])
    elif command == "fields":
        fields(sys.argv[2])
    elif command == "sha256":
        with open(sys.argv[2], "rb") as f:
            print(hashlib.sha256(f.read()).hexdigest())
    elif command == "pixels":
        from PIL import Image
        with open(sys.argv[3], "wb") as f:
            f.write(Image.open(sys.argv[2]).convert("RGBA").tobytes())
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
