#!/usr/bin/python3
"""Annotations of pages drawn on A4 sheets.

make OUT: four pages (portrait, turned a quarter, landscape, with a crop box), each with a link to
another page, a text note, a highlight, a free text with inner margins, a stamp, an ink drawing and
a text field, each with an appearance; and a note in the corner of page 1 that a 20 pt crop cuts.

check OUT SOURCE ORDER [MARGIN]: each sheet of OUT (pages of SOURCE in ORDER, "4,2,2", fitted on
A4 and centred as shown, after a crop by MARGIN) holds its page's annotations with their geometry
mapped as the page is, /P the sheet, appearances turned with the page, links leading to the first
sheet of their page with the point mapped, one widget per field. Prints what differs; exit 1.
"""
import math
import sys

import pikepdf
from pikepdf import Array, Dictionary, Name

A4 = (595.0, 842.0)
KINDS = ["Link", "Text", "Highlight", "FreeText", "Stamp", "Ink", "Widget"]


def appearance(pdf, w, h):
    return pdf.make_stream(b"0 0 1 rg 0 0 %d %d re f" % (w, h), Type=Name.XObject, Subtype=Name.Form,
                           BBox=[0, 0, w, h])


def make(out):
    pdf = pikepdf.Pdf.new()
    sizes = [(612, 792, 0, None), (612, 792, 90, None), (842, 595, 0, None), (612, 792, 0, [50, 60, 500, 700])]
    for w, h, rotate, crop in sizes:
        page = pdf.add_blank_page(page_size=(w, h))
        page.obj.Contents = pdf.make_stream(b"0 g 72 72 200 100 re f")
        if rotate:
            page.obj.Rotate = rotate
        if crop:
            page.obj.CropBox = crop
    fields = Array()
    for i, page in enumerate(pdf.pages):
        x, y = 100 + 10 * i, 300 + 10 * i
        target = pdf.pages[(i + 2) % 4].obj
        annots = [
            Dictionary(Type=Name.Annot, Subtype=Name.Link, Rect=[x, y, x + 80, y + 12], Border=[0, 0, 0],
                       Dest=Array([target, Name.XYZ, 120, 500, 0])),
            Dictionary(Type=Name.Annot, Subtype=Name.Text, Rect=[x, y + 40, x + 20, y + 60],
                       Contents=pikepdf.String("note %d" % (i + 1))),
            Dictionary(Type=Name.Annot, Subtype=Name.Highlight, Rect=[x, y + 80, x + 90, y + 95],
                       QuadPoints=[x, y + 95, x + 90, y + 95, x, y + 80, x + 90, y + 80],
                       AP=Dictionary(N=appearance(pdf, 90, 15))),
            Dictionary(Type=Name.Annot, Subtype=Name.FreeText, Rect=[x, y + 120, x + 120, y + 160],
                       RD=[2, 4, 6, 8], DA=pikepdf.String("0 g /Helv 10 Tf"),
                       Contents=pikepdf.String("free %d" % (i + 1)), AP=Dictionary(N=appearance(pdf, 120, 40))),
            Dictionary(Type=Name.Annot, Subtype=Name.Stamp, Rect=[x + 150, y, x + 250, y + 50],
                       AP=Dictionary(N=appearance(pdf, 100, 50))),
            Dictionary(Type=Name.Annot, Subtype=Name.Ink, Rect=[x + 150, y + 80, x + 260, y + 160],
                       InkList=[[x + 160, y + 90, x + 250, y + 150], [x + 160, y + 150, x + 250, y + 90]]),
            Dictionary(Type=Name.Annot, Subtype=Name.Widget, FT=Name.Tx, T=pikepdf.String("field%d" % (i + 1)),
                       V=pikepdf.String("value %d" % (i + 1)), Rect=[x, y + 200, x + 150, y + 220],
                       AP=Dictionary(N=appearance(pdf, 150, 20)),
                       MK=Dictionary(R=sizes[i][2], BG=[1, 1, 0.8])),
        ]
        if i == 0:
            annots.append(Dictionary(Type=Name.Annot, Subtype=Name.Text, Rect=[2, 2, 12, 12],
                                     Contents=pikepdf.String("corner")))
        refs = Array()
        for a in annots:
            a.P = page.obj
            ref = pdf.make_indirect(a)
            refs.append(ref)
            if a.Subtype == Name.Widget:
                fields.append(ref)
        page.obj.Annots = refs
    pdf.Root.AcroForm = Dictionary(Fields=fields, DA=pikepdf.String("/Helv 0 Tf 0 g"))
    pdf.save(out)


