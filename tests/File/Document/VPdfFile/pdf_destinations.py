#!/usr/bin/env python3
"""Target pages of a PDF's outline items and links as pikepdf (qpdf) resolves them, for
DestinationReferenceTest.

Argument: a PDF file. Output: one line per outline item with a non-empty title, depth first in
document order, "outline <page>", then one line per link annotation with a /Rect of some width and height, page by page in
/Annots order, "link <page>"; <page> is the 0-based target page, or -1 when the item has no page
target (a URI, a name found nowhere, no destination). Named destinations are looked up in the
catalog's /Dests dictionary and the /Names /Dests name tree (pikepdf.NameTree).
"""
import sys

import pikepdf


def main(path):
    pdf = pikepdf.open(path)
    page_of = {}
    for i, page in enumerate(pdf.pages):
        page_of[page.obj.objgen] = i
    root = pdf.Root
    old = root.get("/Dests")
    tree = None
    if "/Names" in root and "/Dests" in root.Names:
        tree = pikepdf.NameTree(root.Names.Dests)

    def named(key):
        if isinstance(key, pikepdf.Name):
            if old is not None and key in old:
                return old[key]
            key = str(key)[1:]
        else:
            key = bytes(key).decode("latin-1")
        if tree is not None and key in tree:
            return tree[key]
        if old is not None and ("/" + key) in old:
            return old["/" + key]
        return None

    def target(value, hops=0):
        while value is not None and hops < 16:
            hops += 1
            if isinstance(value, (pikepdf.Name, pikepdf.String)):
                value = named(value)
            elif isinstance(value, pikepdf.Dictionary):
                if "/URI" in value:
                    return -1
                value = value.get("/D")
            elif isinstance(value, pikepdf.Array):
                if len(value) == 0:
                    return -1
                first = value[0]
                if isinstance(first, pikepdf.Dictionary):
                    return page_of.get(first.objgen, -1)
                if isinstance(first, int):
                    return int(first) if 0 <= int(first) < len(pdf.pages) else -1
                return -1
            else:
                return -1
        return -1

    out = []
    seen = set()

    def walk(item, depth):
        while item is not None and len(seen) < 2000 and depth <= 15:
            if item.objgen in seen and item.objgen != (0, 0):
                return
            seen.add(item.objgen)
            title = item.get("/Title")
            if title is not None and str(title) != "":
                dest = item.get("/Dest")
                if dest is None:
                    dest = item.get("/A")
                out.append("outline %d" % target(dest))
            walk(item.get("/First"), depth + 1)
            item = item.get("/Next")

    if "/Outlines" in root and "/First" in root.Outlines:
        walk(root.Outlines.First, 0)
    for page in pdf.pages:
        for annot in page.obj.get("/Annots", []):
            if not isinstance(annot, pikepdf.Dictionary) or annot.get("/Subtype") != "/Link":
                continue
            rect = annot.get("/Rect")
            if not isinstance(rect, pikepdf.Array) or len(rect) < 4:
                continue
            try:
                v = [float(x) for x in list(rect)[:4]]
            except (TypeError, ValueError):
                continue
            if not (abs(v[2] - v[0]) > 0 and abs(v[3] - v[1]) > 0):
                continue
            value = annot.get("/A")
            if value is None:
                value = annot.get("/Dest")
            out.append("link %d" % target(value))
    sys.stdout.write("\n".join(out) + ("\n" if out else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
