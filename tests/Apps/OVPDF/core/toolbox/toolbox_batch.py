#!/usr/bin/python3
"""Inputs for the batch tests.

make DIR   writes into DIR (A4 pages are 595 x 842 points):
           three.pdf  A4, 3 pages, no outline
           two.pdf    US letter, 2 pages
           six.pdf    A4, 6 pages; top-level outline entries at pages 1, 1 and 4, and a child
                      entry at page 6 (added with pikepdf)
           five.pdf   A4, 5 pages
           long.pdf   A4, 2 pages; one top-level entry with a 300-byte Chinese title
           photo.pdf  one page holding a 1600 x 1200 noisy JPEG at quality 95 (img2pdf)
Every page carries the words "<file> page <n>" so that a page can be recognised in any output.
"""
import io
import os
import sys


def make(folder):
    import img2pdf
    import pikepdf
    from PIL import Image
    from reportlab.lib.pagesizes import letter
    from reportlab.pdfgen import canvas

    a4 = (595, 842)  # A4 in whole points, as the page model has it

    def pages(name, count, size=a4):
        path = os.path.join(folder, name + ".pdf")
        c = canvas.Canvas(path, pagesize=size)
        for page in range(count):
            c.setFont("Helvetica", 14)
            c.drawString(72, size[1] - 100, "%s page %d" % (name, page + 1))
            c.showPage()
        c.save()
        return path

    def outline(path, entries):
        with pikepdf.open(path, allow_overwriting_input=True) as pdf:
            with pdf.open_outline() as ol:
                for title, page, children in entries:
                    item = pikepdf.OutlineItem(title, page)
                    for child_title, child_page in children:
                        item.children.append(pikepdf.OutlineItem(child_title, child_page))
                    ol.root.append(item)
            pdf.save(path)

    pages("three", 3)
    pages("two", 2, letter)
    pages("five", 5)
    six = pages("six", 6)
    outline(six, [("Part One", 0, []), ("Same page", 0, []), ("Part Two", 3, [("Child", 5)])])
    long = pages("long", 2)
    outline(long, [("\u6587" * 100, 0, [])])

    image = Image.effect_noise((1600, 1200), 60).convert("RGB")
    jpeg = io.BytesIO()
    image.save(jpeg, "JPEG", quality=95)
    with open(os.path.join(folder, "photo.pdf"), "wb") as f:
        f.write(img2pdf.convert(jpeg.getvalue()))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        sys.exit(2)
