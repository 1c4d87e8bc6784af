#!/usr/bin/python3
"""Checks a redacted page against its source page with qpdf, poppler and pikepdf.

redact_check.py make DIR
    writes DIR/fixture.pdf: one A4 page with a grey picture (300..500 x 550..700), grey text
    partly over it ("Secret over picture here" from x 280 at y 620, "Secret" partly over the
    picture), one TJ array that shows "Right side" at x 250 and then, moved back, "Call
    13812345678" from x 36 (y 400), a filled square (72 300 8 8) and a stroked line, "Nothing to
    hide here" (y 100), a red square inside the first line's "Secret", a grey inline image over
    the phone number, "First line" (y 500) and "Secret second" on the next line through "'", a
    form (its own resources, placed by its /Matrix at 72 700) showing "Secret form line" and below
    it "Form keeps this", a link over the phone number and one over "Nothing to hide here", and a
    thumbnail.
    And DIR/shading.pdf: one A4 page with a clipped axial shading painted by "sh" in a turned
    space (50..350 x 600..750) and "Secret in shade" over it, with two "Secret" 10 points apart
    (covers that overlap) at x 260; a rectangle filled with a shading pattern (50..350 x 300..450)
    under "Secret on pattern"; a thick stroked line under "Secret line" (y 200); a rectangle both
    filled and set as the clip, a page-wide fill drawn in that clip, and "Secret clipped" over
    them (50..350 x 50..150); a shading clear of every cover (400..550 x 600..750).

    And DIR/pictures.pdf: page 1 draws a JPEG picture (300..500 x 550..700), a hex-coded RGB
    inline image (50..250 x 400..460), an inline stencil mask (50..250 x 250..300) and a stencil
    mask XObject (300..500 x 250..300) and an RGB picture whose left half is keyed out by a
    colour-key /Mask (300..500 x 100..200), each with a "Secret" over part of it; page 2 draws
    the same JPEG picture alone.

    And DIR/undecodable.pdf: one A4 page with a picture of a filter no reader knows (300..500 x
    550..700) and a JBIG2 picture of broken data (50..250 x 400..460), each with a "Secret" over
    part of it, and a raw gray picture (110..160 x 252..262) and a form (110..160 x 152..162)
    each lying wholly inside a 24-point "Secret"; every one of these streams holds "MARKER-".
    Page 2 draws a raw gray picture holding "KEPT-SHOWN-" wholly inside a 24-point "Secret" and,
    through a form without resources of its own, clear of it (300..350 x 500..510).

    And DIR/kinds.pdf: one A4 page of fifteen pictures (150 x 50 points each, three a row from
    x 30, 220, 410 and y 720, 580, 440, 300, 160), each with its left half keyed out by a colour-key
    /Mask and a "Secret" over part of its right half: Indexed over RGB (8 bits, a white entry),
    Indexed over RGB (4 bits, no white entry), Indexed over gray (2 bits), DeviceCMYK 8, DeviceGray
    1 with /Decode [1 0], DeviceGray 2, DeviceGray 4 with /Decode [1 0], DeviceGray 16, DeviceRGB
    16, DeviceRGB 8 with /Decode [1 0 1 0 1 0], ICCBased sRGB 8, Lab 8, DeviceRGB 8 with an
    opaque soft mask, a CCITT fax coded DeviceGray 1 with /Decode [1 0], and DeviceRGB 8 whose
    left half an explicit stencil /Mask takes out. KIND_AREAS lists their places.

    And DIR/masks.pdf: one A4 page with two raw RGB pictures, each with a "Secret" over part of
    it: one (300..500 x 550..650) shaped by a JPEG coded soft mask (gray 200, its stream holding
    "MARKER-SMASK-" in a comment), one (50..250 x 550..650) by a CCITT fax coded stencil /Mask
    that paints everywhere. DIR/masks-broken.pdf: the same with both masks JBIG2 coded broken
    data holding "MARKER-".

redact_check.py masks SOURCE OUT
    one line per soft or stencil mask of page 1 (pdfimages), in the order of SOURCE: its type, how
    many of its pixels OUT keeps as they were (within 2 of 255), how many it hides (a soft mask's
    0, a stencil's flipped), how many it changes otherwise; then one line of the filters of OUT's
    masks (by picture name).

redact_check.py pictures PDF PAGE
    one line per picture of the page (pdfimages): type, coding, share of blank pixels.

redact_check.py check SOURCE OUT PAGE [--uncovered] [--password PW] [--areas]
    OUT is opened with PW when given (SOURCE without). The covers are the filled rectangles of the
    output page's last content stream. Checks:
    - qpdf --check exits 0 without warnings;
    - pdffonts: the page's embedded fonts are its source page's;
    - pdftotext -bbox: no word of the output has its centre under a cover; the output's words
      clear of every cover are, as a multiset, the source's words clear of every cover, plus
      pieces of source words that a cover's edge cut (words of punctuation alone, as leader dots,
      counted by their characters);
    - pdftoppm at 72 dpi in grey: outside the covers (each widened by 2 points) the page agrees
      with its source (share of pixels differing by at most 24 of 255) >= 0.99; inside them
      (narrowed by 1 point) >= 97 % of the pixels are black;
    - --uncovered: the covers taken out of the output, nothing is left under them but blank
      paper (blanked pictures are white) or black: under 1 % of their pixels are between the two.
    - --areas: the same agreement, >= 0.99, within each of KIND_AREAS alone, outside the covers
      widened by one of their pixels (a pixel partly under a cover is blanked whole);
    Exit status 0 when every check holds, 1 with one line per failure.
"""
import collections
import html
import re
import subprocess
import sys