def shown_matrix(box, rotate):
    """Default user space to the page as shown (y up, its lower-left corner at 0 0)."""
    x0, y0, x1, y1 = box
    if rotate == 90:
        return (0, -1, 1, 0, -y0, x1)
    if rotate == 180:
        return (-1, 0, 0, -1, x1, y1)
    if rotate == 270:
        return (0, 1, -1, 0, y1, -x0)
    return (1, 0, 0, 1, -x0, -y0)


def sheet_matrix(page, margin):
    box = [float(v) for v in (page.obj.get("/CropBox") or page.obj.MediaBox)]
    box = [min(box[0], box[2]), min(box[1], box[3]), max(box[0], box[2]), max(box[1], box[3])]
    if margin > 0 and 2.5 * margin < box[2] - box[0] and 2.5 * margin < box[3] - box[1]:
        box = [box[0] + margin, box[1] + margin, box[2] - margin, box[3] - margin]
    rotate = int(page.obj.get("/Rotate", 0)) % 360
    a, b, c, d, e, f = shown_matrix(box, rotate)
    w, h = (box[3] - box[1], box[2] - box[0]) if rotate in (90, 270) else (box[2] - box[0], box[3] - box[1])
    s = min(A4[0] / w, A4[1] / h)
    tx, ty = (A4[0] - s * w) / 2, (A4[1] - s * h) / 2
    clip = (tx, ty, tx + s * w, ty + s * h)
    return (s * a, s * b, s * c, s * d, s * e + tx, s * f + ty), clip


def point(m, x, y):
    return (m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5])


def points(m, values):
    out = []
    for i in range(0, len(values), 2):
        out.extend(point(m, float(values[i]), float(values[i + 1])))
    return out


def box(m, r):
    corners = [point(m, x, y) for x in (float(r[0]), float(r[2])) for y in (float(r[1]), float(r[3]))]
    xs, ys = [p[0] for p in corners], [p[1] for p in corners]
    return [min(xs), min(ys), max(xs), max(ys)]


def near(a, b):
    return len(a) == len(b) and all(abs(float(x) - float(y)) < 0.01 for x, y in zip(a, b))