def run(args):
    return subprocess.run(args, capture_output=True)


def make(folder):
    import pikepdf

    pdf = pikepdf.new()
    pdf.add_blank_page(page_size=(595, 842))
    page = pdf.pages[0]
    image = pikepdf.Stream(pdf, bytes([200]) * (3 * 40 * 30))
    image.Type, image.Subtype = pikepdf.Name.XObject, pikepdf.Name.Image
    image.Width, image.Height, image.BitsPerComponent = 40, 30, 8
    image.ColorSpace = pikepdf.Name.DeviceRGB
    font = pikepdf.Dictionary(Type=pikepdf.Name.Font, Subtype=pikepdf.Name.Type1,
                              BaseFont=pikepdf.Name.Helvetica, Encoding=pikepdf.Name.WinAnsiEncoding)
    form = pdf.make_stream(b"BT /F1 12 Tf 0 40 Td (Secret form line) Tj 0 -30 Td (Form keeps this) Tj ET")
    form.Type, form.Subtype = pikepdf.Name.XObject, pikepdf.Name.Form
    form.BBox, form.Matrix = [0, 0, 300, 60], [1, 0, 0, 1, 72, 700]
    form.Resources = pikepdf.Dictionary(Font=pikepdf.Dictionary(F1=font))
    page.obj.Resources = pikepdf.Dictionary(Font=pikepdf.Dictionary(F1=font),
                                            XObject=pikepdf.Dictionary(Im1=image, Fm1=form))
    page.obj.Contents = pdf.make_stream(
        b"q 200 0 0 150 300 550 cm /Im1 Do Q\n"
        b"0.5 0.5 0.5 rg\n"
        b"BT /F1 14 Tf 280 620 Td (Secret over picture here) Tj ET\n"
        b"BT /F1 14 Tf 250 400 Td [(Right side) 20000 (Call 13812345678)] TJ ET\n"
        b"0 0 1 rg 72 300 8 8 re f\n"
        b"q 0 0 1 RG 2 w 100 200 m 200 200 l S Q\n"
        b"BT /F1 14 Tf 72 100 Td (Nothing to hide here) Tj ET\n"
        b"q 1 0 0 rg 292 621 4 4 re f Q\n"
        b"q 20 0 0 8 100 400 cm BI /W 2 /H 2 /CS /G /BPC 8 ID \x80\x80\x80\x80 EI Q\n"
        b"BT /F1 14 Tf 16 TL 250 500 Td (First line) Tj (Secret second) ' ET\n"
        b"q /Fm1 Do Q\n")
    link = lambda rect: pdf.make_indirect(pikepdf.Dictionary(  # noqa: E731
        Type=pikepdf.Name.Annot, Subtype=pikepdf.Name.Link, Rect=rect, Border=[0, 0, 0],
        A=pikepdf.Dictionary(S=pikepdf.Name.URI, URI=pikepdf.String("https://example.com/"))))
    page.obj.Annots = pdf.make_indirect(pikepdf.Array([link([40, 395, 150, 415]), link([72, 95, 200, 115])]))
    thumb = pikepdf.Stream(pdf, bytes([90]) * 12)
    thumb.Width, thumb.Height, thumb.BitsPerComponent = 2, 2, 8
    thumb.ColorSpace = pikepdf.Name.DeviceRGB
    page.obj.Thumb = pdf.make_indirect(thumb)
    pdf.save(folder + "/fixture.pdf")
    make_shading(folder + "/shading.pdf")
    make_pictures(folder + "/pictures.pdf")
    make_undecodable(folder + "/undecodable.pdf")
    make_kinds(folder + "/kinds.pdf")
    make_masks(folder + "/masks.pdf")
    make_masks(folder + "/masks-broken.pdf")


def helvetica():
    import pikepdf

    return pikepdf.Dictionary(Type=pikepdf.Name.Font, Subtype=pikepdf.Name.Type1,
                              BaseFont=pikepdf.Name.Helvetica, Encoding=pikepdf.Name.WinAnsiEncoding)


def make_undecodable(path):
    import pikepdf

    pdf = pikepdf.new()
    pdf.add_blank_page(page_size=(595, 842))
    page = pdf.pages[0]

    def picture(data, **entries):
        image = pikepdf.Stream(pdf, data)
        image.Type, image.Subtype = pikepdf.Name.XObject, pikepdf.Name.Image
        for key, value in entries.items():
            image[pikepdf.Name("/" + key)] = value
        return image

    unknown = picture(b"MARKER-UNKNOWN-" + bytes(range(256)) * 4, Width=40, Height=30, BitsPerComponent=8,
                      ColorSpace=pikepdf.Name.DeviceRGB, Filter=pikepdf.Name("/VMysteryDecode"))
    jbig2 = picture(b"\x00\x00\x00\x00\x30\x00\x01MARKER-JBIG2-" + bytes(64), Width=64, Height=32,
                    BitsPerComponent=1, ColorSpace=pikepdf.Name.DeviceGray, Filter=pikepdf.Name.JBIG2Decode)
    whole = picture(b"MARKER-WHOLE-" + bytes([90]) * (32 * 4 - 13), Width=32, Height=4, BitsPerComponent=8,
                    ColorSpace=pikepdf.Name.DeviceGray)
    form = pikepdf.Stream(pdf, b"% MARKER-FORM\n0 0 1 rg 0 0 50 10 re f\n")
    form.Type, form.Subtype, form.BBox = pikepdf.Name.XObject, pikepdf.Name.Form, [0, 0, 50, 10]
    page.obj.Resources = pikepdf.Dictionary(Font=pikepdf.Dictionary(F1=helvetica()),
                                            XObject=pikepdf.Dictionary(Un=unknown, Jb=jbig2, Wh=whole, Fm=form))
    page.obj.Contents = pikepdf.Stream(pdf, (
        b"q 200 0 0 150 300 550 cm /Un Do Q\n"
        b"q 200 0 0 60 50 400 cm /Jb Do Q\n"
        b"q 50 0 0 10 110 252 cm /Wh Do Q\n"
        b"q 1 0 0 1 110 152 cm /Fm Do Q\n"
        b"BT /F1 14 Tf 350 620 Td (Secret) Tj -250 -195 Td (Secret) Tj ET\n"
        b"BT /F1 24 Tf 100 250 Td (Secret) Tj 0 -100 Td (Secret) Tj ET\n"))
    # Page 2: a picture under a cover that a form without resources of its own draws in the clear.
    pdf.add_blank_page(page_size=(595, 842))
    shown = picture(b"KEPT-SHOWN-" + bytes([90]) * (32 * 4 - 11), Width=32, Height=4, BitsPerComponent=8,
                    ColorSpace=pikepdf.Name.DeviceGray)
    bare = pikepdf.Stream(pdf, b"q 50 0 0 10 0 0 cm /Sh Do Q")
    bare.Type, bare.Subtype, bare.BBox = pikepdf.Name.XObject, pikepdf.Name.Form, [0, 0, 50, 10]
    pdf.pages[1].obj.Resources = pikepdf.Dictionary(Font=pikepdf.Dictionary(F1=helvetica()),
                                                    XObject=pikepdf.Dictionary(Sh=shown, Fb=bare))
    pdf.pages[1].obj.Contents = pikepdf.Stream(pdf, (
        b"q 50 0 0 10 110 252 cm /Sh Do Q\nq 1 0 0 1 300 500 cm /Fb Do Q\n"
        b"BT /F1 24 Tf 100 250 Td (Secret) Tj ET\n"))
    pdf.save(path, compress_streams=False)