def check(out, source, order, margin):
    src = pikepdf.open(source)
    res = pikepdf.open(out)
    faults = []
    order = [int(p) - 1 for p in order.split(",")]
    if len(res.pages) != len(order):
        faults.append("%d sheets for %d pages" % (len(res.pages), len(order)))
    first = {}
    for k, p in enumerate(order):
        first.setdefault(p, k)
    sheet_of = {res.pages[k].obj.objgen: k for k in range(len(res.pages))}
    widgets = 0
    for k, p in enumerate(order[: len(res.pages)]):
        sheet, page = res.pages[k], src.pages[p]
        m, clip = sheet_matrix(page, margin)
        turned = m[1] != 0 or m[2] != 0
        want = []
        for a in page.obj.Annots:
            r = box(m, a.Rect)
            if r[2] < clip[0] or r[0] > clip[2] or r[3] < clip[1] or r[1] > clip[3]:
                continue
            if k != first[p] and a.Subtype == Name.Widget:
                continue
            want.append((a, r))
        got = list(sheet.obj.get("/Annots", []))
        where = "sheet %d (page %d)" % (k + 1, p + 1)
        if [str(a.Subtype) for a, _ in want] != [str(g.Subtype) for g in got]:
            faults.append("%s: annotations %s, expected %s" % (
                where, [str(g.Subtype) for g in got], [str(a.Subtype) for a, _ in want]))
            continue
        for (a, r), g in zip(want, got):
            kind = "%s %s" % (where, a.Subtype)
            if not near(g.Rect, r):
                faults.append("%s: /Rect %s, expected %s" % (kind, list(map(float, g.Rect)), r))
            if g.get("/P") is None or g.P.objgen != sheet.obj.objgen:
                faults.append("%s: /P is not the sheet" % kind)
            if "/QuadPoints" in a and not near(g.QuadPoints, points(m, a.QuadPoints)):
                faults.append("%s: /QuadPoints %s" % (kind, list(map(float, g.QuadPoints))))
            if "/InkList" in a:
                ink = [points(m, stroke) for stroke in a.InkList]
                if len(g.InkList) != len(ink) or not all(near(x, y) for x, y in zip(g.InkList, ink)):
                    faults.append("%s: /InkList %s" % (kind, [list(map(float, x)) for x in g.InkList]))
            if "/RD" in a:
                r0, d = [float(v) for v in a.Rect], [float(v) for v in a.RD]
                inner = box(m, [r0[0] + d[0], r0[1] + d[3], r0[2] - d[2], r0[3] - d[1]])
                rd = [inner[0] - r[0], r[3] - inner[3], r[2] - inner[2], inner[1] - r[1]]
                if not near(g.RD, rd):
                    faults.append("%s: /RD %s, expected %s" % (kind, list(map(float, g.RD)), rd))
            if "/AP" in a:
                ap = g.AP.N
                matrix = [float(v) for v in ap.get("/Matrix", [1, 0, 0, 1, 0, 0])]
                if turned != (matrix[1] != 0 or matrix[2] != 0):
                    faults.append("%s: appearance /Matrix %s on a page %sturned" % (
                        kind, matrix, "" if turned else "not "))
                if ap.read_bytes() != a.AP.N.read_bytes():
                    faults.append("%s: appearance content differs" % kind)
            if a.Subtype == Name.Link:
                dest = g.Dest
                target = [q for q in range(len(src.pages)) if src.pages[q].obj.objgen == a.Dest[0].objgen][0]
                if target in first:
                    tm, _ = sheet_matrix(src.pages[target], margin)
                    expect = point(tm, float(a.Dest[2]), float(a.Dest[3]))
                    if sheet_of.get(dest[0].objgen) != first[target] or not near(list(dest)[2:4], expect):
                        faults.append("%s: /Dest on sheet %s at %s, expected sheet %d at %s" % (
                            kind, sheet_of.get(dest[0].objgen, -1) + 1, list(dest)[2:4], first[target] + 1,
                            expect))
            if "/MK" in a:
                # /R counterclockwise: the page's own turn (clockwise) undone on the upright sheet.
                turn = round(math.degrees(math.atan2(m[1], m[0])) / 90) * 90
                want_r = (int(a.MK.get("/R", 0)) + turn) % 360
                if int(g.MK.get("/R", 0)) != want_r or list(map(float, g.MK.BG)) != [1, 1, 0.8]:
                    faults.append("%s: /MK %s, expected /R %d" % (kind, repr(g.MK), want_r))
            if a.Subtype == Name.Widget:
                widgets += 1
                if str(g.T) != str(a.T) or str(g.V) != str(a.V):
                    faults.append("%s: field %s = %s" % (kind, str(g.T), str(g.V)))
    fields = list(res.Root.AcroForm.Fields) if "/AcroForm" in res.Root else []
    if len(fields) != widgets:
        faults.append("%d fields for %d widgets" % (len(fields), widgets))
    for f in fields:
        if f.get("/P") is None or f.P.objgen not in sheet_of:
            faults.append("field %s stands on no sheet" % str(f.T))
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        sys.exit(check(sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5]) if len(sys.argv) > 5 else 0))