def make_masks(path):
    import pikepdf

    pdf = pikepdf.new()
    pdf.add_blank_page(page_size=(595, 842))
    page = pdf.pages[0]
    width, height = 40, 20
    pgm = b"P5 %d %d 255\n" % (width, height) + bytes([200]) * (width * height)
    jpeg = subprocess.run(["cjpeg", "-quality", "95"], input=pgm, capture_output=True, check=True).stdout
    comment = b"MARKER-SMASK-"
    jpeg = jpeg[:2] + b"\xff\xfe" + (len(comment) + 2).to_bytes(2, "big") + comment + jpeg[2:]
    soft = pikepdf.Stream(pdf, jpeg)
    soft.Type, soft.Subtype, soft.Filter = pikepdf.Name.XObject, pikepdf.Name.Image, pikepdf.Name.DCTDecode
    soft.Width, soft.Height, soft.BitsPerComponent = width, height, 8
    soft.ColorSpace = pikepdf.Name.DeviceGray
    stencil = pikepdf.Stream(pdf, b"")
    stencil.write(fax(bytes(((width + 7) // 8) * height), width, height), filter=pikepdf.Name.CCITTFaxDecode,
                  decode_parms=pikepdf.Dictionary(K=-1, Columns=width, Rows=height, BlackIs1=True))
    stencil.Type, stencil.Subtype = pikepdf.Name.XObject, pikepdf.Name.Image
    stencil.Width, stencil.Height, stencil.BitsPerComponent, stencil.ImageMask = width, height, 1, True
    broken = pikepdf.Stream(pdf, b"\x00\x00\x00\x00\x30\x00\x01MARKER-BROKEN-SMASK-" + bytes(64))
    broken.Type, broken.Subtype, broken.Filter = pikepdf.Name.XObject, pikepdf.Name.Image, pikepdf.Name.JBIG2Decode
    broken.Width, broken.Height, broken.BitsPerComponent = width, height, 1
    broken.ColorSpace = pikepdf.Name.DeviceGray
    cut = pikepdf.Stream(pdf, b"\x00\x00\x00\x00\x30\x00\x01MARKER-BROKEN-MASK-" + bytes(64))
    cut.Type, cut.Subtype, cut.Filter = pikepdf.Name.XObject, pikepdf.Name.Image, pikepdf.Name.JBIG2Decode
    cut.Width, cut.Height, cut.BitsPerComponent, cut.ImageMask = width, height, 1, True
    if "broken" in path:
        soft, stencil = broken, cut
    xobjects = pikepdf.Dictionary()
    for name, key, mask in (("/Sm", "/SMask", soft), ("/St", "/Mask", stencil)):
        image = pikepdf.Stream(pdf, bytes([30, 90, 160]) * (width * height))
        image.Type, image.Subtype = pikepdf.Name.XObject, pikepdf.Name.Image
        image.Width, image.Height, image.BitsPerComponent = width, height, 8
        image.ColorSpace = pikepdf.Name.DeviceRGB
        image[pikepdf.Name(key)] = mask
        xobjects[pikepdf.Name(name)] = image
    page.obj.Resources = pikepdf.Dictionary(Font=pikepdf.Dictionary(F1=helvetica()), XObject=xobjects)
    page.obj.Contents = pdf.make_stream(
        b"q 200 0 0 100 300 550 cm /Sm Do Q\nq 200 0 0 100 50 550 cm /St Do Q\n"
        b"BT /F1 14 Tf 350 600 Td (Secret) Tj -250 0 Td (Secret) Tj ET\n")
    pdf.save(path)


def masks(source, out):
    """Each soft or stencil mask of page 1 in SOURCE against the one OUT has in its place."""
    import os
    import tempfile

    import pikepdf

    def extract(pdf):
        listed = run(["pdfimages", "-list", "-f", "1", "-l", "1", pdf]).stdout.decode().splitlines()[2:]
        found = []
        with tempfile.TemporaryDirectory() as folder:
            run(["pdfimages", "-f", "1", "-l", "1", pdf, folder + "/im"])
            for line, name in zip(listed, sorted(os.listdir(folder))):
                kind = line.split()[2]
                if kind not in ("smask", "stencil", "mask"):
                    continue
                data = open(os.path.join(folder, name), "rb").read()
                header = re.match(rb"(P[456])\s+(\d+)\s+(\d+)\s" if data[:2] == b"P4" else
                                  rb"(P[456])\s+(\d+)\s+(\d+)\s+\d+\s", data)
                w, h, rest = int(header.group(2)), int(header.group(3)), data[header.end():]
                if header.group(1) == b"P6":  # gray written as RGB
                    rest = rest[::3]
                if header.group(1) == b"P4":
                    row = (w + 7) // 8
                    rest = bytes((rest[y * row + x // 8] >> (7 - x % 8)) & 1 for y in range(h) for x in range(w))
                found.append((kind, header.group(1) == b"P4", rest[: w * h]))
        return found

    for (kind, bilevel, a), (_, _, b) in zip(extract(source), extract(out)):
        kept = hidden = other = 0
        for x, y in zip(a, b):
            if abs(x - y) <= (0 if bilevel else 2):
                kept += 1
            elif bilevel or y == 0:
                hidden += 1
            else:
                other += 1
        print("%s %d %d %d" % (kind, kept, hidden, other))
    with pikepdf.open(out) as pdf:
        xobjects = pdf.pages[0].Resources.XObject
        filters = []
        for image in (xobjects[k] for k in sorted(xobjects.keys())):
            for key in ("/SMask", "/Mask"):
                if key in image and isinstance(image[key], pikepdf.Stream):
                    filters.append(str(image[key].get("/Filter", "none")))
    print(" ".join(filters))


# Where make_kinds draws its pictures: x0 y0 x1 y1; and the width of one of their pixels on the
# page (150 points / 40), by which a blanked pixel partly under a cover may reach out of it.
KIND_AREAS = [(x, y, x + 150, y + 50) for y in (720, 580, 440, 300, 160) for x in (30, 220, 410)]
KIND_PIXEL = 150 / 40


def fax(rows, width, height):
    """CCITT group 4 data (ISO 32000-1 §7.4.6, K -1) that decodes to the given 1-bit rows under
    BlackIs1 true."""
    import io
    from PIL import Image

    image = Image.frombytes("1", (width, height), rows)
    tiff = io.BytesIO()
    image.save(tiff, "TIFF", compression="group4")
    reread = Image.open(io.BytesIO(tiff.getvalue()))
    start, length = reread.tag_v2[273][0], reread.tag_v2[279][0]
    return tiff.getvalue()[start:start + length]


def make_kinds(path):
    """Pictures in many colour spaces and depths, each half keyed out by a colour-key /Mask."""
    import pikepdf
    from PIL import ImageCms

    pdf = pikepdf.new()
    pdf.add_blank_page(page_size=(595, 842))
    page = pdf.pages[0]
    width, height = 40, 20

    def packed(keyed, shown, bits):
        # Rows of width pixels: the left half keyed, the right half shown; each a tuple of samples.
        out = bytearray()
        for _ in range(height):
            row = [v for x in range(width) for v in (keyed if x < width // 2 else shown)]
            if bits == 16:
                out += b"".join(v.to_bytes(2, "big") for v in row)
                continue
            acc = nbits = 0
            for v in row:
                acc, nbits = (acc << bits) | v, nbits + bits
                while nbits >= 8:
                    out.append((acc >> (nbits - 8)) & 255)
                    nbits -= 8
            if nbits:
                out.append((acc << (8 - nbits)) & 255)
        return bytes(out)

    srgb = pikepdf.Stream(pdf, ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes())
    srgb.N, srgb.Alternate = 3, pikepdf.Name.DeviceRGB
    lab = [pikepdf.Name.Lab, pikepdf.Dictionary(WhitePoint=[0.9505, 1, 1.089], Range=[-100, 100, -100, 100])]
    rgb = pikepdf.Name.DeviceRGB
    gray = pikepdf.Name.DeviceGray
    kinds = [  # colour space, bits, /Decode, /Mask, keyed samples, shown samples
        ([pikepdf.Name.Indexed, rgb, 3, pikepdf.String(bytes([200, 0, 0, 0, 150, 0, 255, 255, 255, 0, 0, 200]))],
         8, None, [0, 0], (0,), (1,)),
        ([pikepdf.Name.Indexed, rgb, 2, pikepdf.String(bytes([20, 20, 20, 0, 150, 0, 250, 245, 241]))],
         4, None, [0, 0], (0,), (1,)),
        ([pikepdf.Name.Indexed, gray, 2, pikepdf.String(bytes([0, 100, 245]))], 2, None, [0, 0], (0,), (1,)),
        (pikepdf.Name.DeviceCMYK, 8, None, [0, 0, 0, 0, 0, 0, 250, 255], (0, 0, 0, 255), (200, 0, 0, 0)),
        (gray, 1, [1, 0], [0, 0], (0,), (1,)),  # white keyed out, black shown
        (gray, 2, None, [0, 0], (0,), (1,)),
        (gray, 4, [1, 0], [15, 15], (15,), (5,)),
        (gray, 16, None, [0, 100], (0,), (30000,)),
        (rgb, 16, None, [0, 10, 0, 10, 0, 10], (0, 0, 0), (50000, 20000, 10000)),
        (rgb, 8, [1, 0, 1, 0, 1, 0], [250, 255, 250, 255, 250, 255], (255, 255, 255), (100, 200, 50)),
        ([pikepdf.Name.ICCBased, srgb], 8, None, [0, 5, 0, 5, 0, 5], (0, 0, 0), (40, 120, 200)),
        (lab, 8, None, [0, 5, 120, 135, 120, 135], (0, 128, 128), (50, 200, 60)),
        (rgb, 8, None, [0, 10, 0, 10, 0, 10], (0, 0, 0), (200, 60, 160)),  # with an opaque soft mask
        (gray, 1, [1, 0], [0, 0], (0,), (1,)),  # CCITT fax coded
        (rgb, 8, None, None, (0, 0, 0), (60, 160, 200)),  # shaped by an explicit mask
    ]
    xobjects = pikepdf.Dictionary()
    content = b""
    for i, ((space, bits, decode, mask, keyed, shown), area) in enumerate(zip(kinds, KIND_AREAS)):
        image = pikepdf.Stream(pdf, packed(keyed, shown, bits))
        image.Type, image.Subtype = pikepdf.Name.XObject, pikepdf.Name.Image
        image.Width, image.Height, image.BitsPerComponent = width, height, bits
        image.ColorSpace = space
        if mask:
            image.Mask = mask
        if decode:
            image.Decode = decode
        if i == 12:
            soft = pikepdf.Stream(pdf, bytes([255]) * (width * height))
            soft.Type, soft.Subtype = pikepdf.Name.XObject, pikepdf.Name.Image
            soft.Width, soft.Height, soft.BitsPerComponent, soft.ColorSpace = width, height, 8, gray
            image.SMask = soft
        if i == 13:
            image.write(fax(packed(keyed, shown, bits), width, height), filter=pikepdf.Name.CCITTFaxDecode,
                        decode_parms=pikepdf.Dictionary(K=-1, Columns=width, Rows=height, BlackIs1=True))
        if i == 14:
            # A stencil that paints its right half only (0 paints, ISO 32000-1 §8.9.6.2).
            shape = pikepdf.Stream(pdf, packed((1,), (0,), 1))
            shape.Type, shape.Subtype = pikepdf.Name.XObject, pikepdf.Name.Image
            shape.Width, shape.Height, shape.BitsPerComponent, shape.ImageMask = width, height, 1, True
            image.Mask = shape
        xobjects[pikepdf.Name("/K%d" % i)] = image
        x0, y0, x1, y1 = area
        content += b"q 150 0 0 50 %d %d cm /K%d Do Q\n" % (x0, y0, i)
        content += b"BT /F1 14 Tf %d %d Td (Secret) Tj ET\n" % (x0 + 95, y0 + 20)
    page.obj.Resources = pikepdf.Dictionary(Font=pikepdf.Dictionary(F1=helvetica()), XObject=xobjects)
    page.obj.Contents = pdf.make_stream(content)
    pdf.save(path)


def make_pictures(path):
    import pikepdf

    pdf = pikepdf.new()
    ppm = b"P6 40 30 255\n" + bytes([200]) * (3 * 40 * 30)
    jpeg = subprocess.run(["cjpeg", "-quality", "90"], input=ppm, capture_output=True, check=True).stdout
    photo = pikepdf.Stream(pdf, jpeg)
    photo.Type, photo.Subtype, photo.Filter = pikepdf.Name.XObject, pikepdf.Name.Image, pikepdf.Name.DCTDecode
    photo.Width, photo.Height, photo.BitsPerComponent = 40, 30, 8
    photo.ColorSpace = pikepdf.Name.DeviceRGB
    stencil = pikepdf.Stream(pdf, bytes(2 * 10))
    stencil.Type, stencil.Subtype = pikepdf.Name.XObject, pikepdf.Name.Image
    stencil.Width, stencil.Height, stencil.ImageMask, stencil.BitsPerComponent = 16, 10, True, 1
    keyed = pikepdf.Stream(pdf, (bytes(3 * 20) + bytes([200]) * (3 * 20)) * 20)
    keyed.Type, keyed.Subtype = pikepdf.Name.XObject, pikepdf.Name.Image
    keyed.Width, keyed.Height, keyed.BitsPerComponent = 40, 20, 8
    keyed.ColorSpace, keyed.Mask = pikepdf.Name.DeviceRGB, [0, 10, 0, 10, 0, 10]
    font = pikepdf.Dictionary(Type=pikepdf.Name.Font, Subtype=pikepdf.Name.Type1,
                              BaseFont=pikepdf.Name.Helvetica, Encoding=pikepdf.Name.WinAnsiEncoding)
    resources = pikepdf.Dictionary(Font=pikepdf.Dictionary(F1=font),
                                   XObject=pikepdf.Dictionary(Jp=photo, Sm=stencil, Ck=keyed))
    for content in (
            b"q 200 0 0 150 300 550 cm /Jp Do Q\n"
            b"q 200 0 0 60 50 400 cm BI /W 8 /H 6 /CS /RGB /BPC 8 /F /AHx ID\n" + b"B4" * (8 * 6 * 3) +
            b">\nEI Q\n"
            b"q 0 0 1 rg 200 0 0 50 50 250 cm BI /W 16 /H 10 /IM true /F /AHx ID " + b"00" * 20 + b"> EI Q\n"
            b"q 0 0.5 0 rg 200 0 0 50 300 250 cm /Sm Do Q\n"
            b"q 200 0 0 100 300 100 cm /Ck Do Q\n"
            b"BT /F1 14 Tf 350 620 Td (Secret) Tj -250 -195 Td (Secret) Tj ET\n"
            b"BT /F1 14 Tf 100 270 Td (Secret) Tj 250 0 Td (Secret) Tj 0 -125 Td (Secret) Tj ET\n",
            b"q 200 0 0 150 300 550 cm /Jp Do Q\n"):
        pdf.add_blank_page(page_size=(595, 842))
        pdf.pages[-1].obj.Resources = resources
        pdf.pages[-1].obj.Contents = pdf.make_stream(content)
    pdf.save(path)


def pictures(pdf, page):
    """One line per picture pdfimages finds on the page: its type, coding, and the share of its
    pixels that are blank (white samples; a stencil mask's samples of the rarer value)."""
    import os
    import tempfile

    listed = run(["pdfimages", "-list", "-f", str(page), "-l", str(page), pdf]).stdout.decode().splitlines()[2:]
    with tempfile.TemporaryDirectory() as folder:
        run(["pdfimages", "-f", str(page), "-l", str(page), pdf, folder + "/im"])
        files = sorted(os.listdir(folder))
        for line, name in zip(listed, files):
            fields = line.split()
            data = open(os.path.join(folder, name), "rb").read()
            header = re.match(rb"(P[456])\s+(\d+)\s+(\d+)\s" if data[:2] == b"P4" else
                              rb"(P[456])\s+(\d+)\s+(\d+)\s+\d+\s", data)
            magic, width, height = header.group(1), int(header.group(2)), int(header.group(3))
            rest = data[header.end():]
            if magic == b"P4":
                row = (width + 7) // 8
                bits = [(rest[y * row + x // 8] >> (7 - x % 8)) & 1 for y in range(height) for x in range(width)]
                share = min(bits.count(0), bits.count(1)) / len(bits)
            else:
                channels = 3 if magic == b"P6" else 1
                samples = rest[: width * height * channels]
                pixels = [samples[i:i + channels] for i in range(0, len(samples), channels)]
                share = sum(1 for p in pixels if min(p) > 239) / len(pixels)
            print("%s %s %.3f" % (fields[2], fields[8], share))


def make_shading(path):
    import pikepdf

    pdf = pikepdf.new()
    pdf.add_blank_page(page_size=(595, 842))
    page = pdf.pages[0]

    def axial(x0, x1):
        function = pikepdf.Dictionary(FunctionType=2, Domain=[0, 1], C0=[1, 0.8, 0.2], C1=[0.2, 0.4, 1], N=1)
        return pdf.make_indirect(pikepdf.Dictionary(ShadingType=2, ColorSpace=pikepdf.Name.DeviceRGB,
                                                    Coords=[x0, 0, x1, 0], Function=function,
                                                    Extend=[True, True]))

    pattern = pdf.make_indirect(pikepdf.Dictionary(Type=pikepdf.Name.Pattern, PatternType=2, Shading=axial(50, 350)))
    font = pikepdf.Dictionary(Type=pikepdf.Name.Font, Subtype=pikepdf.Name.Type1,
                              BaseFont=pikepdf.Name.Helvetica, Encoding=pikepdf.Name.WinAnsiEncoding)
    page.obj.Resources = pikepdf.Dictionary(Font=pikepdf.Dictionary(F1=font),
                                            Shading=pikepdf.Dictionary(Sh1=axial(50, 350), Sh2=axial(400, 550)),
                                            Pattern=pikepdf.Dictionary(P1=pattern))
    page.obj.Contents = pdf.make_stream(
        b"q 0 1 -1 0 350 600 cm 0 0 150 300 re W n /Sh1 sh Q\n"
        b"BT /F1 18 Tf 100 670 Td (Secret in shade) Tj ET\n"
        b"BT /F1 18 Tf 260 720 Td (Secret) Tj 0 -10 Td (Secret) Tj ET\n"
        b"q /Pattern cs /P1 scn 50 300 300 150 re f Q\n"
        b"BT /F1 18 Tf 100 370 Td (Secret on pattern) Tj ET\n"
        b"q 0.3 0.6 0.3 RG 8 w 60 204 m 400 204 l S Q\n"
        b"BT /F1 18 Tf 150 200 Td (Secret line) Tj ET\n"
        b"q 0.8 0.4 0.4 rg 50 50 300 100 re W f 0.4 0.4 0.8 rg 0 0 595 842 re f Q\n"
        b"BT /F1 18 Tf 100 95 Td (Secret clipped) Tj ET\n"
        b"q 400 600 150 150 re W n /Sh2 sh Q\n")
    pdf.save(path)


def covers(pdf_path, page_number, password=""):
    import pikepdf

    with pikepdf.open(pdf_path, password=password) as pdf:
        contents = pdf.pages[page_number - 1].obj.get("/Contents")
        if not isinstance(contents, pikepdf.Array) or len(contents) < 2:
            return []
        found, rects = [], []
        for operands, operator in pikepdf.parse_content_stream(contents[len(contents) - 1]):
            if str(operator) == "re":
                rects.append([float(x) for x in operands])
            elif str(operator) == "f":
                found += rects
                rects = []
        return [(x, y, x + w, y + h) for x, y, w, h in found]


def uncovered(pdf_path, page_number, target, password=""):
    import pikepdf

    with pikepdf.open(pdf_path, password=password) as pdf:
        page = pdf.pages[page_number - 1].obj
        contents = page.Contents
        page.Contents = pikepdf.Array(list(contents)[:-1])
        pdf.save(target, encryption=False)


def words(pdf, page, password=""):
    out = run(["pdftotext", "-upw", password, "-bbox", "-f", str(page), "-l", str(page), pdf, "-"]).stdout.decode(
        "utf-8", "replace")
    height = float(re.search(r'<page width="[\d.]+" height="([\d.]+)"', out).group(1))
    found = []
    for m in re.finditer(r'<word xMin="([\d.-]+)" yMin="([\d.-]+)" xMax="([\d.-]+)" yMax="([\d.-]+)">(.*?)</word>', out):
        x0, y0, x1, y1 = (float(m.group(i)) for i in range(1, 5))
        found.append((html.unescape(m.group(5)), x0, height - y1, x1, height - y0))
    return found


def pieces(word):
    # A word of punctuation alone (leader dots) is read as its characters: whether a reader joins
    # dots into one word depends on the words beside them, which a cover may have taken away.
    return list(word) if not any(c.isalnum() for c in word) else [word]


def meets(word, box, slack=0.5):
    _, x0, y0, x1, y1 = word
    return min(x1, box[2]) - max(x0, box[0]) > slack and min(y1, box[3]) - max(y0, box[1]) > slack


def centre_in(word, box):
    _, x0, y0, x1, y1 = word
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    return box[0] <= cx <= box[2] and box[1] <= cy <= box[3]


def grey(pdf, page, password=""):
    data = run(["pdftoppm", "-upw", password, "-r", "72", "-gray", "-f", str(page), "-l", str(page), pdf]).stdout
    parts = data.split(maxsplit=4)
    width, height = int(parts[1]), int(parts[2])
    return width, height, parts[4][: width * height]


def inside(x, y, height, boxes, grow):
    # Pixel (x, y) from the top-left; boxes in PDF points from the bottom-left.
    px, py = x + 0.5, height - (y + 0.5)
    return any(b[0] - grow <= px <= b[2] + grow and b[1] - grow <= py <= b[3] + grow for b in boxes)


def check(source, out, page, with_uncovered, password="", areas=()):
    failures = []
    r = run(["qpdf", "--password=" + password, "--check", out])
    text = r.stdout.decode("utf-8", "replace")
    if r.returncode != 0 or "WARNING" in text:
        failures.append("qpdf --check: exit %d %s" % (r.returncode, text.strip()[-300:]))
    boxes = covers(out, page, password)
    if not boxes:
        failures.append("no cover on page %d" % page)

    def embedded(pdf, password=""):
        lines = run(["pdffonts", "-upw", password, "-f", str(page), "-l", str(page), pdf]).stdout.decode()
        return sorted(line.split()[0] for line in lines.splitlines()[2:] if line.split()[-5] == "yes")

    if embedded(source) != embedded(out, password):
        failures.append("embedded fonts differ: %s vs %s" % (embedded(source), embedded(out, password)))

    src, dst = words(source, page), words(out, page, password)
    under = [w[0] for w in dst if any(centre_in(w, b) for b in boxes)]
    if under:
        failures.append("words left under a cover: %s" % under[:20])
    cut = [w[0] for w in src if any(meets(w, b) for b in boxes)]
    kept = collections.Counter(p for w in src if not any(meets(w, b) for b in boxes) for p in pieces(w[0]))
    clear = collections.Counter(p for w in dst if not any(meets(w, b) for b in boxes) for p in pieces(w[0]))
    missing = kept - clear
    extra = [w for w in (clear - kept).elements() if not any(w in c for c in cut)]
    if missing:
        failures.append("words lost outside the covers: %s" % list(missing.elements())[:20])
    if extra:
        failures.append("words gained outside the covers: %s" % extra[:20])

    w0, h0, a = grey(source, page)
    w1, h1, b = grey(out, page, password)
    if (w0, h0) != (w1, h1):
        failures.append("page size %dx%d vs %dx%d" % (w0, h0, w1, h1))
    else:
        agree = total = black = under_total = 0
        for y in range(h0):
            for x in range(w0):
                i = y * w0 + x
                if inside(x, y, h0, boxes, 2):
                    if inside(x, y, h0, [(q[0] + 1, q[1] + 1, q[2] - 1, q[3] - 1) for q in boxes], 0):
                        under_total += 1
                        black += b[i] < 40
                    continue
                total += 1
                agree += abs(a[i] - b[i]) <= 24
        if total and agree / total < 0.99:
            failures.append("agreement outside the covers %.4f" % (agree / total))
        for area in areas:
            agree = total = 0
            for y in range(h0):
                for x in range(w0):
                    if inside(x, y, h0, [area], 0) and not inside(x, y, h0, boxes, KIND_PIXEL):
                        total += 1
                        agree += abs(a[y * w0 + x] - b[y * w0 + x]) <= 24
            if total and agree / total < 0.99:
                failures.append("agreement in %s outside the covers %.4f" % (area, agree / total))
        if under_total and black / under_total < 0.97:
            failures.append("covers black %.4f" % (black / under_total))
    if with_uncovered:
        bare = out + ".bare.pdf"
        uncovered(out, page, bare, password)
        w2, h2, c = grey(bare, page)
        shrunk = [(q[0] + 1, q[1] + 1, q[2] - 1, q[3] - 1) for q in boxes]
        between = total = 0
        for y in range(h2):
            for x in range(w2):
                if inside(x, y, h2, shrunk, 0):
                    total += 1
                    between += 40 < c[y * w2 + x] < 230
        if total and between / total >= 0.01:
            failures.append("drawn under the covers: %.4f of their pixels" % (between / total))
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
        sys.exit(0)
    if sys.argv[1] == "masks":
        masks(sys.argv[2], sys.argv[3])
        sys.exit(0)
    if sys.argv[1] == "pictures":
        pictures(sys.argv[2], int(sys.argv[3]))
        sys.exit(0)
    options = sys.argv[5:]
    given = options[options.index("--password") + 1] if "--password" in options[:-1] else ""
    sys.exit(check(sys.argv[2], sys.argv[3], int(sys.argv[4]), "--uncovered" in options, given,
                   KIND_AREAS if "--areas" in options else ()))
